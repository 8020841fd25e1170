// Running the built keg under an injected fault (the test support's runner with a RunPlan: a
// file-size limit, standard output on /dev/full, closed, or a pipe whose reader has gone, or a
// signal once a condition holds), and helpers of the fault tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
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

// keg started in dir without waiting for it, its standard input read from input (or from the
// descriptor input_fd, when not -1); its standard output goes to the descriptor output (nowhere
// when -1), its standard error nowhere.
pid_t start_keg(const std::string& dir, const std::vector<std::string>& args,
                const std::string& input = "/dev/null", int output = -1, int input_fd = -1);
// The exit status of a process that start_keg started (128 + n after signal n), once it ends.
int wait_for(pid_t pid);

// Waits (up to a minute) until ready() holds; false when it never did.
template <class Ready>
bool wait_until(Ready ready) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Packs count files OLD0.TXT, OLD1.TXT, ... of 1 MiB each (letters and words in turn, from seeds
// seed, seed + 1, ...) into DEMO.KEG in dir, removes the files, and returns the archive's bytes:
// an old archive for a change to be struck in the middle of. Empty when the packing failed.
std::string make_old_archive(const TempDir& dir, int count, unsigned seed, int timeout_seconds);

}  // namespace keg::faults
