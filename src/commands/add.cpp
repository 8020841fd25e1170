// The add, update and move commands (a, u, m): the files named by the words are merged, in name
// order, into the archive's entries, each packed by the best method.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "commands/entry_selection.h"
#include "commands/entry_writing.h"
#include "commands/job_progress.h"

namespace keg {
namespace {

// The files this run reads or writes as the archive itself: the archive, its backup and the
// convert command's work file beside it, however the archive word spells them; and the run
// command's work files of this directory. None of them is the user's data: packing them would
// put the archive into itself, or keep the leftovers of a broken run.
class OwnFiles {
 public:
  explicit OwnFiles(const Session& s) {
    char temp_name[NAME_BUFFER_SIZE];
    s.form_sibling_name(".TMP", temp_name);
    for (const char* name :
         {static_cast<const char*>(s.archive_name), static_cast<const char*>(s.backup_name),
          static_cast<const char*>(temp_name)}) {
      names_.emplace_back(name);
      if (auto stream = open_file(name, "rb")) remember(*stream);
    }
    for (const char* name : {"$KEGTEMP.BAT", "$KEGTEMP.COM", "$KEGTEMP.EXE"}) {
      names_.emplace_back(name);
    }
  }

  void remember(const FileStream& stream) {
    if (auto id = file_id(stream)) ids_.push_back(*id);
  }

  bool holds(const FileStream& stream) const { return known(file_id(stream)); }

  // A listed name of the current directory that is one of these files.
  bool holds(const std::string& name) const {
    for (const auto& own : names_) {
      if (compare_names(own.c_str(), name.c_str()) == 0) return true;
    }
    return known(file_id(name.c_str()));
  }

 private:
  bool known(const std::optional<FileId>& id) const {
    return id && std::find(ids_.begin(), ids_.end(), *id) != ids_.end();
  }

  std::vector<std::string> names_;
  std::vector<FileId> ids_;
};

// The search pattern of a file-name word: its base name and extension alone, a missing one
// taken from "*.*"; any drive or directory is dropped, as files are only taken from here.
std::string search_pattern(const char* word) {
  char filled[NAME_BUFFER_SIZE];
  char rooted[NAME_BUFFER_SIZE];
  make_file_name(word, "*.*", filled);
  make_file_name("X:\\", filled, rooted);
  return std::string(rooted + 3);
}

// The word without its drive or directory: the part that names files here.
const char* name_part(const char* word) {
  const char* leaf = word[0] != 0 && word[1] == ':' ? word + 2 : word;
  for (const char* p = leaf; *p != 0; ++p) {
    if (*p == '/' || *p == '\\') leaf = p + 1;
  }
  return leaf;
}

// Files a word found that cannot become entries are named, each once, so that a wildcard
// that took 12 of 23 files does not pass for one that took them all.
void report_left_out(Session& s, std::vector<std::string>& left_out, const OwnFiles& own,
                     const char* why) {
  std::sort(left_out.begin(), left_out.end());
  left_out.erase(std::unique(left_out.begin(), left_out.end()), left_out.end());
  for (const std::string& name : left_out) {
    if (own.holds(name)) continue;
    // Anyone who may write here can choose the name: it must not drive the terminal.
    if (s.opt_warnings) print("Not added (%s): %s\n", why, caret_form(name).c_str());
    s.note_problem();
  }
}

std::vector<std::string> gather_names(Session& s, int count, Words words, const OwnFiles& own) {
  std::vector<std::string> names;
  std::vector<std::string> left_out;
  // Entries hold no directories: a directory a word finds is said to be left out, as keg does
  // not go into it.
  std::vector<std::string> directories;
  for (int i = 0; i < count; ++i) {
    // Cut to 8.3, a long word would name another file (verylongname.txt, verylong.txt).
    if (!is_dos_name_word(name_part(words[i]))) {
      if (s.opt_warnings) print("No files match: %s\n", caret_form(words[i]).c_str());
      s.note_problem();
      continue;
    }
    std::string pattern = search_pattern(words[i]);
    bool read_failed = false;
    auto found = list_matching_files(pattern.c_str(), 0, &read_failed, &left_out, &directories);
    if (read_failed) {
      auto here = get_current_dir("");
      fatal_error("Read fail: %s", caret_form(here ? *here : ".").c_str());
    }
    if (!found || found->empty()) {
      if (s.opt_warnings) print("No files match: %s\n", caret_form(pattern).c_str());
      s.note_problem();
      continue;
    }
    names.insert(names.end(), found->begin(), found->end());
  }
  report_left_out(s, left_out, own, "not a DOS file name");
  report_left_out(s, directories, own, "a directory");
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return compare_names(a.c_str(), b.c_str()) < 0;
  });
  names.erase(std::unique(names.begin(), names.end(),
                          [](const std::string& a, const std::string& b) {
                            return compare_names(a.c_str(), b.c_str()) == 0;
                          }),
              names.end());
  std::erase_if(names, [&](const std::string& name) { return own.holds(name); });
  return names;
}

