// Fixtures for the host layer's tests: a fresh current directory, and a forked child whose
// standard streams are files, for what changes process-wide state (the standard streams remember
// their end and their write errors for the rest of the process).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/support.h"

namespace keg::test {

// Works in its own temporary directory and returns to the previous one afterwards.
class InTempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    saved_ = here;
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(chdir(saved_.c_str()), 0); }

  TempDir dir_;
  std::string saved_;
};

struct ChildRun {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs body in a forked child with standard input read from a file holding input, and standard
// output and error going to files (or, with out_path/err_path given, to those paths). The
// child's exit status is what body returns.
inline ChildRun run_in_child(const TempDir& dir, const std::string& input,
                             const std::function<int()>& body, std::string out_path = "",
                             std::string err_path = "") {
  std::string in_path = dir.file("child.in");
  if (out_path.empty()) out_path = dir.file("child.out");
  if (err_path.empty()) err_path = dir.file("child.err");
  write_file(in_path, input);
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(in_path.c_str(), O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = out_path == err_path ? dup(out)
                                   : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) _exit(100);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    int code = body();
    keg::flush_standard_streams();
    _exit(code);
  }
  ChildRun run;
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return run;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // Only files are read back: /dev/full, for one, never ends.
  auto contents = [](const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? read_file(path) : std::string();
  };
  run.out = contents(out_path);
  run.err = contents(err_path);
  return run;
}

}  // namespace keg::test
