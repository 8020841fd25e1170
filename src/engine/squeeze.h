// Squeeze: a static Huffman code over the 256 NCR-coded byte values and an end symbol.
//
// Per file: squeeze_init, squeeze_count for every coded byte of the analysis pass, then
// squeeze_estimate, which builds the tree and codes (no code longer than 16 bits, flattening the
// weights until they fit) and returns the exact body size. If squeezing wins, squeeze_entry
// writes the body from those tables after the caller has rewound the source and reset the NCR
// encoder. Body: node count (2 bytes), 4 bytes per inner node from the root down, then the
// codes from bit 0 of each byte upward, ending with the end symbol's code.
#pragma once

#include <cstdint>

#include "byte_stream.h"

namespace keg {

inline constexpr int SQUEEZE_END = 256;
inline constexpr int SQUEEZE_SYMBOLS = 257;
inline constexpr int SQUEEZE_NODE_COUNT = 513;
inline constexpr int SQUEEZE_MAX_CODE_LENGTH = 16;

struct SqueezeNode {
  std::uint16_t weight;  // saturating count for a leaf, children's sum for an inner node
  std::int16_t height;   // 0 for a leaf
  std::int16_t left;     // child for bit 0, -1 for none
  std::int16_t right;    // child for bit 1, -1 for none
};

extern SqueezeNode squeeze_nodes[SQUEEZE_NODE_COUNT];  // leaves 0..256, inner nodes from 257
extern std::uint32_t squeeze_counts[SQUEEZE_SYMBOLS];  // exact counts
extern int squeeze_root;
extern std::int16_t squeeze_code_length[SQUEEZE_SYMBOLS];
extern std::uint16_t squeeze_code[SQUEEZE_SYMBOLS];  // bit k: branch at depth k
extern std::uint16_t squeeze_code_bits;
extern std::int16_t squeeze_heap[SQUEEZE_SYMBOLS];

// Bit output state: the symbol being written and its bits not yet written (next one in bit 0).
extern int squeeze_out_symbol;
extern int squeeze_out_left;
extern std::uint16_t squeeze_out_code;

void squeeze_init();

// symbol: 0..255, or -1 for the end symbol.
inline void squeeze_count(int symbol) {
  int s = symbol < 0 ? SQUEEZE_END : symbol;
  if (squeeze_nodes[s].weight != 0xFFFF) ++squeeze_nodes[s].weight;
  ++squeeze_counts[s];
}

// For loops that count into squeeze_counts alone: gives each leaf the saturated weight that
// squeeze_count would have left.
void squeeze_weigh_counts();

std::int32_t squeeze_estimate();
void squeeze_scale(std::uint16_t ceiling);
// Heavier, or as heavy and taller: the heap's order. Heights are never negative, so weight and
// height compare as one number.
inline bool squeeze_node_greater(int a, int b) {
  auto rank = [](const SqueezeNode& n) {
    return static_cast<std::uint32_t>(n.weight) << 16 | static_cast<std::uint16_t>(n.height);
  };
  return rank(squeeze_nodes[a]) > rank(squeeze_nodes[b]);
}
void squeeze_sift_down(std::int16_t* list, int i, int last);
void squeeze_heapify(std::int16_t* list, int n);
void squeeze_build_tree(std::int16_t* list, int n);
int squeeze_assign_codes(int depth, int node);  // 0, or -1 when a code exceeds 16 bits

std::int32_t squeeze_write_tree(ByteStream& out);
int squeeze_next_byte(ByteStream& source);
std::int32_t squeeze_entry(ByteStream& source, ByteStream& out);

}  // namespace keg
