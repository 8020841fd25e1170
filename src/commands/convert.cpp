// The convert command (c): selected entries are unpacked into a work file beside the archive and
// packed again by today's best method; name, date and time stay, the others are copied as they
// are. A damaged entry is copied as it is too: packed again, it would get a fresh CRC over
// whatever came out, and the damage could never be seen again.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "commands/commands.h"
#include "commands/entry_selection.h"
#include "commands/entry_writing.h"
#include "commands/job_progress.h"
#include "commands/name_words.h"
#include "platform/owned_file.h"

namespace keg {
namespace {

void convert_entry(Encoder& encoder, Decoder& decoder, ArchiveReader& old_archive,
                   ArchiveWriter& writer, const char* convert_temp_name, EntryHeader& header) {
  Session& s = writer.session();
  // Made anew for each entry, never through a link or over a file put there meanwhile.
  bool taken = false;
  auto temp = OwnedFile::create(convert_temp_name, OwnedFile::Access::read_write, true, taken);
  if (!temp) {
    const int why = errno;
    const std::string shown = caret_form(convert_temp_name);
    if (taken) fatal_error_because(EEXIST, shown, "Temp file %s already exists", shown.c_str());
    fatal_error_because(why, shown, "Unable to create temporary file %s", shown.c_str());
  }
  if (s.opt_notes) print("Converting file: %s   reading,", ShownName(header).c_str());

  std::int64_t data_start = old_archive.tell();
  DecodeResult result =
      decode_and_pass(decoder, old_archive, &temp->stream(), header, convert_temp_name);
  if (!temp->stream().flush()) {
    fatal_error_because(temp->stream().failure_reason(), caret_form(convert_temp_name),
                        "Write fail (disk full?)");
  }
  if (result.status != DecodeStatus::ok) {
    // The unpacking driver's warning, when it is printed, has ended the note's line.
    if (s.opt_notes && !s.opt_warnings) print("\n");
    if (s.opt_warnings) print("Not converted (damaged): %s\n", ShownName(header).c_str());
    old_archive.return_to(data_start);
    writer.copy_entry(old_archive, header);
    return;
  }
  if (temp->stream().file_size() > MAX_ENTRY_BYTES) {
    // Its sizes could not be written in a header: the entry stays as it was.
    if (s.opt_notes) print("\n");
    if (s.opt_warnings) print("File too large for an archive: %s\n", ShownName(header).c_str());
    old_archive.return_to(data_start);
    writer.copy_entry(old_archive, header);
    return;
  }
  seek_or_fail(temp->stream(), 0);

  const EntryHeader original = header;
  if (!write_packed_entry(encoder, writer, temp->stream(), header, convert_temp_name)) {
    report_changed_file(s, ShownName(original).c_str());
    old_archive.return_to(data_start);
    writer.copy_entry(old_archive, original);
  }

  if (temp->remove() != 0) {
    const int why = errno;
    if (s.opt_warnings) print("Cannot unsave %s\n", caret_form(convert_temp_name).c_str());
    if (s.opt_warnings) s.explain(why, caret_form(convert_temp_name));
    s.note_problem();
  }
}

// ---- Converting on several threads ----
//
// The main thread walks the old archive ahead with positioned reads, a bounded number of
// selected entries at a time, and gives each one a place to be unpacked into: a buffer in
// memory when its header says it is small, else a work file of its own that has no name (a
// small entry that unpacks to more than its buffer holds is left to the serial path, from it
// on). Many small work files made and let go of at once from many threads cost the file
// system far more than unpacking them.
// Workers unpack an entry into its file and measure it; once every earlier entry's size in the
// new archive is known (copied entries by their headers, converted ones by their measure), its
// place is, and its worker writes header and data there with positioned writes. The main thread
// itself goes through the entries exactly as one thread does, copying the others as it comes to
// them, and says what each converted entry has to say at its turn, from what its worker found.
// Where the walk stops short (stray bytes, a read it could not make), or a work file changed
// between its passes, the serial path takes over from that entry on.

struct ConvertJob {
  EntryHeader header;           // as the walk read it
  std::int64_t data_start = 0;  // in the old archive
  // The bytes of the entries copied unchanged between the one before and this one.
  std::int64_t gap = 0;
  bool work_made = false;
  bool in_memory = false;                // a small entry: unpacked into memory
  std::unique_ptr<MemoryStream> memory;  // a small entry's, until it is let go of
  std::unique_ptr<FileStream> work;      // any other's
  ByteStream& unpacked() { return memory ? static_cast<ByteStream&>(*memory) : *work; }
  void let_go() {
    memory.reset();
    work.reset();
  }
  // The worker's: the entry unpacked into the work file, and measured.
  std::exception_ptr error;
  DecodeResult result;
  bool flushed = false;
  std::int64_t work_size = 0;
  bool rewound = false;
  EncodeStatus measure_status = EncodeStatus::ok;
  PackMeasure measure;
  // What the output pass needs of the measure, from the measure until the output pass.
  std::unique_ptr<MeasuredPass> pass;
  std::size_t held = 0;  // the memory the job holds until it is written, about
  // The main thread's placement.
  std::int64_t header_position = -1;
  // The worker's output pass.
  EncodeStatus write_status = EncodeStatus::ok;
  std::exception_ptr write_error;
  // Its buffer could not hold all it unpacked to.
  bool overflowed = false;
  // Progress, guarded by the pool's mutex.
  bool measured = false;
  bool written = false;
  // Waited for by the job's worker alone: set by the main thread, or when the pool stops.
  enum : int { waiting, placed, cancelled };
  std::atomic<int> place_state{waiting};

