// The convert command (c): selected entries are unpacked into a work file beside the archive and
// packed again by today's best method; name, date and time stay, the others are copied as they
// are. A damaged entry is copied as it is too: packed again, it would get a fresh CRC over
// whatever came out, and the damage could never be seen again.
#include <cstdint>

#include "commands/commands.h"
#include "commands/entry_selection.h"
#include "commands/entry_writing.h"
#include "commands/name_words.h"
#include "platform/owned_file.h"

namespace keg {
namespace {

char convert_temp_name[NAME_BUFFER_SIZE];

void convert_entry(Encoder& encoder, Decoder& decoder, EntryHeader& header) {
  // Made anew for each entry, never through a link or over a file put there meanwhile.
  bool taken = false;
  auto temp = OwnedFile::create(convert_temp_name, OwnedFile::Access::read_write, true, taken);
  if (!temp && taken) fatal_error("Temp file %s already exists", convert_temp_name);
  if (!temp) fatal_error("Unable to create temporary file %s", convert_temp_name);
  if (opt_notes) print("Converting file: %s   reading,", ShownName(header).c_str());

  std::int64_t data_start = old_stream->tell();
  DecodeResult result = decode_and_pass(decoder, *old_stream, &temp->stream(), header);
  if (!temp->stream().flush()) fatal_error("Write fail (disk full?)");
  if (result.status != DecodeStatus::ok) {
    // The unpacking driver's warning, when it is printed, has ended the note's line.
    if (opt_notes && !opt_warnings) print("\n");
    if (opt_warnings) print("Not converted (damaged): %s\n", ShownName(header).c_str());
    seek_old_or_fail(data_start);
    copy_entry(header);
    return;
  }
  if (temp->stream().file_size() > MAX_ENTRY_BYTES) {
    // Its sizes could not be written in a header: the entry stays as it was.
    if (opt_notes) print("\n");
    if (opt_warnings) print("File too large for an archive: %s\n", ShownName(header).c_str());
    seek_old_or_fail(data_start);
    copy_entry(header);
    return;
  }
  seek_or_fail(temp->stream(), 0);

  const EntryHeader original = header;
  if (!write_packed_entry(encoder, temp->stream(), header, convert_temp_name)) {
    report_changed_file(ShownName(original).c_str());
    seek_old_or_fail(data_start);
    copy_entry(original);
  }

  if (temp->remove() != 0) {
    if (opt_warnings) print("Cannot unsave %s\n", convert_temp_name);
    note_problem();
  }
}

}  // namespace

void cmd_convert(int count, char** names) {
  // Formed like the backup name, so the work file stands beside the archive in the directory
  // the archive word names, however long.
  follow_archive_link();
  form_sibling_name(".TMP", convert_temp_name);
  // Whatever has the name, a dangling link included, may be the user's: it is left alone.
  if (file_kind(convert_temp_name) != FileKind::missing) {
    fatal_error("Temp file %s already exists", convert_temp_name);
  }

  NameWords words(count, names);
  open_archive(1);
  Encoder encoder;
  Decoder decoder;
  EntryHeader header;
  while (read_header(header, old_stream.get())) {
    if (words.select(header)) {
      convert_entry(encoder, decoder, header);
    } else {
      copy_entry(header);
    }
  }
  finish_archive();
}

}  // namespace keg