// Copies the old entries that sort before name; true when the next old entry has that name, in
// which case its data have been passed over (its header stands at mark). Otherwise the old
// archive is left at the header that sorts after name (or the end marker), to be looked at
// again for the next file.
bool merge_up_to(ArchiveReader& old_archive, ArchiveWriter& writer, const char* name,
                 std::int64_t& mark) {
  EntryHeader old;
  for (;;) {
    mark = old_archive.tell();
    if (!old_archive.next(old)) {
      old_archive.return_to(mark);
      return false;
    }
    int order = compare_names(EntryName(old).c_str(), name);
    if (order == 0) {
      old_archive.skip(old.size);
      return true;
    }
    if (order > 0) {
      old_archive.return_to(mark);
      return false;
    }
    writer.copy_entry(old_archive, old);
  }
}

// A file to add, opened, its header begun.
struct Source {
  std::unique_ptr<FileStream> file;
  EntryHeader header;
  FileState state{};     // the file as its packing began
  bool problem = false;  // a warning was printed for it: the run has problems
  int open_reason = 0;   // why it could not be opened (errno), for the warning's explanation
};

// Opens the file name of the current directory for packing; false, with a warning printed (and
// source.problem set) when there is one, when it is passed over. Touches nothing of the
// session but its options, so a worker thread may call it (printing into its capture).
bool open_source(const Session& s, const std::string& name, const OwnFiles& own, Source& source) {
  // Listed as a regular file, but it may have been swapped since: a pipe or device is never
  // waited for nor read.
  bool not_regular = false;
  source.file = open_regular_file(name.c_str(), not_regular);
  if (!source.file) {
    if (!not_regular) source.open_reason = errno;
    if (s.opt_warnings) {
      print(not_regular ? "Not a regular file: %s\n" : "Cannot read file: %s\n",
            caret_form(name).c_str());
    }
    source.problem = true;
    return false;
  }
  if (own.holds(*source.file)) {
    source.file.reset();
    return false;
  }
  // The file is open: what cannot be learnt of it now is a failed read, not a file to pass over.
  auto state = file_state(*source.file);
  if (!state) fatal_error("Read fail: %s", caret_form(name).c_str());
  source.state = *state;
  if (state->size > MAX_ENTRY_BYTES) {
    if (s.opt_warnings) print("File too large for an archive: %s\n", caret_form(name).c_str());
    source.problem = true;
    source.file.reset();
    return false;
  }
  // The whole field is written, so the name is followed by 0 bytes to its end.
  name.copy(source.header.name, ENTRY_NAME_SIZE - 1);
  if (get_file_stamp(*source.file, source.header.date, source.header.time) != 0) {
    fatal_error("Read fail: %s", caret_form(name).c_str());
  }
  return true;
}

// The note that begins an entry's line.
void note_entry(const Session& s, bool replaces, const std::string& name) {
  if (s.opt_notes) {
    print(replaces ? "Updating existing file: %s  " : "Adding new file: %s  ",
          ShownName(name).c_str());
  }
}

// A file that went into the archive, to be deleted once the archive is committed, and only
// while it is still as it was when its packing began.
struct MovedFile {
  const std::string* name;
  FileState packed;
};

// A file being packed, read through for the progress line: each buffer read moves the meter on.
// Packing reads the file twice (measuring, then writing), so half the bytes read, up to the
// file's size, are its bytes done.
class MeteredSource final : public ByteStream {
 public:
  MeteredSource(ByteStream& inner, ProgressMeter& meter, std::int64_t size)
      : inner_(inner), meter_(meter), size_(size), position_(inner.tell()) {}

