// Runs the built keg under an injected fault: a file-size limit (a disk that fills up), standard
// output on /dev/full, closed, or a pipe whose reader has gone, or a SIGKILL once a file has
// grown past a given size.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/support.h"

namespace keg::faults {

enum class Output { captured, full_device, closed, reader_gone };

struct FaultPlan {
  // RLIMIT_FSIZE in bytes for the child (SIGXFSZ ignored, so writes fail with EFBIG); 0: none.
  std::uint64_t file_size_limit = 0;
  Output output = Output::captured;
  // When set, polled about every millisecond while the child runs: the child is sent
  // kill_signal (once) as soon as it returns true.
  std::function<bool()> kill_when;
  int kill_signal = 9;  // SIGKILL
  int timeout_seconds = 60;
};

struct FaultResult {
  int status = -1;  // exit status, 128 + signal when killed, -1 when timed out
  bool signalled = false;
  int signal = 0;
  bool timed_out = false;
  std::string out;  // standard output (empty unless captured)
  std::string err;
};

// Runs KEG_BINARY in dir with args and the given standard input.
FaultResult run_with_fault(const std::string& dir, const std::vector<std::string>& args,
                           const std::string& stdin_bytes, const FaultPlan& plan);

// Size of a file in bytes, or -1 when it does not exist.
std::int64_t file_size(const std::string& path);

// Names of the entries of a directory (no "." or ".."), sorted.
std::vector<std::string> list_dir(const std::string& dir);

using test::Kind;
using test::make_bytes;

}  // namespace keg::faults
