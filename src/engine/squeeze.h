// Squeeze: a static Huffman code over the 256 NCR-coded byte values and an end symbol.
//
// SqueezeModel holds one file's code. Per file: squeeze_init, squeeze_count for every coded byte
// of the measuring pass (or counts straight into squeeze_counts, then squeeze_weigh_counts),
// then squeeze_estimate, which builds the tree and codes (no code longer than 16 bits, flattening
// the weights until they fit) and returns the exact body size. If squeezing wins, squeeze_entry
// writes the body from those tables after the source has been rewound. Body: node count (2
// bytes), 4 bytes per inner node from the root down, then the codes from bit 0 of each byte
// upward, ending with the end symbol's code.
#pragma once

#include <cstdint>

#include "block_io.h"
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

struct SqueezeModel {
  SqueezeNode squeeze_nodes[SQUEEZE_NODE_COUNT];  // leaves 0..256, inner nodes from 257
  std::uint32_t squeeze_counts[SQUEEZE_SYMBOLS];  // exact counts
  int squeeze_root = SQUEEZE_END;
  std::int16_t squeeze_code_length[SQUEEZE_SYMBOLS];
  std::uint16_t squeeze_code[SQUEEZE_SYMBOLS];  // bit k: branch at depth k
  std::uint16_t squeeze_code_bits = 0;
  std::int16_t squeeze_heap[SQUEEZE_SYMBOLS];

  void squeeze_init();

  // symbol: 0..255, or -1 for the end symbol.
  void squeeze_count(int symbol) {
    int s = symbol < 0 ? SQUEEZE_END : symbol;
    if (squeeze_nodes[s].weight != 0xFFFF) ++squeeze_nodes[s].weight;
    ++squeeze_counts[s];
  }

  // For loops that count into squeeze_counts alone: gives each leaf the saturated weight that
  // squeeze_count would have left.
  void squeeze_weigh_counts();

  std::int32_t squeeze_estimate();
  void squeeze_scale(std::uint16_t ceiling);
  // Heavier, or as heavy and taller: the heap's order. Heights are never negative, so weight
  // and height compare as one number.
  bool squeeze_node_greater(int a, int b) const {
    auto rank = [](const SqueezeNode& n) {
      return static_cast<std::uint32_t>(n.weight) << 16 | static_cast<std::uint16_t>(n.height);
    };
    return rank(squeeze_nodes[a]) > rank(squeeze_nodes[b]);
  }
  void squeeze_sift_down(std::int16_t* list, int i, int last) const;
  void squeeze_heapify(std::int16_t* list, int n) const;
  void squeeze_build_tree(std::int16_t* list, int n);
  int squeeze_assign_codes(int depth, int node);  // 0, or -1 when a code exceeds 16 bits

  // The tree header into sink; its length in bytes.
  std::uint32_t squeeze_write_tree(PackSink& sink) const;
};

// The whole squeezed body of source (rewound, after squeeze_estimate) into archive: its length
// and what was read. Stops early once a write fails.
struct SqueezeWritten {
  std::uint32_t size = 0;
  PassRead read;
  bool write_failed = false;
};
SqueezeWritten squeeze_entry(const SqueezeModel& model, ByteStream& source, ByteStream& archive);
// The same from the source's bytes in memory; nothing is read.
SqueezeWritten squeeze_entry(const SqueezeModel& model, const std::uint8_t* data, std::size_t size,
                             ByteStream& archive);

}  // namespace keg
