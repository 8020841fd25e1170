// Running the built keg under an injected fault (the test support's runner with a RunPlan: a
// file-size limit, standard output on /dev/full, closed, or a pipe whose reader has gone, or a
// signal once a condition holds), and helpers of the fault tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/support.h"

namespace keg::faults {

// The one process runner of the test support, under a plan of faults.
using FaultPlan = test::RunPlan;
using FaultResult = test::RunResult;
using test::Output;

// Runs KEG_BINARY in dir with args and the given standard input.
inline FaultResult run_with_fault(const std::string& dir, const std::vector<std::string>& args,
                                  const std::string& stdin_bytes, const FaultPlan& plan) {
  return test::run_keg_binary(dir, args, stdin_bytes, plan);
}

// Size of a file in bytes, or -1 when it does not exist.
std::int64_t file_size(const std::string& path);

// Names of the entries of a directory (no "." or ".."), sorted.
std::vector<std::string> list_dir(const std::string& dir);

using test::file_exists;
using test::Kind;
using test::make_bytes;
using test::read_file;
using test::run_keg_binary;
using test::TempDir;
using test::write_file;

// Packs count files OLD0.TXT, OLD1.TXT, ... of 1 MiB each (letters and words in turn, from seeds
// seed, seed + 1, ...) into DEMO.KEG in dir, removes the files, and returns the archive's bytes:
// an old archive for a change to be struck in the middle of. Empty when the packing failed.
std::string make_old_archive(const TempDir& dir, int count, unsigned seed, int timeout_seconds);

}  // namespace keg::faults
