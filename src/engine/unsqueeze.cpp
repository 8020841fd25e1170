#include "unsqueeze.h"

#include "fatal.h"

namespace keg {

int unsqueeze_node_count = 0;
std::int16_t unsqueeze_tree[UNSQUEEZE_MAX_NODES][2];
int unsqueeze_bit_pos = 99;
int unsqueeze_byte = 0;
UnsqueezePeek unsqueeze_peek[256];

namespace {

[[noreturn]] void invalid_tree() { fatal_error("File has an invalid decode tree"); }

int read_word(ByteStream& in) {
  int low = in.get();
  int high = in.get();
  if (low < 0 || high < 0) invalid_tree();
  return static_cast<std::int16_t>(low | (high << 8));
}

}  // namespace

void unsqueeze_read_tree(ByteStream& in) {
  unsqueeze_bit_pos = 99;
  unsqueeze_node_count = 0;  // until the count is known good, decode nothing
  int count = read_word(in);
  if (count < 0 || count > UNSQUEEZE_MAX_NODES) invalid_tree();
  unsqueeze_tree[0][0] = unsqueeze_tree[0][1] = -257;
  for (int j = 0; j < count; ++j) {
    for (int side = 0; side < 2; ++side) {
      int value = read_word(in);
      // Only entries read in and symbols up to the end symbol keep the walk inside the table.
      if (value >= count || value < -257) invalid_tree();
      unsqueeze_tree[j][side] = static_cast<std::int16_t>(value);
    }
  }
  for (int bits = 0; bits < 256; ++bits) {
    UnsqueezePeek peek{0, 0};
    int value = 0;
    for (int k = 0; k < 8 && count > 0; ++k) {
      value = unsqueeze_tree[value][(bits >> k) & 1];
      if (value < 0) {
        peek = UnsqueezePeek{static_cast<std::int16_t>(value), static_cast<std::int16_t>(k + 1)};
        break;
      }
    }
    unsqueeze_peek[bits] = peek;
  }
  unsqueeze_node_count = count;
}

}  // namespace keg
