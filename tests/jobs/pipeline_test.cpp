// The entry pipeline at several thread counts and windows: turns in job order, each after its
// own work, never more than the window in flight, all taken when asked; a failure at its job's
// turn; a run ended by a turn or cancelled; threads that cannot be made leaving the work inline.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "jobs/pipeline.h"

namespace keg {
namespace {

struct Job {
  std::uint64_t number = 0;
  std::uint64_t square = 0;  // the work's result
  std::thread::id worked_on;
};

// A run of jobs whose work takes uneven times, so that later jobs often finish first.
struct JobRun {
  int threads = 1;
  std::size_t window = 1;
  std::uint64_t jobs = 0;
  std::uint64_t fails_at = UINT64_MAX;  // this job's work throws
  std::uint64_t stops_at = UINT64_MAX;  // this job's turn ends the run
  // The makes of a thread's work (counted from 0) that run out of memory.
  std::function<bool(int)> make_fails = [](int) { return false; };

  std::vector<std::uint64_t> turns;
  std::atomic<std::uint64_t> turned{0};
  std::atomic<bool> window_exceeded{false};
  std::atomic<bool> misplaced{false};  // a work ran elsewhere than it was made for
  std::uint64_t catch_up_every = 0;    // every so many jobs all turns are taken
  bool room_short = false;             // make_room left no room for the next job
  bool caught_up_short = false;        // take_turns left a turn untaken
  std::atomic<int> makes{0};
  std::size_t threads_working = 0;
  bool inline_on_main = true;
  std::string failure;

  void go() {
    const std::thread::id main = std::this_thread::get_id();
    auto make_work = [this, main](WorkOn on) -> EntryPipeline<Job>::Work {
      if (make_fails(makes.fetch_add(1))) throw std::bad_alloc();
      return [this, main, on](Job& job) {
        if ((on == WorkOn::main_thread) != (std::this_thread::get_id() == main)) misplaced = true;
        if (job.number >= turned.load() + window) window_exceeded = true;
        if (job.number % 7 == 3) std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (job.number == fails_at) throw std::runtime_error("job " + std::to_string(job.number));
        job.square = job.number * job.number;
        job.worked_on = std::this_thread::get_id();
      };
    };
    auto turn = [&](Job& job) {
      EXPECT_EQ(job.square, job.number * job.number) << "turn before its work";
      if (job.worked_on != main) inline_on_main = false;
      turns.push_back(job.number);
      turned = turns.size();
      return job.number != stops_at;
    };
    EntryPipeline<Job> pipeline(threads, window, make_work, turn);
    try {
      for (std::uint64_t n = 0; n < jobs; ++n) {
        if (!pipeline.make_room()) break;
        if (n - turns.size() >= window) room_short = true;
        if (!pipeline.add(Job{n, 0, {}})) break;
        threads_working = std::max(threads_working, pipeline.threads_working());
        if (catch_up_every != 0 && n % catch_up_every == 0) {
          pipeline.take_turns();
          if (turns.size() != n + 1) caught_up_short = true;
        }
      }
      pipeline.finish();
    } catch (const std::runtime_error& e) {
      failure = e.what();
    }
  }
};

std::vector<std::uint64_t> first(std::uint64_t count) {
  std::vector<std::uint64_t> numbers(count);
  for (std::uint64_t n = 0; n < count; ++n) numbers[n] = n;
  return numbers;
}

TEST(EntryPipeline, TurnsComeInJobOrderWithinTheWindow) {
  for (int threads : {1, 2, 3, 16}) {
    for (std::size_t window : {1, 3, 64}) {
      for (std::uint64_t jobs : {0, 1, 5, 500}) {
        SCOPED_TRACE(std::to_string(threads) + " threads, window " + std::to_string(window) + ", " +
                     std::to_string(jobs) + " jobs");
        JobRun run;
        run.threads = threads;
        run.window = window;
        run.jobs = jobs;
        run.catch_up_every = jobs / 5;
        run.go();
        EXPECT_EQ(run.turns, first(jobs));
        EXPECT_FALSE(run.window_exceeded);
        EXPECT_FALSE(run.misplaced);
        EXPECT_FALSE(run.room_short);
        EXPECT_FALSE(run.caught_up_short);
        EXPECT_EQ(run.failure, "");
        if (threads == 1) {
          EXPECT_EQ(run.threads_working, 0u);
          EXPECT_TRUE(run.inline_on_main);
        }
        // A thread per job at most.
        EXPECT_LE(run.threads_working, std::max<std::uint64_t>(jobs, 1));
      }
    }
  }
}

// A failing work, or a turn that ends the run, ends it at that job's place on every thread
// count: the turns before it are taken, none after.
TEST(EntryPipeline, FailureAndStopComeAtTheirJobsTurn) {
  struct Case {
    const char* what;
    std::uint64_t fails_at, stops_at;
    std::vector<std::uint64_t> turns;
    std::string failure;
  };
  const Case cases[] = {
      {"work fails", 40, UINT64_MAX, first(40), "job 40"},
      {"first work fails", 0, UINT64_MAX, {}, "job 0"},
      {"turn stops", UINT64_MAX, 40, first(41), ""},
      {"failure after the stop", 41, 40, first(41), ""},
  };
  for (const Case& c : cases) {
    for (int threads : {1, 4}) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(threads) + " threads");
      JobRun run;
      run.threads = threads;
      run.window = 16;
      run.jobs = 200;
      run.fails_at = c.fails_at;
      run.stops_at = c.stops_at;
      run.go();
      EXPECT_EQ(run.turns, c.turns);
      EXPECT_EQ(run.failure, c.failure);
    }
  }
}

