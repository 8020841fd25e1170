// Everything one packing needs, owned by one Encoder: the squeeze model, the crunch state with
// its string table and index, what the measuring pass kept of the source and of its crunch, and
// the counters of the two passes over the source.
#pragma once

#include <cstdint>
#include <memory>

#include "block_io.h"
#include "crunch.h"
#include "engine.h"
#include "pack.h"
#include "squeeze.h"

namespace keg {

// What the output pass may write from memory instead of reading the source again.
enum class Kept {
  nothing,  // the source is read again
  source,   // right after a measure: the source in kept_source (when it fit), its crunch in
            // kept_crunch (when that fit)
  entry,    // after a restore: the entry's packed bytes in kept_source, kept_size of them
};

struct EncoderState {
  SqueezeModel squeeze;
  Cruncher crunch;
  // PACK_KEPT_SIZE bytes each, allocated once and left untouched until a source needs them.
  std::unique_ptr<std::uint8_t[]> kept_source{new std::uint8_t[PACK_KEPT_SIZE]};
  std::unique_ptr<std::uint8_t[]> kept_crunch{new std::uint8_t[PACK_KEPT_SIZE]};
  Kept kept = Kept::nothing;
  std::uint32_t kept_size = 0;
  PackSizes sizes{};
  // The CRC and length of the source as the measuring pass read it, and the fingerprints of what
  // the measuring and the output pass read: a file that changed in between gives others.
  std::uint16_t pack_crc = 0;
  std::uint32_t pack_length = 0;
  std::uint64_t pack_fingerprint = 0;
};

}  // namespace keg
