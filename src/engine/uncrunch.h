// Uncrunch: reads 12-bit codes, rebuilds the string table in the encoder's order and spells each
// code's string through a 4096-byte push-down stack.
//
// Uncruncher owns what one entry needs: the string table, the stack and the decoder's named
// state. uncrunch_decode runs a whole entry. Any bytes are accepted: a code cut short or a stray
// last byte ends the data, an unused code is taken as "previous string plus its first byte",
// and links that loop fill the stack, which ends the entry as looping.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lzw.h"
#include "unpack_io.h"

namespace keg {

inline constexpr int UNCRUNCH_STACK_SIZE = 4096;

struct Uncruncher {
  LzwStrings strings = lzw_initial;
  bool uncrunch_at_start = true;
  int uncrunch_prev = 0;
  int uncrunch_first_byte = 0;
  int uncrunch_pending = -1;  // low 4 bits of a pair's middle byte, or -1
  int uncrunch_depth = 0;
  std::uint8_t uncrunch_stack[UNCRUNCH_STACK_SIZE];

  void uncrunch_begin() {
    uncrunch_depth = 0;
    strings.lzw_init();
    uncrunch_pending = -1;
    uncrunch_at_start = true;
  }

  // Spells code's string onto the empty stack (an unused code as prev's string plus
  // first_byte), sets first_byte to the string's first byte, adds prev plus that byte to the
  // table while room (the loop's copy of lzw_room) lasts, and returns the string's length; -1
  // when the string would need the stack's 4096th byte (only links that loop make one that
  // long). The stack fills downwards, so a spelled string lies in its own order and leaves as
  // one block.
  int uncrunch_spell(int code, int prev, int& first_byte, int& room) {
    std::uint8_t* const bottom = uncrunch_stack + UNCRUNCH_STACK_SIZE;
    std::uint8_t* top = bottom;
    const LzwEntry* table = strings.lzw_table;
    int e = code;
    if (!table[code].used) {
      *--top = static_cast<std::uint8_t>(first_byte);
      e = prev;
    }
    // pred is -1, or a 12-bit code handed to lzw_add, so e stays inside the table. The entry
    // is read whole before its byte is stored: a store to the stack could be taken for a
    // change to the table, and would cost a second load of the link.
    for (LzwEntry entry = table[e]; entry.pred != -1; entry = table[e]) {
      *--top = entry.follower;
      if (top == uncrunch_stack) [[unlikely]]
        return -1;
      e = entry.pred;
    }
    first_byte = table[e].follower;
    *--top = static_cast<std::uint8_t>(first_byte);
    if (top == uncrunch_stack) [[unlikely]]
      return -1;
    if (room > 0) {
      strings.lzw_add(prev, first_byte);
      --room;
    }
    return static_cast<int>(bottom - top);
  }
};

// A whole entry from uncrunch_begin on: each code's string goes to emit(data, count) whole, with
// the code reader's state in locals until the end, when it is stored back. Returns false when
// links loop; stops early, returning true, when emit returns false.
template <class Emit>
inline bool uncrunch_decode(Uncruncher& u, PackedWindow& input, Emit&& emit) {
  u.uncrunch_begin();
  int pending = -1;
  int prev = u.uncrunch_prev;
  int first_byte = u.uncrunch_first_byte;
  int room = u.strings.lzw_room;
  auto next_byte = [&]() -> int { return input.get(); };
  auto get_code = [&]() -> int {
    if (pending == -1) {
      int a = next_byte();
      if (a < 0) return -1;
      int b = next_byte();
      if (b < 0) return -1;
      pending = b & 0xF;
      return (a << 4) | (b >> 4);
    }
    int c = next_byte();
    if (c < 0) return -1;
    int code = (pending << 8) | c;
    pending = -1;
    return code;
  };
  bool looped = false;
  int code = get_code();
  if (code != -1) {
    prev = code;
    first_byte = u.strings.lzw_table[code].follower;
    const std::uint8_t single = static_cast<std::uint8_t>(first_byte);
    if (emit(&single, 1)) {
      while ((code = get_code()) != -1) {
        int length = u.uncrunch_spell(code, prev, first_byte, room);
        if (length < 0) {
          looped = true;
          break;
        }
        prev = code;
        if (!emit(u.uncrunch_stack + UNCRUNCH_STACK_SIZE - length,
                  static_cast<std::size_t>(length)))
          break;
      }
    }
  }
  u.strings.lzw_room = room;
  u.uncrunch_pending = pending;
  u.uncrunch_prev = prev;
  u.uncrunch_first_byte = first_byte;
  u.uncrunch_at_start = false;
  u.uncrunch_depth = looped ? UNCRUNCH_STACK_SIZE : 0;
  return !looped;
}

}  // namespace keg
