// The two ends an engine pipeline can write to, chosen at compile time so that the hot loops
// carry no per-byte test for a missing output.
//
// StreamSink writes every byte to a stream and ends the run with "Write fail (disk full?)" when
// the stream refuses one; NoSink drops the bytes (counting-only crunch, CRC-only unpacking).
#pragma once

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
};

struct NoSink {
  static constexpr void put(int) {}
};

}  // namespace keg
