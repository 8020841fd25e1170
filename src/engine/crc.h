// CRC-16 and the counted byte pumps at the two ends of the engine.
//
// The CRC is the reflected 0xA001 polynomial, register starting at 0, no final XOR ("123456789"
// gives 0xBB3D). pack_read_byte is the packers' only way into a file and keeps pack_crc and
// pack_length; unpack_read_byte stops after unpack_remaining packed bytes; unpack_write_byte
// receives every unpacked byte and keeps unpack_crc. The drivers set and read these counters.
#pragma once

#include <array>
#include <cstdint>

#include "byte_sink.h"
#include "byte_stream.h"

namespace keg {

constexpr std::array<std::uint16_t, 256> make_crc_table() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned r = i;
    for (int k = 0; k < 8; ++k) r = (r & 1) ? (r >> 1) ^ 0xA001u : r >> 1;
    table[i] = static_cast<std::uint16_t>(r);
  }
  return table;
}

inline constexpr std::array<std::uint16_t, 256> crc_table = make_crc_table();

inline std::uint16_t add_crc(std::uint16_t crc, int byte) {
  return static_cast<std::uint16_t>((crc >> 8) ^ crc_table[(crc ^ byte) & 0xFF]);
}

extern std::uint16_t unpack_crc;
extern std::uint32_t unpack_remaining;
extern std::uint16_t pack_crc;
extern std::uint32_t pack_length;

// Next byte of the file being packed (0..255), or -1 at its end; counts it into pack_crc and
// pack_length.
inline int pack_read_byte(ByteStream& in) {
  int c = in.get();
  if (c >= 0) {
    pack_crc = add_crc(pack_crc, c);
    ++pack_length;
  }
  return c;
}

// Next packed byte of the current entry, or -1 once unpack_remaining is spent or the file ends.
inline int unpack_read_byte(ByteStream& in) {
  if (unpack_remaining == 0) return -1;
  --unpack_remaining;
  return in.get();
}

template <class Sink>
inline void unpack_write_byte(int byte, Sink& out) {
  unpack_crc = add_crc(unpack_crc, byte);
  out.put(byte);
}

// The same for a stream that may be absent (then only the CRC is kept).
void unpack_write_byte(int byte, ByteStream* out);

}  // namespace keg
