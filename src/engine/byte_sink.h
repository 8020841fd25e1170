// The two ends an engine pipeline can write to, chosen at compile time so that the hot loops
// carry no per-byte test for a missing output.
//
// StreamSink writes every byte to a stream and ends the run with "Write fail (disk full?)" when
// the stream refuses one; NoSink drops the bytes (counting-only crunch, CRC-only unpacking).
// Both take single bytes (put) and blocks (write); a refused block fails the same way.
#pragma once

#include <cstddef>
#include <cstdint>

#include "byte_stream.h"

namespace keg {

// Ends the run: a byte could not be written.
[[noreturn]] void write_fail();

struct StreamSink {
  ByteStream& stream;
  void put(int c) {
    if (stream.put(c) < 0) [[unlikely]]
      write_fail();
  }
  void write(const std::uint8_t* data, std::size_t count) {
    if (!stream.write(data, count)) [[unlikely]]
      write_fail();
  }
};

struct NoSink {
  static constexpr void put(int) {}
  static constexpr void write(const std::uint8_t*, std::size_t) {}
};

}  // namespace keg
