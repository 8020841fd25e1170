// Command d: writes the archive anew without the entries that match the given names.
#include <cstring>

#include "archive/archive.h"
#include "commands/commands.h"
#include "commands/entry_writing.h"
#include "commands/name_words.h"

namespace keg {

void cmd_delete(int count, char** names) {
  if (count == 0) fatal_error("You must tell me which files to delete!");
  NameWords words(count, names);
  open_archive(1);
  EntryHeader header;
  while (read_header(header, old_stream.get())) {
    // The match upper-cases its copy of the name; an entry that stays is copied unchanged.
    char name[ENTRY_NAME_SIZE + 1] = {};
    std::memcpy(name, header.name, ENTRY_NAME_SIZE);
    if (words.select(name)) {
      skip_bytes(*old_stream, header.size);
      if (opt_notes) print("Deleting file: %s\n", ShownName(std::string_view(name)).c_str());
    } else {
      copy_entry(header);
    }
  }
  finish_archive();
  words.report_unmatched();
}

}  // namespace keg
