// Everything one packing needs, owned by one Encoder: the squeeze model, the crunch state with
// its string table and index, the crunch kept from the measuring pass, and the counters of the
// two passes over the source.
#pragma once

#include <cstdint>

#include "block_io.h"
#include "crunch.h"
#include "engine.h"
#include "pack.h"
#include "squeeze.h"

namespace keg {

struct EncoderState {
  SqueezeModel squeeze;
  Cruncher crunch;
  // The measuring pass's crunch, as far as CRUNCH_KEPT_SIZE; crunch_kept_size is its length.
  std::uint8_t crunch_kept[CRUNCH_KEPT_SIZE];
  PackSizes sizes{};
  // The CRC and length of the source as the measuring pass read it, and the fingerprints of what
  // the measuring and the output pass read: a file that changed in between gives others.
  std::uint16_t pack_crc = 0;
  std::uint32_t pack_length = 0;
  std::uint64_t pack_fingerprint = 0;
  std::uint64_t pack_pass_fingerprint = 0;
  std::uint32_t pack_pass_length = 0;
};

}  // namespace keg
