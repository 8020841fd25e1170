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

// Packs source (seekable, at its start) as a new entry at the archive's position. header holds
// the name, date and time; on return it holds the final sizes and CRC, entry_method the method
// chosen, and the archive stands after the entry's data.
inline void write_packed_entry(ByteStream& source, EntryHeader& header) {
  std::int64_t header_position = archive_stream->tell();
  entry_method = METHOD_CRUNCHED_PLAIN;  // a placeholder until the sizes are known
  write_header(header, *archive_stream);
  entry_method =
      static_cast<std::int8_t>(encode_entry(source, *archive_stream, header, engine_report()));
  std::int64_t data_end = archive_stream->tell();
  seek_or_fail(*archive_stream, header_position);
  write_header(header, *archive_stream);
  seek_or_fail(*archive_stream, data_end);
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
