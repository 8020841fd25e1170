// The test command (t): every entry is unpacked to nowhere and its CRC and length compared. The
// headers are read here rather than through read_header, so that damage is counted instead of
// ending the run: every kind of damage is one error, and the walk goes on after it wherever the
// archive still shows where the next entry starts.
#include <cstdint>
#include <cstring>

#include "commands/commands.h"
#include "commands/entry_selection.h"

namespace keg {

void cmd_test() {
  open_archive(0);
  FileStream& archive = *archive_stream;
  const std::int64_t archive_size = archive.file_size();

  // A read that fails is no end of the archive and no damage in it: the test cannot go on.
  auto check_read = [&] {
    if (archive.read_failed()) fatal_error("Read fail: %s", archive_name);
  };
  Decoder decoder;
  int error_count = 0;
  while (error_count <= 20) {
    if (archive.at_end()) {
      check_read();
      // Every archive ends with its end marker: without it, it was cut short.
      print("Archive truncated\n");
      ++error_count;
      break;
    }
    int mark = archive.get();
    if (mark < 0) check_read();
    if (mark != ENTRY_MARK) {
      if (opt_warnings) print("%s is not an archive, or is out of sync\n", archive_name);
      ++error_count;
      continue;
    }
    int method = archive.get();
    if (method < 0) check_read();
    if (method == METHOD_END) break;
    entry_method = static_cast<std::int8_t>(method);

    // A header cut short by the end of the file keeps what arrived (the name, as far as it
    // goes) and ends the walk: nothing after it can be read as an entry.
    EntryHeader header;
    std::uint8_t record[HEADER_RECORD_SIZE] = {};
    const int wanted = method == METHOD_STORED_OLD ? OLD_HEADER_RECORD_SIZE : HEADER_RECORD_SIZE;
    std::size_t got = method < 0 ? 0 : archive.read(record, static_cast<std::size_t>(wanted));
    check_read();
    decode_header_record(record, wanted, header);
    if (method < 0 || got < static_cast<std::size_t>(wanted)) {
      print("Archive truncated in file %s\n", ShownName(header).c_str());
      ++error_count;
      break;
    }

    // Compared in 64 bits: a stated size of 2 GiB or more must not wrap round and pass.
    if (archive.tell() + static_cast<std::int64_t>(header.size) > archive_size) {
      print("Archive truncated in file %s\n", ShownName(header).c_str());
      ++error_count;
      break;
    }
    std::int64_t data_start = archive.tell();
    DecodeResult result = decode_entry(decoder, archive, nullptr, header, method);
    report_unpacked(result, header);
    // The decoder may stop anywhere inside the data (damaged data anywhere at all); the size
    // says where the next entry begins, so one damaged entry is one error, not a run of stray
    // bytes after it.
    archive.seek(data_start + static_cast<std::int64_t>(header.size), Whence::set);
    if (result.status != DecodeStatus::ok) {
      ++error_count;
    } else {
      print("File %s is okay\n", ShownName(header).c_str());
    }
  }

  if (error_count != 0) note_problem();
  if (error_count > 20) {
    print("More than twenty errors detected\n");
  } else if (error_count != 0) {
    print("%d errors detected\n", error_count);
  } else {
    print("No errors detected\n");
  }
  close_archive(0);
}

}  // namespace keg
