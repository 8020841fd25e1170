// Crunch: a greedy LZW parse of a byte stream into 12-bit codes over the string table, two codes
// to three bytes, high bits first; an odd last code takes two bytes, its low half-byte in the
// high half of the last. No header, no end code, no table reset: the entry's size ends it.
//
// A stream is crunch_begin, crunch_byte for every byte, crunch_end, with one sink throughout.
// With NoSink (or a null stream) nothing is written, but crunch_out_count counts the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "byte_sink.h"
#include "byte_stream.h"
#include "lzw.h"

namespace keg {

extern int crunch_current;             // code of the string matched so far
extern bool crunch_at_start;           // no byte since crunch_begin
extern int crunch_pending;             // low 4 bits of a code awaiting its partner, or -1
extern std::int32_t crunch_out_count;  // bytes produced since crunch_begin

// The encoder's own map from (prefix code, byte) to code, beside the string table. A pair is
// added to the table only after it was looked up and not found, and an added pair is always
// on the chain its lookup walks, so each pair is in the table at most once: an exact-match
// lookup here gives what lzw_lookup's walk would give, at one probe or two instead of a chain.
// It holds 3840 pairs at most in 8192 slots; crunch_begin clears the slots the last stream
// used.
struct CrunchIndex {
  static constexpr int SIZE = 8192;
  static constexpr std::uint16_t EMPTY = 0xFFFF;
  // A code, or EMPTY. The slots are kept small so that the lookup's one load on the path from
  // code to code stays in the nearest cache; the pair a code stands for is checked beside it.
  std::uint16_t slot[SIZE];
  std::uint32_t pair_of[LZW_TABLE_SIZE];  // prefix << 8 | byte of each code in the slots
  std::uint16_t filled[LZW_MAX_ADDED];    // slots taken since crunch_begin
  int filled_count;
  std::uint16_t single[256];  // code of each single byte, the same for every stream
};
extern CrunchIndex crunch_index;

// A prefix of -1 (before the first byte) gives a pair above every code's pair: never found.
inline std::uint32_t crunch_pair(int pred, int byte) {
  return static_cast<std::uint32_t>(pred) << 8 | static_cast<std::uint32_t>(byte);
}

inline int crunch_home(std::uint32_t pair) { return static_cast<int>((pair * 2654435761u) >> 19); }

inline int crunch_find(int pred, int byte) {
  std::uint32_t pair = crunch_pair(pred, byte);
  for (int i = crunch_home(pair);; i = (i + 1) & (CrunchIndex::SIZE - 1)) {
    int code = crunch_index.slot[i];
    if (code == CrunchIndex::EMPTY) return -1;
    if (crunch_index.pair_of[code] == pair) return code;
  }
}

inline void crunch_remember(int pred, int byte, int code) {
  std::uint32_t pair = crunch_pair(pred, byte);
  int i = crunch_home(pair);
  while (crunch_index.slot[i] != CrunchIndex::EMPTY) i = (i + 1) & (CrunchIndex::SIZE - 1);
  crunch_index.slot[i] = static_cast<std::uint16_t>(code);
  crunch_index.pair_of[code] = pair;
  crunch_index.filled[crunch_index.filled_count++] = static_cast<std::uint16_t>(i);
}

void crunch_begin();

// The encoder's state as one value, for packing loops that keep it in registers; crunch_byte
// and crunch_end below work on the named state through it. Before the first byte `current` is
// -1: no pair with prefix -1 is ever in the index, so the first byte takes the miss path, which
// alone tests for the start.
template <class Sink>
struct CrunchEncoder {
  Sink& out;
  int current = -1;
  int pending = -1;  // low 4 bits of a code awaiting its partner, or -1
  std::uint32_t out_count = 0;
  int room = LZW_MAX_ADDED;

  void put_byte(int b) {
    ++out_count;
    out.put(b);
  }

  void put_code(int code) {
    if (pending == -1) {
      put_byte(code >> 4);
      pending = code & 0xF;
    } else {
      put_byte(((pending << 4) | (code >> 8)) & 0xFF);
      put_byte(code & 0xFF);
      pending = -1;
    }
  }

  void byte(int c) {
    int k = crunch_find(current, c);
    if (k >= 0) {
      current = k;
      return;
    }
    if (current >= 0) [[likely]] {
      put_code(current);
      if (room > 0) {
        crunch_remember(current, c, lzw_add(current, c));
        --room;
      }
    }
    current = crunch_index.single[c];
  }

  // The last code (code 0 for an empty stream), and the half byte of an odd one.
  void end() {
    if (current < 0) current = 0;
    put_code(current);
    if (pending != -1) put_byte((pending << 4) & 0xFF);
  }
};

// Where the measuring pass keeps what the crunch of a file comes to, so that a file that
// crunches smallest is written from here instead of being read and crunched again. A file
// whose crunched form is larger than this is crunched again by the output pass.
inline constexpr std::size_t CRUNCH_KEPT_SIZE = 192 * 1024;
extern std::uint8_t crunch_kept[CRUNCH_KEPT_SIZE];

struct CrunchKeptSink {
  std::uint8_t* pos = crunch_kept;
  void put(int c) {
    if (pos != crunch_kept + CRUNCH_KEPT_SIZE) [[likely]]
      *pos++ = static_cast<std::uint8_t>(c);
  }
};

template <class Sink>
inline CrunchEncoder<Sink> crunch_saved(Sink& out) {
  return CrunchEncoder<Sink>{out, crunch_at_start ? -1 : crunch_current, crunch_pending,
                             static_cast<std::uint32_t>(crunch_out_count), lzw_room};
}

template <class Sink>
inline void crunch_save(const CrunchEncoder<Sink>& e) {
  crunch_current = e.current < 0 ? 0 : e.current;
  crunch_at_start = e.current < 0;
  crunch_pending = e.pending;
  crunch_out_count = static_cast<std::int32_t>(e.out_count);
  lzw_room = e.room;
}

template <class Sink>
inline void crunch_put_code(Sink& out, int code) {
  CrunchEncoder<Sink> e = crunch_saved(out);
  e.put_code(code);
  crunch_save(e);
}

template <class Sink>
inline void crunch_byte(int c, Sink& out) {
  CrunchEncoder<Sink> e = crunch_saved(out);
  e.byte(c);
  crunch_save(e);
}

template <class Sink>
inline void crunch_end(Sink& out) {
  CrunchEncoder<Sink> e = crunch_saved(out);
  e.end();
  crunch_save(e);
}

// The same for a stream that may be absent (counting only).
void crunch_byte(int c, ByteStream* out);
void crunch_end(ByteStream* out);

}  // namespace keg
