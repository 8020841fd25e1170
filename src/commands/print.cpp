// The print command (p): each selected entry goes to standard output under a "File: NAME"
// heading, its data unpacked.
//
// On several threads the main thread walks the archive a few entries ahead of the one being
// printed, holding what the walk prints for each entry's turn; workers unpack the entries from
// positioned reads into pieces of memory, and at each entry's turn the main thread writes its
// pieces out in order, as they come, and says what the data came to. The pieces are few and
// shared: an entry before its turn takes one only while it holds less than its share and more
// than a share is left for the entry being printed, so a worker that runs ahead waits once its
// share or the pieces are gone, and an entry larger than its share is unpacked ahead only in
// part and passes through at its turn, a piece at a time. Each piece is one write of the
// unpacking, handed on as it was made, so standard output receives the very writes, in the
// very order, that one thread makes.
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "commands/entry_selection.h"
#include "commands/name_words.h"

namespace keg {
namespace {

// The heading of an entry's bytes, which raw output goes without.
void print_heading(const Session& s, const EntryHeader& header) {
  if (!s.opt_raw_print) print("\nFile: %s\n", ShownName(header).c_str());
}

void print_entry(Decoder& decoder, ArchiveReader& archive, const EntryHeader& header) {
  print_heading(archive.session(), header);
  decode_and_pass(decoder, archive, &standard_output(), header);
}

// ---- Printing on several threads ----

// One write of an entry's unpacking. A write of nothing has no memory (data null); it is made
// all the same, since it too tells of a stream that failed before.
struct Piece {
  std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

// Room for the longest write the unpacking makes (a block and the longest string behind it).
constexpr std::size_t kPieceSize = 24 * 1024;
// About half a megabyte per thread in all, and as much for one entry ahead of its turn: an
// entry larger than that is unpacked ahead only in part. As many are kept for the entry being
// printed, whose worker may run that far ahead of the writes.
constexpr std::size_t kPiecesPerThread = 20;
// A worker that ran out of pieces is woken when this many are back for it, not at each one.
constexpr std::size_t kWakeBatch = 8;

struct PrintJob {
  EntryHeader header;
  std::string text;          // printed by the walk, held
  std::exception_ptr error;  // what ended the run at this step
  bool selected = false;
  std::int64_t data_start = 0;
  // Guarded by the pool's lock:
  std::deque<Piece> pieces;                   // made, not yet written
  std::size_t taken = 0;                      // pieces taken in all
  std::condition_variable* parked = nullptr;  // what its worker waits on for a piece
  DecodeResult result;
  bool done = false;           // unpacked: result set, every piece handed on
  bool out_of_memory = false;  // a piece could not be made: the unpacking stopped there
};

class PrintPool {
 public:
  PrintPool(int threads, int fd)
      : fd_(fd),
        capacity_(kPiecesPerThread * static_cast<std::size_t>(threads)),
        workers_(threads) {}
  ~PrintPool() { stop(); }
  PrintPool(const PrintPool&) = delete;
  PrintPool& operator=(const PrintPool&) = delete;

  // The first worker, before any job: false when none can be started.
  bool start() {
    return workers_.start([this] { return worker(); });
  }

  // A worker is started for each job handed on, up to the number of threads.
  void unpack(PrintJob& job) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(&job);
      ++handed_;
    }
    work_.notify_one();
    if (workers_.may_start() && handed_ > workers_.running())
      workers_.start([this] { return worker(); });
  }

  // The job's turn has come: from now on it may take any piece that is left (its worker may be
  // waiting among those of the entries ahead).
  void serve(PrintJob& job) {
    std::condition_variable* parked;
    {
      std::lock_guard lock(mutex_);
      turn_ = &job;
      parked = job.parked;
    }
    if (parked != nullptr) parked->notify_all();
  }

  // The next piece of the job being served, waited for; false once there are no more.
  bool next_piece(PrintJob& job, Piece& piece) {
    std::unique_lock lock(mutex_);
    made_.wait(lock, [&] { return !job.pieces.empty() || job.done; });
    if (job.pieces.empty()) return false;
    piece = job.pieces.front();
    job.pieces.pop_front();
    return true;
  }