  // What the entry comes to at its turn, once measured: packed anew, copied as it is (damaged,
  // or too large), or the end of the run (a failure there is fatal).
  enum class Fate { packed, copied, ends_run };
  Fate fate() const {
    if (error || !work_made || overflowed || !flushed ||
        result.status == DecodeStatus::read_failed || result.status == DecodeStatus::write_failed) {
      return Fate::ends_run;
    }
    if (result.status != DecodeStatus::ok || work_size > MAX_ENTRY_BYTES) return Fate::copied;
    if (!rewound || measure_status != EncodeStatus::ok) return Fate::ends_run;
    return Fate::packed;
  }
  // Its bytes in the new archive, header included.
  std::int64_t new_size() const {
    return ENTRY_HEADER_BYTES +
           static_cast<std::int64_t>(fate() == Fate::packed ? measure.size : header.size);
  }
};

class ConvertPool : public JobProgress {
 public:
  ConvertPool(int old_fd, int new_fd, int threads)
      : old_fd_(old_fd), new_fd_(new_fd), workers_(threads) {}
  ~ConvertPool() { stop(); }
  ConvertPool(const ConvertPool&) = delete;
  ConvertPool& operator=(const ConvertPool&) = delete;

  // Each worker keeps measured entries waiting for their place, so that a large entry ahead
  // does not idle every worker behind it: as many as the walk hands out, holding about
  // kHeldBytes at most (their work files' buffers and what their output passes need of their
  // measures).
  static constexpr std::size_t kHeldBytes = 256 * 1024;
  static constexpr std::size_t kWorkBuffer = 64 * 1024;
  // An entry whose header says it packs and unpacks to no more than this is unpacked in memory,
  // holding no more than a work file's buffer would.
  static constexpr std::size_t kInMemoryBytes = kWorkBuffer;

  // The first worker, before any job: false when none can be started.
  bool start() {
    return workers_.start([this] { return worker(); });
  }

  // The job is a worker's to unpack and measure; a worker is started for it while fewer run
  // than threads and than jobs were given.
  void give(ConvertJob& job) {
    {
      std::lock_guard lock(mutex_);
      todo_.push_back(&job);
    }
    work_ready_.notify_one();
    if (workers_.may_start()) workers_.start([this] { return worker(); });
  }

