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

using test::Kind;
using test::make_bytes;

}  // namespace keg::faults
