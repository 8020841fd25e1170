// The test command (t): every entry is unpacked to nowhere and its CRC and length compared. The
// walk takes the reader's steps one by one, so that damage is counted instead of ending the run:
// every kind of damage is one error, and the walk goes on after it wherever the archive still
// shows where the next entry starts.
#include <cstdint>

#include "commands/commands.h"
#include "commands/entry_selection.h"

namespace keg {

void cmd_test(Session& s) {
  s.open_archive(0);
  ArchiveReader archive(s, s.archive_stream.get());
  const std::int64_t archive_size = s.archive_stream->file_size();
  Decoder decoder;

  int error_count = 0;
  while (error_count <= 20) {
    EntryHeader header;
    ArchiveReader::Mark mark = archive.read_mark(header);
    if (mark == ArchiveReader::Mark::end_of_file) {
      // Every archive ends with its end marker: without it, it was cut short.
      print("Archive truncated\n");
      ++error_count;
      break;
    }
    if (mark == ArchiveReader::Mark::stray) {
      if (s.opt_warnings) print("%s is not an archive, or is out of sync\n", s.archive_name);
      ++error_count;
      continue;
    }
    if (mark == ArchiveReader::Mark::end_marker) break;

    // A header cut short by the end of the file keeps what arrived (the name, as far as it
    // goes) and ends the walk: nothing after it can be read as an entry. So does a stated size
    // that runs past the end (compared in 64 bits: 2 GiB or more must not wrap round and pass).
    if (!archive.read_record(header) ||
        archive.tell() + static_cast<std::int64_t>(header.size) > archive_size) {
      print("Archive truncated in file %s\n", ShownName(header).c_str());
      ++error_count;
      break;
    }
    // Damaged data may stop the decoder anywhere inside them; the size says where the next
    // entry begins, so one damaged entry is one error, not a run of stray bytes after it.
    if (decode_and_pass(decoder, archive, nullptr, header).status != DecodeStatus::ok) {
      ++error_count;
    } else {
      print("File %s is okay\n", ShownName(header).c_str());
    }
  }

  if (error_count != 0) s.note_problem();
  if (error_count > 20) {
    print("More than twenty errors detected\n");
  } else if (error_count != 0) {
    print("%d errors detected\n", error_count);
  } else {
    print("No errors detected\n");
  }
  s.close_archive(0);
}

}  // namespace keg