  bool seek(std::int64_t offset, Whence whence) override {
    if (whence == Whence::current) offset -= rend_ - rpos_;
    rpos_ = rend_ = nullptr;
    bool ok = inner_.seek(offset, whence);
    position_ = inner_.tell();
    return ok;
  }
  std::int64_t tell() override { return position_ < 0 ? -1 : position_ - (rend_ - rpos_); }
  bool flush() override { return inner_.flush(); }

 protected:
  int underflow() override {
    std::size_t n = inner_.read(buffer_, sizeof buffer_);
    read_failed_ = inner_.read_failed();
    if (n == 0) {
      rpos_ = rend_ = nullptr;
      return -1;
    }
    if (position_ >= 0) position_ += static_cast<std::int64_t>(n);
    read_ += static_cast<std::int64_t>(n);
    meter_.set_partial(std::min(read_ / 2, size_));
    rpos_ = buffer_;
    rend_ = buffer_ + n;
    return *rpos_++;
  }
  int overflow(int) override { return -1; }

 private:
  ByteStream& inner_;
  ProgressMeter& meter_;
  std::int64_t size_;
  std::int64_t position_;
  std::int64_t read_ = 0;
  std::uint8_t buffer_[64 * 1024];
};

// After the warning of a file that could not be opened, the system's reason. Kept in the source
// and said here by the main thread, in its place after the warning a worker may have held.
void explain_unread(Session& s, const Source& source, const std::string& name) {
  if (s.opt_warnings) s.explain(source.open_reason, caret_form(name));
}

// Adds one file of the current directory; true when its entry was written (moved, when given,
// then receives it).
bool add_file(Encoder& encoder, ArchiveReader& old_archive, ArchiveWriter& writer,
              const std::string& name, const OwnFiles& own, std::vector<MovedFile>* moved,
              ProgressMeter& meter) {
  Session& s = writer.session();
  Source source;
  bool opened = open_source(s, name, own, source);
  explain_unread(s, source, name);
  if (source.problem) s.note_problem();
  if (!opened) return false;

  std::int64_t old_entry = 0;
  bool replaces = s.old_stream && merge_up_to(old_archive, writer, name.c_str(), old_entry);
  note_entry(s, replaces, name);

  bool written;
  if (meter.active()) {
    const std::int64_t size = source.state.size;
    MeteredSource metered(*source.file, meter, size);
    written = write_packed_entry(encoder, writer, metered, source.header, name.c_str());
    meter.entry_done(size);
  } else {
    written = write_packed_entry(encoder, writer, *source.file, source.header, name.c_str());
  }
  if (!written) {
    report_changed_file(s, ShownName(name).c_str());
    // The old entry of that name stays: it is copied like any other.
    if (replaces) old_archive.return_to(old_entry);
    return false;
  }
  if (moved) moved->push_back({&name, source.state});
  return true;
}

// ---- Packing on several threads ----
//
// Workers take the files in name order; each opens its file and measures it, then waits until
// the main thread has placed its entry, and writes header and data there with positioned writes,
// so that no entry is ever held in memory. An entry's place is known once every earlier one has
// been measured and the old entries before it copied. The main thread places entries as far as
// they are measured, and says what each entry has to say, in order, once it has been written,
// exactly as the serial path says it (what a worker or a placement printed is held until then).
// A source that changed between its passes stops the workers: the serial path packs it again,
// and the rest after it. The jobs are a ring: a job's record is taken up again for the file so
// many names later once the main thread is done with it, so that the records take the same
// room for twenty files or twenty thousand.

