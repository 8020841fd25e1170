// Unsqueeze: turns a squeezed body back into NCR-coded bytes.
//
// unsqueeze_read_tree reads the node count and node entries straight from the archive stream
// (not counted against unpack_remaining) and ends the run with "File has an invalid decode
// tree" for a count outside 0..256, a child naming an entry not read in or a symbol above 256,
// or a header cut short. unsqueeze_next then returns one symbol per call (0..255), or -1 at the
// end code or when the entry's packed bytes run out; it reads through unpack_read_byte.
#pragma once

#include <cstdint>
#include <cstring>

#include "byte_stream.h"
#include "crc.h"

namespace keg {

inline constexpr int UNSQUEEZE_MAX_NODES = 256;

extern int unsqueeze_node_count;
extern std::int16_t unsqueeze_tree[UNSQUEEZE_MAX_NODES][2];  // child for bit 0, for bit 1
extern int unsqueeze_bit_pos;  // bit of unsqueeze_byte used last; 99 before the first byte
extern int unsqueeze_byte;

// For each value of the next UNSQUEEZE_PEEK_BITS bits, the walk from the root over them: the
// leaf reached and the number of bits its code takes, or, for a longer code, a length of 0 and
// the entry the walk stands at after those bits. Built by unsqueeze_read_tree, so that most
// codes take one look-up and the longer ones go on from there one bit at a time.
inline constexpr int UNSQUEEZE_PEEK_BITS = 12;
struct UnsqueezePeek {
  std::int16_t value;
  std::int16_t length;
};
extern UnsqueezePeek unsqueeze_peek[1 << UNSQUEEZE_PEEK_BITS];

void unsqueeze_read_tree(ByteStream& in);

// Takes the same bits, reads the same bytes and leaves the same state as a walk of one bit at a
// time from the root: a byte counts as read only when the code in hand needs a bit of it.
//
// unsqueeze_decode is the loop of unsqueeze_next calls in one: every symbol up to the end goes
// to emit, with the bits in hand in locals until the end or until emit returns false. input is
// a PackedBytes or a PackedWindow (crc.h); with a window, codes are taken from 64 bits looked
// at ahead, and the whole bytes of them not needed are handed back before the window is left.
template <class Input, class Emit>
inline void unsqueeze_decode(Input& input, Emit&& emit) {
  // A tree of the lone end leaf needs no bit: reading one would step past the body.
  if (unsqueeze_node_count == 0) return;
  constexpr std::uint64_t mask = (1u << UNSQUEEZE_PEEK_BITS) - 1;
  // The bits not taken yet, lowest first: between codes, fewer than 8 of the last byte read
  // (more only inside the look-ahead below). That byte gives unsqueeze_byte back at the end.
  const bool had_byte = unsqueeze_bit_pos < 8;
  int count = had_byte ? 7 - unsqueeze_bit_pos : 0;
  int last = had_byte ? unsqueeze_byte << unsqueeze_bit_pos : 0;
  std::uint64_t bits = static_cast<std::uint64_t>(unsqueeze_byte >> 1) & ((1u << count) - 1);
  bool read_any = had_byte;
  auto take_byte = [&]() -> bool {
    int b = input.get();
    if (b < 0) return false;
    bits |= static_cast<std::uint64_t>(b) << count;
    count += 8;
    last = b;
    read_any = true;
    return true;
  };
  auto stop = [&]() {
    unsqueeze_bit_pos = 7 - count;
    unsqueeze_byte = (last & 0xFF) >> (7 - count);
  };
  for (;;) {
    if constexpr (Input::windowed) {
      // Codes of up to UNSQUEEZE_PEEK_BITS bits straight from the bytes ahead; a longer code,
      // and the last bytes of the window, go the exact way below.
      const std::uint8_t* start = input.pos;
      bool end_code = false;
      while (input.end - input.pos >= 8) {
        std::uint64_t ahead;
        std::memcpy(&ahead, input.pos, sizeof ahead);
        bits |= ahead << count;
        input.pos += (63 - count) >> 3;
        count |= 56;
        UnsqueezePeek peek{};
        while (count >= UNSQUEEZE_PEEK_BITS) {
          peek = unsqueeze_peek[bits & mask];
          if (peek.length == 0) break;
          bits >>= peek.length;
          count -= peek.length;
          int symbol = -(peek.value + 1);
          if (symbol == 256 || !emit(symbol)) {
            end_code = true;
            break;
          }
        }
        if (end_code || peek.length == 0) break;
      }
      // Back to whole bytes: those not needed return to the window.
      input.pos -= count >> 3;
      count &= 7;
      bits &= (1u << count) - 1;
      if (input.pos > start) {
        last = input.pos[-1];
        read_any = true;
      }
      if (end_code) {
        stop();
        return;
      }
    }
    UnsqueezePeek peek = unsqueeze_peek[bits & mask];
    // Bits past count are 0, not data: a look-up is good only for a code within count bits.
    bool cut = false;
    while (peek.length > count || (peek.length == 0 && count < UNSQUEEZE_PEEK_BITS)) {
      if (!take_byte()) {
        cut = true;
        break;
      }
      peek = unsqueeze_peek[bits & mask];
    }
    if (cut) break;
    int value = peek.value;
    if (peek.length != 0) {
      bits >>= peek.length;
      count -= peek.length;
    } else {
      bits >>= UNSQUEEZE_PEEK_BITS;
      count -= UNSQUEEZE_PEEK_BITS;
      while (value >= 0) {
        if (count == 0 && !take_byte()) {
          cut = true;
          break;
        }
        value = unsqueeze_tree[value][bits & 1];
        bits >>= 1;
        --count;
      }
      if (cut) break;
    }
    int symbol = -(value + 1);
    if (symbol == 256 || !emit(symbol)) {
      stop();
      return;
    }
  }
  // The data ran out: the walk stands past the last bit of the last byte read.
  unsqueeze_bit_pos = 8;
  if (read_any) unsqueeze_byte = (last & 0xFF) >> 7;
}

// One symbol (0..255), or -1 at the end code or when the packed bytes run out.
inline int unsqueeze_next(ByteStream& in) {
  int symbol = -1;
  PackedBytes input(in);
  unsqueeze_decode(input, [&](int s) {
    symbol = s;
    return false;
  });
  input.finish();
  return symbol;
}

}  // namespace keg
