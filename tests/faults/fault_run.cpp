#include "fault_run.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <gtest/gtest.h>

namespace keg::faults {

std::int64_t file_size(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return -1;
  return info.st_size;
}

std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* handle = opendir(dir.c_str())) {
    while (dirent* entry = readdir(handle)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(handle);
  }
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

void drain(int& fd, std::string& sink) {
  char buffer[65536];
  while (fd >= 0) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      sink.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return;
    close(fd);
    fd = -1;
  }
}

}  // namespace

FaultResult run_with_fault(const std::string& dir, const std::vector<std::string>& args,
                           const std::string& stdin_bytes, const FaultPlan& plan) {
  FaultResult result;
  std::string program = keg::test::keg_binary();
  if (program.empty()) {
    ADD_FAILURE() << "KEG_BINARY is not set";
    return result;
  }
  signal(SIGPIPE, SIG_IGN);

  // Standard input from a file, so the child never waits on the test.
  std::string input_path = dir + "/.fault-stdin";
  {
    int fd = open(input_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, stdin_bytes.data(), stdin_bytes.size()) !=
                      static_cast<ssize_t>(stdin_bytes.size())) {
      ADD_FAILURE() << "cannot write the standard input file";
      if (fd >= 0) close(fd);
      return result;
    }
    close(fd);
  }
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return result;
  }

  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return result;
  }
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    int in = open(input_path.c_str(), O_RDONLY);
    if (in < 0 || dup2(in, 0) < 0) _exit(126);
    close(in);
    // The input file lives in the run's directory; unlink it so that keg never sees it.
    unlink(input_path.c_str());
    switch (plan.output) {
      case Output::captured:
        dup2(out_pipe[1], 1);
        break;
      case Output::full_device: {
        int full = open("/dev/full", O_WRONLY);
        if (full < 0 || dup2(full, 1) < 0) _exit(126);
        close(full);
        break;
      }
      case Output::closed:
        close(1);
        break;
      case Output::reader_gone: {
        int gone[2];
        if (pipe(gone) != 0 || dup2(gone[1], 1) < 0) _exit(126);
        close(gone[0]);
        close(gone[1]);
        break;
      }
    }
    dup2(err_pipe[1], 2);
    // A test run in the background may have these ignored; keg is to see them as a user would.
    for (int n : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) signal(n, SIG_DFL);
    if (plan.file_size_limit > 0) {
      signal(SIGXFSZ, SIG_IGN);
      rlimit limit{plan.file_size_limit, plan.file_size_limit};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    }
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  fcntl(out_fd, F_SETFL, O_NONBLOCK);
  fcntl(err_fd, F_SETFL, O_NONBLOCK);

  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(plan.timeout_seconds);
  int wstatus = 0;
  bool done = false;
  bool sent = false;
  while (!done) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    poll(fds, 2, plan.kill_when ? 1 : 20);
    drain(out_fd, result.out);
    drain(err_fd, result.err);
    if (plan.kill_when && !sent && plan.kill_when()) {
      kill(pid, plan.kill_signal);
      sent = true;
    }
    pid_t w = waitpid(pid, &wstatus, WNOHANG);
    if (w == pid) done = true;
    if (!done && std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
      result.timed_out = true;
      done = true;
    }
  }
  // Whatever is still in the pipes after the child is gone.
  fcntl(out_fd, F_SETFL, 0);
  fcntl(err_fd, F_SETFL, 0);
  drain(out_fd, result.out);
  drain(err_fd, result.err);

  if (result.timed_out) {
    result.status = -1;
  } else if (WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    result.signalled = true;
    result.signal = WTERMSIG(wstatus);
    result.status = 128 + result.signal;
  }
  return result;
}

}  // namespace keg::faults