struct AddJob {
  const std::string* name = nullptr;
  // The worker's: its file opened and measured.
  Source source;
  bool opened = false;
  std::string open_text;
  std::exception_ptr open_error;
  EncodeStatus measure_status = EncodeStatus::ok;
  PackMeasure measure;
  // What the output pass needs of the measure, from the measure until the output pass.
  std::unique_ptr<MeasuredPass> pass;
  std::size_t held = 0;  // the memory the job holds until it is written, about
  // The main thread's placement.
  bool place_done = false;
  bool replaces = false;
  std::string merge_text;
  std::exception_ptr merge_error;
  std::int64_t header_position = 0;
  std::int64_t old_entry = 0;  // where the replaced old entry's header stands
  std::int64_t old_after = 0;  // where the old archive stood after the merge
  std::uint16_t kept_date = 0;
  std::uint16_t kept_time = 0;
  // The worker's output pass.
  EncodeStatus write_status = EncodeStatus::ok;
  std::exception_ptr write_error;
  // Progress, guarded by the pool's mutex.
  bool measured = false;
  bool written = false;
  // Waited for by the job's worker alone: set by the main thread, or when the pool stops.
  enum : int { waiting, placed, cancelled };
  std::atomic<int> place_state{waiting};
  // How many files the record has served before its present one (the round of the ring it is
  // in), or kStopped once the pool stops: a worker waits on its own record alone, so that each
  // retired record wakes at most the one worker that wants it.
  static constexpr std::uint32_t kStopped = std::numeric_limits<std::uint32_t>::max();
  std::atomic<std::uint32_t> round{0};
  std::atomic<bool> sleeper{false};  // a worker may be waiting on round: it is to be woken

  bool to_write() const { return opened && !open_error && measure_status == EncodeStatus::ok; }
  // Ready for another file: what this one held is let go.
  void reset(const std::string* next) {
    name = next;
    source = Source();
    opened = false;
    open_text = std::string();
    open_error = nullptr;
    measure_status = EncodeStatus::ok;
    measure = PackMeasure();
    pass.reset();
    held = 0;
    place_done = false;
    replaces = false;
    merge_text = std::string();
    merge_error = nullptr;
    header_position = 0;
    old_entry = 0;
    old_after = 0;
    kept_date = 0;
    kept_time = 0;
    write_status = EncodeStatus::ok;
    write_error = nullptr;
    measured = false;
    written = false;
    place_state.store(waiting);
  }
};

class AddPool : public JobProgress {
 public:
  AddPool(const Session& s, const std::vector<std::string>& names, const OwnFiles& own, int fd,
          int threads)
      : session_(s),
        names_(names),
        own_(own),
        fd_(fd),
        // Each entry in hand keeps its file open: all of them together stay within a quarter of
        // the files the process may have open, however many threads there are.
        in_hand_(std::clamp<std::size_t>(
            static_cast<std::size_t>(open_files_allowed()) / 4 / static_cast<std::size_t>(threads),
            2, kInHand)),
        ring_(std::min(names.size(), kJobsPerThread * static_cast<std::size_t>(threads))),
        workers_(threads) {
    for (std::size_t i = 0; i < ring_.size(); ++i) ring_[i].name = &names_[i];
    workers_.start_up_to(static_cast<std::size_t>(threads), [this] {
      // The worker's encoder, made before its work begins.
      auto encoder = std::make_shared<Encoder>();
      return [this, encoder] { run(*encoder); };
    });
  }
  ~AddPool() { stop(); }
  AddPool(const AddPool&) = delete;
  AddPool& operator=(const AddPool&) = delete;

  // Whether any worker could be started: without one, one thread packs every file.
  bool working() const { return workers_.running() > 0; }

