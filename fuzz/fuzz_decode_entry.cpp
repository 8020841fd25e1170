// decode_entry on arbitrary packed data, for every method.
//
// Input layout:
//   byte 0  bits 0-2: method (0 and 7 are methods no pipeline exists for; 1 to 6 as stored)
//           bit 3: also unpack to no output at all and compare the outcome with the first run
//           bit 4: unused
//           bits 5-6: the header's size: 0 the packed data exactly, 1 shorter by byte 3,
//                     2 longer by byte 3 (runs past the end), 3 near 2^32
//   bytes 1-2: the header's CRC, little-endian
//   byte 3: the size adjustment
//   bytes 4..: the packed data, followed by 4 guard bytes that belong to no entry
//
// Expected outcomes: ok, a failed check, an unknown method or damage past decoding, never an
// exception, since damaged data are one entry's result. Checks: ok means the bytes written
// really have the header's CRC and length; stored data come out as they went in; the stream
// never stands before where the entry began, and after an unusable method nothing was read;
// unpacking to no output agrees with unpacking to a stream; the engine never reports a failed
// read or write, as none here can fail. One decoder serves every input, as one serves a run.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "engine/engine.h"
#include "fuzz_common.h"

namespace {

using keg_fuzz::check;

constexpr std::size_t GUARD = 4;

struct Outcome {
  bool fatal = false;
  keg::DecodeStatus result = keg::DecodeStatus::ok;
  std::int64_t position = 0;
};

keg::Decoder& decoder() {
  static keg::Decoder object;
  return object;
}

Outcome decode_once(const std::uint8_t* stream_bytes, std::size_t stream_size,
                    const keg::EntryHeader& header, int method, keg::ByteStream* out) {
  keg::MemoryStream in(stream_bytes, stream_size);
  Outcome outcome;
  outcome.result = keg::decode_entry(decoder(), in, out, header, method).status;
  check(outcome.result != keg::DecodeStatus::write_failed,
        "decode_entry reported a failed write to a stream that cannot fail");
  check(outcome.result != keg::DecodeStatus::read_failed,
        "decode_entry reported a failed read of a stream that cannot fail");
  outcome.position = in.tell();
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const int control = data[0];
  const int method = control & 7;
  const bool compare_null = (control & 0x08) != 0;
  const int size_mode = (control >> 5) & 3;
  const std::uint32_t adjust = data[3];

  const std::uint8_t* packed = data + 4;
  const std::size_t packed_size = size - 4;
  std::vector<std::uint8_t> stream(packed, packed + packed_size);
  stream.insert(stream.end(), GUARD, 0x1A);

  keg::EntryHeader header;
  std::memcpy(header.name, "FUZZ.DAT", 8);
  header.crc = static_cast<std::uint16_t>(data[1] | data[2] << 8);
  const auto exact = static_cast<std::uint32_t>(packed_size);
  switch (size_mode) {
    case 0:
      header.size = exact;
      break;
    case 1:
      header.size = exact > adjust ? exact - adjust : 0;
      break;
    case 2:
      header.size = exact + adjust;
      break;
    default:
      header.size = 0xFFFFFFFFu - adjust;
      break;
  }
  header.length = exact;

  keg_fuzz::SinkStream sink(1 << 16);
  Outcome first = decode_once(stream.data(), stream.size(), header, method, &sink);

  check(first.position >= 0, "stream position lost");
  if (!first.fatal) {
    const bool ok = first.result == keg::DecodeStatus::ok;
    if (ok) check(sink.crc() == header.crc, "CRC reported good but is not");
    if (ok) check(sink.total() == header.length, "length reported good but is not");
  }
  if (method < 1 || method > 6) {
    check(first.result == keg::DecodeStatus::unknown_method, "an unusable method was not told");
    check(sink.total() == 0, "an unusable method wrote data");
    check(first.position == 0, "an unusable method read data");
  }
  // No entry comes out longer than its header says, whatever its data.
  check(sink.total() <= header.length, "an entry came out longer than its length");
  if (method == 1 || method == 2) {
    // Stored data end where the entry's size, its length or the file ends, whichever comes
    // first; the reading stops at most at the size or the file's end.
    const std::size_t available = std::min<std::size_t>(header.size, stream.size());
    const std::size_t expected = std::min<std::size_t>(available, header.length);
    check(!first.fatal, "stored data raised a fatal error");
    check(sink.total() == expected, "stored data came out at the wrong length");
    const auto& kept = sink.kept();
    check(keg_fuzz::same_bytes(kept.data(), stream.data(), kept.size()), "stored data changed");
    check(first.position >= static_cast<std::int64_t>(expected) &&
              first.position <= static_cast<std::int64_t>(available),
          "stored data left the stream at the wrong place");
  }
  if (method >= 1 && method <= 6 && method != 4 && !first.fatal) {
    // Every pipeline but squeeze reads only through the counted reader.
    check(first.position <= static_cast<std::int64_t>(header.size),
          "a decoder read past the entry's packed data");
  }
  if (method == 4 && !first.fatal) {
    // The decode tree is read outside the count: at most the count word and 256 nodes more.
    check(first.position <= static_cast<std::int64_t>(header.size) + 2 + 4 * 256,
          "the squeeze decoder read past its tree and packed data");
  }

  if (compare_null) {
    Outcome second = decode_once(stream.data(), stream.size(), header, method, nullptr);
    check(second.fatal == first.fatal, "no-output unpacking ended differently");
    if (!first.fatal) {
      check(second.result == first.result, "no-output unpacking gave another result");
      check(second.position == first.position, "no-output unpacking stopped elsewhere");
    }
  }
  return 0;
}
