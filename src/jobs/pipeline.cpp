// The numbering of the entry pipeline. Most jobs are done long before their turn, and small
// ones come faster than a sleeping thread is woken: one idle worker at a time looks out for the
// next job a little before it sleeps, the others sleep and are woken one by one while jobs are
// left, and the main thread asks for a wake-up only while it waits.
#include "jobs/pipeline.h"

#include <chrono>
#include <mutex>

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
  const std::uint64_t before = handed_.exchange(count) & ~kClosed;
  // A worker looking out takes one job up without a wake-up; more wake one sleeper, and each
  // worker that takes a job up wakes the next while jobs are left.
  if (sleepers_.load() > 0 && (count > before + 1 || !looking_.load())) wake_worker(false);
}

void JobNumbers::close(std::uint64_t count) {
  handed_.store(count | kClosed);
  if (sleepers_.load() > 0) wake_worker(true);
}

// Taking the lock between the change a sleeper waits for and the wake-up: a worker that has
// counted itself a sleeper is then either waiting already or sees the change before it waits.
void JobNumbers::wake_worker(bool all) {
  { std::lock_guard lock(sleep_mutex_); }
  if (all) {
    handed_changed_.notify_all();
  } else {
    handed_changed_.notify_one();
  }
}

void JobNumbers::wait_done(std::uint64_t number) {
  std::atomic<bool>& done = done_[number % window_].done;
  if (done.load(std::memory_order_acquire)) return;
  // Said before the job is looked at again, so that a worker done after the look wakes the main
  // thread.
  std::unique_lock lock(done_mutex_);
  main_waits_.store(true);
  job_done_.wait(lock, [&] { return done.load(); });
  main_waits_.store(false);
}

bool JobNumbers::take(std::uint64_t& number) {
  bool looked = false;
  for (;;) {
    std::uint64_t handed = handed_.load(std::memory_order_acquire);
    std::uint64_t taken = taken_.load();
    if (taken < (handed & ~kClosed)) {
      if (!taken_.compare_exchange_weak(taken, taken + 1)) continue;
      number = taken;
      if (taken + 1 < (handed & ~kClosed) && sleepers_.load() > 0) wake_worker(false);
      return true;
    }
    if ((handed & kClosed) != 0) return false;
    // One worker at a time looks out, once before it sleeps; the others sleep until woken.
    if (!looked && !looking_.exchange(true)) {
      look_out(handed);
      looking_.store(false);
      looked = true;
      continue;
    }
    // Counted before the count is looked at again, so that a hand-on after the look wakes the
    // worker.
    std::unique_lock lock(sleep_mutex_);
    sleepers_.fetch_add(1);
    handed_changed_.wait(lock, [&] { return handed_.load() != handed; });
    sleepers_.fetch_sub(1);
  }
}

void JobNumbers::look_out(std::uint64_t handed) const {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + kLookOut;
  do {
    for (int i = 0; i < 64; ++i) {
      if (handed_.load(std::memory_order_relaxed) != handed) return;
      pause_briefly();
    }
  } while (Clock::now() < until);
}

void JobNumbers::mark_done(std::uint64_t number) {
  std::atomic<bool>& done = done_[number % window_].done;
  done.store(true);
  if (main_waits_.load()) {
    { std::lock_guard lock(done_mutex_); }
    job_done_.notify_one();
  }
}

}  // namespace keg
