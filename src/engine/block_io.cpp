/*
 * Hands whole-block transfers to the stream, so the inline packing loops call out once per block.
 */
#include "block_io.h"

namespace keg {

std::size_t pack_refill(ByteStream& stream, PackBlock& block) {
  return stream.read(block.bytes, sizeof block.bytes);
}

bool pack_drain(ByteStream& stream, const PackBlock& block, std::size_t count) {
  return stream.write(block.bytes, count);
}

}  // namespace keg
