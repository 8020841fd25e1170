#include "unsqueeze.h"

#include "fatal.h"

namespace keg {

int unsqueeze_node_count = 0;
std::int16_t unsqueeze_tree[UNSQUEEZE_MAX_NODES][2];
int unsqueeze_bit_pos = 99;
int unsqueeze_byte = 0;
UnsqueezePeek unsqueeze_peek[1 << UNSQUEEZE_PEEK_BITS];

namespace {

[[noreturn]] void invalid_tree() {
  damaged_data("File has an invalid decode tree", "invalid decode tree");
}

int read_word(ByteStream& in) {
  int low = in.get();
  int high = in.get();
  if (low < 0 || high < 0) invalid_tree();
  return static_cast<std::int16_t>(low | (high << 8));
}

// Every walk of up to UNSQUEEZE_PEEK_BITS steps from entry value, reached by the depth bits in
// prefix: a leaf stands for all the look-ups that begin with its code. The walks are at most
// 2^UNSQUEEZE_PEEK_BITS, whatever the links, so a tree that loops costs no more.
void fill_peek(int value, int depth, std::uint32_t prefix) {
  for (int side = 0; side < 2; ++side) {
    int child = unsqueeze_tree[value][side];
    std::uint32_t bits = prefix | (static_cast<std::uint32_t>(side) << depth);
    int length = depth + 1;
    if (child < 0) {
      UnsqueezePeek leaf{static_cast<std::int16_t>(child), static_cast<std::int16_t>(length)};
      for (std::uint32_t i = bits; i < (1u << UNSQUEEZE_PEEK_BITS); i += 1u << length) {
        unsqueeze_peek[i] = leaf;
      }
    } else if (length == UNSQUEEZE_PEEK_BITS) {
      unsqueeze_peek[bits] = UnsqueezePeek{static_cast<std::int16_t>(child), 0};
    } else {
      fill_peek(child, length, bits);
    }
  }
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
  if (count > 0) fill_peek(0, 0, 0);
  unsqueeze_node_count = count;
}

}  // namespace keg
