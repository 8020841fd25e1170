// The packing driver: one measuring pass feeds every method's counter at once, then the file is
// read again and written by the method that came out smallest.
#include <cstdint>

#include "crc.h"
#include "crunch.h"
#include "engine.h"
#include "fatal.h"
#include "ncr.h"
#include "pack.h"
#include "squeeze.h"

namespace keg {
namespace {

void note(const EngineReport& report, const char* text) {
  if (report.notes && report.console != nullptr) print_to(*report.console, "%s", text);
}

}  // namespace

int pack_choose(const PackSizes& sizes) {
  if (sizes.stored <= sizes.packed && sizes.stored <= sizes.squeezed &&
      sizes.stored <= sizes.crunched) {
    return METHOD_STORED;
  }
  if (sizes.packed < sizes.squeezed && sizes.packed < sizes.crunched) return METHOD_PACKED;
  if (sizes.squeezed < sizes.crunched) return METHOD_SQUEEZED;
  return METHOD_CRUNCHED;
}

int encode_entry(ByteStream& source, ByteStream& archive, EntryHeader& header,
                 const EngineReport& report) {
  note(report, " analyzing, ");
  ncr_encode_state = 0;
  std::uint32_t packed = 0;
  pack_length = 0;
  pack_crc = 0;
  crunch_begin();
  squeeze_init();

  NoSink counting;
  for (int c; (c = ncr_encode_next(source)) != -1;) {
    ++packed;
    squeeze_count(c);
    crunch_byte(c, counting);
  }
  PackSizes sizes;
  sizes.squeezed = squeeze_estimate();
  crunch_end(counting);
  sizes.crunched = crunch_out_count;
  sizes.stored = static_cast<std::int32_t>(pack_length);
  sizes.packed = static_cast<std::int32_t>(packed);

  if (!source.seek(0, Whence::set)) {
    auto name = header.name_view();
    fatal_error("Can't rewind file %.*s", static_cast<int>(name.size()), name.data());
  }
  header.crc = pack_crc;
  header.length = pack_length;
  ncr_encode_state = 0;

  // The size recorded is what the output pass actually wrote. For a file that stays the same
  // between the passes it is the measured size; for one that changes under us the archive
  // stays walkable and the CRC check tells the damage.
  int method = pack_choose(sizes);
  std::uint32_t written = 0;
  StreamSink out{archive};
  switch (method) {
    case METHOD_STORED:
      note(report, "storing, ");
      for (int c; (c = source.get()) != -1; ++written) out.put(c);
      break;
    case METHOD_PACKED:
      note(report, "packing, ");
      for (int c; (c = ncr_encode_next(source)) != -1; ++written) out.put(c);
      break;
    case METHOD_SQUEEZED:
      note(report, "squeezing, ");
      written = static_cast<std::uint32_t>(squeeze_entry(source, archive));
      break;
    default:
      note(report, "crunching, ");
      crunch_begin();
      for (int c; (c = ncr_encode_next(source)) != -1;) crunch_byte(c, out);
      crunch_end(out);
      written = static_cast<std::uint32_t>(crunch_out_count);
      break;
  }
  header.size = written;
  note(report, "done.\n");
  return method;
}

}  // namespace keg
