// Writing the archive being made, shared by the commands that change an archive (add, convert):
// a freshly packed entry (a placeholder header, the data packed by the best method, then the
// final header written over the placeholder), and the note for a file left out because it kept
// changing.
#pragma once

#include <cstdint>

#include "archive/archive.h"

namespace keg {

// Moves a stream of the archive being written; a stream that cannot go there cannot be
// written correctly either.
inline void seek_or_fail(ByteStream& stream, std::int64_t offset) {
  if (!stream.seek(offset, Whence::set)) fatal_error("Write fail (disk full?)");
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

// A measuring pass that could not read its source, or not rewind it, ends the run.
inline void check_measured(EncodeStatus status, const EntryHeader& header,
                           const char* source_name) {
  if (status == EncodeStatus::read_failed)
    fatal_error("Read fail: %s", caret_form(source_name).c_str());
  if (status == EncodeStatus::rewind_failed) {
    fatal_error("Can't rewind file %s", ShownName(header).c_str());
  }
}

// Packs source (seekable, at its start; named source_name in messages) as a new entry at the
// writer's position. header holds the name, date and time; on return it holds the final sizes,
// CRC and method, and the archive stands after the entry's data.
// A source that reads other bytes in its output pass than in its measuring pass is packed
// again from the start, once; false when it changed again: then nothing is written for it
// (the archive stands where the entry would have begun; closing cuts off what lies beyond).
// A failed read of the source is fatal.
// first_attempt 1 takes up the second attempt at once: an entry whose first output pass, made
// elsewhere, found the source changed.
inline bool write_packed_entry(Encoder& encoder, ArchiveWriter& writer, ByteStream& source,
                               EntryHeader& header, const char* source_name,
                               int first_attempt = 0) {
  Session& s = writer.session();
  ByteStream& archive = writer.stream();
  const std::int64_t header_position = archive.tell();
  const std::uint16_t kept_date = s.newest_date;
  const std::uint16_t kept_time = s.newest_time;
  for (int attempt = first_attempt; attempt < 2; ++attempt) {
    if (attempt > 0) {
      seek_or_fail(archive, header_position);
      if (!source.seek(0, Whence::set))
        fatal_error("Can't rewind file %s", caret_form(source_name).c_str());
    }
    header.method = METHOD_CRUNCHED_PLAIN;  // a placeholder until the sizes are known
    writer.write_header(header);
    if (s.opt_notes) print(" analyzing, ");
    PackMeasure measure;
    EncodeStatus status = encoder.measure(source, measure);
    check_measured(status, header, source_name);
    if (s.opt_notes) print("%s", method_note(measure.method));
    status = encoder.write(source, archive, measure, header);
    if (status == EncodeStatus::write_failed) fatal_error("Write fail (disk full?)");
    if (status == EncodeStatus::read_failed)
      fatal_error("Read fail: %s", caret_form(source_name).c_str());
    if (status == EncodeStatus::source_changed) continue;
    if (s.opt_notes) print("done.\n");
    header.method = measure.method;
    std::int64_t data_end = archive.tell();
    seek_or_fail(archive, header_position);
    writer.write_header(header);
    seek_or_fail(archive, data_end);
    return true;
  }
  seek_or_fail(archive, header_position);
  // The placeholders stamped nothing that stays in the archive.
  s.newest_date = kept_date;
  s.newest_time = kept_time;
  return false;
}

// Says that a file was left out because it kept changing while it was packed; the note line
// its packing began is ended first. name: as shown.
inline void report_changed_file(Session& s, const char* name) {
  if (s.opt_notes) print("\n");
  if (s.opt_warnings) print("File changed while being added: %s\n", name);
  s.note_problem();
}

}  // namespace keg
