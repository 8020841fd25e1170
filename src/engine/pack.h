// The packing driver's choice of method, apart so that its tie rules can be checked alone.
//
// Sizes are signed 32-bit byte counts from the analysis pass. Stored wins every tie; packed only
// when strictly smaller than squeezed and crunched; squeezed only when strictly smaller than
// crunched. So among equal sizes the preference is stored, crunched, squeezed, packed.
#pragma once

#include <cstdint>

namespace keg {

struct PackSizes {
  std::int32_t stored;
  std::int32_t packed;
  std::int32_t squeezed;
  std::int32_t crunched;
};

int pack_choose(const PackSizes& sizes);

}  // namespace keg
