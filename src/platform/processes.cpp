// Running a command through the command interpreter that COMSPEC names.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/host_io.h"
#include "platform/platform.h"

// Runs the interpreter with /C and the whole command as one argument, then waits for it to end. A
// ChildWait object makes this process ignore keyboard interrupts meanwhile, and also supplies the
// set of signals that the child must have back at their defaults. The result is 0 once the child
// has been waited for, whatever its exit status, and -1 when it was refused, not started or not
// waited for.
extern char** environ;

namespace keg {

namespace {

constexpr std::size_t kLongestCommand = 123;

// While the child runs, an interrupt from the keyboard is the child's to handle, as with
// system(3); the child itself gets the signals as they were before KEG changed any.
class ChildWait {
 public:
  ChildWait() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, &old_interrupt_);
    sigaction(SIGQUIT, &ignore, &old_quit_);
  }
  ~ChildWait() {
    sigaction(SIGINT, &old_interrupt_, nullptr);
    sigaction(SIGQUIT, &old_quit_, nullptr);
  }
  ChildWait(const ChildWait&) = delete;
  ChildWait& operator=(const ChildWait&) = delete;

  // An ignored signal stays ignored across exec, so without this set the child would inherit the
  // SIG_IGN just installed here. A signal that was already ignored before the constructor ran is
  // left out and stays ignored in the child.
  void child_defaults(sigset_t& set) const {
    sigemptyset(&set);
    if (old_interrupt_.sa_handler != SIG_IGN) sigaddset(&set, SIGINT);
    if (old_quit_.sa_handler != SIG_IGN) sigaddset(&set, SIGQUIT);
    if (!host::ignore_broken_pipe_signal()) sigaddset(&set, SIGPIPE);
    if (!host::ignore_file_size_signal()) sigaddset(&set, SIGXFSZ);
  }

 private:
  struct sigaction old_interrupt_ {};
  struct sigaction old_quit_ {};
};

}  // namespace

int run_command(const char* command) {
  if (std::strlen(command) > kLongestCommand) return -1;
  const char* interpreter = std::getenv("COMSPEC");
  if (interpreter == nullptr || *interpreter == '\0') return -1;
  flush_standard_streams();

  // Must come before child_defaults, which reads the saved actions; its destructor restores them
  // on every return below.
  ChildWait wait_for_child;
  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) return -1;
  sigset_t defaults;
  wait_for_child.child_defaults(defaults);
  sigset_t no_mask;
  sigemptyset(&no_mask);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &no_mask);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::string program(interpreter);
  std::string option("/C");
  std::string tail(command);
  char* arguments[] = {program.data(), option.data(), tail.data(), nullptr};
  pid_t child;
  int failed = posix_spawn(&child, interpreter, nullptr, &attributes, arguments, environ);
  posix_spawnattr_destroy(&attributes);
  if (failed != 0) {
    // posix_spawn returns its error number and need not set errno.
    errno = failed;
    return -1;
  }
  int status;
  // A handled signal can interrupt the wait while the child still runs.
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return 0;
}

}  // namespace keg
