// Unsqueeze: turns a squeezed body back into NCR-coded bytes.
//
// UnsqueezeTree is one entry's decode tree. unsqueeze_read_tree reads the node count and node
// entries straight from the archive stream (they are not counted against the packed size) and
// returns false for a count outside 0..256, a child naming an entry not read in or a symbol
// above 256, or a header cut short. unsqueeze_decode then hands every symbol (0..255) to emit,
// up to the end code or until the packed bytes run out or emit returns false.
#pragma once

#include <cstdint>
#include <cstring>

#include "byte_stream.h"
#include "unpack_io.h"

namespace keg {

inline constexpr int UNSQUEEZE_MAX_NODES = 256;

// For each value of the next UNSQUEEZE_PEEK_BITS bits, the walk from the root over them: the
// leaf reached and the number of bits its code takes, or, for a longer code, a length of 0 and
// the entry the walk stands at after those bits. Built by unsqueeze_read_tree, so that most
// codes take one look-up and the longer ones go on from there one bit at a time.
inline constexpr int UNSQUEEZE_PEEK_BITS = 12;
struct UnsqueezePeek {
  std::int16_t value;
  std::int16_t length;
};

struct UnsqueezeTree {
  int unsqueeze_node_count = 0;
  std::int16_t unsqueeze_tree[UNSQUEEZE_MAX_NODES][2];  // child for bit 0, for bit 1
  UnsqueezePeek unsqueeze_peek[1 << UNSQUEEZE_PEEK_BITS];

  bool unsqueeze_read_tree(ByteStream& in);

 private:
  void fill_peek(int value, int depth, std::uint32_t prefix);
};

// Takes the same bits as a walk of one bit at a time from the root. Codes are taken from 64
// bits looked at ahead in the window; a longer code, and the last bytes of the window, go one
// byte at a time, so that no bit past the packed data is ever taken for data.
template <class Emit>
inline void unsqueeze_decode(const UnsqueezeTree& t, PackedWindow& input, Emit&& emit) {
  // A tree of the lone end leaf needs no bit.
  if (t.unsqueeze_node_count == 0) return;
  const UnsqueezePeek* const peeks = t.unsqueeze_peek;
  constexpr std::uint64_t mask = (1u << UNSQUEEZE_PEEK_BITS) - 1;
  // The bits not taken yet, lowest first: between codes, fewer than 8 of the last byte read
  // (more only inside the look-ahead below).
  int count = 0;
  std::uint64_t bits = 0;
  auto take_byte = [&]() -> bool {
    int b = input.get();
    if (b < 0) return false;
    bits |= static_cast<std::uint64_t>(b) << count;
    count += 8;
    return true;
  };
  for (;;) {
    // Codes of up to UNSQUEEZE_PEEK_BITS bits straight from the bytes ahead.
    bool end_code = false;
    while (input.end - input.pos >= 8) {
      std::uint64_t ahead;
      std::memcpy(&ahead, input.pos, sizeof ahead);
      bits |= ahead << count;
      input.pos += (63 - count) >> 3;
      count |= 56;
      UnsqueezePeek peek{};
      while (count >= UNSQUEEZE_PEEK_BITS) {
        peek = peeks[bits & mask];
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
    if (end_code) return;

    UnsqueezePeek peek = peeks[bits & mask];
    // Bits past count are 0, not data: a look-up is good only for a code within count bits.
    while (peek.length > count || (peek.length == 0 && count < UNSQUEEZE_PEEK_BITS)) {
      if (!take_byte()) return;
      peek = peeks[bits & mask];
    }
    int value = peek.value;
    if (peek.length != 0) {
      bits >>= peek.length;
      count -= peek.length;
    } else {
      bits >>= UNSQUEEZE_PEEK_BITS;
      count -= UNSQUEEZE_PEEK_BITS;
      while (value >= 0) {
        if (count == 0 && !take_byte()) return;
        value = t.unsqueeze_tree[value][bits & 1];
        bits >>= 1;
        --count;
      }
    }
    int symbol = -(value + 1);
    if (symbol == 256 || !emit(symbol)) return;
  }
}

}  // namespace keg