  // No job is begun any more, none waiting is written; returns once every worker has ended.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
    }
    // A worker waiting for its job's record is let go, to find the pool stopped.
    for (AddJob& job : ring_) {
      job.round.store(AddJob::kStopped);
      job.round.notify_all();
    }
    for (AddJob& job : ring_) {
      int expected = AddJob::waiting;
      if (job.place_state.compare_exchange_strong(expected, AddJob::cancelled)) {
        job.place_state.notify_all();
      }
    }
    workers_.join();
  }

  // The job of the file names[i]; its record is that of job i once job i - ring size is retired.
  AddJob& job(std::size_t i) { return ring_[i % ring_.size()]; }
  // Whether job i's record is its own yet, for the main thread: it is once every job a ring
  // earlier is retired, and only the main thread retires them.
  bool held_for(std::size_t i, std::size_t retired) const { return i < retired + ring_.size(); }
  // The main thread is done with job i (every earlier one retired already): its record is
  // taken up for the job a ring later.
  void retire(std::size_t i) {
    std::size_t later = i + ring_.size();
    AddJob& record = job(i);
    record.reset(later < names_.size() ? &names_[later] : nullptr);
    record.round.store(static_cast<std::uint32_t>(later / ring_.size()));
    if (record.sleeper.exchange(false)) record.round.notify_all();
  }

 private:
  // Each worker keeps measured entries waiting for their place, so that a large file ahead
  // does not idle every worker behind it: up to in_hand_ (at most kInHand) of them, holding
  // about kHeldBytes at most (their files' buffers and what their output passes need of their
  // measures).
  static constexpr std::size_t kInHand = 16;
  static constexpr std::size_t kHeldBytes = 256 * 1024;
  static constexpr std::size_t kSourceBuffer = 64 * 1024;
  // Jobs whose records are held at once, per thread: a large file being written while the
  // workers go on with the small ones after it holds up the ring no sooner than the output
  // would be held up without one.
  static constexpr std::size_t kJobsPerThread = 256;
  static constexpr std::size_t kWakeBatch = 32;

  void run(Encoder& encoder) {
    std::deque<AddJob*> hand;
    std::size_t held = 0;
    bool more = true;
    for (;;) {
      // The oldest entry in hand is written once placed; it is waited for when no more can be
      // taken up.
      while (!hand.empty() && (hand.size() == in_hand_ || held >= kHeldBytes || !more ||
                               hand.front()->place_state.load() != AddJob::waiting)) {
        if (!write_oldest(hand, held, encoder)) return;
      }
      if (!more) return;
      std::size_t i = next_.fetch_add(1);
      {
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
      }
      if (i >= names_.size()) {
        more = false;
        continue;
      }
      // The record is free once the job a ring earlier is retired, which may wait for the
      // entries in hand: they are written meanwhile. With nothing in hand the worker sleeps
      // until a few more records are free than its own, so that a main thread that is the
      // slower side wakes a worker for a batch of files rather than for each.
      AddJob& record = job(i);
      const auto wanted = static_cast<std::uint32_t>(i / ring_.size());
      for (std::uint32_t round = record.round.load(); round != wanted;
           round = record.round.load()) {
        if (round == AddJob::kStopped) return;
        if (!hand.empty()) {
          if (!write_oldest(hand, held, encoder)) return;
          continue;
        }
        const std::size_t later = i + std::min(kWakeBatch, ring_.size() - 1);
        AddJob& awaited = job(later);
        const auto awaited_round = static_cast<std::uint32_t>(later / ring_.size());
        for (;;) {
          // Said before the round is looked at, so that a retire after the look wakes it.
          awaited.sleeper.store(true);
          const std::uint32_t r = awaited.round.load();
          if (r == awaited_round || r == AddJob::kStopped) break;
          awaited.round.wait(r);
        }
      }
      {
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
      }
      if (measure(record, encoder)) {
        hand.push_back(&record);
        held += record.held;
      }
    }
  }

  // Writes the oldest entry in hand once it is placed; false when the pool stopped first.
  // The job is not looked at once written: the main thread may take up its record again.
  bool write_oldest(std::deque<AddJob*>& hand, std::size_t& held, Encoder& encoder) {
    AddJob& job = *hand.front();
    held -= job.held;
    hand.pop_front();
    return write(job, encoder);
  }

  // Opens and measures the job's file; true when it is to be written.
  bool measure(AddJob& job, Encoder& encoder) {
    {
      OutputCapture capture(job.open_text);
      try {
        job.opened = open_source(session_, *job.name, own_, job.source);
        if (job.opened) job.measure_status = encoder.measure(*job.source.file, job.measure);
        if (job.opened && job.measure_status == EncodeStatus::ok) {
          job.pass = std::make_unique<MeasuredPass>();
          encoder.save(job.measure, *job.pass);
          job.held =
              job.pass->held_bytes() + std::min<std::size_t>(job.measure.length, kSourceBuffer);
        }
      } catch (...) {
        job.open_error = std::current_exception();
      }
    }
    bool to_write = job.to_write();
    if (!to_write) job.source.file.reset();
    mark(job, &AddJob::measured);
    return to_write;
  }

  // Writes header and data once the job is placed; false when the pool stopped first.
  bool write(AddJob& job, Encoder& encoder) {
    job.place_state.wait(AddJob::waiting);
    if (job.place_state.load() != AddJob::placed) return false;
    try {
      PositionedWriter out(fd_, job.header_position);
      out.write_back_as_written();  // as the archive's own stream does
      EntryHeader header = job.source.header;
      header.method = job.measure.method;
      header.size = job.measure.size;
      header.crc = job.measure.crc;
      header.length = job.measure.length;
      put_header(out, header);
      encoder.restore(*job.pass);
      job.pass.reset();
      EncodeStatus status = encoder.write(*job.source.file, out, job.measure, header);
      if (!out.flush()) status = EncodeStatus::write_failed;
      if (status == EncodeStatus::ok && header.size != job.measure.size) {
        status = EncodeStatus::source_changed;
      }
      job.write_status = status;
    } catch (...) {
      job.write_error = std::current_exception();
    }
    // A changed source is packed again by the serial path, from the file still open.
    if (job.write_status != EncodeStatus::source_changed) job.source.file.reset();
    mark(job, &AddJob::written);
    return true;
  }

  const Session& session_;
  const std::vector<std::string>& names_;
  const OwnFiles& own_;
  const int fd_;
  const std::size_t in_hand_;
  std::vector<AddJob> ring_;
  std::atomic<std::size_t> next_{0};
  std::mutex mutex_;
  bool cancelled_ = false;
  WorkerThreads workers_;  // last: joined before anything their work uses goes
};

