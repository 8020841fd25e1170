/*
 * Keeps the CRC, length and fingerprint counters of both directions as shared state, and routes
 * each unpacked byte to the sink overload of unpack_write_byte, through NoSink when out is null.
 */
#include "crc.h"

#include "fatal.h"

namespace keg {

std::uint16_t unpack_crc = 0;
std::uint32_t unpack_remaining = 0;
std::uint16_t pack_crc = 0;
std::uint32_t pack_length = 0;
std::uint64_t pack_pass_fingerprint = 0;
std::uint32_t pack_pass_length = 0;

void write_fail() { fatal_error("Write fail (disk full?)"); }

void unpack_write_byte(int byte, ByteStream* out) {
  if (out != nullptr) {
    StreamSink sink{*out};
    unpack_write_byte(byte, sink);
  } else {
    NoSink sink;
    unpack_write_byte(byte, sink);
  }
}

}  // namespace keg
