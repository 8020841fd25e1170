// The packing driver: one measuring pass feeds every method's counter at once, then the file is
// read again and written by the method that came out smallest.
#include <cstdint>

#include "block_io.h"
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

namespace {

// The measuring pass: the NCR-coded stream goes to the squeeze counts and a crunch that only
// counts, in one loop whose state stays in registers; the named state is stored back when the
// file is done. The packed size is the number of coded bytes, the sum of the counts.
[[gnu::flatten]] PackSizes analyze(ByteStream& source) {
  crunch_begin();
  CrunchKeptSink kept;
  CrunchEncoder<CrunchKeptSink> crunch = crunch_saved(kept);
  squeeze_init();
  std::uint32_t* counts = squeeze_counts;
  auto emit = [&](int c) {
    ++counts[c];
    crunch.byte(c);
  };
  std::uint16_t crc = 0;
  std::uint32_t length = 0;
  ncr_encode_source(source, emit, crc, length);
  crunch.end();
  crunch_save(crunch);
  std::uint32_t crunched = crunch.out_count;
  pack_crc = crc;
  pack_length = length;

  std::uint32_t packed = 0;
  for (int c = 0; c < 256; ++c) packed += squeeze_counts[c];
  squeeze_weigh_counts();
  PackSizes sizes;
  sizes.squeezed = squeeze_estimate();
  sizes.crunched = static_cast<std::int32_t>(crunched);
  sizes.stored = static_cast<std::int32_t>(length);
  sizes.packed = static_cast<std::int32_t>(packed);
  return sizes;
}

std::uint32_t write_stored(ByteStream& source, ByteStream& archive) {
  std::uint16_t crc = 0;
  std::uint32_t written = 0;
  pack_each_block(source, crc, written, [&](const std::uint8_t* data, std::size_t n) {
    if (!archive.write(data, n)) write_fail();
  });
  return written;
}

[[gnu::flatten]] std::uint32_t write_packed(ByteStream& source, ByteStream& archive) {
  PackBlock out_block;
  PackSink out{archive, out_block};
  std::uint32_t written = 0;
  auto emit = [&](int c) {
    out.put(c);
    ++written;
  };
  std::uint16_t crc = 0;
  std::uint32_t length = 0;
  ncr_encode_source(source, emit, crc, length);
  out.finish();
  return written;
}

[[gnu::flatten]] std::uint32_t write_crunched(ByteStream& source, ByteStream& archive) {
  PackBlock out_block;
  PackSink out{archive, out_block};
  crunch_begin();
  CrunchEncoder<PackSink> crunch = crunch_saved(out);
  auto emit = [&](int c) { crunch.byte(c); };
  std::uint16_t crc = 0;
  std::uint32_t length = 0;
  ncr_encode_source(source, emit, crc, length);
  crunch.end();
  out.finish();
  crunch_save(crunch);
  return crunch.out_count;
}

}  // namespace

int encode_entry(ByteStream& source, ByteStream& archive, EntryHeader& header,
                 const EngineReport& report) {
  note(report, " analyzing, ");
  PackSizes sizes = analyze(source);
  if (source.read_failed()) return ENCODE_READ_FAILED;

  if (!source.seek(0, Whence::set)) {
    auto name = header.name_view();
    fatal_error("Can't rewind file %.*s", static_cast<int>(name.size()), name.data());
  }
  header.crc = pack_crc;
  header.length = pack_length;
  ncr_encode_state = 0;

  // The size recorded is what the output pass actually wrote; the CRC and length are those of
  // the measuring pass, so an output pass that read other bytes makes an untrue entry, and the
  // caller is told instead.
  int method = pack_choose(sizes);
  // What the measuring pass read, to be compared with what the output pass reads.
  const std::uint64_t measured_print = pack_pass_fingerprint;
  const std::uint32_t measured_length = pack_pass_length;
  std::uint32_t written = 0;
  switch (method) {
    case METHOD_STORED:
      note(report, "storing, ");
      written = write_stored(source, archive);
      break;
    case METHOD_PACKED:
      note(report, "packing, ");
      written = write_packed(source, archive);
      break;
    case METHOD_SQUEEZED:
      note(report, "squeezing, ");
      written = static_cast<std::uint32_t>(squeeze_entry(source, archive));
      break;
    default:
      note(report, "crunching, ");
      if (static_cast<std::uint32_t>(sizes.crunched) <= CRUNCH_KEPT_SIZE) {
        if (!archive.write(crunch_kept, static_cast<std::size_t>(sizes.crunched))) write_fail();
        written = static_cast<std::uint32_t>(sizes.crunched);
      } else {
        written = write_crunched(source, archive);
      }
      break;
  }
  header.size = written;
  if (source.read_failed()) return ENCODE_READ_FAILED;
  if (pack_pass_fingerprint != measured_print || pack_pass_length != measured_length) {
    return ENCODE_SOURCE_CHANGED;
  }
  note(report, "done.\n");
  return method;
}

}  // namespace keg
