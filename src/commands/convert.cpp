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

void convert_entry(Encoder& encoder, Decoder& decoder, ArchiveReader& old_archive,
                   ArchiveWriter& writer, const char* convert_temp_name, EntryHeader& header) {
  Session& s = writer.session();
  // Made anew for each entry, never through a link or over a file put there meanwhile.
  bool taken = false;
  auto temp = OwnedFile::create(convert_temp_name, OwnedFile::Access::read_write, true, taken);
  if (!temp && taken) fatal_error("Temp file %s already exists", convert_temp_name);
  if (!temp) fatal_error("Unable to create temporary file %s", convert_temp_name);
  if (s.opt_notes) print("Converting file: %s   reading,", ShownName(header).c_str());

  std::int64_t data_start = old_archive.tell();
  DecodeResult result = decode_and_pass(decoder, old_archive, &temp->stream(), header);
  if (!temp->stream().flush()) fatal_error("Write fail (disk full?)");
  if (result.status != DecodeStatus::ok) {
    // The unpacking driver's warning, when it is printed, has ended the note's line.
    if (s.opt_notes && !s.opt_warnings) print("\n");
    if (s.opt_warnings) print("Not converted (damaged): %s\n", ShownName(header).c_str());
    old_archive.return_to(data_start);
    writer.copy_entry(old_archive, header);
    return;
  }
  if (temp->stream().file_size() > MAX_ENTRY_BYTES) {
    // Its sizes could not be written in a header: the entry stays as it was.
    if (s.opt_notes) print("\n");
    if (s.opt_warnings) print("File too large for an archive: %s\n", ShownName(header).c_str());
    old_archive.return_to(data_start);
    writer.copy_entry(old_archive, header);
    return;
  }
  seek_or_fail(temp->stream(), 0);

  const EntryHeader original = header;
  if (!write_packed_entry(encoder, writer, temp->stream(), header, convert_temp_name)) {
    report_changed_file(s, ShownName(original).c_str());
    old_archive.return_to(data_start);
    writer.copy_entry(old_archive, original);
  }

  if (temp->remove() != 0) {
    if (s.opt_warnings) print("Cannot unsave %s\n", convert_temp_name);
    s.note_problem();
  }
}

}  // namespace

void cmd_convert(Session& s, int count, Words names) {
  // Formed like the backup name, so the work file stands beside the archive in the directory
  // the archive word names, however long.
  s.follow_archive_link();
  char convert_temp_name[NAME_BUFFER_SIZE];
  s.form_sibling_name(".TMP", convert_temp_name);
  // Whatever has the name, a dangling link included, may be the user's: it is left alone.
  if (file_kind(convert_temp_name) != FileKind::missing) {
    fatal_error("Temp file %s already exists", convert_temp_name);
  }

  NameWords words(count, names);
  s.open_archive(1);
  ArchiveReader old_archive(s, s.old_stream.get());
  ArchiveWriter writer(s, *s.archive_stream);
  Encoder encoder;
  Decoder decoder;
  EntryHeader header;
  while (old_archive.next(header)) {
    if (words.select(header)) {
      convert_entry(encoder, decoder, old_archive, writer, convert_temp_name, header);
    } else {
      writer.copy_entry(old_archive, header);
    }
  }
  writer.finish();
}

}  // namespace keg