// Threads whose work cannot be made: without the first, every job runs inline on the main
// thread (whose work is made next); later ones that cannot are fewer threads, the first goes on
// alone.
TEST(EntryPipeline, ThreadsThatCannotStartLeaveTheWorkToThoseThatDo) {
  struct Case {
    const char* what;
    std::function<bool(int)> make_fails;
    bool inline_on_main;
  };
  const Case cases[] = {
      {"no thread", [](int make) { return make == 0; }, true},
      {"one thread", [](int make) { return make > 0; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    JobRun run;
    run.threads = 8;
    run.window = 32;
    run.jobs = 300;
    run.make_fails = c.make_fails;
    run.go();
    EXPECT_EQ(run.turns, first(300));
    EXPECT_EQ(run.inline_on_main, c.inline_on_main);
    EXPECT_FALSE(run.misplaced);
    if (c.inline_on_main) {
      EXPECT_EQ(run.threads_working, 0u);
    }
  }
}

// Cancelled with work in flight: no turn after, no add taken, no job begun that was not begun
// already, and the workers are gone when cancel returns, so the jobs' memory may go. The last
// jobs' work is slow, so that some of them are surely not begun at the cancel.
TEST(EntryPipeline, CancelledRunTakesNoMoreTurns) {
  constexpr std::uint64_t kJobs = 20;
  constexpr std::size_t kWindow = 8;
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    std::atomic<std::uint64_t> worked{0};
    std::vector<std::uint64_t> turns;
    EntryPipeline<Job> pipeline(
        threads, kWindow,
        [&](WorkOn) -> EntryPipeline<Job>::Work {
          return [&](Job& job) {
            if (job.number >= kJobs - kWindow) {
              std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            ++worked;
          };
        },
        [&](Job& job) {
          turns.push_back(job.number);
          return true;
        });
    for (std::uint64_t n = 0; n < kJobs; ++n) ASSERT_TRUE(pipeline.add(Job{n, 0, {}}));
    pipeline.cancel();
    const std::uint64_t worked_at_cancel = worked.load();
    const std::size_t turns_at_cancel = turns.size();
    EXPECT_FALSE(pipeline.add(Job{kJobs, 0, {}}));
    pipeline.finish();
    EXPECT_EQ(turns, first(turns_at_cancel));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(worked.load(), worked_at_cancel);
    if (threads == 1) {
      EXPECT_EQ(worked_at_cancel, kJobs);  // inline: every add worked its job and took its turn
    } else {
      // The slow jobs in flight: one per thread begun at most.
      EXPECT_LE(worked_at_cancel, kJobs - kWindow + static_cast<std::uint64_t>(threads));
    }
  }
}

}  // namespace
}  // namespace keg