  // No job is begun any more, none of the jobs waiting is written; returns once every worker
  // has ended.
  void stop(const std::deque<std::unique_ptr<ConvertJob>>* jobs = nullptr) {
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
      todo_.clear();
    }
    work_ready_.notify_all();
    if (jobs) {
      for (const auto& job : *jobs) {
        int expected = ConvertJob::waiting;
        if (job->place_state.compare_exchange_strong(expected, ConvertJob::cancelled)) {
          job->place_state.notify_all();
        }
      }
    }
    workers_.join();
  }

 private:
  // A worker's own tools, made before its work begins.
  struct Tools {
    Decoder decoder;
    Encoder encoder;
  };
  WorkerThreads::Work worker() {
    auto tools = std::make_shared<Tools>();
    return [this, tools] { run(tools->decoder, tools->encoder); };
  }

  void run(Decoder& decoder, Encoder& encoder) {
    std::deque<ConvertJob*> hand;
    std::size_t held = 0;
    for (;;) {
      // The oldest entry in hand is written once placed; it is waited for when no more can be
      // taken up.
      if (!hand.empty() &&
          (held >= kHeldBytes || hand.front()->place_state.load() != ConvertJob::waiting ||
           !job_waiting())) {
        // Once written, the job is the main thread's to let go of.
        ConvertJob& job = *hand.front();
        const std::size_t job_held = job.held;
        if (!write(job, encoder)) return;
        held -= job_held;
        hand.pop_front();
        continue;
      }
      ConvertJob* job = take(hand.empty());
      if (job == nullptr) {
        if (hand.empty()) return;
        continue;
      }
      if (measure(*job, decoder, encoder)) {
        hand.push_back(job);
        held += job->held;
      }
    }
  }

  bool job_waiting() {
    std::lock_guard lock(mutex_);
    return !cancelled_ && !todo_.empty();
  }

  // The next job; with wait, a worker with nothing in hand waits for one. null once stopped.
  ConvertJob* take(bool wait) {
    std::unique_lock lock(mutex_);
    if (wait) work_ready_.wait(lock, [&] { return cancelled_ || !todo_.empty(); });
    if (cancelled_ || todo_.empty()) return nullptr;
    ConvertJob* job = todo_.front();
    todo_.pop_front();
    return job;
  }

  // Unpacks the entry into its work file and measures that; true when it is to be written.
  bool measure(ConvertJob& job, Decoder& decoder, Encoder& encoder) {
    try {
      PositionedReader in(old_fd_, job.data_start);
      ByteStream& unpacked = job.unpacked();
      job.result = decode_entry(decoder, in, &unpacked, job.header, job.header.method);
      // A buffer's one failure is its bound, whatever the unpacking made of it.
      job.overflowed = job.memory && job.memory->write_failed();
      job.flushed = unpacked.flush();
      if (job.flushed && job.result.status == DecodeStatus::ok) {
        job.work_size =
            job.memory ? static_cast<std::int64_t>(job.memory->size()) : job.work->file_size();
        if (job.work_size <= MAX_ENTRY_BYTES) {
          job.rewound = unpacked.seek(0, Whence::set);
          if (job.rewound) job.measure_status = encoder.measure(unpacked, job.measure);
          if (job.rewound && job.measure_status == EncodeStatus::ok) {
            job.pass = std::make_unique<MeasuredPass>();
            encoder.save(job.measure, *job.pass);
            job.held = job.pass->held_bytes() +
                       (job.memory ? static_cast<std::size_t>(job.work_size) : kWorkBuffer);
          }
        }
      }
    } catch (...) {
      job.error = std::current_exception();
    }
    bool to_write = job.fate() == ConvertJob::Fate::packed;
    if (!to_write) job.let_go();
    mark(job, &ConvertJob::measured);
    return to_write;
  }

