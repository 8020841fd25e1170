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

// True when the name can only mean a file of the current directory: not empty, not "." or "..",
// and without a drive or directory separator or a control character.
inline bool is_local_file_name(const char* name) {
  if (name[0] == 0) return false;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  for (const char* p = name; *p != 0; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// Unpacks the entry whose data start at the archive's position, then puts the archive at the
// next header as the entry's size tells. A sound entry ends there anyway; a damaged one may
// stop its decoder early, and its leftover bytes must not be taken for the next header. An entry
// that fails its check is a problem of the run (the engine has warned about it by name).
inline int decode_and_pass(ArchiveReader& reader, ByteStream* out, const EntryHeader& header) {
  Session& s = reader.session();
  ByteStream& archive = reader.stream();
  std::int64_t data_start = archive.tell();
  int result = decode_entry(archive, out, header, header.method, s.engine_report());
  if (result == DECODE_READ_FAILED) fatal_error("Read fail: %s", s.archive_name);
  if (data_start >= 0)
    archive.seek(data_start + static_cast<std::int64_t>(header.size), Whence::set);
  if (result != 0) s.note_problem();
  return result;
}

// The largest unpacked or packed size an entry header can state: sizes are signed 32-bit.
inline constexpr std::int64_t MAX_ENTRY_BYTES = INT32_MAX;

}  // namespace keg
