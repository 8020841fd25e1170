// The extract commands (x, e): selected entries become files of the current directory, with
// their stored date and time.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "commands/entry_selection.h"
#include "commands/name_words.h"
#include "platform/owned_file.h"

namespace keg {
namespace {

// Asks whether an existing file may be replaced. The end of standard input counts as no, so a
// run without answers neither loops nor overwrites. A link is named with its target, so that
// the user sees what the name leads to; only the link is ever replaced.
bool may_overwrite(const char* shown, const std::string* link_target) {
  print("WARNING: File %s already exists!", shown);
  if (link_target)
    print("\n(a symbolic link to %s; its target is left alone)", caret_form(*link_target).c_str());
  for (;;) {
    print("  Overwrite it (y/n)? ");
    char answer[100];
    if (!read_answer_line(answer)) {
      // A failed read is no answer at all: the run cannot go on as if the user had said no.
      if (standard_input().read_failed()) fatal_error("Read fail: standard input");
      return false;
    }
    int c = std::toupper(static_cast<unsigned char>(answer[0]));
    if (c == 'Y') return true;
    if (c == 'N') return false;
  }
}

// What to do about a name that is taken. Only a file or a link, dangling or not, is ever
// replaced, and never the archive being read (archive_id: under any of its names or through a
// link).
// ask_later: a question would be needed, and may not be asked now (may_ask false).
enum class Existing { replace, decline, refuse, ask_later };

Existing judge_existing(const Session& s, const std::optional<FileId>& archive_id, const char* name,
                        const char* shown, bool may_ask) {
  std::string link_target;
  std::optional<FileId> id;
  FileKind kind = file_kind(name, &link_target, &id);
  if (kind == FileKind::directory || kind == FileKind::other) return Existing::refuse;
  if (id && archive_id && *id == *archive_id) return Existing::refuse;
  // Gone again since it was found taken: nothing is lost by putting the file there.
  if (kind == FileKind::missing) return Existing::replace;
  if (s.opt_warnings && !may_ask) return Existing::ask_later;
  if (s.opt_warnings && !may_overwrite(shown, kind == FileKind::link ? &link_target : nullptr)) {
    return Existing::decline;
  }
  return Existing::replace;
}

// Where the entries' files go: never over the archive being read (its identity, when it has
// one), and through work files named from one sequence when they replace a name.
struct Destination {
  std::optional<FileId> archive_id;
  WorkFileNames work_names;
};

// An entry's output, made ready for its data.
struct Output {
  std::unique_ptr<OwnedFile> file;  // null: nothing is unpacked (declined, or not created)
  bool replacing = false;           // file is a work file that replaces the name at the end
};

// Says that the entry is being extracted and makes its file; false, with nothing made or said,
// when a question is needed and may_ask is false. Without a file, the entry's data have been
// passed over.
bool prepare_entry(ArchiveReader& archive, Destination& destination, const EntryHeader& header,
                   bool may_ask, Output& out) {
  const std::optional<FileId>& archive_id = destination.archive_id;
  Session& s = archive.session();
  EntryName name(header);
  ShownName shown(header);
  // Only a name a DOS file can have is made here: any other (one that could reach outside the
  // current directory, a dot file, a space) is never opened, not even to look, so it cannot
  // replace the host file it would be found as regardless of case.
  // Most names are new here: a file made where none was needs neither a look nor a question.
  // A name that is taken is never written through: the entry goes to a work file beside it,
  // which replaces the name only once it is complete.
  bool creatable = is_valid_8_3_name(name.c_str());
  // Names are found regardless of case all the same: a file there in any case is that entry's.
  char host[ENTRY_NAME_SIZE + 1];
  std::strcpy(host, name.c_str());
  if (s.opt_lowercase_names) lower_case_in_place(host);
  bool taken = false;
  if (creatable) out.file = OwnedFile::create(host, OwnedFile::Access::write, false, taken);
  Existing existing = Existing::refuse;
  bool judged = false;
  if (!out.file && taken && !may_ask) {
    existing = judge_existing(s, archive_id, host, shown.c_str(), false);
    if (existing == Existing::ask_later) return false;
    judged = true;
  }
  if (s.opt_notes) print("Extracting file: %s\n", shown.c_str());
  if (!out.file && taken) {
    if (!judged) existing = judge_existing(s, archive_id, host, shown.c_str(), true);
    if (existing == Existing::decline) {
      print("%s not extracted.\n", shown.c_str());
      archive.skip(header.size);
      return true;
    }
    if (existing == Existing::replace) {
      out.file = OwnedFile::create_beside(host, destination.work_names);
      out.replacing = true;
    }
  }
  if (!out.file) {
    if (s.opt_warnings) print("Cannot create %s\n", shown.c_str());
    s.note_problem();
    archive.skip(header.size);
  }
  return true;
}

// Whether the entry's file is stamped and kept once its data are unpacked: a damaged entry's is
// dropped (half a file under the entry's name would pass for the whole one), and a failed read
// or write ends the run, which drops it.
bool keeps_file(const DecodeResult& result) {
  return !result.damaged() && result.status != DecodeStatus::read_failed &&
         result.status != DecodeStatus::write_failed;
}

// Stamps and closes the entry's file; false when a write, the flush or the close failed.
bool stamp_and_close(const EntryHeader& header, Output& out) {
  set_file_stamp(out.file->stream(), header.date, header.time);
  return out.file->close();
}

// Once the entry's data are unpacked into out.file and what they came to said: stamps, closes
// and keeps the file. closed: the file is stamped and closed already, as stamp_and_close said.
void finish_entry(Session& s, const EntryHeader& header, const DecodeResult& result, Output& out,
                  std::optional<bool> closed = std::nullopt) {
  if (result.damaged()) {
    out.file.reset();
    return;
  }
  if (!closed) closed = stamp_and_close(header, out);
  // Dropping the file on the way out of a fatal error removes it: no file cut short stays.
  if (!*closed) fatal_error("Write fail (disk full?)");
  if (!out.replacing) {
    out.file->keep();
  } else if (!out.file->put_in_place()) {
    if (s.opt_warnings) print("Cannot create %s\n", ShownName(header).c_str());
    s.note_problem();
  }
}

void extract_entry(Decoder& decoder, ArchiveReader& archive, Destination& destination,
                   const EntryHeader& header) {
  Output out;
  prepare_entry(archive, destination, header, true, out);
  if (!out.file) return;
  DecodeResult result = decode_and_pass(decoder, archive, &out.file->stream(), header);
  finish_entry(archive.session(), header, result, out);
}

// ---- Extracting on several threads ----
//
// The main thread walks the archive ahead of the entries being unpacked and makes each selected
// entry's file as one thread would, in the archive's order, holding what it prints for the
// entry's turn; workers unpack the entries into their files from positioned reads, then stamp
// and close them, holding what that prints; at each entry's turn the main thread says what it
// printed and what the data came to, and keeps the file or puts it in place. A name that needs
// a question waits until every entry before it is done, and is asked at its place. At most a few
// entries per thread are in flight, each with its file.

struct ExtractJob {
  EntryHeader header;
  std::string text;          // printed by the walk and the making of the file, held
  std::exception_ptr error;  // what ended the run at this step
  Output out;
  std::int64_t data_start = 0;
  DecodeResult result;
  std::optional<bool> closed;  // the worker stamped and closed the file: whether that went well
  std::string finish_text;     // printed by the stamping, held
  std::exception_ptr unpack_error;  // what ended the run while the worker had the entry
  std::atomic<bool> done{false};
};

class ExtractPool {
 public:
  ExtractPool(int threads, int fd) : fd_(fd), workers_(threads) {}
  ~ExtractPool() { stop(); }
  ExtractPool(const ExtractPool&) = delete;
  ExtractPool& operator=(const ExtractPool&) = delete;

