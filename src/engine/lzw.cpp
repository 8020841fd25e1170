/*
 * Builds the starting string table at compile time and brings a used table back to it.
 * make_initial adds the 256 single bytes, make_singles reads their codes from the result, and
 * lzw_init copies from that constant either everything or just the logged slots.
 */
#include "lzw.h"

#include <cstring>

namespace keg {
namespace {

constexpr LzwStrings make_initial() {
  LzwStrings s{};
  for (int byte = 0; byte < 256; ++byte) s.lzw_add(-1, byte);
  // Adding the single bytes filled the log; emptying it makes this state the baseline.
  s.lzw_index.touched_count = 0;
  s.lzw_room = LZW_MAX_ADDED;
  return s;
}

constexpr LzwSingles make_singles(const LzwStrings& s) {
  LzwSingles singles{};
  for (int c = 0; c < 256; ++c) singles.code[c] = static_cast<std::uint16_t>(s.lzw_lookup(-1, c));
  return singles;
}

}  // namespace

constexpr LzwStrings lzw_initial = make_initial();
constexpr LzwSingles lzw_singles = make_singles(lzw_initial);

void LzwStrings::lzw_init() {
  const LzwStrings& start = lzw_initial;
  LzwIndex& x = lzw_index;
  // A stream that touched a large part of the table is cheaper to reset whole.
  if (x.touched_count >= LZW_TABLE_SIZE / 2) {
    std::memcpy(lzw_table, start.lzw_table, sizeof lzw_table);
    std::memcpy(x.head, start.lzw_index.head, sizeof x.head);
    std::memcpy(x.tail, start.lzw_index.tail, sizeof x.tail);
  } else {
    // A slot may be logged more than once; copying it again changes nothing.
    for (int i = 0; i < x.touched_count; ++i) {
      int slot = x.touched[i];
      lzw_table[slot] = start.lzw_table[slot];
      x.head[slot] = start.lzw_index.head[slot];
      x.tail[slot] = start.lzw_index.tail[slot];
    }
  }
  std::memcpy(x.used, start.lzw_index.used, sizeof x.used);
  x.touched_count = 0;
  lzw_room = LZW_MAX_ADDED;
}

}  // namespace keg
