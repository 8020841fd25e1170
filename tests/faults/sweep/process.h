// Running keg as a child for the sweep: no shell, a directory of its own, standard input from
// bytes, both outputs captured, extra environment variables, a time limit. Safe to call from
// several threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace keg::sweep {

struct RunResult {
  int status = -1;  // exit status; 128 + n when ended by signal n; -1 when it hung
  bool signalled = false;
  bool timed_out = false;
  std::string out;
  std::string err;
};

// file_size_limit: RLIMIT_FSIZE of the child in bytes, its SIGXFSZ at the default action; -1:
// none.
RunResult run_program(const std::string& program, const std::string& dir,
                      const std::vector<std::string>& args, const std::string& stdin_bytes,
                      const std::vector<std::pair<std::string, std::string>>& env,
                      int timeout_seconds, std::int64_t file_size_limit = -1);

// A fresh directory, removed with all it holds when the object goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace keg::sweep
