// The squeezed body: tree header, then the bit stream of the codes.
#include "block_io.h"
#include "crc.h"
#include "ncr.h"
#include "squeeze.h"

namespace keg {

std::uint32_t SqueezeModel::squeeze_write_tree(PackSink& sink) const {
  auto child_value = [&](int index) {
    return index < SQUEEZE_SYMBOLS ? -(index + 1) : squeeze_root - index;
  };
  auto put_word = [&](int value) {
    sink.put(value & 0xFF);
    sink.put((value >> 8) & 0xFF);
  };
  int n = squeeze_root > SQUEEZE_END ? squeeze_root - SQUEEZE_END : 0;
  put_word(n);
  for (int j = 0; j < n; ++j) {
    const SqueezeNode& node = squeeze_nodes[squeeze_root - j];
    put_word(child_value(node.left));
    put_word(child_value(node.right));
  }
  return static_cast<std::uint32_t>(4 * n + 2);
}

namespace {

// The codes go into a bit accumulator from bit 0 upward and leave it four bytes at a time, the
// last byte padded with 0 bits.
template <class Blocks>
[[gnu::always_inline]] inline void squeeze_blocks(const SqueezeModel& model, Blocks& blocks,
                                                  ByteStream& archive, SqueezeWritten& written) {
  PackBlock out_block;
  PackSink sink{archive, out_block};
  std::uint32_t count = model.squeeze_write_tree(sink);
  const std::uint16_t* codes = model.squeeze_code;
  const std::int16_t* lengths = model.squeeze_code_length;
  std::uint64_t bits = 0;
  int held = 0;
  // Codes are at most 16 bits, so the accumulator never holds more than 47.
  auto emit = [&](int symbol) {
    bits |= static_cast<std::uint64_t>(codes[symbol]) << held;
    held += lengths[symbol];
    if (held >= 32) {
      sink.put_le32(static_cast<std::uint32_t>(bits));
      bits >>= 32;
      held -= 32;
      count += 4;
    }
  };
  ncr_encode_blocks(blocks, emit, [&] { return !sink.failed(); });
  emit(SQUEEZE_END);
  for (; held > 0; held -= 8, bits >>= 8, ++count) sink.put(static_cast<int>(bits & 0xFF));
  written.write_failed = !sink.finish();
  written.size = count;
}

}  // namespace

[[gnu::flatten]] SqueezeWritten squeeze_entry(const SqueezeModel& model, ByteStream& source,
                                              ByteStream& archive) {
  SqueezeWritten written;
  StreamBlocks blocks{source, written.read};
  squeeze_blocks(model, blocks, archive, written);
  return written;
}

[[gnu::flatten]] SqueezeWritten squeeze_entry(const SqueezeModel& model, const std::uint8_t* data,
                                              std::size_t size, ByteStream& archive) {
  SqueezeWritten written;
  KeptBlocks blocks{data, size};
  squeeze_blocks(model, blocks, archive, written);
  return written;
}

}  // namespace keg
