// The test command (t): every entry is unpacked to nowhere and its CRC and length compared. The
// walk takes the reader's steps one by one, so that damage is counted instead of ending the run:
// every kind of damage is one error, and the walk goes on after it wherever the archive still
// shows where the next entry starts.
//
// On several threads the main thread walks the archive ahead of the step whose result it says,
// a few hundred steps per thread at most, and finds every entry (and every piece of damage)
// without unpacking any; each step takes a slot of a ring until it has been said. Workers take
// the steps in order, each the next one no other has taken, and unpack its entry from
// positioned reads with a decoder of their own; the main thread says what each step came to,
// in order, exactly as one thread does, waiting for its result when its turn comes.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <vector>

#include "commands/commands.h"
#include "commands/entry_selection.h"
#include "commands/test_report.h"

namespace keg {

namespace {

// What one step of the walk found, in its slot of the ring.
struct alignas(64) TestStep {
  enum Kind { entry, stray, end_of_file, cut_short, fatal } kind = fatal;
  EntryHeader header;
  std::int64_t data_start = 0;
  std::exception_ptr error;  // fatal: what ended the walk there
  DecodeResult result;
  std::atomic<bool> done{false};  // taken by a worker and, for an entry, unpacked: result set
};

// The walk alone, one step at a time, as far as one thread's would go: it stops at the end
// marker, at the end of the file, at an entry cut short, or after more than twenty pieces of
// damage of its own.
class TestWalk {
 public:
  TestWalk(ArchiveReader& archive, std::int64_t archive_size)
      : archive_(archive), archive_size_(archive_size) {}

  // The next step into step; false once the walk has ended.
  bool next(TestStep& step) {
    if (ended_ || damage_ > 20) return false;
    step.kind = TestStep::fatal;
    try {
      ArchiveReader::Mark mark = archive_.read_mark(step.header);
      if (mark == ArchiveReader::Mark::end_marker) {
        ended_ = true;
        return false;
      }
      if (mark == ArchiveReader::Mark::end_of_file) {
        step.kind = TestStep::end_of_file;
      } else if (mark == ArchiveReader::Mark::stray) {
        step.kind = TestStep::stray;
        ++damage_;
      } else if (!archive_.read_record(step.header) ||
                 archive_.tell() + static_cast<std::int64_t>(step.header.size) > archive_size_) {
        step.kind = TestStep::cut_short;
      } else {
        step.kind = TestStep::entry;
        step.data_start = archive_.tell();
        archive_.stream().seek(step.data_start + static_cast<std::int64_t>(step.header.size),
                               Whence::set);
      }
    } catch (...) {
      step.error = std::current_exception();
    }
    if (step.kind != TestStep::entry && step.kind != TestStep::stray) ended_ = true;
    return true;
  }

 private:
  ArchiveReader& archive_;
  const std::int64_t archive_size_;
  int damage_ = 0;
  bool ended_ = false;
};

// The walk ahead and the workers that unpack its entries. Its memory is the ring's, however
// many entries the archive holds.
class TestAhead {
 public:
  TestAhead(ArchiveReader& archive, std::int64_t archive_size, int fd, int threads)
      : walk_(archive, archive_size),
        fd_(fd),
        ring_(kStepsPerThread * static_cast<std::size_t>(threads)),
        workers_(threads) {}
  ~TestAhead() { stop(); }
  TestAhead(const TestAhead&) = delete;
  TestAhead& operator=(const TestAhead&) = delete;

  // The first worker, before any step: false when none can be started (one thread tests).
  bool start() {
    return workers_.start([this] { return worker(); });
  }

  // The next step of the walk, done; null once the walk has ended. The step before it is the
  // walk's again.
  TestStep* next() {
    if (said_ + ring_.size() - walked_ >= kBatch) top_up();
    if (said_ == walked_) return nullptr;
    TestStep& step = slot(said_++);
    if (!step.done.load(std::memory_order_acquire)) {
      // Said before the step is looked at again, so that a worker done after the look wakes
      // the main thread.
      main_waits_.store(true);
      while (!step.done.load()) step.done.wait(false);
      main_waits_.store(false);
    }
    return &step;
  }