// Prints what was held for its place and goes on as the serial path did there.
void release(const std::string& text, const std::exception_ptr& error) {
  if (!text.empty()) standard_output().write(text.data(), text.size());
  if (error) std::rethrow_exception(error);
}

// Packs the files of names on threads workers; returns how many of them it has dealt with (all,
// unless a source changed between its passes: the serial path goes on after that one; none
// when no worker could be started).
std::size_t add_files_in_parallel(int threads, const std::vector<std::string>& names,
                                  const OwnFiles& own, ArchiveReader& old_archive,
                                  ArchiveWriter& writer, Encoder& encoder,
                                  std::vector<MovedFile>* moved, ProgressMeter& meter) {
  Session& s = writer.session();
  ByteStream& archive = writer.stream();
  AddPool pool(s, names, own, s.archive_stream->fd(), threads);
  if (!pool.working()) return 0;

  std::size_t placed = 0;
  bool placing = true;
  // The entry's place: the old entries before it copied, room left for its header and data.
  auto place = [&](AddJob& job) {
    job.place_done = true;
    if (job.open_error || (job.opened && job.measure_status != EncodeStatus::ok)) {
      placing = false;  // the run ends at this entry
      return;
    }
    if (!job.opened) return;
    OutputCapture capture(job.merge_text);
    try {
      job.replaces =
          s.old_stream && merge_up_to(old_archive, writer, job.name->c_str(), job.old_entry);
      job.old_after = s.old_stream ? old_archive.tell() : 0;
      job.kept_date = s.newest_date;
      job.kept_time = s.newest_time;
      job.header_position = archive.tell();
      s.note_stamp(job.source.header);
      seek_or_fail(archive, job.header_position + ENTRY_HEADER_BYTES + job.measure.size);
    } catch (...) {
      job.merge_error = std::current_exception();
      placing = false;
      return;
    }
    pool.place(job);
  };
  std::size_t retired = 0;
  auto place_ready = [&] {
    while (placing && placed < names.size() && pool.held_for(placed, retired) &&
           pool.seen(pool.job(placed), &AddJob::measured)) {
      place(pool.job(placed++));
    }
  };
  auto wait_for = [&](const AddJob& job, bool AddJob::*flag) {
    for (;;) {
      std::uint64_t seen = pool.changes();
      place_ready();
      if (pool.seen(job, flag)) return;
      pool.wait_past(seen);
    }
  };

  for (std::size_t i = 0; i < names.size(); retired = ++i) {
    if (i > 0) pool.retire(i - 1);
    AddJob& job = pool.job(i);
    const char* name = job.name->c_str();
    wait_for(job, &AddJob::measured);
    release(job.open_text, job.open_error);
    explain_unread(s, job.source, *job.name);
    if (job.source.problem) s.note_problem();
    if (!job.opened) continue;
    place_ready();  // this entry at least: every earlier one is placed
    release(job.merge_text, job.merge_error);
    note_entry(s, job.replaces, *job.name);
    if (s.opt_notes) print(" analyzing, ");
    check_measured(job.measure_status, job.source.header, name);
    if (s.opt_notes) print("%s", method_note(job.measure.method));
    wait_for(job, &AddJob::written);
    release(std::string(), job.write_error);
    if (job.write_status == EncodeStatus::write_failed) fatal_error("Write fail (disk full?)");
    if (job.write_status == EncodeStatus::read_failed)
      fatal_error("Read fail: %s", caret_form(name).c_str());
    if (job.write_status == EncodeStatus::source_changed) {
      pool.stop();
      seek_or_fail(archive, job.header_position);
      if (s.old_stream) old_archive.return_to(job.old_after);
      s.newest_date = job.kept_date;
      s.newest_time = job.kept_time;
      EntryHeader header = job.source.header;
      if (write_packed_entry(encoder, writer, *job.source.file, header, name, 1)) {
        if (moved) moved->push_back({job.name, job.source.state});
      } else {
        report_changed_file(s, ShownName(std::string_view(name)).c_str());
        if (job.replaces) old_archive.return_to(job.old_entry);
      }
      return i + 1;
    }
    if (s.opt_notes) print("done.\n");
    if (moved) moved->push_back({job.name, job.source.state});
    if (meter.active()) meter.entry_done(job.source.state.size);
  }
  pool.stop();
  return names.size();
}

