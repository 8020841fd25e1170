// Helpers shared by the commands that walk an archive's entries: the entry's name as a C string,
// the choice of entries by name patterns, and the names that may become files here.
#pragma once

#include <cstdint>
#include <cstring>

#include "archive/archive.h"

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

// True when no patterns were given, or when one of them matches the entry's name. The matching
// upper-cases the patterns in place; the header's name field is left as it is.
inline bool entry_selected(const EntryHeader& header, int count, char** patterns) {
  if (count <= 0) return true;
  for (int i = 0; i < count; ++i) {
    EntryName name(header);
    if (match_name(name.text, patterns[i])) return true;
  }
  return false;
}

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

// The largest unpacked or packed size an entry header can state: sizes are signed 32-bit.
inline constexpr std::int64_t MAX_ENTRY_BYTES = INT32_MAX;

}  // namespace keg
