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

inline void uncrunch_push(int byte) {
  uncrunch_stack[uncrunch_depth] = static_cast<std::uint8_t>(byte);
  if (++uncrunch_depth >= UNCRUNCH_STACK_SIZE) [[unlikely]]
    uncrunch_stack_overflow();
}

inline int uncrunch_pop() {
  if (uncrunch_depth < 1) return -1;
  return uncrunch_stack[--uncrunch_depth];
}

// Decodes the next code onto the stack and returns its first byte, or -1 at the end.
int uncrunch_next_string(ByteStream& in);

inline int uncrunch_next_byte(ByteStream& in) {
  if (uncrunch_depth > 0) return uncrunch_stack[--uncrunch_depth];
  return uncrunch_next_string(in);
}

}  // namespace keg