  // Whether the job's unpacking stopped for want of memory, once it has ended.
  bool out_of_memory(const PrintJob& job) {
    std::lock_guard lock(mutex_);
    return job.out_of_memory;
  }

  // A piece once written.
  void give_back(const Piece& piece) {
    if (piece.data == nullptr) return;
    bool turn_wake;
    bool spare;
    {
      std::lock_guard lock(mutex_);
      free_.push_back(piece.data);
      turn_wake = left() >= kWakeBatch;
      spare = left() >= kPiecesPerThread + kWakeBatch;
    }
    // Each piece wakes one waiter at most: waking them all would cost every waiter a wake-up per
    // piece written.
    if (turn_wake) turn_room_.notify_one();
    if (spare) room_.notify_one();
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    work_.notify_all();
    room_.notify_all();
    turn_room_.notify_all();
    turn_come_.notify_all();
    workers_.join();
  }

 private:
  // What a worker unpacks one entry into: each write becomes a piece of the entry. A write that
  // finds the run stopped fails, which ends the unpacking.
  class PieceStream final : public ByteStream {
   public:
    PieceStream(PrintPool& pool, PrintJob& job) : pool_(pool), job_(job) {}
    bool write(const void* data, std::size_t count) override {
      const auto* bytes = static_cast<const std::uint8_t*>(data);
      do {
        Piece piece;
        piece.size = std::min(count, kPieceSize);
        if (piece.size > 0) {
          piece.data = pool_.take_piece(job_);
          if (piece.data == nullptr) {
            write_failed_ = true;
            return false;
          }
          std::memcpy(piece.data, bytes, piece.size);
        }
        pool_.hand_on(job_, piece);
        bytes += piece.size;
        count -= piece.size;
      } while (count > 0);
      return true;
    }
    bool seek(std::int64_t, Whence) override { return false; }
    std::int64_t tell() override { return -1; }
    bool flush() override { return !write_failed_; }

   protected:
    int underflow() override { return -1; }
    int overflow(int c) override {
      auto byte = static_cast<std::uint8_t>(c);
      return write(&byte, 1) ? c : -1;
    }

   private:
    PrintPool& pool_;
    PrintJob& job_;
  };

  // A piece for the job, waited for while none may be taken; null once the run has stopped.
  std::uint8_t* take_piece(PrintJob& job) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (stopped_) return nullptr;
      std::condition_variable* wait_on;
      if (&job == turn_) {
        if (left() > 0) break;
        wait_on = &turn_room_;
      } else if (job.taken >= kPiecesPerThread) {
        wait_on = &turn_come_;
      } else if (left() > kPiecesPerThread) {
        break;
      } else {
        wait_on = &room_;
      }
      job.parked = wait_on;
      wait_on->wait(lock);
      job.parked = nullptr;
    }
    ++job.taken;
    if (free_.empty()) {
      try {
        storage_.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(kPieceSize));
      } catch (const std::bad_alloc&) {
        // Said at the entry's turn; the unpacking ends at this write.
        job.out_of_memory = true;
        return nullptr;
      }
      return storage_.back().get();
    }
    std::uint8_t* data = free_.back();
    free_.pop_back();
    return data;
  }

  void hand_on(PrintJob& job, const Piece& piece) {
    bool wake;
    {
      std::lock_guard lock(mutex_);
      job.pieces.push_back(piece);
      // The main thread writes faster than most entries unpack: woken at every piece, it would
      // sleep again after each.
      wake = &job == turn_ && job.pieces.size() >= kWakeBatch / 2;
    }
    if (wake) made_.notify_one();
  }

  void finish(PrintJob& job, const DecodeResult& result) {
    {
      std::lock_guard lock(mutex_);
      job.result = result;
      job.done = true;
    }
    // Wakes the main thread whether or not the job's turn has come: it may come before the
    // lock is taken again.
    made_.notify_one();
  }

  // Pieces that may still be taken, made or not.
  std::size_t left() const { return free_.size() + (capacity_ - storage_.size()); }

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
      PrintJob* job;
      {
        std::unique_lock lock(mutex_);
        work_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
        if (stopped_) return;
        job = queue_.front();
        queue_.pop_front();
      }
      in.start(job->data_start, job->header.size);
      PieceStream out(*this, *job);
      finish(*job, decode_entry(decoder, in, &out, job->header, job->header.method));
    }
  }

  const int fd_;
  const std::size_t capacity_;  // pieces in all
  std::mutex mutex_;
  std::condition_variable work_;       // a job to take up, or the end
  std::condition_variable room_;       // a piece for an entry ahead, another turn, or the end
  std::condition_variable turn_room_;  // pieces for the entry being printed, or the end
  std::condition_variable turn_come_;  // another turn, or the end
  std::condition_variable made_;       // a piece of an entry, or its end
  std::deque<PrintJob*> queue_;
  std::size_t handed_ = 0;
  std::vector<std::unique_ptr<std::uint8_t[]>> storage_;  // every piece made
  std::vector<std::uint8_t*> free_;
  const PrintJob* turn_ = nullptr;
  bool stopped_ = false;
  WorkerThreads workers_;  // last: joined before anything their work uses goes
};

