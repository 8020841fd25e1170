// The undo steps of a change in progress, in fixed buffers that a signal handler may read.
#include "platform/abort_cleanup.h"

#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "platform/host_io.h"

namespace keg {

namespace {

enum SlotKind : int { FREE = 0, REMOVE = 1, RENAME = 2 };

// A host path of up to PATH_MAX, with room for the 8.3 name resolved inside it.
constexpr std::size_t PATH_ROOM = 4352;
// A change holds a few; extracting on several threads holds one per file in flight.
constexpr int SLOTS = 48;

struct Slot {
  std::atomic<int> kind{FREE};
  std::atomic<long> order{0};  // when it was taken: steps run newest first
  char from[PATH_ROOM];
  char to[PATH_ROOM];
};

Slot slots[SLOTS];
// Slots below this one may be in use; steps run from the top down, newest first.
std::atomic<int> slot_top{0};
long steps_taken = 0;

static_assert(std::atomic<int>::is_always_lock_free, "read in a signal handler");
static_assert(std::atomic<long>::is_always_lock_free, "read in a signal handler");

// Every signal whose default action ends the process and that a handler may catch, but for
// SIGPIPE (ignored: a reader gone is a failed write, told apart by the console) and SIGXFSZ
// (ignored: a write over the file-size limit fails with EFBIG and goes the way of any failed
// write). The real-time signals, numbered only at run time, are added to them below.
constexpr int ENDING_SIGNALS[] = {
    SIGHUP,    SIGINT,  SIGQUIT,   SIGTERM, SIGUSR1, SIGUSR2,
    SIGALRM,   SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

// Faults of the program itself: the change is undone all the same, then the signal takes its
// own course (a core dump) through whatever handled it before.
constexpr int FAULT_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};

// The ending signals: what the handler and the undo steps keep out while they run.
void abort_signal_set(sigset_t& set) {
  sigemptyset(&set);
  for (int n : ENDING_SIGNALS) sigaddset(&set, n);
  for (int n = SIGRTMIN; n <= SIGRTMAX; ++n) sigaddset(&set, n);
}

// An empty name is one the host could not resolve.
bool fits(const std::string& path) { return !path.empty() && path.size() < PATH_ROOM; }

AbortStep take_slot(SlotKind kind, const std::string& from, const std::string& to) {
  if (!fits(from) || !fits(to)) return NO_ABORT_STEP;
  AbortSignalsHeld held;
  int top = slot_top.load();
  // Files extracted on several threads are done oldest first: a slot freed below the top is
  // taken again.
  int free_slot = 0;
  while (free_slot < top && slots[free_slot].kind.load() != FREE) ++free_slot;
  if (free_slot == SLOTS) return NO_ABORT_STEP;
  Slot& slot = slots[free_slot];
  std::memcpy(slot.from, from.c_str(), from.size() + 1);
  std::memcpy(slot.to, to.c_str(), to.size() + 1);
  slot.order.store(++steps_taken);
  // The names are in place before the slot counts.
  slot.kind.store(kind);
  if (free_slot == top) slot_top.store(top + 1);
  return free_slot;
}

// Holding the signals is counted here rather than done with the signal mask: it brackets the
// creation of every extracted file, and two system calls per file would be felt. A signal that
// comes while they are held waits here until the outermost hold ends.
std::atomic<int> held_depth{0};
std::atomic<int> deferred_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "changed in a signal handler");

// Set once the undo has begun: from then on no thread begins a hold, for what it would make
// in one could come after the undo and be left behind.
std::atomic<bool> aborting{false};
static_assert(std::atomic<bool>::is_always_lock_free, "changed in a signal handler");

[[noreturn]] void abort_now(int n) {
  aborting.store(true);
  // Holds begun before now end soon (a file made and given its undo step, or a step let go):
  // the undo waits for them, so that a file another thread is making is undone too. Bounded,
  // for a hold that waits on a slow disk must not keep the process from ending.
  for (int waited = 0; held_depth.load() > 0 && waited < 2000; ++waited) {
    timespec pause{0, 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  run_abort_steps();
  _exit(128 + n);
}

void on_abort_signal(int n) {
  if (held_depth.load() > 0) {
    int none = 0;
    deferred_signal.compare_exchange_strong(none, n);
    return;
  }
  abort_now(n);
}

// What handled each fault before this program's handler; only written before it is installed.
struct sigaction fault_handlers_before[NSIG];

// A fault of an instruction that runs again once the handler returns, and faults again.
bool comes_again(int n, const siginfo_t& info) {
  return info.si_code > 0 && (n == SIGSEGV || n == SIGBUS || n == SIGILL || n == SIGFPE);
}

void on_fault_signal(int n, siginfo_t* info, void*) {
  // A fault cannot wait for a hold to end: the instruction would only fault again.
  run_abort_steps();
  sigaction(n, &fault_handlers_before[n], nullptr);
  // Any other (sent by kill or abort, or a trap that has passed) is sent again, and comes as
  // soon as this handler returns.
  if (!comes_again(n, *info)) raise(n);
}

// Sets the handler and returns what was there before; a signal that was ignored stays ignored
// (with the signals blocked meanwhile, one that comes in between is dropped, not handled). One
// call per signal: there are some fifty of them, and every run pays for them.
struct sigaction catch_signal(int n, void (*handler)(int),
                              void (*fault_handler)(int, siginfo_t*, void*)) {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  if (fault_handler != nullptr) {
    action.sa_sigaction = fault_handler;
    action.sa_flags = SA_SIGINFO;
  } else {
    action.sa_handler = handler;
  }
  abort_signal_set(action.sa_mask);
  struct sigaction before;
  std::memset(&before, 0, sizeof before);
  if (sigaction(n, &action, &before) != 0) return before;
  if ((before.sa_flags & SA_SIGINFO) == 0 && before.sa_handler == SIG_IGN) {
    sigaction(n, &before, nullptr);
  }
  return before;
}

void install_handlers() {
  sigset_t all;
  sigset_t saved;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &saved);
  for (int n : ENDING_SIGNALS) catch_signal(n, on_abort_signal, nullptr);
  for (int n = SIGRTMIN; n <= SIGRTMAX; ++n) catch_signal(n, on_abort_signal, nullptr);
  for (int n : FAULT_SIGNALS) fault_handlers_before[n] = catch_signal(n, nullptr, on_fault_signal);
  sigprocmask(SIG_SETMASK, &saved, nullptr);
}

// The handlers cost some fifty system calls, which a run that only reads would feel: they are
// installed when the first change begins, at the first hold, before any step is taken. Until
// the program asks for them (a library's client never does) no hold installs anything.
enum HandlerState : int { NOT_WANTED, WANTED, INSTALLING, INSTALLED };
std::atomic<int> handler_state{NOT_WANTED};

void install_handlers_once() {
  int wanted = WANTED;
  if (handler_state.compare_exchange_strong(wanted, INSTALLING)) {
    install_handlers();
    handler_state.store(INSTALLED);
    return;
  }
  // Another thread is installing them: no step may be taken before they are in place.
  while (handler_state.load() == INSTALLING) sched_yield();
}

}  // namespace

AbortSignalsHeld::AbortSignalsHeld() {
  if (handler_state.load() == WANTED || handler_state.load() == INSTALLING) {
    install_handlers_once();
  }
  held_depth.fetch_add(1);
  // The run is being undone and ends any moment: nothing more is begun (counted first, then
  // looked at, so that the undo either waits for this hold or this hold sees it coming).
  if (aborting.load()) {
    held_depth.fetch_sub(1);
    for (;;) pause();
  }
}

AbortSignalsHeld::~AbortSignalsHeld() {
  if (held_depth.fetch_sub(1) == 1 && deferred_signal.load() != 0)
    abort_now(deferred_signal.load());
}

AbortStep on_abort_remove(const char* name) {
  return take_slot(REMOVE, host::resolve_name(name), "-");
}

AbortStep host::on_abort_remove_host_name(const std::string& host_name) {
  return take_slot(REMOVE, host_name, "-");
}

AbortStep on_abort_rename(const char* from, const char* to) {
  return take_slot(RENAME, host::resolve_name(from), host::resolve_name(to));
}

void abort_step_done(AbortStep step) {
  if (step < 0 || step >= SLOTS) return;
  AbortSignalsHeld held;
  slots[step].kind.store(FREE);
  int top = slot_top.load();
  while (top > 0 && slots[top - 1].kind.load() == FREE) --top;
  slot_top.store(top);
}

void run_abort_steps() {
  sigset_t set;
  sigset_t saved;
  abort_signal_set(set);
  sigprocmask(SIG_BLOCK, &set, &saved);
  // Newest first: a few dozen slots at most, looked through once per step.
  for (;;) {
    Slot* newest = nullptr;
    for (int i = slot_top.load() - 1; i >= 0; --i) {
      Slot& slot = slots[i];
      if (slot.kind.load() != FREE && (newest == nullptr || slot.order > newest->order)) {
        newest = &slot;
      }
    }
    if (newest == nullptr) break;
    int kind = newest->kind.exchange(FREE);
    if (kind == REMOVE) {
      unlink(newest->from);
    } else if (kind == RENAME) {
      rename(newest->from, newest->to);
    }
  }
  slot_top.store(0);
  sigprocmask(SIG_SETMASK, &saved, nullptr);
}

void hold_abort_signals_to_the_end() {
  // A program that keeps the signals for itself (libkeg's, a test's) keeps them as they are.
  if (handler_state.load() != INSTALLED) return;
  sigset_t set;
  abort_signal_set(set);
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

void install_abort_signal_handlers() {
  host::ignore_file_size_signal();
  int not_wanted = NOT_WANTED;
  handler_state.compare_exchange_strong(not_wanted, WANTED);
}

bool host::ignore_file_size_signal() {
  static const bool was_ignored = [] {
    struct sigaction old {};
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, &old);
    return old.sa_handler == SIG_IGN;
  }();
  return was_ignored;
}

}  // namespace keg
