// The extract and print commands (x, e, p): selected entries become files of the current
// directory, with their stored date and time, or go to standard output under a heading.
#include <cctype>

#include "commands/commands.h"
#include "commands/entry_selection.h"
#include "commands/name_words.h"

namespace keg {
namespace {

void pass_over(const EntryHeader& header) { skip_bytes(*archive_stream, header.size); }

// Asks whether an existing file may be replaced. The end of standard input counts as no, so a
// run without answers neither loops nor overwrites.
bool may_overwrite(const char* name) {
  print("WARNING: File %s already exists!", name);
  for (;;) {
    print("  Overwrite it (y/n)? ");
    char answer[100];
    if (!read_answer_line(answer)) return false;
    int c = std::toupper(static_cast<unsigned char>(answer[0]));
    if (c == 'Y') return true;
    if (c == 'N') return false;
  }
}

void print_entry(const EntryHeader& header) {
  print("\nFile: %s\n", EntryName(header).c_str());
  decode_and_pass(*archive_stream, &standard_output(), header);
}

void extract_entry(const EntryHeader& header) {
  EntryName name(header);
  if (opt_notes) print("Extracting file: %s\n", name.c_str());
  // A name that could reach outside the current directory is never opened, not even to look;
  // nor is the archive itself overwritten. Most names are new here: a file made where none was
  // needs neither a look nor a question, so only when that fails is the name looked at.
  bool refused = !is_local_file_name(name.c_str());
  std::unique_ptr<FileStream> file;
  if (!refused) file = open_file(name.c_str(), "wbx");
  if (!refused && !file) {
    bool exists = false;
    {
      auto existing = open_file(name.c_str(), "rb");
      exists = existing != nullptr;
      refused = exists && same_file(*existing, *archive_stream);
    }
    if (!refused) {
      if (opt_warnings && exists && !may_overwrite(name.c_str())) {
        print("%s not extracted.\n", name.c_str());
        pass_over(header);
        return;
      }
      file = open_file(name.c_str(), "wb");
    }
  }
  if (refused || !file) {
    if (opt_warnings) print("Cannot create %s\n", name.c_str());
    note_problem();
    pass_over(header);
    return;
  }
  if (decode_and_pass(*archive_stream, file.get(), header) == DECODE_CANNOT_UNPACK) {
    // Half a file under the entry's name would pass for the whole one.
    file->close();
    delete_file(name.c_str());
    return;
  }
  set_file_stamp(*file, header.date, header.time);
  if (!file->close()) fatal_error("Write fail (disk full?)");
}

}  // namespace

void cmd_extract(int count, char** names, int print_mode) {
  NameWords words(count, names);
  open_archive(0);
  EntryHeader header;
  while (read_header(header, archive_stream.get())) {
    if (!words.select(header)) {
      pass_over(header);
    } else if (print_mode) {
      print_entry(header);
    } else {
      extract_entry(header);
    }
  }
  close_archive(0);
  words.report_unmatched();
}

}  // namespace keg
