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
#include "ncr.h"

namespace keg {

inline constexpr std::size_t PACK_BLOCK = 16 * 1024;

// A block of the source or the archive. It is a separate object from the cursors that walk it,
// so that a cursor's address never leaves the loop: the block transfers see only the block.
struct PackBlock {
  std::uint8_t bytes[PACK_BLOCK];
};

std::size_t pack_refill(ByteStream& stream, PackBlock& block);
void pack_drain(ByteStream& stream, const PackBlock& block, std::size_t count);

// Feeds every block of the source, as read, to `use(data, count)`, keeping the CRC and length
// of what was read (the counters pack_read_byte keeps); pack_pass_fingerprint and
// pack_pass_length tell what this pass read.
template <class Use>
inline void pack_each_block(ByteStream& source, std::uint16_t& crc, std::uint32_t& length,
                            Use&& use) {
  PackBlock block;
  std::uint64_t print = 0;
  // A block read comes back short only at the end: no read is needed to find the end again.
  for (std::size_t n = PACK_BLOCK; n == PACK_BLOCK;) {
    n = pack_refill(source, block);
    crc = crc_block(crc, block.bytes, n);
    print = fingerprint_block(print, block.bytes, n);
    length += static_cast<std::uint32_t>(n);
    if (n != 0) use(block.bytes, n);
  }
  pack_pass_fingerprint = print;
  pack_pass_length = length;
}

// The whole source NCR-coded, each coded byte handed to `emit`; the pulled encoder's state is
// left as a spent stream leaves it.
template <class Emit>
inline void ncr_encode_source(ByteStream& source, Emit& emit, std::uint16_t& crc,
                              std::uint32_t& length) {
  NcrRun ncr;
  pack_each_block(source, crc, length, [&](const std::uint8_t* data, std::size_t n) {
    ncr_encode_block(ncr, data, n, emit);
  });
  ncr_encode_finish(ncr, emit);
  ncr_encoder_save_spent();
}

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
