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

// The CRC of a block, byte by byte through add_crc, in four lanes of up to CRC_LANE_BYTES that
// run side by side and are joined after: the register is linear in its bytes, so the CRC of a
// lane that follows others is the CRC of the lane from 0, XOR the earlier register carried over
// the lane's length of zero bytes (crc_skip). Lanes keep the table look-ups of several bytes in
// flight at once instead of one after another.
inline constexpr std::size_t CRC_LANE_BYTES = 1024;
inline constexpr int CRC_SKIP_STEPS = 11;  // skips of 1, 2, 4 ... 1024 zero bytes

// For each power of two up to CRC_LANE_BYTES and each bit of the register, where that many zero
// bytes take the bit.
constexpr std::array<std::array<std::uint16_t, 16>, CRC_SKIP_STEPS> make_crc_skips() {
  std::array<std::array<std::uint16_t, 16>, CRC_SKIP_STEPS> skips{};
  for (int bit = 0; bit < 16; ++bit) {
    auto r = static_cast<std::uint16_t>(1u << bit);
    skips[0][static_cast<std::size_t>(bit)] =
        static_cast<std::uint16_t>((r >> 8) ^ crc_table[r & 0xFF]);
  }
  for (std::size_t step = 1; step < CRC_SKIP_STEPS; ++step) {
    for (std::size_t bit = 0; bit < 16; ++bit) {
      std::uint16_t half = skips[step - 1][bit];
      std::uint16_t r = 0;
      for (std::size_t k = 0; k < 16; ++k) {
        if ((half >> k) & 1) r = static_cast<std::uint16_t>(r ^ skips[step - 1][k]);
      }
      skips[step][bit] = r;
    }
  }
  return skips;
}

inline constexpr auto crc_skips = make_crc_skips();

// The register after count more zero bytes, count at most 2 * CRC_LANE_BYTES - 1.
inline std::uint16_t crc_skip(std::uint16_t crc, std::size_t count) {
  for (std::size_t step = 0; count != 0; ++step, count >>= 1) {
    if ((count & 1) == 0) continue;
    std::uint16_t r = 0;
    for (std::size_t bit = 0; bit < 16; ++bit) {
      r ^= static_cast<std::uint16_t>(crc_skips[step][bit] & -((crc >> bit) & 1));
    }
    crc = r;
  }
  return crc;
}

inline std::uint16_t crc_block(std::uint16_t crc, const std::uint8_t* data, std::size_t count) {
  auto step = [](std::uint32_t r, std::uint8_t byte) -> std::uint32_t {
    return (r >> 8) ^ crc_table[(r ^ byte) & 0xFF];
  };
  // Below this a lane is too short to pay for the joining.
  constexpr std::size_t shortest_lane = 32;
  while (count >= 4 * shortest_lane) {
    std::size_t lane = count / 4 < CRC_LANE_BYTES ? count / 4 : CRC_LANE_BYTES;
    std::uint32_t a = crc, b = 0, c = 0, d = 0;
    const std::uint8_t* p = data;
    for (std::size_t i = 0; i < lane; ++i, ++p) {
      a = step(a, p[0]);
      b = step(b, p[lane]);
      c = step(c, p[2 * lane]);
      d = step(d, p[3 * lane]);
    }
    crc = static_cast<std::uint16_t>(a);
    crc = crc_skip(crc, lane) ^ static_cast<std::uint16_t>(b);
    crc = crc_skip(crc, lane) ^ static_cast<std::uint16_t>(c);
    crc = crc_skip(crc, lane) ^ static_cast<std::uint16_t>(d);
    data += 4 * lane;
    count -= 4 * lane;
  }
  for (; count > 0; ++data, --count) crc = add_crc(crc, *data);
  return crc;
}

}  // namespace keg
