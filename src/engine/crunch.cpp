#include "crunch.h"

namespace keg {

int crunch_current = 0;
bool crunch_at_start = true;
int crunch_pending = -1;
std::int32_t crunch_out_count = 0;

void crunch_begin() {
  lzw_init();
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
