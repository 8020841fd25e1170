// The entry pipeline: how a command works on its entries on several threads, and on one.
//
// The command adds jobs in entry order; each is numbered. A job's work runs on whichever thread
// is free, with that thread's own tools; its turn runs on the main thread, strictly in job order,
// and is where everything that must come in order happens: the messages, the questions, the
// writes at the job's place. At most `window` jobs are in flight: adding one more first takes the
// turns of the oldest. A work that throws has its failure carried to its job's turn, where it is
// rethrown on the main thread in place of the turn, after every earlier job's turn. A turn that
// returns false ends the run there: no later turn runs and no more work begins.
//
// One thread is a pipeline of one: the work of each job runs inline, on the main thread, right
// before its turn. So does every pipeline whose first thread the host will not start; a thread
// after the first that cannot start is one fewer. Either way the same work and the same turns
// run in the same order, so what a command does is the same at every thread count. A work made
// for the main thread runs between the command's adds, in the add of its own job: it may read
// through what the main thread reads with (the archive's own stream, where the walk has just
// left it), so that one thread reads each byte once.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/platform.h"

namespace keg {

// The numbering shared by the main thread and the workers: which jobs are handed on, which one
// a worker takes next, which are done. The jobs themselves are the pipeline's.
class JobNumbers {
 public:
  explicit JobNumbers(std::size_t window);
  JobNumbers(const JobNumbers&) = delete;
  JobNumbers& operator=(const JobNumbers&) = delete;

  // The main thread's side. A slot is made ready before its job is handed on.
  void make_ready(std::uint64_t number);
  // Jobs below count may be taken up.
  void hand_on(std::uint64_t count);
  // No job at count or after it is taken up; count 0 takes up none not begun already.
  void close(std::uint64_t count);
  // Waits until the worker that took the job has done it (a handed-on job).
  void wait_done(std::uint64_t number);

  // A worker's side: the next job no other worker has taken, once one is handed on; false once
  // the numbering is closed and every job handed on is taken.
  bool take(std::uint64_t& number);
  void mark_done(std::uint64_t number);

 private:
  // In handed_: no job at or past the count it holds is taken up.
  static constexpr std::uint64_t kClosed = std::uint64_t{1} << 63;
  // Returns once the count handed on is no longer handed, or a little while has passed.
  void look_out(std::uint64_t handed) const;
  void wake_worker(bool all);

  struct alignas(64) Done {
    std::atomic<bool> done{false};
  };

  std::size_t window_;
  std::unique_ptr<Done[]> done_;
  alignas(64) std::atomic<std::uint64_t> handed_{0};
  alignas(64) std::atomic<std::uint64_t> taken_{0};
  std::atomic<int> sleepers_{0};
  std::atomic<bool> looking_{false};  // a worker looks out for the next hand-on
  // Sleeping is on condition variables: an atomic's own wait yields the processor over and over
  // before it sleeps, and wakes every waiter of a wide atomic at once.
  std::mutex sleep_mutex_;
  std::condition_variable handed_changed_;
  alignas(64) std::atomic<bool> main_waits_{false};
  std::mutex done_mutex_;
  std::condition_variable job_done_;
};

// Where a work made runs: on the main thread inline, or on a worker thread of its own.
enum class WorkOn { main_thread, worker_thread };

template <class Job>
class EntryPipeline {
 public:
  // A work bound to the tools of the thread that runs it (a decoder, a reader).
  using Work = std::function<void(Job&)>;
  // Makes a thread's work; called on the thread itself for every worker after the first, so it
  // must be safe to call on several threads at once.
  using MakeWork = std::function<Work(WorkOn)>;
  // A job's turn; false ends the run.
  using Turn = std::function<bool(Job&)>;

  EntryPipeline(int threads, std::size_t window, MakeWork make_work, Turn turn)
      : threads_(threads > 1 ? threads : 1),
        window_(window > 0 ? window : 1),
        batch_(std::clamp<std::size_t>(window_ / 32, 1, kBatch)),
        make_work_(std::move(make_work)),
        turn_(std::move(turn)),
        workers_(threads) {}
  // However the run ends: no more work begins, and every worker has ended before the jobs go.
  ~EntryPipeline() { cancel(); }
  EntryPipeline(const EntryPipeline&) = delete;
  EntryPipeline& operator=(const EntryPipeline&) = delete;

