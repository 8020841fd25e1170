#include "unsqueeze.h"

namespace keg {

// Every walk of up to UNSQUEEZE_PEEK_BITS steps from entry value, reached by the depth bits in
// prefix: a leaf stands for all the look-ups that begin with its code. The walks are at most
// 2^UNSQUEEZE_PEEK_BITS, whatever the links, so a tree that loops costs no more.
void UnsqueezeTree::fill_peek(int value, int depth, std::uint32_t prefix) {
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

bool UnsqueezeTree::unsqueeze_read_tree(ByteStream& in) {
  unsqueeze_node_count = 0;  // until the count is known good, decode nothing
  bool cut = false;
  auto read_word = [&]() -> int {
    int low = in.get();
    int high = in.get();
    if (low < 0 || high < 0) cut = true;
    return static_cast<std::int16_t>(low | (high << 8));
  };
  int count = read_word();
  if (cut || count < 0 || count > UNSQUEEZE_MAX_NODES) return false;
  unsqueeze_tree[0][0] = unsqueeze_tree[0][1] = -257;
  for (int j = 0; j < count; ++j) {
    for (int side = 0; side < 2; ++side) {
      int value = read_word();
      // Only entries read in and symbols up to the end symbol keep the walk inside the table.
      if (cut || value >= count || value < -257) return false;
      unsqueeze_tree[j][side] = static_cast<std::int16_t>(value);
    }
  }
  if (count > 0) fill_peek(0, 0, 0);
  unsqueeze_node_count = count;
  return true;
}

}  // namespace keg
