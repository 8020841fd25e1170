#include "lzw.h"

#include <cstring>

#include "fatal.h"

namespace keg {

LzwEntry lzw_table[LZW_TABLE_SIZE];
int lzw_room = 0;

// Unreachable while the callers keep to lzw_room; a guard against internal corruption.
void lzw_table_full() { fatal_error("Bug - string table full\n"); }

void lzw_init() {
  std::memset(lzw_table, 0, sizeof lzw_table);
  for (int byte = 0; byte < 256; ++byte) lzw_add(-1, byte);
}

}  // namespace keg