  // No step is taken up any more; returns once every worker has ended.
  void stop() {
    walk_ended_ = true;
    close(0);
    workers_.join();
  }

 private:
  // Steps walked ahead per thread: enough that the workers are not held up by an entry much
  // larger than those after it; the records are small and unpack nothing ahead.
  static constexpr std::size_t kStepsPerThread = 256;
  // The walk goes on once this many slots are free, and hands them on together: a step handed
  // on alone would cost more in the workers' looking out for it than its walk.
  static constexpr std::size_t kBatch = 32;
  // How long a worker looks out for its step before it sleeps: small entries come faster than a
  // sleeping thread is woken.
  static constexpr std::chrono::microseconds kLookOut{50};
  // In walked: the walk has ended, and holds the steps the rest counts.
  static constexpr std::uint64_t kClosed = std::uint64_t{1} << 63;

  TestStep& slot(std::uint64_t number) { return ring_[number % ring_.size()]; }

  // Walks on while the ring has room and the walk goes on, and hands the steps on.
  void top_up() {
    const std::uint64_t from = walked_;
    while (!walk_ended_ && walked_ < said_ + ring_.size()) {
      TestStep& step = slot(walked_);
      step.header = EntryHeader();
      step.data_start = 0;
      step.error = nullptr;
      step.result = DecodeResult();
      step.done.store(false, std::memory_order_relaxed);
      if (!walk_.next(step)) {
        walk_ended_ = true;
        break;
      }
      ++walked_;
      if (step.kind == TestStep::entry && ++entries_ > workers_.running() && workers_.may_start()) {
        workers_.start([this] { return worker(); });
      }
    }
    if (walk_ended_) {
      close(walked_);
    } else if (walked_ != from) {
      hand_on(walked_);
    }
  }

  void hand_on(std::uint64_t walked) {
    walked_shared_.store(walked);
    if (sleepers_.load() > 0) walked_shared_.notify_all();
  }

  // The walk holds count steps in all: a worker that took a later one ends.
  void close(std::uint64_t count) { hand_on(count | kClosed); }

  // A worker's own tools, made before its work begins.
  struct Tools {
    explicit Tools(int fd) : in(fd, 0) {}
    Decoder decoder;
    PositionedReader in;
  };
  WorkerThreads::Work worker() {
    auto tools = std::make_shared<Tools>(fd_);
    return [this, tools] { run(tools->decoder, tools->in); };
  }

  void run(Decoder& decoder, PositionedReader& in) {
    for (;;) {
      const std::uint64_t number = taken_.fetch_add(1);
      if (!await(number)) return;
      TestStep& step = slot(number);
      if (step.kind == TestStep::entry) {
        // Whatever goes wrong here is said at the step's turn, as the walk's own failures are.
        try {
          in.start(step.data_start, step.header.size);
          step.result = decode_entry(decoder, in, nullptr, step.header, step.header.method);
        } catch (...) {
          step.error = std::current_exception();
        }
      }
      // The slot is the walk's again once this is seen. A wake-up is asked for only while the
      // main thread waits: most steps are done long before their turn.
      step.done.store(true);
      if (main_waits_.load()) step.done.notify_one();
    }
  }

  // Waits until the walk has handed on the step numbered number: false when it ended before.
  bool await(std::uint64_t number) {
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + kLookOut;
    for (int looks = 0;; ++looks) {
      std::uint64_t walked = walked_shared_.load(std::memory_order_acquire);
      if ((walked & ~kClosed) > number) return true;
      if ((walked & kClosed) != 0) return false;
      if (looks % 64 != 63 || Clock::now() < until) {
        pause_briefly();
        continue;
      }
      // Counted before the count of steps is looked at again, so that a hand-on after the look
      // wakes the worker.
      sleepers_.fetch_add(1);
      if (walked_shared_.load() == walked) walked_shared_.wait(walked);
      sleepers_.fetch_sub(1);
    }
  }

