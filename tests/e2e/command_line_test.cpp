// Command-line behaviour that case files cannot express: tabs inside one argument, and a
// standard output that cannot be written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/support.h"

namespace keg::test {
namespace {

const std::string ARCHIVE = hex_bytes(
    "1A 02 41 2E 54 58 54 00 00 00 00 00 00 00 00 01"
    "00 00 00 E9 0E 00 00 00 00 01 00 00 00 61 1A 00");

// The shell has split the command line: a space or tab inside an argument is part of the word,
// never a separator, and such a word names no file.
TEST(CommandTail, EachArgumentIsOneWord) {
  TempDir dir;
  write_file(dir.file("ARCH.KEG"), ARCHIVE);
  RunResult r = run_keg_binary(dir.path(), {"l", "ARCH", "X\tA.TXT"}, "");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("A.TXT "), std::string::npos) << r.out;
  RunResult tabs = run_keg_binary(dir.path(), {"\tl\t", "ARCH"}, "");
  EXPECT_EQ(tabs.status, 255);
  EXPECT_EQ(tabs.err, "\r\nABORT:- ^I is an unknown command\r\n");
}

// Runs keg with standard output on /dev/full; returns the status, standard error in err.
int run_with_full_stdout(const std::string& dir, std::vector<std::string> args, std::string& err) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return -1;
  std::string program = keg_binary();
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int full = open("/dev/full", O_WRONLY);
    int none = open("/dev/null", O_RDONLY);
    if (full < 0 || none < 0 || chdir(dir.c_str()) != 0) _exit(126);
    dup2(none, 0);
    dup2(full, 1);
    dup2(pipe_fds[1], 2);
    close(pipe_fds[0]);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(pipe_fds[1]);
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0)
    err.append(buffer, static_cast<std::size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StandardOutput, LostOutputIsNoSuccess) {
  TempDir dir;
  write_file(dir.file("ARCH.KEG"), ARCHIVE);
  struct Run {
    std::vector<std::string> args;
    const char* message;
  };
  const Run runs[] = {
      {{"l", "ARCH"}, "ABORT:- Write fail (disk full?)\r\n"},
      {{"v", "ARCH"}, "ABORT:- Write fail (disk full?)\r\n"},
      {{}, "ABORT:- Write fail (disk full?)\r\n"},
      // A fatal error of its own is still the one reported.
      {{"l", "NONE"}, "ABORT:- Cannot read archive: NONE.KEG\r\n"},
  };
  for (const Run& run : runs) {
    std::string err;
    EXPECT_EQ(run_with_full_stdout(dir.path(), run.args, err), 255) << err;
    EXPECT_NE(err.find(run.message), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace keg::test
