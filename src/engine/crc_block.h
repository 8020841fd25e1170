// CRC-16 of a whole block, the same value as add_crc applied to each byte in turn, computed
// eight bytes a step from eight tables (each table advances the register by one more byte of
// zeros), so the register's dependency chain is one step per eight bytes instead of per byte.
#pragma once

#include <cstddef>
#include <cstdint>

namespace keg {

std::uint16_t crc_block(std::uint16_t crc, const std::uint8_t* data, std::size_t count);

}  // namespace keg
