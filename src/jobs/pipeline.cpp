// The numbering of the entry pipeline. Most jobs are done long before their turn, and small
// ones come faster than a sleeping thread is woken: a worker looks out for its next job a
// little before it sleeps, and the main thread asks for a wake-up only while it waits.
#include "jobs/pipeline.h"

#include <chrono>

namespace keg {

namespace {

// How long a worker looks out for its job before it sleeps.
constexpr std::chrono::microseconds kLookOut{50};

void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

JobNumbers::JobNumbers(std::size_t window) : window_(window), done_(new Done[window]) {}

void JobNumbers::make_ready(std::uint64_t number) {
  // Published to the worker by the hand-on that follows.
  done_[number % window_].done.store(false, std::memory_order_relaxed);
}

void JobNumbers::hand_on(std::uint64_t count) {
  handed_.store(count);
  if (sleepers_.load() > 0) handed_.notify_all();
}

void JobNumbers::close(std::uint64_t count) { hand_on(count | kClosed); }

void JobNumbers::wait_done(std::uint64_t number) {
  std::atomic<bool>& done = done_[number % window_].done;
  if (done.load(std::memory_order_acquire)) return;
  // Said before the job is looked at again, so that a worker done after the look wakes the main
  // thread.
  main_waits_.store(true);
  while (!done.load()) done.wait(false);
  main_waits_.store(false);
}

bool JobNumbers::take(std::uint64_t& number) {
  number = taken_.fetch_add(1);
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + kLookOut;
  for (int looks = 0;; ++looks) {
    const std::uint64_t handed = handed_.load(std::memory_order_acquire);
    if ((handed & ~kClosed) > number) return true;
    if ((handed & kClosed) != 0) return false;
    if (looks % 64 != 63 || Clock::now() < until) {
      pause_briefly();
      continue;
    }
    // Counted before the count is looked at again, so that a hand-on after the look wakes the
    // worker.
    sleepers_.fetch_add(1);
    if (handed_.load() == handed) handed_.wait(handed);
    sleepers_.fetch_sub(1);
  }
}

void JobNumbers::mark_done(std::uint64_t number) {
  std::atomic<bool>& done = done_[number % window_].done;
  done.store(true);
  if (main_waits_.load()) done.notify_one();
}

}  // namespace keg
