// Uncrunch: reads 12-bit codes through unpack_read_byte, rebuilds the string table in the
// encoder's order and spells each code's string through a 4096-byte push-down stack.
//
// uncrunch_begin, then uncrunch_next_byte until -1. Any bytes are accepted: a code cut short or
// a stray last byte ends the data, an unused code is taken as "previous string plus its first
// byte", and links that loop end the run with "Stack overflow" when the stack fills.
#pragma once

#include <cstdint>

#include "byte_stream.h"
#include "crc.h"
#include "lzw.h"

namespace keg {

inline constexpr int UNCRUNCH_STACK_SIZE = 4096;

extern bool uncrunch_at_start;
extern int uncrunch_prev;
extern int uncrunch_first_byte;
extern int uncrunch_pending;  // low 4 bits of a pair's middle byte, or -1
extern std::uint8_t uncrunch_stack[UNCRUNCH_STACK_SIZE];
extern int uncrunch_depth;

void uncrunch_begin();
[[noreturn]] void uncrunch_stack_overflow();

inline int uncrunch_get_code(ByteStream& in) {
  if (uncrunch_pending == -1) {
    int a = unpack_read_byte(in);
    if (a < 0) return -1;
    int b = unpack_read_byte(in);
    if (b < 0) return -1;
    uncrunch_pending = b & 0xF;
    return (a << 4) | (b >> 4);
  }
  int c = unpack_read_byte(in);
  if (c < 0) return -1;
  int code = (uncrunch_pending << 8) | c;
  uncrunch_pending = -1;
  return code;
}

// The stack fills downwards: the byte on top, uncrunch_depth bytes from the end, comes out first,
// so a spelled string lies in its own order and leaves as one block.
inline int uncrunch_pop() {
  if (uncrunch_depth < 1) return -1;
  return uncrunch_stack[UNCRUNCH_STACK_SIZE - uncrunch_depth--];
}

// Spells code's string onto the empty stack (an unused code as prev's string plus first_byte),
// sets first_byte to the string's first byte, adds prev plus that byte to the table while there
// is room, and returns the string's length. A string of 4096 bytes or more overflows the stack.
inline int uncrunch_spell(int code, int prev, int& first_byte) {
  std::uint8_t* const bottom = uncrunch_stack + UNCRUNCH_STACK_SIZE;
  std::uint8_t* top = bottom;
  auto push = [&](int byte) {
    *--top = static_cast<std::uint8_t>(byte);
    if (top == uncrunch_stack) [[unlikely]]
      uncrunch_stack_overflow();
  };
  int e = code;
  if (!lzw_table[code].used) {
    push(first_byte);
    e = prev;
  }
  // pred is -1, or a 12-bit code handed to lzw_add, so e stays inside the table.
  while (lzw_table[e].pred != -1) {
    push(lzw_table[e].follower);
    e = lzw_table[e].pred;
  }
  first_byte = lzw_table[e].follower;
  push(first_byte);
  if (lzw_room > 0) {
    lzw_add(prev, first_byte);
    --lzw_room;
  }
  return static_cast<int>(bottom - top);
}

// Decodes the next code onto the stack and returns its first byte, or -1 at the end.
int uncrunch_next_string(ByteStream& in);

inline int uncrunch_next_byte(ByteStream& in) {
  if (uncrunch_depth > 0) return uncrunch_pop();
  return uncrunch_next_string(in);
}

// The loop of uncrunch_next_byte calls from uncrunch_begin on, in one: each code's string goes
// to emit(data, count) whole, with the code reader's state in locals. The state is stored back
// at the end, and before a stack overflow ends the run. input is a PackedBytes or PackedWindow
// (crc.h); the caller finishes it.
template <class Input, class Emit>
inline void uncrunch_decode(Input& input, Emit&& emit) {
  uncrunch_begin();
  int pending = -1;
  int prev = uncrunch_prev;
  int first_byte = uncrunch_first_byte;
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
  auto store = [&]() {
    uncrunch_pending = pending;
    uncrunch_prev = prev;
    uncrunch_first_byte = first_byte;
    uncrunch_at_start = false;
  };
  int code = get_code();
  if (code != -1) {
    prev = code;
    first_byte = lzw_table[code].follower;
    const std::uint8_t single = static_cast<std::uint8_t>(first_byte);
    emit(&single, 1);
    try {
      while ((code = get_code()) != -1) {
        int length = uncrunch_spell(code, prev, first_byte);
        prev = code;
        emit(uncrunch_stack + UNCRUNCH_STACK_SIZE - length, static_cast<std::size_t>(length));
      }
    } catch (...) {
      store();
      throw;
    }
  }
  store();
  uncrunch_depth = 0;
}

}  // namespace keg
