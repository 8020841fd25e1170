// Command d: writes the archive anew without the entries that match the given names.
#include "commands/commands.h"
#include "commands/entry_selection.h"
#include "commands/name_words.h"

namespace keg {

void cmd_delete(Session& s, int count, Words names) {
  if (count == 0) fatal_error("You must tell me which files to delete!");
  NameWords words(count, names);
  s.open_archive(1);
  ArchiveReader old_archive(s, s.old_stream.get());
  ArchiveWriter writer(s, *s.archive_stream);
  EntryHeader header;
  while (old_archive.next(header)) {
    if (words.select(header)) {
      old_archive.skip(header.size);
      // Named as the match saw it: upper case.
      EntryName name(header);
      upper_case_in_place(name.text);
      if (s.opt_notes) print("Deleting file: %s\n", ShownName(std::string_view(name.text)).c_str());
    } else {
      writer.copy_entry(old_archive, header);
    }
  }
  // Said before the change is committed, as every message of it is.
  words.report_unmatched(s);
  writer.finish();
}

}  // namespace keg
