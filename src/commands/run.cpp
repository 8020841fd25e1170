// The run command (r): each selected program or batch file is unpacked into a work file of the
// current directory, run through the command interpreter, and deleted again.
//
// One thread does it all, whatever the number of threads: the programs run one after the other,
// and unpacking one is a small part of what its run costs (starting the interpreter alone costs
// more), so unpacking the next one while a program runs would gain little, and would read the
// archive before that program, which may change it, has ended.
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "commands/commands.h"
#include "commands/entry_selection.h"
#include "commands/name_words.h"
#include "platform/owned_file.h"

namespace keg {
namespace {

bool is_runnable(const char* name) {
  char probe[NAME_BUFFER_SIZE];
  make_file_name("X", name, probe);
  return std::strcmp(probe, "X.BAT") == 0 || std::strcmp(probe, "X.COM") == 0 ||
         std::strcmp(probe, "X.EXE") == 0;
}

// Removes the work file, saying so when it cannot be.
void unsave(Session& s, OwnedFile& temp, const char* temp_name) {
  if (temp.remove() == 0 || !s.opt_warnings) return;
  const int why = errno;
  print("Cannot unsave %s\n", caret_form(temp_name).c_str());
  s.explain(why, caret_form(temp_name));
}

void run_entry(Decoder& decoder, ArchiveReader& archive, const EntryHeader& header) {
  Session& s = archive.session();
  EntryName name(header);
  ShownName shown(header);
  if (!is_runnable(name.c_str())) {
    if (s.opt_warnings) print("File %s is not a .BAT, .COM, or .EXE\n", shown.c_str());
    s.note_problem();
    archive.skip(header.size);
    return;
  }
  // Only the extension reaches the work file's name, but a name that could not be extracted
  // here is not run either.
  if (!is_valid_8_3_name(name.c_str())) {
    if (s.opt_warnings) print("Cannot create %s\n", shown.c_str());
    s.note_problem();
    archive.skip(header.size);
    return;
  }

  char temp_name[NAME_BUFFER_SIZE];
  make_file_name("$KEGTEMP", name.c_str(), temp_name);
  // Whatever has the name already, the archive, a user's file or a planted link, is left alone.
  bool taken = false;
  auto temp = OwnedFile::create(temp_name, OwnedFile::Access::write, false, taken);
  if (!temp) {
    const int why = errno;
    const std::string temp_shown = caret_form(temp_name);
    if (taken) {
      fatal_error_because(EEXIST, temp_shown, "Temp file %s already exists", temp_shown.c_str());
    }
    fatal_error_because(why, temp_shown, "Unable to create temporary file %s", temp_shown.c_str());
  }
  if (s.opt_notes) print("Invoking file: %s\n", shown.c_str());

  std::optional<std::string> saved_dir = get_current_dir("");
  DecodeResult result = decode_and_pass(decoder, archive, &temp->stream(), header, temp_name);
  // Held open for reading while the program runs, so that a file it puts in place of the
  // work file can be told from it.
  if (!temp->close(true)) {  // the work file goes with it
    fatal_error_because(temp->close_failure_reason(), caret_form(temp_name),
                        "Write fail (disk full?)");
  }
  // Part of a program is never run.
  if (result.damaged()) {
    unsave(s, *temp, temp_name);
    return;
  }

  flush_standard_streams();  // our messages come before the program's
  if (run_command("$KEGTEMP") != 0) {
    if (s.opt_warnings) print("Cannot run %s (COMSPEC unset or not startable)\n", shown.c_str());
    s.note_problem();
  }
  if (saved_dir) change_dir(saved_dir->c_str());

  // Removed only if the program left it in place: a file it put there instead is not ours.
  unsave(s, *temp, temp_name);
}

}  // namespace

void cmd_run(Session& s, int count, Words names) {
  NameWords words(count, names);
  s.open_archive(0);
  ArchiveReader archive(s, s.archive_stream.get());
  Decoder decoder;
  EntryHeader header;
  while (archive.next(header)) {
    if (words.select(header)) {
      run_entry(decoder, archive, header);
    } else {
      archive.skip(header.size);
    }
  }
  s.close_archive(0);
  words.report_unmatched(s);
}

}  // namespace keg
