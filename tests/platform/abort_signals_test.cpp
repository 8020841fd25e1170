// The signal handlers of a change in progress, each case in a forked child that registers the
// removal of a work file and is then struck: an ending signal undoes the change and exits with
// 128 + n, a fault undoes it and still ends the process by its own signal, SIGXFSZ ends nothing
// (the write fails with EFBIG), and a signal ignored at start stays ignored.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/abort_cleanup.h"
#include "platform_test_util.h"

namespace keg {
namespace {

using test::file_exists;
using test::write_file;

struct Ending {
  bool signalled = false;  // false: exited
  int number = -1;         // the signal, or the exit status
};

// Runs strike in a child whose work file WORK.TMP is to be removed on abort, with the fault
// signals at their default action as a program without sanitizers starts with them.
Ending run_struck_child(const std::function<void()>& strike, int ignored_at_start = 0) {
  write_file("WORK.TMP", "half written");
  pid_t pid = fork();
  if (pid == 0) {
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    for (int n : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP}) signal(n, SIG_DFL);
    if (ignored_at_start != 0) signal(ignored_at_start, SIG_IGN);
    install_abort_signal_handlers();
    if (on_abort_remove("WORK.TMP") == NO_ABORT_STEP) _exit(100);
    strike();
    _exit(0);
  }
  Ending ending;
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return ending;
  ending.signalled = WIFSIGNALED(status);
  ending.number = ending.signalled ? WTERMSIG(status) : WEXITSTATUS(status);
  return ending;
}

class AbortSignals : public test::InTempDir {};

TEST_F(AbortSignals, EveryEndingSignalUndoesTheChangeAndExitsWith128PlusN) {
  for (int n : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGVTALRM,
                SIGPROF, SIGIO, SIGRTMIN, SIGRTMAX}) {
    SCOPED_TRACE(n);
    Ending ending = run_struck_child([n] { raise(n); });
    EXPECT_FALSE(ending.signalled);
    EXPECT_EQ(ending.number, 128 + n);
    EXPECT_FALSE(file_exists("WORK.TMP"));
  }
}

TEST_F(AbortSignals, ASignalWhileHeldWaitsForTheHoldToEnd) {
  Ending ending = run_struck_child([] {
    AbortSignalsHeld held;
    raise(SIGUSR1);
    // Still running: the step and its undoing are not yet apart.
    if (!file_exists("WORK.TMP")) _exit(101);
  });
  EXPECT_FALSE(ending.signalled);
  EXPECT_EQ(ending.number, 128 + SIGUSR1);
  EXPECT_FALSE(file_exists("WORK.TMP"));
}

TEST_F(AbortSignals, AFaultUndoesTheChangeAndEndsTheProcessByItsOwnSignal) {
  struct Case {
    const char* name;
    int signal;
    std::function<void()> strike;
  };
  const Case cases[] = {
      // Faults of an instruction, which runs again when the handler returns.
      {"bad address", SIGSEGV,
       [] {
         volatile std::uintptr_t where = 16;
         *reinterpret_cast<volatile int*>(where) = 1;
       }},
      {"trap instruction", SIGILL, [] { __builtin_trap(); }},
      // Sent, not caused: they must be sent again.
      {"abort", SIGABRT, [] { std::abort(); }},
      {"raised trap", SIGTRAP, [] { raise(SIGTRAP); }},
      {"segmentation fault sent by kill", SIGSEGV, [] { kill(getpid(), SIGSEGV); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ending ending = run_struck_child(c.strike);
    EXPECT_TRUE(ending.signalled);
    EXPECT_EQ(ending.number, c.signal);
    EXPECT_FALSE(file_exists("WORK.TMP"));
  }
}

TEST_F(AbortSignals, AWriteOverTheFileSizeLimitFailsWithEfbigInsteadOfEndingTheProcess) {
  Ending ending = run_struck_child([] {
    rlimit limit{4096, 4096};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(101);
    int fd = open("BIG.DAT", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    static char block[8192];
    ssize_t first = write(fd, block, sizeof block);  // cut at the limit
    ssize_t second = write(fd, block, sizeof block);
    _exit(first == 4096 && second < 0 && errno == EFBIG ? 0 : 102);
  });
  EXPECT_FALSE(ending.signalled);
  EXPECT_EQ(ending.number, 0);
  // The process ended as it chose to, not through the handler.
  EXPECT_TRUE(file_exists("WORK.TMP"));
}

TEST_F(AbortSignals, ASignalIgnoredAtStartStaysIgnored) {
  Ending ending = run_struck_child([] { raise(SIGUSR2); }, SIGUSR2);
  EXPECT_FALSE(ending.signalled);
  EXPECT_EQ(ending.number, 0);
  EXPECT_TRUE(file_exists("WORK.TMP"));
}

}  // namespace
}  // namespace keg
