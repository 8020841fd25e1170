// The packers' ends over buffers of their own: the source is read a block at a time, and a
// sink passes bytes on a block at a time.
//
// The sink lives in the packing loop's frame and is handed around by reference only to inline
// code, so its pointer stays in a register; the stream is called once a block. Reading and
// writing go through the stream's block transfers, so the stream's own buffer (and with it a
// rewind inside it) works as before.
#pragma once

#include <cstddef>
#include <cstdint>

#include "byte_sink.h"
#include "byte_stream.h"
#include "crc.h"

namespace keg {

inline constexpr std::size_t PACK_BLOCK = 16 * 1024;

// A block of the source or the archive. It is a separate object from the cursors that walk it,
// so that a cursor's address never leaves the loop: the block transfers see only the block.
struct PackBlock {
  std::uint8_t bytes[PACK_BLOCK];
};

std::size_t pack_refill(ByteStream& stream, PackBlock& block);
void pack_drain(ByteStream& stream, const PackBlock& block, std::size_t count);

// The archive's end of a packing pass. A refused block ends the run with "Write fail (disk
// full?)", as a refused byte does; finish() passes on the rest.
class PackSink {
 public:
  PackSink(ByteStream& stream, PackBlock& block)
      : stream_(&stream), block_(&block), pos_(block.bytes) {}

  void put(int c) {
    if (pos_ == block_->bytes + PACK_BLOCK) [[unlikely]]
      drain();
    *pos_++ = static_cast<std::uint8_t>(c);
  }

  // Four bytes at once, the low byte first.
  void put_le32(std::uint32_t v) {
    if (block_->bytes + PACK_BLOCK - pos_ < 4) [[unlikely]]
      drain();
    pos_[0] = static_cast<std::uint8_t>(v);
    pos_[1] = static_cast<std::uint8_t>(v >> 8);
    pos_[2] = static_cast<std::uint8_t>(v >> 16);
    pos_[3] = static_cast<std::uint8_t>(v >> 24);
    pos_ += 4;
  }

  void write(const std::uint8_t* data, std::size_t count) {
    drain();
    if (!stream_->write(data, count)) write_fail();
  }

  void finish() { drain(); }

 private:
  void drain() {
    std::size_t n = static_cast<std::size_t>(pos_ - block_->bytes);
    pos_ = block_->bytes;
    if (n != 0) pack_drain(*stream_, *block_, n);
  }

  ByteStream* stream_;
  PackBlock* block_;
  std::uint8_t* pos_;
};

}  // namespace keg
