#include "lzw.h"

#include <cstring>

#include "fatal.h"

namespace keg {

LzwEntry lzw_table[LZW_TABLE_SIZE];
int lzw_room = 0;
LzwIndex lzw_index;

namespace {

// The table and its bookkeeping once the 256 single bytes are in: the same for every stream.
struct Initial {
  LzwEntry table[LZW_TABLE_SIZE];
  LzwIndex index;
};

const Initial& initial_state() {
  static const Initial* const state = [] {
    std::memset(lzw_table, 0, sizeof lzw_table);
    std::memset(&lzw_index, 0, sizeof lzw_index);
    for (int byte = 0; byte < 256; ++byte) lzw_add(-1, byte);
    lzw_index.touched_count = 0;
    auto* s = new Initial;
    std::memcpy(s->table, lzw_table, sizeof lzw_table);
    std::memcpy(&s->index, &lzw_index, sizeof lzw_index);
    return s;
  }();
  return *state;
}

}  // namespace

// Unreachable while the callers keep to lzw_room; a guard against internal corruption.
void lzw_table_full() { fatal_error("Bug - string table full\n"); }

void lzw_init() {
  const Initial& start = initial_state();
  LzwIndex& x = lzw_index;
  // A stream that touched a large part of the table is cheaper to reset whole.
  if (x.touched_count >= LZW_TOUCHED_MAX / 2) {
    std::memcpy(lzw_table, start.table, sizeof lzw_table);
    std::memcpy(x.head, start.index.head, sizeof x.head);
    std::memcpy(x.tail, start.index.tail, sizeof x.tail);
  } else {
    for (int i = 0; i < x.touched_count; ++i) {
      int slot = x.touched[i];
      lzw_table[slot] = start.table[slot];
      x.head[slot] = start.index.head[slot];
      x.tail[slot] = start.index.tail[slot];
    }
  }
  std::memcpy(x.used, start.index.used, sizeof x.used);
  x.touched_count = 0;
}

}  // namespace keg
