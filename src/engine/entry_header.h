// EntryHeader: the in-memory form of an archive entry's header, and the packing method numbers.
//
// The record holds the method byte and the 27 bytes that follow it on disk, field by field; the
// byte layout (little-endian, no gaps) is read and written by the archive layer. Names are at most
// 13 bytes and are never read past the field, whatever an archive holds.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace keg {

inline constexpr int ENTRY_MARK = 0x1A;

inline constexpr int METHOD_END = 0;
inline constexpr int METHOD_STORED_OLD = 1;
inline constexpr int METHOD_STORED = 2;
inline constexpr int METHOD_PACKED = 3;
inline constexpr int METHOD_SQUEEZED = 4;
inline constexpr int METHOD_CRUNCHED_PLAIN = 5;
inline constexpr int METHOD_CRUNCHED = 6;

inline constexpr int ENTRY_NAME_SIZE = 13;
inline constexpr int HEADER_RECORD_SIZE = 27;      // bytes after the method byte
inline constexpr int OLD_HEADER_RECORD_SIZE = 23;  // method 1: no length field

struct EntryHeader {
  char name[ENTRY_NAME_SIZE] = {};
  std::uint32_t size = 0;    // packed bytes that follow the header
  std::uint16_t date = 0;    // DOS date word
  std::uint16_t time = 0;    // DOS time word
  std::uint16_t crc = 0;     // CRC-16 of the unpacked contents
  std::uint32_t length = 0;  // unpacked length
  int method = METHOD_END;   // the method byte before the record

  // The name up to its first 0 byte, never past the 13-byte field.
  std::string_view name_view() const {
    const void* nul = std::memchr(name, 0, sizeof name);
    return {name,
            nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - name) : sizeof name};
  }
};

}  // namespace keg