  // Writes header and data once the job is placed; false when the pool stopped first.
  bool write(ConvertJob& job, Encoder& encoder) {
    job.place_state.wait(ConvertJob::waiting);
    if (job.place_state.load() != ConvertJob::placed) return false;
    try {
      PositionedWriter out(new_fd_, job.header_position);
      out.write_back_as_written();  // as the archive's own stream does
      EntryHeader header = job.header;
      header.method = job.measure.method;
      header.size = job.measure.size;
      header.crc = job.measure.crc;
      header.length = job.measure.length;
      put_header(out, header);
      encoder.restore(*job.pass);
      job.pass.reset();
      EncodeStatus status = encoder.write(job.unpacked(), out, job.measure, header);
      if (!out.flush()) status = EncodeStatus::write_failed;
      if (status == EncodeStatus::ok && header.size != job.measure.size) {
        status = EncodeStatus::source_changed;
      }
      job.write_status = status;
    } catch (...) {
      job.write_error = std::current_exception();
    }
    // A changed work file is packed again by the serial path, from the file still open.
    if (job.write_status != EncodeStatus::source_changed) job.let_go();
    mark(job, &ConvertJob::written);
    return true;
  }

  const int old_fd_;
  const int new_fd_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::deque<ConvertJob*> todo_;
  bool cancelled_ = false;
  WorkerThreads workers_;  // last: joined before anything their work uses goes
};

class ParallelConvert {
 public:
  ParallelConvert(Session& s, const NameWords& words, ArchiveWriter& writer,
                  const char* convert_temp_name, int threads)
      : session_(s),
        words_(words),
        walk_stream_(s.old_stream->fd(), s.old_stream->tell()),
        walk_(s, &walk_stream_),
        files_(convert_temp_name),
        temp_name_(convert_temp_name),
        // Each entry taken keeps its work file open: all of them together stay within a quarter
        // of the files the process may have open, and at one per thread at least.
        window_(std::clamp<std::size_t>(static_cast<std::size_t>(open_files_allowed()) / 4,
                                        static_cast<std::size_t>(threads),
                                        static_cast<std::size_t>(threads) * kJobsPerThread)),
        place_from_(writer.stream().tell()),
        pool_(s.old_stream->fd(), s.archive_stream->fd(), threads) {}
  ~ParallelConvert() { pool_.stop(&jobs_); }
  ParallelConvert(const ParallelConvert&) = delete;
  ParallelConvert& operator=(const ParallelConvert&) = delete;

  // Its first worker, before any entry: false when none can be started (one thread converts).
  bool start() { return pool_.start(); }

  // Converts the selected entry whose header the old archive has just given, as the serial
  // path does; false, having done and said nothing, when it is the serial path's to convert
  // (and every later one too).
  bool convert(Encoder& encoder, ArchiveReader& old_archive, ArchiveWriter& writer,
               const EntryHeader& header);

 private:
  // Entries taken by the walk ahead of the one being converted, per thread: about as many as
  // fit in a worker's hand.
  static constexpr std::size_t kJobsPerThread = 4;

  // Walks on until window_ jobs are in hand or the walk ends.
  void top_up();
  // Places the measured jobs, in order, as far as every earlier one is placed.
  void place_ready();
  void wait_for(ConvertJob& job, bool ConvertJob::*flag) {
    for (;;) {
      std::uint64_t seen = pool_.changes();
      top_up();
      place_ready();
      if (pool_.seen(job, flag)) return;
      pool_.wait_past(seen);
    }
  }
  void stop() {
    pool_.stop(&jobs_);
    stopped_ = true;
  }

