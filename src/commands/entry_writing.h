// Writing the archive being made, shared by the commands that change an archive (add, delete,
// convert): an old entry copied unchanged; a freshly packed entry (a placeholder header, the
// data packed by the best method, then the final header written over the placeholder); and the
// end marker, after which the new archive is committed.
#pragma once

#include <cstdint>

#include "archive/archive.h"

namespace keg {

// Moves a stream of the archive being written; a stream that cannot go there cannot be
// written correctly either.
inline void seek_or_fail(ByteStream& stream, std::int64_t offset) {
  if (!stream.seek(offset, Whence::set)) fatal_error("Write fail (disk full?)");
}

// Moves the old archive back to an entry read before: failing, the entries from there on could
// not be copied.
inline void seek_old_or_fail(std::int64_t offset) {
  if (!old_stream->seek(offset, Whence::set)) fatal_error("Read fail: %s", archive_name);
}

// The note that names the method a file is packed by.
inline const char* method_note(int method) {
  switch (method) {
    case METHOD_STORED:
      return "storing, ";
    case METHOD_PACKED:
      return "packing, ";
    case METHOD_SQUEEZED:
      return "squeezing, ";
    default:
      return "crunching, ";
  }
}

// Packs source (seekable, at its start; named source_name in messages) as a new entry at the
// archive's position. header holds the name, date and time; on return it holds the final sizes
// and CRC, entry_method the method chosen, and the archive stands after the entry's data.
// A source that reads other bytes in its output pass than in its measuring pass is packed
// again from the start, once; false when it changed again: then nothing is written for it
// (the archive stands where the entry would have begun; closing cuts off what lies beyond).
// A failed read of the source is fatal.
inline bool write_packed_entry(Encoder& encoder, ByteStream& source, EntryHeader& header,
                               const char* source_name) {
  const std::int64_t header_position = archive_stream->tell();
  const std::uint16_t kept_date = newest_date;
  const std::uint16_t kept_time = newest_time;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0) {
      seek_or_fail(*archive_stream, header_position);
      if (!source.seek(0, Whence::set)) fatal_error("Can't rewind file %s", source_name);
    }
    entry_method = METHOD_CRUNCHED_PLAIN;  // a placeholder until the sizes are known
    write_header(header, *archive_stream);
    if (opt_notes) print(" analyzing, ");
    PackMeasure measure;
    EncodeStatus status = encoder.measure(source, measure);
    if (status == EncodeStatus::read_failed) fatal_error("Read fail: %s", source_name);
    if (status == EncodeStatus::rewind_failed) {
      auto name = header.name_view();
      fatal_error("Can't rewind file %.*s", static_cast<int>(name.size()), name.data());
    }
    if (opt_notes) print("%s", method_note(measure.method));
    status = encoder.write(source, *archive_stream, measure, header);
    if (status == EncodeStatus::write_failed) fatal_error("Write fail (disk full?)");
    if (status == EncodeStatus::read_failed) fatal_error("Read fail: %s", source_name);
    if (status == EncodeStatus::source_changed) continue;
    if (opt_notes) print("done.\n");
    entry_method = static_cast<std::int8_t>(measure.method);
    std::int64_t data_end = archive_stream->tell();
    seek_or_fail(*archive_stream, header_position);
    write_header(header, *archive_stream);
    seek_or_fail(*archive_stream, data_end);
    return true;
  }
  seek_or_fail(*archive_stream, header_position);
  // The placeholders stamped nothing that stays in the archive.
  newest_date = kept_date;
  newest_time = kept_time;
  return false;
}

// Says that a file was left out because it kept changing while it was packed; the note line
// its packing began is ended first.
inline void report_changed_file(const char* name) {
  if (opt_notes) print("\n");
  if (opt_warnings) print("File changed while being added: %s\n", name);
  note_problem();
}

// Copies an entry of the old archive, whose header has just been read, header and data
// unchanged.
inline void copy_entry(const EntryHeader& header) {
  write_header(header, *archive_stream);
  copy_bytes(*old_stream, *archive_stream, header.size);
}

// Ends the archive being made with its end marker and commits it in place of the old one.
inline void finish_archive() {
  entry_method = METHOD_END;
  write_header(EntryHeader{}, *archive_stream);
  close_archive(1);
}

}  // namespace keg