  // Takes turns until one more job fits in the window; false once the run has ended. A command
  // whose next job holds something before it is added (a file made for it) calls this first.
  bool make_room() {
    if (ended_ || !numbers_ || added_ - turned_ < window_) return !ended_;
    hand_on();
    while (added_ - turned_ > window_ - batch_) {
      if (!take_turn()) return false;
    }
    return true;
  }

  // Takes the turn of every job added so far (before a question that must come after all of
  // them); false once the run has ended.
  bool take_turns() {
    while (!ended_ && turned_ < added_) take_turn();
    return !ended_;
  }

  // Adds the next job, first taking the turns the window needs; false once the run has ended.
  bool add(Job job) {
    if (ended_) return false;
    if (!started_) start();
    if (!numbers_) {
      work_(job);
      if (!turn_(job)) cancel();
      return !ended_;
    }
    if (!make_room()) return false;
    const std::uint64_t number = added_++;
    Slot& slot = slots_[number % window_];
    slot.job = std::move(job);
    slot.error = nullptr;
    numbers_->make_ready(number);
    if (added_ > workers_.running() && workers_.may_start()) start_worker();
    if (added_ - handed_ >= batch_) hand_on();
    return true;
  }

  // Takes the turn of every job added; the workers have ended when it returns.
  void finish() {
    if (numbers_ && !ended_) {
      numbers_->close(added_);
      handed_ = added_;
      while (turned_ < added_ && take_turn()) {
      }
    }
    cancel();
  }

  // No more work begins and no more turns are taken; returns once every worker has ended.
  void cancel() {
    ended_ = true;
    if (numbers_) numbers_->close(0);
    workers_.join();
  }

  // Threads working on jobs now: 0 when the jobs run inline.
  std::size_t threads_working() const { return workers_.running(); }

 private:
  // Jobs handed on together, at most: one handed on alone costs the workers more in looking out
  // for it than a small entry's work. A small window (jobs that each hold a file, say) hands its
  // jobs on one by one: there the walk is slower than a wake-up, and a job held back idles a
  // worker.
  static constexpr std::size_t kBatch = 32;

  struct alignas(64) Slot {
    Job job;
    std::exception_ptr error;
  };

  // The first worker, made on the main thread; with none, the work runs inline.
  void start() {
    started_ = true;
    if (threads_ > 1) {
      numbers_.emplace(window_);
      slots_ = std::make_unique<Slot[]>(window_);
      if (start_worker()) return;
      numbers_.reset();
      slots_.reset();
    }
    work_ = make_work_(WorkOn::main_thread);
  }

  bool start_worker() {
    return workers_.start([this]() -> WorkerThreads::Work {
      return [this, work = make_work_(WorkOn::worker_thread)]() mutable { run(work); };
    });
  }

  void run(Work& work) {
    std::uint64_t number;
    while (numbers_->take(number)) {
      Slot& slot = slots_[number % window_];
      try {
        work(slot.job);
      } catch (...) {
        slot.error = std::current_exception();
      }
      numbers_->mark_done(number);
    }
  }

  void hand_on() {
    if (handed_ == added_) return;
    handed_ = added_;
    numbers_->hand_on(handed_);
  }

  // The oldest job's turn, once its work is done.
  bool take_turn() {
    if (turned_ == handed_) hand_on();
    const std::uint64_t number = turned_++;
    numbers_->wait_done(number);
    Slot& slot = slots_[number % window_];
    if (slot.error) std::rethrow_exception(std::exchange(slot.error, nullptr));
    if (turn_(slot.job)) return true;
    cancel();
    return false;
  }

  const std::size_t threads_;
  const std::size_t window_;
  const std::size_t batch_;
  MakeWork make_work_;
  Turn turn_;
  Work work_;  // inline: the main thread's
  bool started_ = false;
  bool ended_ = false;
  // The main thread's counts: jobs added, handed on to the workers, and whose turn was taken.
  std::uint64_t added_ = 0;
  std::uint64_t handed_ = 0;
  std::uint64_t turned_ = 0;
  std::optional<JobNumbers> numbers_;  // on workers only
  std::unique_ptr<Slot[]> slots_;
  WorkerThreads workers_;
};

}  // namespace keg