// False, having done nothing, when no worker could be started: one thread prints.
bool print_in_parallel(Session& s, NameWords& words, ArchiveReader& archive) {
  // Declared before the pool: a job is dropped only once no worker unpacks it.
  std::deque<std::unique_ptr<PrintJob>> pending;
  PrintPool pool(s.threads, s.archive_stream->fd());
  if (!pool.start()) return false;
  // Entries walked ahead: as many as there are pieces, enough for small entries to fill them.
  const std::size_t window = kPiecesPerThread * static_cast<std::size_t>(s.threads);
  const std::uint8_t nothing = 0;

  auto print_oldest = [&] {
    PrintJob& job = *pending.front();
    if (!job.text.empty()) message_output().write(job.text.data(), job.text.size());
    if (job.error) std::rethrow_exception(job.error);
    if (job.selected) {
      print_heading(s, job.header);
      pool.serve(job);
      Piece piece;
      while (pool.next_piece(job, piece)) {
        bool written = standard_output().write(piece.data ? piece.data : &nothing, piece.size);
        pool.give_back(piece);
        // One thread's unpacking stops at the write that fails, and says so before anything of
        // its read.
        if (!written) fatal_error("Write fail (disk full?)");
      }
      if (pool.out_of_memory(job)) throw std::bad_alloc();
      report_unpacked(s, job.result, job.header);
      if (job.result.status != DecodeStatus::ok) s.note_problem();
    }
    pending.pop_front();
  };

  for (;;) {
    while (pending.size() >= window) print_oldest();
    auto job = std::make_unique<PrintJob>();
    bool entry = false;
    {
      OutputCapture capture(job->text);
      try {
        entry = archive.next(job->header);
        if (entry) {
          job->selected = words.select(job->header);
          job->data_start = archive.tell();
          archive.skip(job->header.size);
        }
      } catch (...) {
        job->error = std::current_exception();
        job->selected = false;
      }
    }
    if (job->selected) pool.unpack(*job);
    bool last = !entry || job->error;
    pending.push_back(std::move(job));
    if (last) break;
  }
  while (!pending.empty()) print_oldest();
  return true;
}

}  // namespace

void cmd_print(Session& s, int count, Words names) {
  NameWords words(count, names);
  if (s.opt_raw_print) {
    // The entries' bytes alone on standard output, as x would write them; everything said goes
    // to standard error.
    keep_standard_output_line_ends(true);
    send_messages_to_standard_error(true);
  }
  s.open_archive(0);
  ArchiveReader archive(s, s.archive_stream.get());
  if (s.threads <= 1 || !print_in_parallel(s, words, archive)) {
    Decoder decoder;
    EntryHeader header;
    while (archive.next(header)) {
      if (words.select(header)) {
        print_entry(decoder, archive, header);
      } else {
        archive.skip(header.size);
      }
    }
  }
  s.close_archive(0);
  words.report_unmatched(s);
}

}  // namespace keg
