// The extract commands (x, e): selected entries become files of the current directory, with
// their stored date and time.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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

// An entry's output, made ready for its data.
struct Output {
  std::unique_ptr<OwnedFile> file;  // null: nothing is unpacked (declined, or not created)
  bool replacing = false;           // file is a work file that replaces the name at the end
};

// Says that the entry is being extracted and makes its file; false, with nothing made or said,
// when a question is needed and may_ask is false. Without a file, the entry's data have been
// passed over.
bool prepare_entry(ArchiveReader& archive, const std::optional<FileId>& archive_id,
                   const EntryHeader& header, bool may_ask, Output& out) {
  Session& s = archive.session();
  EntryName name(header);
  ShownName shown(header);
  // A name that could reach outside the current directory is never opened, not even to look.
  // Most names are new here: a file made where none was needs neither a look nor a question.
  // A name that is taken is never written through: the entry goes to a work file beside it,
  // which replaces the name only once it is complete.
  bool local = is_local_file_name(name.c_str());
  bool taken = false;
  if (local) out.file = OwnedFile::create(name.c_str(), OwnedFile::Access::write, false, taken);
  Existing existing = Existing::refuse;
  bool judged = false;
  if (!out.file && taken && !may_ask) {
    existing = judge_existing(s, archive_id, name.c_str(), shown.c_str(), false);
    if (existing == Existing::ask_later) return false;
    judged = true;
  }
  if (s.opt_notes) print("Extracting file: %s\n", shown.c_str());
  if (!out.file && taken) {
    if (!judged) existing = judge_existing(s, archive_id, name.c_str(), shown.c_str(), true);
    if (existing == Existing::decline) {
      print("%s not extracted.\n", shown.c_str());
      archive.skip(header.size);
      return true;
    }
    if (existing == Existing::replace) {
      out.file = OwnedFile::create_beside(name.c_str());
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

// Once the entry's data are unpacked into out.file and what they came to said: stamps, closes
// and keeps the file (a damaged entry's is dropped: half a file under the entry's name would
// pass for the whole one).
void finish_entry(Session& s, const EntryHeader& header, const DecodeResult& result, Output& out) {
  if (result.damaged()) {
    out.file.reset();
    return;
  }
  set_file_stamp(out.file->stream(), header.date, header.time);
  // Dropping the file on the way out of a fatal error removes it: no file cut short stays.
  if (!out.file->close()) fatal_error("Write fail (disk full?)");
  if (!out.replacing) {
    out.file->keep();
  } else if (!out.file->put_in_place()) {
    if (s.opt_warnings) print("Cannot create %s\n", ShownName(header).c_str());
    s.note_problem();
  }
}

void extract_entry(Decoder& decoder, ArchiveReader& archive,
                   const std::optional<FileId>& archive_id, const EntryHeader& header) {
  Output out;
  prepare_entry(archive, archive_id, header, true, out);
  if (!out.file) return;
  DecodeResult result = decode_and_pass(decoder, archive, &out.file->stream(), header);
  finish_entry(archive.session(), header, result, out);
}

// ---- Extracting on several threads ----
//
// The main thread walks the archive ahead of the entries being unpacked and makes each selected
// entry's file as one thread would, holding what it prints for the entry's turn; workers unpack
// the entries into their files from positioned reads; at each entry's turn the main thread says
// what it printed and what the data came to, and stamps and keeps the file. A name that needs a
// question waits until every entry before it is done, and is asked at its place. At most a few
// entries per thread are in flight, each with its open file.

struct ExtractJob {
  EntryHeader header;
  std::string text;          // printed by the walk and the making of the file, held
  std::exception_ptr error;  // what ended the run at this step
  Output out;
  std::int64_t data_start = 0;
  DecodeResult result;
  std::atomic<bool> done{false};
};

class ExtractPool {
 public:
  ExtractPool(int threads, int fd) : threads_(threads), fd_(fd) {}
  ~ExtractPool() { stop(); }
  ExtractPool(const ExtractPool&) = delete;
  ExtractPool& operator=(const ExtractPool&) = delete;

  // A worker is started for each job handed on, up to the number of threads.
  void unpack(ExtractJob& job) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(&job);
      ++handed_;
    }
    ready_.notify_one();
    if (workers_.size() < static_cast<std::size_t>(threads_) && handed_ > workers_.size()) {
      workers_.emplace_back([this] { run(); });
    }
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    ready_.notify_all();
    for (auto& worker : workers_) worker.join();
    workers_.clear();
  }

 private:
  void run() {
    leave_signals_to_main_thread();
    Decoder decoder;
    for (;;) {
      ExtractJob* job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
        if (stopped_) return;
        job = queue_.front();
        queue_.pop_front();
      }
      PositionedReader in(fd_, job->data_start);
      job->result =
          decode_entry(decoder, in, &job->out.file->stream(), job->header, job->header.method);
      job->done = true;
      job->done.notify_one();
    }
  }

  const int threads_;
  const int fd_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<ExtractJob*> queue_;
  std::size_t handed_ = 0;
  bool stopped_ = false;
};

void extract_in_parallel(Session& s, NameWords& words, ArchiveReader& archive,
                         const std::optional<FileId>& archive_id) {
  // Declared before the pool: the files are dropped only once no worker writes them.
  std::deque<std::unique_ptr<ExtractJob>> pending;
  ExtractPool pool(s.threads, s.archive_stream->fd());
  // Each file in flight holds one of the few undo steps there are room for.
  const std::size_t window = std::min<std::size_t>(static_cast<std::size_t>(s.threads) * 2, 32);

  auto finish_oldest = [&] {
    ExtractJob& job = *pending.front();
    if (!job.text.empty()) standard_output().write(job.text.data(), job.text.size());
    if (job.error) std::rethrow_exception(job.error);
    if (job.out.file) {
      job.done.wait(false);
      report_unpacked(s, job.result, job.header);
      if (job.result.status != DecodeStatus::ok) s.note_problem();
      finish_entry(s, job.header, job.result, job.out);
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
          ready = prepare_entry(archive, archive_id, job->header, false, job->out);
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
      prepare_entry(archive, archive_id, job->header, true, job->out);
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
}

}  // namespace

void cmd_extract(Session& s, int count, Words names) {
  NameWords words(count, names);
  s.open_archive(0);
  const std::optional<FileId> archive_id = file_id(*s.archive_stream);
  ArchiveReader archive(s, s.archive_stream.get());
  if (s.threads > 1) {
    extract_in_parallel(s, words, archive, archive_id);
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
      extract_entry(decoder, archive, archive_id, header);
    }
  }
  s.close_archive(0);
  words.report_unmatched(s);
}

}  // namespace keg
