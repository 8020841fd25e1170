// The two ends of every unpacking pipeline, a block at a time.
//
// PackedWindow reads an entry's packed bytes ahead, a block at a time, never past the entry's
// packed size, and lets a decoder look at the bytes ahead. UnpackOutput takes the unpacked bytes
// at pos, counts a block at a time into its CRC and hands it on to the sink, so that neither the
// CRC nor the sink costs a call per byte. It hands on at most its limit (the header's length):
// a few packed bytes can stand for gigabytes, and what runs past the limit is never written.
#pragma once

#include <cstddef>
#include <cstdint>

#include "byte_stream.h"
#include "crc.h"

namespace keg {

class PackedWindow {
 public:
  static constexpr std::size_t BLOCK = 16384;
  PackedWindow(ByteStream& in, std::uint32_t packed_size) : in_(in), remaining_(packed_size) {}
  PackedWindow(const PackedWindow&) = delete;
  PackedWindow& operator=(const PackedWindow&) = delete;

  // The next packed byte, or -1 once the packed size is spent or the stream ends.
  int get() { return pos < end ? *pos++ : refill(); }

  // Packed bytes not yet read into the window.
  std::uint32_t remaining() const { return remaining_; }

  // The bytes read ahead and not taken yet: pos up to end. A decoder may move pos back over
  // bytes it looked at but did not need, never before where the window began.
  const std::uint8_t* pos = data_;
  const std::uint8_t* end = data_;

  // The next block into the window, and its first byte (or -1). Kept out of the decoders' loops:
  // once a block, it must not cost them registers.
  [[gnu::noinline, gnu::cold]] int refill() {
    if (remaining_ == 0) return -1;
    std::size_t wanted = remaining_ < BLOCK ? remaining_ : BLOCK;
    std::size_t got = in_.read(data_, wanted);
    pos = data_;
    end = data_ + got;
    // A stream that ends early ends the data.
    remaining_ = got == wanted ? remaining_ - static_cast<std::uint32_t>(got) : 0;
    if (got == 0) return -1;
    return *pos++;
  }

 private:
  ByteStream& in_;
  std::uint32_t remaining_;
  std::uint8_t data_[BLOCK];
};

template <class Sink>
class UnpackOutput {
 public:
  // Flush once pos passes this many bytes; behind them there is room for the longest string of
  // the string table or NCR run that one step may write.
  static constexpr std::size_t BLOCK = 16384;
  static constexpr std::size_t SLACK = 4096 + 256;

  // limit: the most bytes the sink may receive.
  explicit UnpackOutput(Sink& sink, std::uint64_t limit = UINT64_MAX)
      : sink_(sink), allowed_(limit) {}
  UnpackOutput(const UnpackOutput&) = delete;
  UnpackOutput& operator=(const UnpackOutput&) = delete;

  std::uint8_t* pos = data_;
  std::uint64_t total = 0;  // bytes handed on so far

  bool full() const { return pos >= data_ + BLOCK; }
  // Where a flush is due; SLACK bytes of room follow it.
  std::uint8_t* block_end() { return data_ + BLOCK; }
  // Bytes that may still be written at pos before the next flush is due, at least 1.
  std::size_t room() const { return static_cast<std::size_t>(data_ + BLOCK + SLACK - pos); }

  // Counts and hands on everything written so far, up to the limit; false once the sink has
  // refused a block or the data have run past the limit: the decoder stops there.
  bool flush() {
    std::size_t count = static_cast<std::size_t>(pos - data_);
    pos = data_;
    if (count > allowed_) [[unlikely]] {
      count = static_cast<std::size_t>(allowed_);
      overran_ = stopped_ = true;
    }
    allowed_ -= count;
    total += count;
    crc_ = crc_block(crc_, data_, count);
    if (!sink_.write(data_, count)) stopped_ = true;
    return !stopped_;
  }
  // The decoder is to stop: the sink refused a block, or the data ran past the limit.
  bool stopped() const { return stopped_; }
  // The data ran past the limit: total is the limit, and the bytes past it were dropped.
  bool overran() const { return overran_; }

  // The CRC of every byte handed on.
  std::uint16_t crc() const { return crc_; }

 private:
  Sink& sink_;
  bool stopped_ = false;
  std::uint16_t crc_ = 0;
  std::uint8_t data_[BLOCK + SLACK];
  // Behind the buffer, which stays where it was: moved by a few bytes against the decoders'
  // other buffers, it made them measurably slower.
  bool overran_ = false;
  std::uint64_t allowed_;  // bytes the sink may still receive
};

}  // namespace keg