  static void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  TestWalk walk_;
  const int fd_;
  std::vector<TestStep> ring_;
  // The main thread's: steps put in the ring, said, and entries among those put.
  std::uint64_t walked_ = 0;
  std::uint64_t said_ = 0;
  std::size_t entries_ = 0;
  bool walk_ended_ = false;
  // Steps handed on to the workers (with kClosed once the walk has ended; none once stopped),
  // the next step a worker takes up, and the workers asleep until more are handed on.
  alignas(64) std::atomic<std::uint64_t> walked_shared_{0};
  alignas(64) std::atomic<std::uint64_t> taken_{0};
  std::atomic<int> sleepers_{0};
  alignas(64) std::atomic<bool> main_waits_{false};  // for a step that is not done yet
  WorkerThreads workers_;  // last: joined before anything their work uses goes
};

}  // namespace

void cmd_test(Session& s) {
  TestReport report(s);
  s.open_archive(0);
  ArchiveReader archive(s, s.archive_stream.get());
  const std::int64_t archive_size = s.archive_stream->file_size();

  // On several threads, the entries are unpacked ahead by the workers. Stopped (and joined)
  // however the command ends: a fatal error at an entry ends it while workers still unpack
  // later ones.
  std::optional<TestAhead> ahead;
  if (s.threads > 1) {
    ahead.emplace(archive, archive_size, s.archive_stream->fd(), s.threads);
    if (!ahead->start()) ahead.reset();
  }

  Decoder decoder;
  int error_count = 0;
  while (error_count <= 20) {
    EntryHeader header;
    TestStep* step = nullptr;
    ArchiveReader::Mark mark;
    if (ahead) {
      step = ahead->next();
      if (step == nullptr) break;  // the end marker
      if (step->error) std::rethrow_exception(step->error);
      header = step->header;
      mark = step->kind == TestStep::stray         ? ArchiveReader::Mark::stray
             : step->kind == TestStep::end_of_file ? ArchiveReader::Mark::end_of_file
                                                   : ArchiveReader::Mark::entry;
    } else {
      mark = archive.read_mark(header);
    }
    if (mark == ArchiveReader::Mark::end_of_file) {
      // Every archive ends with its end marker: without it, it was cut short.
      report.archive_truncated();
      ++error_count;
      break;
    }
    if (mark == ArchiveReader::Mark::stray) {
      report.stray_byte();
      ++error_count;
      continue;
    }
    if (mark == ArchiveReader::Mark::end_marker) break;

    // A header cut short by the end of the file keeps what arrived (the name, as far as it
    // goes) and ends the walk: nothing after it can be read as an entry. So does a stated size
    // that runs past the end (compared in 64 bits: 2 GiB or more must not wrap round and pass).
    if (step != nullptr
            ? step->kind == TestStep::cut_short
            : !archive.read_record(header) ||
                  archive.tell() + static_cast<std::int64_t>(header.size) > archive_size) {
      report.truncated_in_file(header);
      ++error_count;
      break;
    }
    DecodeResult result;
    if (step != nullptr) {
      report_unpacked(s, step->result, header);
      if (step->result.status != DecodeStatus::ok) s.note_problem();
      result = step->result;
    } else {
      // Damaged data may stop the decoder anywhere inside them; the size says where the next
      // entry begins, so one damaged entry is one error, not a run of stray bytes after it.
      result = decode_and_pass(decoder, archive, nullptr, header);
    }
    if (result.status != DecodeStatus::ok) ++error_count;
    report.entry(header, result);
  }
  if (ahead) ahead->stop();

  if (error_count != 0) s.note_problem();
  report.summary(error_count);
  s.close_archive(0);
}

}  // namespace keg
