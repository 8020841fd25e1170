// The LZW string table shared by crunch and uncrunch: 4096 entries placed by a mid-square hash
// of (prefix code, byte), collisions chained through `next` and probed from 101 slots past the
// chain's end. Codes are slot indexes, so every rule here is part of the crunched format.
//
// LzwStrings is one table and what goes with it; each encoder and decoder owns one. lzw_init
// clears it and puts the 256 single bytes in order; lzw_add must only be called while a slot is
// free, which the callers guarantee by keeping to lzw_room (3840 additions per stream).
//
// Beside the table the object keeps what makes an addition cost the same however full the table
// is: the chains are disjoint lists (an entry is linked to only once, from its list's end), so
// each used slot records its list's head and each head its list's tail; a bitmap of the used
// slots finds the first free one after the probe start a word at a time. lzw_init restores the
// state after the 256 single bytes from a constant copy made at compile time, and clears only
// what the last stream touched, so a small file pays for what it used, not for the whole table.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdlib>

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

// The bookkeeping beside the table (see above).
struct LzwIndex {
  std::uint16_t head[LZW_TABLE_SIZE];  // for a used slot, the first slot of its chain
  std::uint16_t tail[LZW_TABLE_SIZE];  // for a chain's first slot, its last slot
  std::uint64_t used[LZW_TABLE_SIZE / 64];
  std::uint16_t touched[LZW_TABLE_SIZE];  // slots changed since lzw_init
  int touched_count;
};

constexpr int lzw_hash(int pred, int byte) {
  std::uint32_t key = (static_cast<std::uint32_t>(pred + byte) & 0xFFFFu) | 0x800u;
  return static_cast<int>(((key * key) >> 6) & 0xFFFu);
}

struct LzwStrings {
  LzwEntry lzw_table[LZW_TABLE_SIZE];
  LzwIndex lzw_index;
  int lzw_room;

  // A fresh table: the 256 single bytes, nothing touched, the whole budget of additions.
  void lzw_init();

  // The last entry of the chain that runs through a used slot: where a walk along `next` from
  // that slot would stop.
  constexpr int lzw_chain_end(int index) const { return lzw_index.tail[lzw_index.head[index]]; }

  // The first unused slot at or after `start`, going round past 4095. Kept to lzw_room there
  // always is one; a full table is internal corruption and ends the process rather than loop.
  constexpr int lzw_free_slot(int start) const {
    int word = start >> 6;
    std::uint64_t free = ~lzw_index.used[word] & (~std::uint64_t{0} << (start & 63));
    for (int seen = 0; free == 0; free = ~lzw_index.used[word]) {
      if (++seen > LZW_TABLE_SIZE / 64) [[unlikely]]
        std::abort();
      word = (word + 1) & (LZW_TABLE_SIZE / 64 - 1);
    }
    return word * 64 + std::countr_zero(free);
  }

  // Past the log's end lzw_init resets the whole table, so the log need not grow. The log's
  // count is kept in a local through an addition: the stores into the table could otherwise be
  // taken for changes to it.
  constexpr int lzw_add(int pred, int byte) {
    int touched = lzw_index.touched_count;
    auto touch = [&](int slot) {
      if (touched < LZW_TABLE_SIZE) [[likely]]
        lzw_index.touched[touched++] = static_cast<std::uint16_t>(slot);
    };
    int slot = lzw_hash(pred, byte);
    int head = slot;
    if (lzw_table[slot].used) {
      head = lzw_index.head[slot];
      int end = lzw_index.tail[head];
      slot = lzw_free_slot((end + LZW_PROBE_OFFSET) & 0xFFF);
      lzw_table[end].next = static_cast<std::uint16_t>(slot);
      touch(end);
    }
    lzw_table[slot] =
        LzwEntry{1, 0, static_cast<std::int16_t>(pred), static_cast<std::uint8_t>(byte)};
    lzw_index.head[slot] = static_cast<std::uint16_t>(head);
    lzw_index.tail[head] = static_cast<std::uint16_t>(slot);
    lzw_index.used[slot >> 6] |= std::uint64_t{1} << (slot & 63);
    touch(slot);
    touch(head);
    lzw_index.touched_count = touched;
    return slot;
  }

  // An unused entry holds pred 0 and follower 0, and the one pair that could match it, (0, 0),
  // hashes to slot 0, which is always in use: so `used` need not be tested.
  constexpr int lzw_lookup(int pred, int byte) const {
    int r = lzw_hash(pred, byte);
    for (;;) {
      const LzwEntry& e = lzw_table[r];
      if (e.pred == pred && e.follower == byte) return r;
      if (e.next == 0) return -1;
      r = e.next;
    }
  }
};

// The table once the 256 single bytes are in, the same for every stream; made at compile time.
extern const LzwStrings lzw_initial;

// The code of each single byte in a fresh table.
struct LzwSingles {
  std::uint16_t code[256];
};
extern const LzwSingles lzw_singles;

}  // namespace keg
