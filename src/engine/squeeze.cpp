// Squeeze code construction. The tie rules of the heap and the order in which inner nodes are
// numbered decide the codes, and other readers rebuild nothing: the tree travels in the body.
// Still, the same file must give the same body everywhere, so the rules are kept exactly.
#include "squeeze.h"

#include <algorithm>
#include <iterator>

namespace keg {

// The -1 children mark leaves for squeeze_assign_codes; squeeze_build_tree links only nodes from
// 257 up, so the leaves keep them.
void SqueezeModel::squeeze_init() {
  for (SqueezeNode& node : squeeze_nodes) node = SqueezeNode{0, 0, -1, -1};
  std::fill(std::begin(squeeze_counts), std::end(squeeze_counts), 0u);
}

void SqueezeModel::squeeze_weigh_counts() {
  for (int s = 0; s < SQUEEZE_SYMBOLS; ++s) {
    // Capped because a plain cast would wrap: a count of 70000 becomes 65535, not 4464.
    squeeze_nodes[s].weight =
        static_cast<std::uint16_t>(std::min<std::uint32_t>(squeeze_counts[s], 0xFFFF));
  }
}

// Divides the weights by one more than the times their running 16-bit sum passes ceiling, so that
// the first scaling leaves a total that fits 16 bits. Weights 65535, 65535, 65535 and 1 give
// divisor 3; raising the 1 to 3 adds an overflow and makes it 4, and they end as 16383, 16383,
// 16383 and 1.
void SqueezeModel::squeeze_scale(std::uint16_t ceiling) {
  int divisor;
  bool changed;
  do {
    int over = 0;
    std::uint16_t sum = 0;
    for (int i = 0; i < SQUEEZE_SYMBOLS; ++i) {
      std::uint16_t weight = squeeze_nodes[i].weight;
      if (weight > static_cast<std::uint16_t>(ceiling - sum)) ++over;
      sum = static_cast<std::uint16_t>(sum + weight);
    }
    divisor = over + 1;
    changed = false;
    for (int i = 0; i < SQUEEZE_SYMBOLS; ++i) {
      std::uint16_t& weight = squeeze_nodes[i].weight;
      // A used symbol must not divide down to 0, or it would get no code. Raising it changes the
      // sum, hence the repeat.
      if (weight > 0 && weight < divisor) {
        weight = static_cast<std::uint16_t>(divisor);
        changed = true;
      }
    }
  } while (changed);
  if (divisor > 1) {
    for (int i = 0; i < SQUEEZE_SYMBOLS; ++i) {
      squeeze_nodes[i].weight = static_cast<std::uint16_t>(squeeze_nodes[i].weight / divisor);
    }
  }
}

// Keeps the lightest node on top; last is an index, not a length. Between equal children the left
// one is taken, and an equal parent stays.
void SqueezeModel::squeeze_sift_down(std::int16_t* list, int i, int last) const {
  for (;;) {
    int j = 2 * i + 1;
    if (j > last) return;
    if (j < last && squeeze_node_greater(list[j], list[j + 1])) ++j;
    if (!squeeze_node_greater(list[i], list[j])) return;
    std::swap(list[i], list[j]);
    i = j;
  }
}

void SqueezeModel::squeeze_heapify(std::int16_t* list, int n) const {
  for (int i = (n - 2) / 2; i >= 0; --i) squeeze_sift_down(list, i, n - 1);
}

// Joining the two lightest nodes each round turns n leaves into n - 1 inner nodes, so 257 leaves
// reach index 512 and the root has the highest number.
void SqueezeModel::squeeze_build_tree(std::int16_t* list, int n) {
  int next = SQUEEZE_SYMBOLS;
  while (n > 1) {
    int a = list[0];
    --n;
    list[0] = list[n];
    squeeze_sift_down(list, 0, n - 1);
    int b = list[0];
    list[0] = static_cast<std::int16_t>(next);
    SqueezeNode& node = squeeze_nodes[next];
    node.left = static_cast<std::int16_t>(a);
    node.right = static_cast<std::int16_t>(b);
    node.weight = static_cast<std::uint16_t>(squeeze_nodes[a].weight + squeeze_nodes[b].weight);
    node.height =
        static_cast<std::int16_t>(std::max(squeeze_nodes[a].height, squeeze_nodes[b].height) + 1);
    squeeze_sift_down(list, 0, n - 1);
    ++next;
  }
  squeeze_root = list[0];
}

int SqueezeModel::squeeze_assign_codes(int depth, int node) {
  const SqueezeNode& here = squeeze_nodes[node];
  if (here.left == -1 && here.right == -1) {
    squeeze_code_length[node] = static_cast<std::int16_t>(depth);
    unsigned mask = depth >= SQUEEZE_MAX_CODE_LENGTH ? 0xFFFFu : (1u << depth) - 1;
    // The mask drops deeper bits left by other branches. Right, then left, gives code 1 with
    // length 2.
    squeeze_code[node] = static_cast<std::uint16_t>(squeeze_code_bits & mask);
    return depth > SQUEEZE_MAX_CODE_LENGTH ? -1 : 0;
  }
  // Past bit 15 the accumulator has no bit to change; such paths fail the attempt anyway.
  if (here.left != -1) {
    if (depth < SQUEEZE_MAX_CODE_LENGTH) {
      squeeze_code_bits = static_cast<std::uint16_t>(squeeze_code_bits & ~(1u << depth));
    }
    if (squeeze_assign_codes(depth + 1, here.left) == -1) return -1;
  }
  if (here.right != -1) {
    if (depth < SQUEEZE_MAX_CODE_LENGTH) {
      squeeze_code_bits = static_cast<std::uint16_t>(squeeze_code_bits | (1u << depth));
    }
    if (squeeze_assign_codes(depth + 1, here.right) == -1) return -1;
  }
  return 0;
}

std::int32_t SqueezeModel::squeeze_estimate() {
  // Counted here, so this runs once per file. It also keeps the heap from being empty: an empty
  // file has this leaf as root and size 2.
  squeeze_count(-1);
  std::uint16_t ceiling = 0xFFFF;
  for (;;) {
    squeeze_scale(ceiling);
    // Each retry flattens the already scaled weights further, while the size below still uses the
    // exact counts.
    ceiling = static_cast<std::uint16_t>(ceiling / 2);
    int n = 0;
    for (int s = 0; s < SQUEEZE_SYMBOLS; ++s) {
      if (squeeze_nodes[s].weight != 0) {
        squeeze_nodes[s].height = 0;
        squeeze_heap[n++] = static_cast<std::int16_t>(s);
      }
    }
    squeeze_heapify(squeeze_heap, n);
    squeeze_build_tree(squeeze_heap, n);
    std::fill(std::begin(squeeze_code_length), std::end(squeeze_code_length), 0);
    if (squeeze_assign_codes(0, squeeze_root) == 0) break;
  }
  // Kept in 64 bits so that a file of half a gigabyte or more cannot wrap the bit total.
  std::uint64_t bits = 0;
  for (int s = 0; s < SQUEEZE_SYMBOLS; ++s) {
    bits += static_cast<std::uint64_t>(squeeze_code_length[s]) * squeeze_counts[s];
  }
  std::uint64_t bytes = (bits + 7) / 8;
  int inner = squeeze_root > SQUEEZE_END ? squeeze_root - SQUEEZE_END : 0;
  // Coded bytes A, A, B and the end symbol get lengths 1, 2 and 2: 6 bits make 1 byte, 2 inner
  // nodes take 8 and the node count 2, so 11.
  return static_cast<std::int32_t>(bytes + 4u * static_cast<unsigned>(inner) + 2u);
}

}  // namespace keg
