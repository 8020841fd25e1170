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
bool pack_drain(ByteStream& stream, const PackBlock& block, std::size_t count);

// What a pass read of its source: the CRC (kept by the measuring pass only), a fingerprint and
// the length. A later pass that reads other bytes gives another fingerprint or length.
struct PassRead {
  std::uint16_t crc = 0;
  std::uint64_t fingerprint = 0;
  std::uint32_t length = 0;
};

// Feeds every block of the source, as read, to `use(data, count)`, keeping what was read
// (the CRC only when with_crc), until the source ends or `use` returns false.
template <bool with_crc, class Use>
inline void pack_each_block(ByteStream& source, PassRead& read, Use&& use) {
  PackBlock block;
  // A block read comes back short only at the end: no read is needed to find the end again.
  for (std::size_t n = PACK_BLOCK; n == PACK_BLOCK;) {
    n = pack_refill(source, block);
    if constexpr (with_crc) read.crc = crc_block(read.crc, block.bytes, n);
    read.fingerprint = fingerprint_block(read.fingerprint, block.bytes, n);
    read.length += static_cast<std::uint32_t>(n);
    if (n != 0 && !use(block.bytes, n)) return;
  }
}

// The whole source NCR-coded, each coded byte handed to `emit`, until the source ends or
// `go_on()` (asked once a block) is false.
template <bool with_crc, class Emit, class GoOn>
inline void ncr_encode_source(ByteStream& source, Emit& emit, PassRead& read, GoOn&& go_on) {
  NcrRun ncr;
  pack_each_block<with_crc>(source, read, [&](const std::uint8_t* data, std::size_t n) {
    ncr_encode_block(ncr, data, n, emit);
    return go_on();
  });
  ncr_encode_finish(ncr, emit);
}

// A pass's source as blocks for `each(use)`: a stream read again (what was read kept for the
// check against the measuring pass), or bytes the measuring pass kept, in one block, with
// nothing to check.
struct StreamBlocks {
  ByteStream& source;
  PassRead& read;
  template <class Use>
  void each(Use&& use) {
    pack_each_block<false>(source, read, use);
  }
};

struct KeptBlocks {
  const std::uint8_t* data;
  std::size_t size;
  template <class Use>
  void each(Use&& use) {
    if (size != 0) use(data, size);
  }
};

// The blocks NCR-coded, as ncr_encode_source.
template <class Blocks, class Emit, class GoOn>
inline void ncr_encode_blocks(Blocks& blocks, Emit& emit, GoOn&& go_on) {
  NcrRun ncr;
  blocks.each([&](const std::uint8_t* data, std::size_t n) {
    ncr_encode_block(ncr, data, n, emit);
    return go_on();
  });
  ncr_encode_finish(ncr, emit);
}

// The archive's end of a packing pass, a block at a time. Once the stream refuses a block it
// writes nothing more and failed() says so; finish() passes on the rest.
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

  // False once a write has failed.
  bool finish() {
    drain();
    return !failed_;
  }
  bool failed() const { return failed_; }

 private:
  void drain() {
    std::size_t n = static_cast<std::size_t>(pos_ - block_->bytes);
    pos_ = block_->bytes;
    if (n != 0 && !failed_ && !pack_drain(*stream_, *block_, n)) failed_ = true;
  }

  ByteStream* stream_;
  PackBlock* block_;
  std::uint8_t* pos_;
  bool failed_ = false;
};

}  // namespace keg
