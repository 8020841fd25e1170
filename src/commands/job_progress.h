// What the workers of a packing pool tell the main thread about its jobs. A job's progress flags
// (measured, written) are set under one lock that also counts every change, so the main thread
// can look at a job and, if it is not there yet, sleep until any worker has moved on. Placing a
// job wakes the job's own worker alone: a wake-up of every worker per entry costs more than the
// entry's packing on many threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace keg {

class JobProgress {
 public:
  // The main thread's side.
  std::uint64_t changes() {
    std::lock_guard lock(mutex_);
    return changes_;
  }
  template <class Job>
  bool seen(const Job& job, bool Job::*flag) {
    std::lock_guard lock(mutex_);
    return job.*flag;
  }
  // Waits until a worker has moved on since changes() gave seen.
  void wait_past(std::uint64_t seen) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return changes_ != seen; });
  }
  // The job's place is known: its worker may write it (a job cancelled meanwhile stays so).
  template <class Job>
  static void place(Job& job) {
    int expected = Job::waiting;
    if (job.place_state.compare_exchange_strong(expected, Job::placed)) {
      job.place_state.notify_one();
    }
  }

  // A worker's side.
  template <class Job>
  void mark(Job& job, bool Job::*flag) {
    {
      std::lock_guard lock(mutex_);
      job.*flag = true;
      ++changes_;
    }
    changed_.notify_one();  // the main thread is the one waiting
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t changes_ = 0;
};

}  // namespace keg
