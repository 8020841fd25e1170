// The LZW string table shared by crunch and uncrunch: 4096 entries placed by a mid-square hash
// of (prefix code, byte), collisions chained through `next` and probed from 101 slots past the
// chain's end. Codes are slot indexes, so every rule here is part of the crunched format.
//
// lzw_init clears the table and adds the 256 single bytes in order. lzw_add must only be
// called while a slot is free; the callers keep to lzw_room (3840 additions per stream), which
// guarantees one.
#pragma once

#include <cstdint>

namespace keg {

inline constexpr int LZW_TABLE_SIZE = 4096;
inline constexpr int LZW_MAX_ADDED = 3840;
inline constexpr int LZW_PROBE_OFFSET = 101;

struct LzwEntry {
  std::uint8_t used;
  std::uint16_t next;     // next entry of the collision chain, 0 for none
  std::int16_t pred;      // prefix code, -1 for a single byte
  std::uint8_t follower;  // last byte of the string
};

extern LzwEntry lzw_table[LZW_TABLE_SIZE];
extern int lzw_room;

[[noreturn]] void lzw_table_full();

void lzw_init();

inline int lzw_hash(int pred, int byte) {
  std::uint32_t key = (static_cast<std::uint32_t>(pred + byte) & 0xFFFFu) | 0x800u;
  return static_cast<int>(((key * key) >> 6) & 0xFFFu);
}

// Chains only ever link an entry to one filled after it, so every walk ends.
inline int lzw_chain_end(int index) {
  while (lzw_table[index].next != 0) index = lzw_table[index].next;
  return index;
}

inline int lzw_add(int pred, int byte) {
  int slot = lzw_hash(pred, byte);
  if (lzw_table[slot].used) {
    int end = lzw_chain_end(slot);
    slot = (end + LZW_PROBE_OFFSET) & 0xFFF;
    for (int probes = 0; lzw_table[slot].used; slot = (slot + 1) & 0xFFF) {
      if (++probes == LZW_TABLE_SIZE) lzw_table_full();
    }
    lzw_table[end].next = static_cast<std::uint16_t>(slot);
  }
  lzw_table[slot] =
      LzwEntry{1, 0, static_cast<std::int16_t>(pred), static_cast<std::uint8_t>(byte)};
  return slot;
}

// An unused entry holds pred 0 and follower 0, and the one pair that could match it, (0, 0),
// hashes to slot 0, which is always in use: so `used` need not be tested.
inline int lzw_lookup(int pred, int byte) {
  int r = lzw_hash(pred, byte);
  for (;;) {
    const LzwEntry& e = lzw_table[r];
    if (e.pred == pred && e.follower == byte) return r;
    if (e.next == 0) return -1;
    r = e.next;
  }
}

}  // namespace keg
