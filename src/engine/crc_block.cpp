/*
 * Computes the CRC of a block from eight tables built at compile time. Whole groups of eight bytes
 * go through the tables, and the rest through add_crc. The register is passed in and returned, so
 * a stream may be cut into blocks anywhere, and a count of 0 gives crc back unchanged.
 */
#include "crc_block.h"

#include <array>
#include <cstring>

#include "crc.h"

namespace keg {
namespace {

using SliceTables = std::array<std::array<std::uint16_t, 256>, 8>;

constexpr SliceTables make_slice_tables() {
  SliceTables t{};
  t[0] = crc_table;
  for (int k = 1; k < 8; ++k) {
    for (int i = 0; i < 256; ++i) {
      std::uint16_t r = t[k - 1][i];
      // One step over a zero byte: t[k][i] is the register after byte i and k zeros, so row k
      // needs row k - 1 finished.
      t[k][i] = static_cast<std::uint16_t>((r >> 8) ^ crc_table[r & 0xFF]);
    }
  }
  return t;
}

constexpr SliceTables slice = make_slice_tables();

}  // namespace

std::uint16_t crc_block(std::uint16_t crc, const std::uint8_t* data, std::size_t count) {
  std::uint32_t r = crc;
  for (; count >= 8; data += 8, count -= 8) {
    // Byte k of the eight is worked through 7 - k more byte steps; the register's two bytes
    // mix into the first two.
    std::uint32_t lo = static_cast<std::uint32_t>(data[0] ^ (r & 0xFF));
    // Table entries are 16 bits wide, so r >> 8 stays below 256.
    std::uint32_t hi = static_cast<std::uint32_t>(data[1] ^ (r >> 8));
    r = static_cast<std::uint32_t>(slice[7][lo] ^ slice[6][hi] ^ slice[5][data[2]] ^
                                   slice[4][data[3]] ^ slice[3][data[4]] ^ slice[2][data[5]] ^
                                   slice[1][data[6]] ^ slice[0][data[7]]);
  }
  // With a count of 11, one step above takes eight bytes and three are left here.
  for (; count > 0; ++data, --count) r = add_crc(static_cast<std::uint16_t>(r), *data);
  return static_cast<std::uint16_t>(r);
}

}  // namespace keg
