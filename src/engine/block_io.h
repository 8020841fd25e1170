// The packers' ends over buffers of their own: a source that counts every byte it hands out
// into a CRC and a length, and a sink that passes bytes on a block at a time.
//
// Both live in the packing loop's frame and are handed around by reference only to inline
// code, so their pointers and counters stay in registers; the stream is called once a block.
// Reading and writing go through the stream's block transfers, so the stream's own buffer
// (and with it a rewind inside it) works as before.
#pragma once

#include <cstddef>
#include <cstdint>

#include "byte_sink.h"
#include "byte_stream.h"
#include "crc.h"

namespace keg {

inline constexpr std::size_t PACK_BLOCK = 16 * 1024;

// The source file's bytes: next() is pack_read_byte over a block buffer, with its CRC and
// length kept here until the pass ends. The block buffer is a separate object so that the
// cursor's address never leaves the loop: the block read sees only the buffer.
struct PackBlock {
  std::uint8_t bytes[PACK_BLOCK];
};

std::size_t pack_refill(ByteStream& stream, PackBlock& block);
void pack_drain(ByteStream& stream, const PackBlock& block, std::size_t count);

class PackSource {
 public:
  PackSource(ByteStream& stream, PackBlock& block) : stream_(&stream), block_(&block) {}

  int next() {
    if (pos_ == end_) [[unlikely]] {
      if (!refill()) return -1;
    }
    int c = *pos_++;
    crc_ = add_crc(crc_, c);
    ++length_;
    return c;
  }

  // The raw bytes without counting, for the copy of a stored entry: at most `count`, 0 at the
  // end.
  std::size_t take(const std::uint8_t*& data, std::size_t count) {
    if (pos_ == end_ && !refill()) return 0;
    std::size_t n = static_cast<std::size_t>(end_ - pos_);
    if (n > count) n = count;
    data = pos_;
    pos_ += n;
    return n;
  }

  std::uint16_t crc() const { return crc_; }
  std::uint32_t length() const { return length_; }

 private:
  bool refill() {
    std::size_t n = pack_refill(*stream_, *block_);
    pos_ = block_->bytes;
    end_ = pos_ + n;
    return n != 0;
  }

  ByteStream* stream_;
  PackBlock* block_;
  const std::uint8_t* pos_ = nullptr;
  const std::uint8_t* end_ = nullptr;
  std::uint16_t crc_ = 0;
  std::uint32_t length_ = 0;
};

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