// Only now is every moved file safe in an archive that is on disk under its name. What is
// deleted must be what the archive holds: a file written, cut or put in place of it since its
// packing began stays where it is.
void delete_moved_files(Session& s, const std::vector<MovedFile>& moved) {
  const char* deleted = nullptr;
  std::vector<FileId> unlinked;
  for (const MovedFile& file : moved) {
    const char* name = file.name->c_str();
    FileState expected = file.packed;
    if (std::find(unlinked.begin(), unlinked.end(), expected.id) != unlinked.end()) {
      // Another name of the same file was deleted just now, which moved its change time on.
      auto now = file_state(name);
      if (now && now->id == expected.id && now->size == expected.size &&
          now->modified_ns == expected.modified_ns) {
        expected.changed_ns = now->changed_ns;
      }
    }
    const Unsaved outcome = delete_unchanged_file(name, expected);
    const int why = errno;
    switch (outcome) {
      case Unsaved::deleted:
        deleted = name;
        unlinked.push_back(expected.id);
        break;
      case Unsaved::changed:
        if (s.opt_warnings)
          print("File changed after it was added, not deleted: %s\n", caret_form(name).c_str());
        s.note_problem();
        break;
      case Unsaved::failed:
        if (s.opt_warnings) print("Cannot unsave %s\n", caret_form(name).c_str());
        if (s.opt_warnings) s.explain(why, caret_form(name));
        s.note_problem();
        break;
    }
  }
  // The deletes reach the disk before the run says they are done.
  if (deleted && sync_directory_of(deleted) != 0) {
    s.warn_after_commit("Write fail (disk full?) after the change was made");
  }
}

}  // namespace

void cmd_add(Session& s, int count, Words names, int move) {
  OwnFiles own(s);
  std::vector<std::string> add_list = gather_names(s, count, names, own);
  if (add_list.empty()) fatal_error("I have no work to do!");

  s.open_archive(1);
  ArchiveReader old_archive(s, s.old_stream.get());
  ArchiveWriter writer(s, *s.archive_stream);
  own.remember(*s.archive_stream);
  if (s.old_stream) own.remember(*s.old_stream);

  std::vector<MovedFile> moved;
  Encoder encoder;
  ProgressMeter meter(s.opt_notes != 0);
  if (meter.active()) {
    std::int64_t bytes = 0;
    for (const std::string& name : add_list) {
      if (auto state = file_state(name.c_str())) bytes += state->size;
    }
    meter.set_totals(static_cast<std::int64_t>(add_list.size()), bytes);
  }
  std::size_t done = 0;
  int threads = static_cast<int>(std::min<std::size_t>(s.threads, add_list.size()));
  if (threads > 1) {
    done = add_files_in_parallel(threads, add_list, own, old_archive, writer, encoder,
                                 move ? &moved : nullptr, meter);
  }
  for (std::size_t i = done; i < add_list.size(); ++i) {
    add_file(encoder, old_archive, writer, add_list[i], own, move ? &moved : nullptr, meter);
  }

  EntryHeader header;
  while (old_archive.next(header)) writer.copy_entry(old_archive, header);
  writer.finish();

  delete_moved_files(s, moved);
}

}  // namespace keg
