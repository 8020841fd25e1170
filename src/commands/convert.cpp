// The convert command (c): selected entries are unpacked into a work file beside the archive and
// packed again by today's best method; name, date and time stay, the others are copied as they
// are. A damaged entry is copied as it is too: packed again, it would get a fresh CRC over
// whatever came out, and the damage could never be seen again.
#include <cstdint>

#include "commands/commands.h"
#include "commands/entry_selection.h"
#include "commands/entry_writing.h"
#include "commands/name_words.h"

namespace keg {
namespace {

char convert_temp_name[NAME_BUFFER_SIZE];

void convert_entry(EntryHeader& header) {
  std::unique_ptr<FileStream> temp;
  AbortStep temp_step = NO_ABORT_STEP;
  {
    // An interrupted convert leaves no work file behind.
    AbortSignalsHeld held;
    temp = open_file(convert_temp_name, "wrb");
    if (!temp) fatal_error("Unable to create temporary file %s", convert_temp_name);
    temp_step = on_abort_remove(convert_temp_name);
  }
  if (opt_notes) print("Converting file: %s   reading,", EntryName(header).c_str());

  std::int64_t data_start = old_stream->tell();
  int result = decode_and_pass(*old_stream, temp.get(), header);
  if (!temp->flush()) fatal_error("Write fail (disk full?)");
  if (result != DECODE_OK) {
    // The unpacking driver's warning, when it is printed, has ended the note's line.
    if (opt_notes && !opt_warnings) print("\n");
    if (opt_warnings) print("Not converted (damaged): %s\n", EntryName(header).c_str());
    seek_or_fail(*old_stream, data_start);
    copy_entry(header);
    temp->close();
    delete_file(convert_temp_name);
    return;
  }
  if (temp->file_size() > MAX_ENTRY_BYTES) {
    // Its sizes could not be written in a header: the entry stays as it was.
    if (opt_notes) print("\n");
    if (opt_warnings) print("File too large for an archive: %s\n", EntryName(header).c_str());
    seek_or_fail(*old_stream, data_start);
    copy_entry(header);
    temp->close();
    delete_file(convert_temp_name);
    abort_step_done(temp_step);
    return;
  }
  seek_or_fail(*temp, 0);

  write_packed_entry(*temp, header);

  temp->close();
  if (delete_file(convert_temp_name) != 0 && opt_warnings) {
    print("Cannot unsave %s\n", convert_temp_name);
  }
  abort_step_done(temp_step);
}

}  // namespace

void cmd_convert(int count, char** names) {
  // Formed like the backup name, so the work file stands beside the archive in the directory
  // the archive word names, however long.
  form_sibling_name(".TMP", convert_temp_name);
  if (open_file(convert_temp_name, "r")) {
    fatal_error("Temp file %s already exists", convert_temp_name);
  }

  NameWords words(count, names);
  open_archive(1);
  EntryHeader header;
  while (read_header(header, old_stream.get())) {
    if (words.select(header)) {
      convert_entry(header);
    } else {
      copy_entry(header);
    }
  }
  finish_archive();
}

}  // namespace keg