  Session& session_;
  NameWords words_;  // the walk's own copy: the command's says which words matched
  PositionedReader walk_stream_;
  ArchiveReader walk_;
  bool walk_ended_ = false;
  std::int64_t gap_ = 0;  // copied bytes since the last job the walk found
  UnnamedFiles files_;
  const char* temp_name_;
  const std::size_t window_;
  // Taken by the walk, let go of at their turn; placed from the front up to next_place_.
  std::deque<std::unique_ptr<ConvertJob>> jobs_;
  std::size_t next_place_ = 0;
  bool placing_ = true;
  std::int64_t place_from_;  // where the entries after the last one placed begin
  bool stopped_ = false;
  ConvertPool pool_;  // last: stopped before anything its workers use goes
};

[[noreturn]] void out_of_place(const EntryHeader& header) {
  fatal_error("Entry %s out of place in the new archive", ShownName(header).c_str());
}

void ParallelConvert::top_up() {
  while (!walk_ended_ && jobs_.size() < window_) {
    EntryHeader header;
    try {
      // Only what the walk is sure of is taken; the main thread says what anything else is.
      if (walk_.read_mark(header) != ArchiveReader::Mark::entry || header.method < 0 ||
          header.method > METHOD_CRUNCHED || !walk_.read_record(header)) {
        walk_ended_ = true;
        return;
      }
    } catch (...) {
      walk_ended_ = true;
      return;
    }
    if (header.method == METHOD_STORED_OLD) header.method = METHOD_STORED;
    std::int64_t data_start = walk_stream_.tell();
    walk_stream_.seek(data_start + static_cast<std::int64_t>(header.size), Whence::set);
    if (!words_.select(header)) {
      gap_ += ENTRY_HEADER_BYTES + static_cast<std::int64_t>(header.size);
      continue;
    }
    auto job = std::make_unique<ConvertJob>();
    job->header = header;
    job->data_start = data_start;
    job->gap = gap_;
    gap_ = 0;
    if (header.length <= ConvertPool::kInMemoryBytes &&
        header.size <= ConvertPool::kInMemoryBytes) {
      job->memory = std::make_unique<MemoryStream>();
      job->memory->set_write_limit(ConvertPool::kInMemoryBytes);
      job->in_memory = true;
      job->work_made = true;
    } else {
      job->work = files_.make();
      job->work_made = job->work != nullptr;
    }
    jobs_.push_back(std::move(job));
    if (jobs_.back()->work_made) {
      pool_.give(*jobs_.back());
    } else {
      // A job that never reaches a worker (its work file could not be made) counts as measured.
      pool_.mark(*jobs_.back(), &ConvertJob::measured);
      walk_ended_ = true;  // the run ends there
    }
  }
}

void ParallelConvert::place_ready() {
  while (placing_ && next_place_ < jobs_.size()) {
    ConvertJob& job = *jobs_[next_place_];
    if (!pool_.seen(job, &ConvertJob::measured)) return;
    ConvertJob::Fate fate = job.fate();
    if (fate == ConvertJob::Fate::ends_run) {
      placing_ = false;
      return;
    }
    job.header_position = place_from_ + job.gap;
    place_from_ = job.header_position + job.new_size();
    ++next_place_;
    if (fate == ConvertJob::Fate::packed) pool_.place(job);
  }
}

bool ParallelConvert::convert(Encoder& encoder, ArchiveReader& old_archive, ArchiveWriter& writer,
                              const EntryHeader& header) {
  if (stopped_) return false;
  top_up();
  const std::int64_t data_start = old_archive.tell();
  if (jobs_.empty()) {
    // The walk stopped short of this entry (stray bytes, a read it could not make).
    stop();
    return false;
  }
  ConvertJob& job = *jobs_.front();
  // The walk and this reader read the same bytes, so they find the same entries, and the
  // places the walk gave them are where they belong; if ever they were not, the workers may
  // have written where they should not, and the new archive must not replace the old.
  if (job.data_start != data_start) out_of_place(header);
  auto done = [&] {
    jobs_.pop_front();
    if (next_place_ > 0) --next_place_;
  };

  // From here on every step is the serial path's, in its order, from what the worker found;
  // the note that begins the entry's line comes as soon as its turn does.
  Session& s = session_;
  if (!job.work_made)
    fatal_error("Unable to create temporary file %s", caret_form(temp_name_).c_str());
  if (job.in_memory) {
    // Known before anything is said of the entry: one that overflowed its buffer is the serial
    // path's, as is every later one.
    wait_for(job, &ConvertJob::measured);
    if (job.overflowed) {
      stop();
      return false;
    }
  }
  if (s.opt_notes) print("Converting file: %s   reading,", ShownName(header).c_str());
  wait_for(job, &ConvertJob::measured);
  place_ready();
  ByteStream& archive = writer.stream();
  if (job.fate() != ConvertJob::Fate::ends_run && job.header_position != archive.tell()) {
    out_of_place(header);
  }
  if (job.error) std::rethrow_exception(job.error);
  report_unpacked(s, job.result, header);
  old_archive.stream().seek(data_start + static_cast<std::int64_t>(header.size), Whence::set);
  if (job.result.status != DecodeStatus::ok) s.note_problem();
  if (!job.flushed) fatal_error("Write fail (disk full?)");
  if (job.result.status != DecodeStatus::ok) {
    if (s.opt_notes && !s.opt_warnings) print("\n");
    if (s.opt_warnings) print("Not converted (damaged): %s\n", ShownName(header).c_str());
    old_archive.return_to(data_start);
    writer.copy_entry(old_archive, header);
    done();
    return true;
  }
  if (job.work_size > MAX_ENTRY_BYTES) {
    if (s.opt_notes) print("\n");
    if (s.opt_warnings) print("File too large for an archive: %s\n", ShownName(header).c_str());
    old_archive.return_to(data_start);
    writer.copy_entry(old_archive, header);
    done();
    return true;
  }
  if (!job.rewound) fatal_error("Write fail (disk full?)");

  const std::uint16_t kept_date = s.newest_date;
  const std::uint16_t kept_time = s.newest_time;
  s.note_stamp(header);
  if (s.opt_notes) print(" analyzing, ");
  check_measured(job.measure_status, header, temp_name_);
  if (s.opt_notes) print("%s", method_note(job.measure.method));
  wait_for(job, &ConvertJob::written);
  if (job.write_error) std::rethrow_exception(job.write_error);
  if (job.write_status == EncodeStatus::write_failed) fatal_error("Write fail (disk full?)");
  if (job.write_status == EncodeStatus::read_failed)
    fatal_error("Read fail: %s", caret_form(temp_name_).c_str());
  if (job.write_status == EncodeStatus::source_changed) {
    // Packed again here, as the serial path packs a file that changed; so is every later one.
    stop();
    seek_or_fail(archive, job.header_position);
    s.newest_date = kept_date;
    s.newest_time = kept_time;
    EntryHeader packed = header;
    if (!write_packed_entry(encoder, writer, job.unpacked(), packed, temp_name_, 1)) {
      report_changed_file(s, ShownName(header).c_str());
      old_archive.return_to(data_start);
      writer.copy_entry(old_archive, header);
    }
    done();
    return true;
  }
  if (s.opt_notes) print("done.\n");
  seek_or_fail(archive, job.header_position + ENTRY_HEADER_BYTES + job.measure.size);
  done();
  return true;
}

}  // namespace

