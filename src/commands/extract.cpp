// The extract commands (x, e): selected entries become files of the current directory, with
// their stored date and time.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "commands/commands.h"
#include "commands/entry_selection.h"
#include "commands/name_words.h"
#include "commands/unpack_tools.h"
#include "jobs/pipeline.h"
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
  int create_reason = 0;            // why the file could not be made (errno), said at its turn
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
  if (creatable && !out.file && !taken) out.create_reason = errno;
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
      if (!out.file) out.create_reason = errno;
      out.replacing = true;
    }
  }
  // A name that something has already and that is not to be replaced: the exclusive create
  // found it there.
  if (!out.file && taken && existing == Existing::refuse) out.create_reason = EEXIST;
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
  if (!*closed) {
    fatal_error_because(out.file->close_failure_reason(), ShownName(header).c_str(),
                        "Write fail (disk full?)");
  }
  if (!out.replacing) {
    out.file->keep();
  } else if (!out.file->put_in_place()) {
    const int why = errno;
    if (s.opt_warnings) print("Cannot create %s\n", ShownName(header).c_str());
    if (s.opt_warnings) s.explain(why, ShownName(header).c_str());
    s.note_problem();
  }
}

// ---- The entries on the pipeline ----
//
// The walk makes each selected entry's file in the archive's order, holding what it prints for
// the entry's turn; the job's work unpacks the entry into its file, then stamps and closes it,
// holding what that prints; at the entry's turn the main thread says what the walk printed and
// what the data came to, and keeps the file or puts it in place. A name that needs a question
// waits until every entry before it has had its turn, and is asked at its place.

struct ExtractJob {
  EntryHeader header;
  std::string text;          // printed by the walk and the making of the file, held
  std::exception_ptr error;  // what ended the run at this step
  Output out;
  std::int64_t data_start = 0;
  DecodeResult result;
  std::optional<bool> closed;       // the file was stamped and closed: whether that went well
  std::string finish_text;          // printed by the stamping, held
  std::exception_ptr unpack_error;  // what ended the run while the entry was unpacked
};

// The unpacking of the entries' data into their files on one thread, with its own tools.
EntryPipeline<ExtractJob>::Work unpack_entries(WorkOn on, FileStream& archive_stream) {
  auto tools = std::make_shared<UnpackTools>(on, archive_stream);
  return [tools](ExtractJob& job) {
    if (!job.out.file) return;
    // Said at the job's turn after what its walk printed.
    try {
      ByteStream& in = tools->entry_data(job.data_start, job.header.size);
      job.result = decode_entry(tools->decoder(), in, &job.out.file->stream(), job.header,
                                job.header.method);
      if (keeps_file(job.result)) {
        OutputCapture capture(job.finish_text);
        job.closed = stamp_and_close(job.header, job.out);
      }
    } catch (...) {
      job.unpack_error = std::current_exception();
    }
  };
}

void write_held(const std::string& text) {
  if (!text.empty()) standard_output().write(text.data(), text.size());
}

// The entry's turn: what its walk printed, what its data came to, and its file kept.
bool finish_turn(Session& s, ExtractJob& job, ProgressMeter& meter) {
  write_held(job.text);
  if (job.error) std::rethrow_exception(job.error);
  if (!job.out.file) {
    if (s.opt_warnings) s.explain(job.out.create_reason, ShownName(job.header).c_str());
    return true;
  }
  if (job.unpack_error) std::rethrow_exception(job.unpack_error);
  if (job.result.status == DecodeStatus::write_failed) {
    fatal_error_because(job.out.file->stream().failure_reason(), ShownName(job.header).c_str(),
                        "Write fail (disk full?)");
  }
  report_unpacked(s, job.result, job.header);
  if (job.result.status != DecodeStatus::ok) s.note_problem();
  write_held(job.finish_text);
  finish_entry(s, job.header, job.result, job.out, job.closed);
  if (meter.active()) {
    meter.entry_done(0);
    meter.set_bytes_done(job.data_start + static_cast<std::int64_t>(job.header.size));
  }
  return true;
}

// The walk's next step into job, its file made unless a question is needed first: false then.
// next_data: where the data of the entry before end, once its work has read them.
bool walk_entry(ArchiveReader& archive, NameWords& words, Destination& destination,
                std::int64_t& next_data, ExtractJob& job, bool& entry) {
  OutputCapture capture(job.text);
  try {
    if (next_data >= 0) archive.return_to(std::exchange(next_data, -1));
    entry = archive.next(job.header);
    if (entry && !words.select(job.header)) {
      archive.skip(job.header.size);
    } else if (entry) {
      return prepare_entry(archive, destination, job.header, false, job.out);
    }
  } catch (...) {
    job.error = std::current_exception();
  }
  return true;
}

void extract_entries(Session& s, NameWords& words, ArchiveReader& archive,
                     Destination& destination) {
  // Each file in flight holds one of the few undo steps there are room for.
  const std::size_t window = std::min<std::size_t>(static_cast<std::size_t>(s.threads) * 2, 32);
  // The entries are not known until walked: the archive's size is the one total.
  ProgressMeter meter(s.opt_notes != 0);
  if (meter.active()) {
    auto state = file_state(*s.archive_stream);
    meter.set_totals(-1, state ? state->size : 0);
  }
  EntryPipeline<ExtractJob> pipeline(
      s.threads, window,
      [&stream = *s.archive_stream](WorkOn on) { return unpack_entries(on, stream); },
      [&s, &meter](ExtractJob& job) { return finish_turn(s, job, meter); });
  std::int64_t next_data = -1;
  bool entry = true;
  while (entry && pipeline.make_room()) {
    ExtractJob job;
    entry = false;
    if (!walk_entry(archive, words, destination, next_data, job, entry)) {
      // Its question is asked at its place: after everything before it, before anything after.
      if (!pipeline.take_turns()) break;
      write_held(std::exchange(job.text, {}));
      prepare_entry(archive, destination, job.header, true, job.out);
    }
    if (job.out.file) {
      job.data_start = archive.tell();
      next_data = job.data_start + static_cast<std::int64_t>(job.header.size);
    }
    if (job.error) entry = false;
    if (!pipeline.add(std::move(job))) break;
  }
  pipeline.finish();
}

}  // namespace

void cmd_extract(Session& s, int count, Words names) {
  NameWords words(count, names);
  s.open_archive(0);
  Destination destination{file_id(*s.archive_stream), {}};
  ArchiveReader archive(s, s.archive_stream.get());
  extract_entries(s, words, archive, destination);
  s.close_archive(0);
  words.report_unmatched(s);
}

}  // namespace keg
