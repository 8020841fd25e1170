// Crunch: a greedy LZW parse of a byte stream into 12-bit codes over the string table, two codes
// to three bytes, high bits first; an odd last code takes two bytes, its low half-byte in the
// high half of the last. No header, no end code, no table reset: the entry's size ends it.
//
// A stream is crunch_begin, crunch_byte for every byte, crunch_end, with one sink throughout.
// With NoSink (or a null stream) nothing is written, but crunch_out_count counts the same bytes.
#pragma once

#include <cstdint>

#include "byte_sink.h"
#include "byte_stream.h"
#include "lzw.h"

namespace keg {

extern int crunch_current;             // code of the string matched so far
extern bool crunch_at_start;           // no byte since crunch_begin
extern int crunch_pending;             // low 4 bits of a code awaiting its partner, or -1
extern std::int32_t crunch_out_count;  // bytes produced since crunch_begin

void crunch_begin();

template <class Sink>
inline void crunch_put_byte(Sink& out, int b) {
  crunch_out_count = static_cast<std::int32_t>(static_cast<std::uint32_t>(crunch_out_count) + 1);
  out.put(b);
}

template <class Sink>
inline void crunch_put_code(Sink& out, int code) {
  if (crunch_pending == -1) {
    crunch_put_byte(out, code >> 4);
    crunch_pending = code & 0xF;
  } else {
    crunch_put_byte(out, ((crunch_pending << 4) | (code >> 8)) & 0xFF);
    crunch_put_byte(out, code & 0xFF);
    crunch_pending = -1;
  }
}

template <class Sink>
inline void crunch_byte(int c, Sink& out) {
  if (crunch_at_start) [[unlikely]] {
    crunch_current = lzw_lookup(-1, c);
    crunch_at_start = false;
    return;
  }
  int k = lzw_lookup(crunch_current, c);
  if (k != -1) {
    crunch_current = k;
    return;
  }
  crunch_put_code(out, crunch_current);
  if (lzw_room > 0) {
    lzw_add(crunch_current, c);
    --lzw_room;
  }
  crunch_current = lzw_lookup(-1, c);
}

template <class Sink>
inline void crunch_end(Sink& out) {
  crunch_put_code(out, crunch_current);
  if (crunch_pending != -1) crunch_put_byte(out, (crunch_pending << 4) & 0xFF);
}

// The same for a stream that may be absent (counting only).
void crunch_byte(int c, ByteStream* out);
void crunch_end(ByteStream* out);

}  // namespace keg
