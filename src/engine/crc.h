// CRC-16: the reflected 0xA001 polynomial, register starting at 0, no final XOR ("123456789"
// gives 0xBB3D), a byte at a time (add_crc) and a block at a time (crc_block, the same value).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

// A fingerprint of a block, so that a pass over a source can tell whether it read what an earlier
// pass read: it takes eight bytes a step, much less work than the CRC, which a second pass over
// the same source does not need.
inline std::uint64_t fingerprint_block(std::uint64_t print, const std::uint8_t* data,
                                       std::size_t count) {
  constexpr std::uint64_t MULTIPLIER = 0x9E3779B97F4A7C15ull;
  // Four lanes of eight bytes each, so that a step costs about half an instruction a byte.
  std::uint64_t lane[4] = {print, print ^ 1, print ^ 2, print ^ 3};
  std::size_t i = 0;
  for (; i + 32 <= count; i += 32) {
    for (int j = 0; j < 4; ++j) {
      std::uint64_t word;
      std::memcpy(&word, data + i + 8 * j, 8);
      lane[j] = (lane[j] ^ word) * MULTIPLIER;
    }
  }
  std::uint64_t joined = lane[0];
  for (int j = 1; j < 4; ++j) joined = (((joined << 23) | (joined >> 41)) ^ lane[j]) * MULTIPLIER;
  for (; i < count; ++i) joined = (joined ^ data[i]) * MULTIPLIER;
  return joined ^ (joined >> 31) ^ count;
}

// The CRC of a block, eight bytes a step: crc_slices[k][b] is the register that byte b, with
// k zero bytes after it, leaves from 0; the register is linear in its bytes, so the eight
// bytes' look-ups, all independent, XOR into the register after them. About a third of the
// work of a look-up per byte, and the eight loads are in flight at once.
constexpr std::array<std::array<std::uint16_t, 256>, 8> make_crc_slices() {
  std::array<std::array<std::uint16_t, 256>, 8> slices{};
  slices[0] = crc_table;
  for (std::size_t k = 1; k < 8; ++k) {
    for (std::size_t i = 0; i < 256; ++i) {
      std::uint16_t r = slices[k - 1][i];
      slices[k][i] = static_cast<std::uint16_t>((r >> 8) ^ crc_table[r & 0xFF]);
    }
  }
  return slices;
}

inline constexpr auto crc_slices = make_crc_slices();

inline std::uint16_t crc_block(std::uint16_t crc, const std::uint8_t* data, std::size_t count) {
  const auto& t = crc_slices;
  std::uint32_t r = crc;
  for (; count >= 8; data += 8, count -= 8) {
    r = t[7][data[0] ^ (r & 0xFF)] ^ t[6][data[1] ^ (r >> 8)] ^ t[5][data[2]] ^ t[4][data[3]] ^
        t[3][data[4]] ^ t[2][data[5]] ^ t[1][data[6]] ^ t[0][data[7]];
  }
  crc = static_cast<std::uint16_t>(r);
  for (; count > 0; ++data, --count) crc = add_crc(crc, *data);
  return crc;
}

}  // namespace keg
