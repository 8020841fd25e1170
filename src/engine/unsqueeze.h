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

// For each value of the next 8 bits, the walk from the root: the leaf's child value and the
// number of bits its code takes, or a length of 0 when the code is longer than 8 bits. Built by
// unsqueeze_read_tree, so that a code that lies within the current byte takes one look-up.
struct UnsqueezePeek {
  std::int16_t leaf;
  std::int16_t length;
};
extern UnsqueezePeek unsqueeze_peek[256];

void unsqueeze_read_tree(ByteStream& in);

// Takes the same bits, reads the same bytes and leaves the same state as a walk of one bit at a
// time from the root; codes of up to 8 bits take one look-up in unsqueeze_peek.
inline int unsqueeze_next(ByteStream& in) {
  // A tree of the lone end leaf needs no bit: reading one would step past the body.
  if (unsqueeze_node_count == 0) return -1;
  // Bit position and byte live in locals and are stored back on every return.
  int bit_pos = unsqueeze_bit_pos;
  int byte = unsqueeze_byte;
  int unused = bit_pos < 8 ? 7 - bit_pos : 0;  // bits of the current byte not yet taken
  unsigned rest = static_cast<unsigned>(byte >> 1) & ((1u << unused) - 1);
  int value;
  UnsqueezePeek peek = unsqueeze_peek[rest];
  if (peek.length != 0 && peek.length <= unused) {
    bit_pos += peek.length;
    byte >>= peek.length;
    value = peek.leaf;
  } else {
    // The code goes on past the current byte, so the walk needs the next one in any case.
    int next = unpack_read_byte(in);
    if (next < 0) {
      unsqueeze_bit_pos = 8;
      unsqueeze_byte = byte >> unused;
      return -1;
    }
    peek = unsqueeze_peek[(rest | (static_cast<unsigned>(next) << unused)) & 0xFF];
    if (peek.length != 0) {
      int taken = peek.length - unused;  // bits of the new byte, at least 1
      bit_pos = taken - 1;
      byte = next >> (taken - 1);
      value = peek.leaf;
    } else {
      value = 0;
      for (int k = 0; k < unused; ++k) value = unsqueeze_tree[value][(rest >> k) & 1];
      byte = next;
      bit_pos = 0;
      value = unsqueeze_tree[value][byte & 1];
      while (value >= 0) {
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
      }
    }
  }
  unsqueeze_bit_pos = bit_pos;
  unsqueeze_byte = byte;
  int symbol = -(value + 1);
  return symbol == 256 ? -1 : symbol;
}

}  // namespace keg