  // The first worker, before any job: false when none can be started.
  bool start() {
    return workers_.start([this] { return worker(); });
  }

  // A worker is started for each job handed on, up to the number of threads. A worker that
  // waits for jobs is woken only when the workers looking out for jobs are too few for them.
  void unpack(ExtractJob& job) {
    bool wake;
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(&job);
      queued_.store(queue_.size(), std::memory_order_relaxed);
      ++handed_;
      wake = sleeping_ > 0 && queue_.size() > looking_;
    }
    if (wake) ready_.notify_one();
    if (workers_.may_start() && handed_ > workers_.running())
      workers_.start([this] { return worker(); });
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    ready_.notify_all();
    workers_.join();
  }

 private:
  // The next job, or null once the pool stops. When there is none yet, one worker at a time
  // looks out for the next one for a little while before it sleeps: small entries come faster
  // than a sleeping thread is woken, and waking one for each would cost the walk as much as
  // making the entry's file.
  ExtractJob* next_job() {
    std::unique_lock lock(mutex_);
    if (!stopped_ && queue_.empty() && looking_ == 0) {
      ++looking_;
      lock.unlock();
      look_out();
      lock.lock();
      --looking_;
    }
    ++sleeping_;
    ready_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
    --sleeping_;
    if (stopped_) return nullptr;
    ExtractJob* job = queue_.front();
    queue_.pop_front();
    queued_.store(queue_.size(), std::memory_order_relaxed);
    return job;
  }

