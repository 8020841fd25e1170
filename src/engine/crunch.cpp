/*
 * Holds one crunch stream's state at namespace level, so only one stream can be under way at a
 * time. crunch_begin resets the string table, index and counters before the first byte;
 * crunch_byte and crunch_end then pass their work to the sink overloads, picked by whether out is
 * null.
 */
#include "crunch.h"

namespace keg {

int crunch_current = 0;
bool crunch_at_start = true;
int crunch_pending = -1;
std::int32_t crunch_out_count = 0;
std::uint8_t crunch_kept[CRUNCH_KEPT_SIZE];
CrunchIndex crunch_index = [] {
  CrunchIndex x;
  for (std::uint16_t& s : x.slot) s = CrunchIndex::EMPTY;
  x.filled_count = 0;
  // The table must hold the single bytes before their codes are looked up.
  lzw_init();
  for (int c = 0; c < 256; ++c) x.single[c] = static_cast<std::uint16_t>(lzw_lookup(-1, c));
  return x;
}();

void crunch_begin() {
  lzw_init();
  // Runs before filled_count is zeroed, since that count bounds the list of slots to empty.
  for (int i = 0; i < crunch_index.filled_count; ++i) {
    crunch_index.slot[crunch_index.filled[i]] = CrunchIndex::EMPTY;
  }
  crunch_index.filled_count = 0;
  lzw_room = LZW_MAX_ADDED;
  crunch_at_start = true;
  crunch_out_count = 0;
  crunch_pending = -1;
  // An empty stream still ends with one code; make it code 0 rather than the last stream's.
  crunch_current = 0;
}

void crunch_byte(int c, ByteStream* out) {
  if (out != nullptr) {
    StreamSink sink{*out};
    crunch_byte(c, sink);
  } else {
    NoSink sink;
    crunch_byte(c, sink);
  }
}

void crunch_end(ByteStream* out) {
  if (out != nullptr) {
    StreamSink sink{*out};
    crunch_end(sink);
  } else {
    NoSink sink;
    crunch_end(sink);
  }
}

}  // namespace keg
