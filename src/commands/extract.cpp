// The extract and print commands (x, e, p): selected entries become files of the current
// directory, with their stored date and time, or go to standard output under a heading.
#include <cctype>
#include <memory>
#include <optional>
#include <string>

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

void print_entry(Decoder& decoder, ArchiveReader& archive, const EntryHeader& header) {
  print("\nFile: %s\n", ShownName(header).c_str());
  decode_and_pass(decoder, archive, &standard_output(), header);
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

}  // namespace

void cmd_extract(Session& s, int count, Words names, int print_mode) {
  NameWords words(count, names);
  s.open_archive(0);
  const std::optional<FileId> archive_id = file_id(*s.archive_stream);
  ArchiveReader archive(s, s.archive_stream.get());
  Decoder decoder;
  EntryHeader header;
  while (archive.next(header)) {
    if (!words.select(header)) {
      archive.skip(header.size);
    } else if (print_mode) {
      print_entry(decoder, archive, header);
    } else {
      extract_entry(decoder, archive, archive_id, header);
    }
  }
  s.close_archive(0);
  words.report_unmatched(s);
}

}  // namespace keg
