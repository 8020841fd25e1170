/*
 * Runs a program as a child process in a chosen directory and collects its output, its error text
 * and how it ended, and makes scratch directories that vanish with their object. Arguments,
 * environment and input are prepared first, then the child is forked and wired to them. The parent
 * polls two pipes, emptying them through drain, until both streams end or the deadline passes, and
 * only then reaps the child.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace keg::sweep {

ScratchDir::ScratchDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/keg-sweep-XXXXXX";
  // mkdtemp overwrites the X's in place, so it needs a writable buffer with its own terminating
  // null.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
  }
  path_ = buffer.data();
}

ScratchDir::~ScratchDir() {
  // With an error_code, remove_all reports a failed removal there instead of throwing out of a
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

namespace {

// Reads what is there; closes and forgets the descriptor at the end of its stream.
void drain(int& fd, std::string& sink) {
  char buffer[65536];
  while (fd >= 0) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      sink.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    // The pipe is empty but a writer still holds it: the descriptor stays open for the next poll.
    if (got < 0 && errno == EAGAIN) return;
    close(fd);
    fd = -1;
  }
}

// In the child before exec: a real limit, and the signal it sends as a user would have it.
bool limit_file_size(std::int64_t bytes) {
  // An ignored signal stays ignored across exec; the default action lets SIGXFSZ end the child
  // rather than write merely failing with EFBIG.
  struct sigaction by_default {};
  by_default.sa_handler = SIG_DFL;
  rlimit limit{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
  return sigaction(SIGXFSZ, &by_default, nullptr) == 0 && setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

}  // namespace

RunResult run_program(const std::string& program, const std::string& dir,
                      const std::vector<std::string>& args, const std::string& stdin_bytes,
                      const std::vector<std::pair<std::string, std::string>>& env,
                      int timeout_seconds, std::int64_t file_size_limit) {
  RunResult result;
  signal(SIGPIPE, SIG_IGN);
  // Everything the child needs is made before the fork: after it, in a threaded parent, only
  // async-signal-safe calls are allowed.
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers reach into argv_strings, which must not change from here until the exec.
  for (auto& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    // The "=" keeps an override of KEG_X from also dropping KEG_XY.
    for (const auto& [name, value] : env) replaced |= entry.starts_with(name + "=");
    if (!replaced) env_strings.push_back(entry);
  }
  for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Standard input is a file in memory holding all the answers: a read gets what it asks for
  // whenever it comes, so the child's calls do not depend on timing.
  int input = memfd_create("answers", MFD_CLOEXEC);
  if (input < 0) throw std::runtime_error("memfd_create failed");
  std::size_t written = 0;
  while (written < stdin_bytes.size()) {
    ssize_t n = write(input, stdin_bytes.data() + written, stdin_bytes.size() - written);
    if (n <= 0) throw std::runtime_error("cannot write the answers");
    written += static_cast<std::size_t>(n);
  }
  // The child's descriptor shares this offset; without the rewind it would find the end of input
  // at once.
  lseek(input, 0, SEEK_SET);
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Status 126 means the setup failed, 127 that the exec did.
    if (chdir(dir.c_str()) != 0) _exit(126);
    dup2(input, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    if (file_size_limit >= 0 && !limit_file_size(file_size_limit)) _exit(126);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(input);
  // While the parent held a write end, its reads would never see the end of the stream.
  close(out_pipe[1]);
  close(err_pipe[1]);

  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  fcntl(out_fd, F_SETFL, O_NONBLOCK);
  fcntl(err_fd, F_SETFL, O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  while (out_fd >= 0 || err_fd >= 0) {
    // poll skips a negative descriptor, so a finished stream needs no special case. The 50 ms
    // limit gets the deadline checked even when the child is silent.
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    poll(fds, 2, 50);
    drain(out_fd, result.out);
    drain(err_fd, result.err);
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      result.timed_out = true;
      break;
    }
  }
  if (out_fd >= 0) close(out_fd);
  if (err_fd >= 0) close(err_fd);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // Tested first, as the parent's own SIGKILL would otherwise show as 137.
  if (result.timed_out) {
    result.status = -1;
  } else if (WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    result.signalled = true;
    // Signal 15 gives 143; signalled tells that from a plain exit with 143.
    result.status = 128 + WTERMSIG(wstatus);
  }
  return result;
}

}  // namespace keg::sweep