  // Returns once a job is queued or some 50 microseconds have passed.
  void look_out() const {
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + std::chrono::microseconds(50);
    for (;;) {
      for (int i = 0; i < 64; ++i) {
        if (queued_.load(std::memory_order_relaxed) != 0) return;
        pause_briefly();
      }
      if (Clock::now() >= until) return;
    }
  }

  static void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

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
    while (ExtractJob* job = next_job()) {
      try {
        in.start(job->data_start, job->header.size);
        job->result =
            decode_entry(decoder, in, &job->out.file->stream(), job->header, job->header.method);
        if (keeps_file(job->result)) {
          OutputCapture capture(job->finish_text);
          job->closed = stamp_and_close(job->header, job->out);
        }
      } catch (...) {
        job->unpack_error = std::current_exception();
      }
      job->done = true;
      job->done.notify_one();
    }
  }

  const int fd_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<ExtractJob*> queue_;
  std::atomic<std::size_t> queued_{0};  // queue_.size(), for a worker looking out
  std::size_t handed_ = 0;
  std::size_t looking_ = 0;   // workers looking out for the next job
  std::size_t sleeping_ = 0;  // workers waiting on ready_
  bool stopped_ = false;
  WorkerThreads workers_;  // last: joined before anything their work uses goes
};

// False, having done nothing, when no worker could be started: one thread extracts.
bool extract_in_parallel(Session& s, NameWords& words, ArchiveReader& archive,
                         Destination& destination) {
  // Declared before the pool: the files are dropped only once no worker writes them.
  std::deque<std::unique_ptr<ExtractJob>> pending;
  ExtractPool pool(s.threads, s.archive_stream->fd());
  if (!pool.start()) return false;
  // Each file in flight holds one of the few undo steps there are room for.
  const std::size_t window = std::min<std::size_t>(static_cast<std::size_t>(s.threads) * 2, 32);

  auto finish_oldest = [&] {
    ExtractJob& job = *pending.front();
    if (!job.text.empty()) standard_output().write(job.text.data(), job.text.size());
    if (job.error) std::rethrow_exception(job.error);
    if (job.out.file) {
      job.done.wait(false);
      if (job.unpack_error) std::rethrow_exception(job.unpack_error);
      report_unpacked(s, job.result, job.header);
      if (job.result.status != DecodeStatus::ok) s.note_problem();
      if (!job.finish_text.empty())
        standard_output().write(job.finish_text.data(), job.finish_text.size());
      finish_entry(s, job.header, job.result, job.out, job.closed);
    }
    pending.pop_front();
  };

  for (;;) {
    while (pending.size() >= window) finish_oldest();
    auto job = std::make_unique<ExtractJob>();
    bool entry = false;
    bool ready = true;
    {
      OutputCapture capture(job->text);
      try {
        entry = archive.next(job->header);
        if (entry && !words.select(job->header)) {
          archive.skip(job->header.size);
        } else if (entry) {
          ready = prepare_entry(archive, destination, job->header, false, job->out);
        }
      } catch (...) {
        job->error = std::current_exception();
      }
    }
    if (!ready) {
      // Its question is asked at its place: after everything before it, before anything after.
      std::string walked = std::move(job->text);
      while (!pending.empty()) finish_oldest();
      standard_output().write(walked.data(), walked.size());
      job->text.clear();
      prepare_entry(archive, destination, job->header, true, job->out);
    }
    if (job->out.file) {
      job->data_start = archive.tell();
      archive.skip(job->header.size);
      pool.unpack(*job);
    }
    bool last = !entry || job->error;
    pending.push_back(std::move(job));
    if (last) break;
  }
  while (!pending.empty()) finish_oldest();
  return true;
}

}  // namespace

void cmd_extract(Session& s, int count, Words names) {
  NameWords words(count, names);
  s.open_archive(0);
  Destination destination{file_id(*s.archive_stream), {}};
  ArchiveReader archive(s, s.archive_stream.get());
  if (s.threads > 1 && extract_in_parallel(s, words, archive, destination)) {
    s.close_archive(0);
    words.report_unmatched(s);
    return;
  }
  Decoder decoder;
  EntryHeader header;
  while (archive.next(header)) {
    if (!words.select(header)) {
      archive.skip(header.size);
    } else {
      extract_entry(decoder, archive, destination, header);
    }
  }
  s.close_archive(0);
  words.report_unmatched(s);
}

}  // namespace keg
