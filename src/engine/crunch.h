// Crunch: a greedy LZW parse of a byte stream into 12-bit codes over the string table, two codes
// to three bytes, high bits first; an odd last code takes two bytes, its low half-byte in the
// high half of the last. No header, no end code, no table reset: the entry's size ends it.
//
// Cruncher owns what one stream needs: the string table, an index beside it, and the named
// state of the encoder. A stream is crunch_begin, then a CrunchEncoder over it (byte for every
// input byte, end), whose state lives in the loop's locals until store() puts it back. With a
// sink that drops its bytes nothing is written, but out_count counts the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lzw.h"

namespace keg {

// The encoder's own map from (prefix code, byte) to code, beside the string table. A pair is
// added to the table only after it was looked up and not found, and an added pair is always
// on the chain its lookup walks, so each pair is in the table at most once: an exact-match
// lookup here gives what lzw_lookup's walk would give, at one probe or two instead of a chain.
// It holds 3840 pairs at most in 8192 slots; clear() empties the slots the last stream used.
struct CrunchIndex {
  static constexpr int SIZE = 8192;
  static constexpr std::uint16_t EMPTY = 0xFFFF;
  // A code, or EMPTY. The slots are kept small so that the lookup's one load on the path from
  // code to code stays in the nearest cache; the pair a code stands for is checked beside it.
  std::uint16_t slot[SIZE];
  std::uint32_t pair_of[LZW_TABLE_SIZE];  // prefix << 8 | byte of each code in the slots
  std::uint16_t filled[LZW_MAX_ADDED];    // slots taken since the last clear
  int filled_count;

  CrunchIndex() : filled_count(0) {
    for (std::uint16_t& s : slot) s = EMPTY;
  }

  // A prefix of -1 (before the first byte) gives a pair above every code's pair: never found.
  static std::uint32_t pair(int pred, int byte) {
    return static_cast<std::uint32_t>(pred) << 8 | static_cast<std::uint32_t>(byte);
  }
  static int home(std::uint32_t pair) { return static_cast<int>((pair * 2654435761u) >> 19); }

  // The pair's code, or, when it is not there, ~ the empty slot its probe ended at (negative):
  // the slot where remember puts it, with no second probe.
  int find(int pred, int byte) const {
    std::uint32_t p = pair(pred, byte);
    for (int i = home(p);; i = (i + 1) & (SIZE - 1)) {
      int code = slot[i];
      if (code == EMPTY) return ~i;
      if (pair_of[code] == p) return code;
    }
  }

  // The pair that find(pred, byte) did not find, as code, in the slot that find gave
  // (~ its result), before anything else is remembered.
  void remember(int pred, int byte, int code, int empty_slot) {
    slot[empty_slot] = static_cast<std::uint16_t>(code);
    pair_of[code] = pair(pred, byte);
    filled[filled_count++] = static_cast<std::uint16_t>(empty_slot);
  }

  void clear() {
    for (int i = 0; i < filled_count; ++i) slot[filled[i]] = EMPTY;
    filled_count = 0;
  }
};

struct Cruncher {
  LzwStrings strings = lzw_initial;
  CrunchIndex index;
  int crunch_current = 0;             // code of the string matched so far
  bool crunch_at_start = true;        // no byte since crunch_begin
  int crunch_pending = -1;            // low 4 bits of a code awaiting its partner, or -1
  std::int32_t crunch_out_count = 0;  // bytes produced since crunch_begin

  void crunch_begin() {
    strings.lzw_init();
    index.clear();
    crunch_at_start = true;
    crunch_out_count = 0;
    crunch_pending = -1;
    // An empty stream still ends with one code; make it code 0 rather than the last stream's.
    crunch_current = 0;
  }
};

// The encoder's state as one value, for packing loops that keep it in registers. Before the
// first byte `current` is -1: no pair with prefix -1 is ever in the index, so the first byte
// takes the miss path, which alone tests for the start. Sink has put(int).
template <class Sink>
struct CrunchEncoder {
  LzwStrings& strings;
  CrunchIndex& index;
  Sink& out;
  int current;
  int pending;  // low 4 bits of a code awaiting its partner, or -1
  std::uint32_t out_count;
  int room;

  CrunchEncoder(Cruncher& c, Sink& sink)
      : strings(c.strings),
        index(c.index),
        out(sink),
        current(c.crunch_at_start ? -1 : c.crunch_current),
        pending(c.crunch_pending),
        out_count(static_cast<std::uint32_t>(c.crunch_out_count)),
        room(c.strings.lzw_room) {}

  void store(Cruncher& c) const {
    c.crunch_current = current < 0 ? 0 : current;
    c.crunch_at_start = current < 0;
    c.crunch_pending = pending;
    c.crunch_out_count = static_cast<std::int32_t>(out_count);
    c.strings.lzw_room = room;
  }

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
    int k = index.find(current, c);
    if (k >= 0) {
      current = k;
      return;
    }
    if (current >= 0) [[likely]] {
      put_code(current);
      if (room > 0) {
        index.remember(current, c, strings.lzw_add(current, c), ~k);
        --room;
      }
    }
    current = lzw_singles.code[c];
  }

  // The last code (code 0 for an empty stream), and the half byte of an odd one.
  void end() {
    if (current < 0) current = 0;
    put_code(current);
    if (pending != -1) put_byte((pending << 4) & 0xFF);
  }
};

struct CrunchKeptSink {
  std::uint8_t* pos;
  std::uint8_t* end;
  void put(int c) {
    if (pos != end) [[likely]]
      *pos++ = static_cast<std::uint8_t>(c);
  }
};

}  // namespace keg
