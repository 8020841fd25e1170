// The two ends an unpacking pipeline can write to, chosen at compile time so that the hot loops
// carry no per-block test for a missing output.
//
// StreamSink writes blocks to a stream; once the stream refuses one it writes nothing more and
// says so (failed), so that the pipeline can stop and report the failed write. NoSink drops the
// bytes (CRC-only unpacking) and never fails.
#pragma once

#include <cstddef>
#include <cstdint>

#include "byte_stream.h"

namespace keg {

struct StreamSink {
  ByteStream& stream;
  bool failed = false;
  // False once a write has failed, this one or an earlier one.
  bool write(const std::uint8_t* data, std::size_t count) {
    if (!failed && !stream.write(data, count)) [[unlikely]]
      failed = true;
    return !failed;
  }
};

struct NoSink {
  static constexpr bool failed = false;
  static constexpr bool write(const std::uint8_t*, std::size_t) { return true; }
};

}  // namespace keg
