/*
 * Hands out a crunched entry's bytes one per call, keeping the decoder's state in globals between
 * calls. uncrunch_begin must come before an entry's first uncrunch_next_string, which reads a new
 * code only when the stack is empty and returns -1 when there is none.
 */
#include "uncrunch.h"

#include "fatal.h"

namespace keg {

bool uncrunch_at_start = true;
int uncrunch_prev = 0;
int uncrunch_first_byte = 0;
int uncrunch_pending = -1;
std::uint8_t uncrunch_stack[UNCRUNCH_STACK_SIZE];
int uncrunch_depth = 0;

void uncrunch_stack_overflow() {
  uncrunch_depth = UNCRUNCH_STACK_SIZE;
  damaged_data("Stack overflow\n", "string links loop");
}

void uncrunch_begin() {
  uncrunch_depth = 0;
  lzw_init();
  uncrunch_pending = -1;
  lzw_room = LZW_MAX_ADDED;
  uncrunch_at_start = true;
}

int uncrunch_next_string(ByteStream& in) {
  if (uncrunch_at_start) {
    uncrunch_at_start = false;
    int code = uncrunch_get_code(in);
    if (code == -1) return -1;
    uncrunch_prev = code;
    // The first code has no predecessor to extend, so its follower alone is returned and nothing
    // is spelled.
    uncrunch_first_byte = lzw_table[code].follower;
    return uncrunch_first_byte;
  }
  if (uncrunch_depth > 0) return uncrunch_pop();
  int code = uncrunch_get_code(in);
  if (code == -1) return -1;
  uncrunch_depth = uncrunch_spell(code, uncrunch_prev, uncrunch_first_byte);
  uncrunch_prev = code;
  return uncrunch_pop();
}

}  // namespace keg