void cmd_convert(Session& s, int count, Words names) {
  // Formed like the backup name, so the work file stands beside the archive in the directory
  // the archive word names, however long.
  s.follow_archive_link();
  char convert_temp_name[NAME_BUFFER_SIZE];
  s.form_sibling_name(".TMP", convert_temp_name);
  // Whatever has the name, a dangling link included, may be the user's: it is left alone.
  if (file_kind(convert_temp_name) != FileKind::missing) {
    fatal_error("Temp file %s already exists", caret_form(convert_temp_name).c_str());
  }

  NameWords words(count, names);
  s.open_archive(1);
  ArchiveReader old_archive(s, s.old_stream.get());
  ArchiveWriter writer(s, *s.archive_stream);
  Encoder encoder;
  Decoder decoder;
  std::optional<ParallelConvert> parallel;
  if (s.threads > 1 && s.old_stream) {
    parallel.emplace(s, words, writer, convert_temp_name, s.threads);
    if (!parallel->start()) parallel.reset();
  }
  EntryHeader header;
  while (old_archive.next(header)) {
    if (!words.select(header)) {
      writer.copy_entry(old_archive, header);
    } else if (!parallel || !parallel->convert(encoder, old_archive, writer, header)) {
      // From here on one thread converts, the serial path's way.
      parallel.reset();
      convert_entry(encoder, decoder, old_archive, writer, convert_temp_name, header);
    }
  }
  parallel.reset();
  writer.finish();
}

}  // namespace keg
