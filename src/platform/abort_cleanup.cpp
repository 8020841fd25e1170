// The undo steps of a change in progress, in fixed buffers that a signal handler may read.
#include "platform/abort_cleanup.h"

#include <signal.h>
#include <stdio.h>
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

constexpr int ABORT_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void abort_signal_set(sigset_t& set) {
  sigemptyset(&set);
  for (int n : ABORT_SIGNALS) sigaddset(&set, n);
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

// Set once keg's own program takes the signals; only then are they its to hold.
std::atomic<bool> handlers_installed{false};

[[noreturn]] void abort_now(int n) {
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

}  // namespace

AbortSignalsHeld::AbortSignalsHeld() { held_depth.fetch_add(1); }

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
  if (!handlers_installed.load()) return;
  sigset_t set;
  abort_signal_set(set);
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

void install_abort_signal_handlers() {
  handlers_installed.store(true);
  for (int n : ABORT_SIGNALS) {
    struct sigaction old;
    if (sigaction(n, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = on_abort_signal;
    abort_signal_set(action.sa_mask);
    sigaction(n, &action, nullptr);
  }
}

}  // namespace keg
