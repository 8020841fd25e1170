// Unsqueeze: turns a squeezed body back into NCR-coded bytes.
//
// unsqueeze_read_tree reads the node count and node entries straight from the archive stream
// (not counted against unpack_remaining) and ends the run with "File has an invalid decode
// tree" for a count outside 0..256, a child naming an entry not read in or a symbol above 256,
// or a header cut short. unsqueeze_next then returns one symbol per call (0..255), or -1 at the
// end code or when the entry's packed bytes run out; it reads through unpack_read_byte.
#pragma once

#include <cstdint>

#include "byte_stream.h"
#include "crc.h"

namespace keg {

inline constexpr int UNSQUEEZE_MAX_NODES = 256;

extern int unsqueeze_node_count;
extern std::int16_t unsqueeze_tree[UNSQUEEZE_MAX_NODES][2];  // child for bit 0, for bit 1
extern int unsqueeze_bit_pos;  // bit of unsqueeze_byte used last; 99 before the first byte
extern int unsqueeze_byte;

void unsqueeze_read_tree(ByteStream& in);

inline int unsqueeze_next(ByteStream& in) {
  // A tree of the lone end leaf needs no bit: reading one would step past the body.
  if (unsqueeze_node_count == 0) return -1;
  // Bit position and byte live in locals for the walk and are stored back on every return.
  int bit_pos = unsqueeze_bit_pos;
  int byte = unsqueeze_byte;
  int value = 0;
  do {
    if (++bit_pos > 7) {
      int b = unpack_read_byte(in);
      if (b < 0) {
        unsqueeze_bit_pos = bit_pos;
        unsqueeze_byte = byte;
        return -1;
      }
      byte = b;
      bit_pos = 0;
    } else {
      byte >>= 1;
    }
    value = unsqueeze_tree[value][byte & 1];
  } while (value >= 0);
  unsqueeze_bit_pos = bit_pos;
  unsqueeze_byte = byte;
  int symbol = -(value + 1);
  return symbol == 256 ? -1 : symbol;
}

}  // namespace keg
