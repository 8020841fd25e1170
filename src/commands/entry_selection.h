// Helpers shared by the commands that walk an archive's entries: the entry's name as a C string,
// the names that may become files here, and the unpacking of one entry.
#pragma once

#include <cstdint>
#include <cstring>

#include "archive/archive.h"
#include "engine/shown_name.h"

namespace keg {

// An entry's name as a NUL-terminated text: at most the 13 bytes of the field, up to its first
// 0 byte, whatever the archive holds there.
struct EntryName {
  char text[ENTRY_NAME_SIZE + 1] = {};
  explicit EntryName(const EntryHeader& header) {
    auto view = header.name_view();
    std::memcpy(text, view.data(), view.size());
  }
  const char* c_str() const { return text; }
};

// Says what an entry that did not unpack whole came to (warnings, by the entry's name); a read or
// a write that failed ends the run. With --json the entry's object says it instead.
inline void report_unpacked(const Session& s, const DecodeResult& result,
                            const EntryHeader& header) {
  if (result.status == DecodeStatus::read_failed)
    fatal_error("Read fail: %s", caret_form(s.archive_name).c_str());
  if (result.status == DecodeStatus::write_failed) fatal_error("Write fail (disk full?)");
  if (!s.opt_warnings || s.opt_json || result.status == DecodeStatus::ok) return;
  ShownName name(header);
  switch (result.status) {
    case DecodeStatus::unknown_method:
      print("I don't know how to unpack file %s\n", name.c_str());
      print("I think you need a newer version of KEG\n");
      break;
    case DecodeStatus::invalid_tree:
      print("WARNING: File %s cannot be unpacked (invalid decode tree)\n", name.c_str());
      break;
    case DecodeStatus::looping_links:
      print("WARNING: File %s cannot be unpacked (string links loop)\n", name.c_str());
      break;
    default:
      if (result.crc_differs) print("WARNING: File %s fails CRC check\n", name.c_str());
      if (result.length_differs) print("WARNING: File %s fails length check\n", name.c_str());
      break;
  }
}

// Unpacks the entry whose data start at the archive's position, then puts the archive at the
// next header as the entry's size tells: the decoder may stop anywhere inside damaged data, and
// their leftover bytes must not be taken for the next header. An entry that fails its check is
// a problem of the run (warned about by name). out_name: the file out writes, when it is one,
// for the system's reason of a failed write.
inline DecodeResult decode_and_pass(Decoder& decoder, ArchiveReader& reader, ByteStream* out,
                                    const EntryHeader& header, const char* out_name = nullptr) {
  Session& s = reader.session();
  ByteStream& archive = reader.stream();
  std::int64_t data_start = archive.tell();
  DecodeResult result = decode_entry(decoder, archive, out, header, header.method);
  if (result.status == DecodeStatus::read_failed) {
    const std::string shown = caret_form(s.archive_name);
    fatal_error_because(failure_reason_of(archive), shown, "Read fail: %s", shown.c_str());
  }
  if (result.status == DecodeStatus::write_failed && out != nullptr && out_name != nullptr) {
    fatal_error_because(failure_reason_of(*out), caret_form(out_name), "Write fail (disk full?)");
  }
  report_unpacked(s, result, header);
  if (data_start >= 0)
    archive.seek(data_start + static_cast<std::int64_t>(header.size), Whence::set);
  if (result.status != DecodeStatus::ok) s.note_problem();
  return result;
}

// The largest unpacked or packed size an entry header can state: sizes are signed 32-bit.
inline constexpr std::int64_t MAX_ENTRY_BYTES = INT32_MAX;

}  // namespace keg
