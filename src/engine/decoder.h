// Everything one unpacking needs, owned by one Decoder: the crunch decoder with its string table
// and stack, the squeeze decode tree and its look-up table, the NCR decoder's state and the
// counters of the entry last unpacked.
#pragma once

#include <cstdint>

#include "ncr.h"
#include "uncrunch.h"
#include "unsqueeze.h"

namespace keg {

struct DecoderState {
  Uncruncher uncrunch;
  UnsqueezeTree unsqueeze;
  NcrDecoder ncr;
  std::uint16_t unpack_crc = 0;        // CRC of the bytes unpacked
  std::uint32_t unpack_remaining = 0;  // packed bytes the decoder did not read
  std::uint64_t unpack_length = 0;     // bytes unpacked
  bool unpack_overran = false;         // the data ran past the header's length, cut off there
};

}  // namespace keg
