// encode_entry then decode_entry on arbitrary input: the input comes back byte for byte.
//
// Checks: the header's length and CRC describe the input; the bytes written are exactly the
// header's size, which the measuring pass foretold; the method is one the packer writes;
// unpacking the entry gives the input back with a good CRC and never reads past the packed data
// (a squeezed entry's tree aside); packing the same input again, with the same encoder, gives the
// same bytes; and when the archive stream fills up before the entry is complete, packing says
// so instead of returning as if the entry had been written.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/engine.h"
#include "fuzz_common.h"

namespace {

using keg_fuzz::check;

bool written_method(int method) {
  return method == keg::METHOD_STORED || method == keg::METHOD_PACKED ||
         method == keg::METHOD_SQUEEZED || method == keg::METHOD_CRUNCHED;
}

// One of each for the whole run, as a run of the program reuses them.
keg::Encoder& encoder() {
  static keg::Encoder object;
  return object;
}
keg::Decoder& decoder() {
  static keg::Decoder object;
  return object;
}

keg::EntryHeader fresh_header() {
  keg::EntryHeader header;
  std::memcpy(header.name, "ROUND.TRP", 9);
  return header;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  keg::MemoryStream source(data, size);
  keg::MemoryStream archive;
  keg::EntryHeader header = fresh_header();
  keg::PackMeasure measure;
  check(encoder().measure(source, measure) == keg::EncodeStatus::ok, "measuring failed");
  check(encoder().write(source, archive, measure, header) == keg::EncodeStatus::ok,
        "writing failed");
  const int method = measure.method;
  check(header.size == measure.size, "the entry is not the size measured");

  check(header.length == size, "length is not the input's length");
  check(header.crc == keg_fuzz::crc16(data, size), "CRC is not the input's CRC");
  check(archive.size() == header.size, "bytes written differ from the header's size");
  check(written_method(method), "encode_entry chose a method it must never write");
  if (size == 0) check(method == keg::METHOD_STORED && header.size == 0, "empty input not stored");
  check(header.size <= size || method != keg::METHOD_STORED, "stored size is not the length");
  check(header.size <= size, "the chosen method is larger than storing");

  // Unpack from a stream that goes on after the entry, as an archive does.
  std::string packed(reinterpret_cast<const char*>(archive.data()), archive.size());
  packed.append("\x1A\x00", 2);
  keg::MemoryStream in(packed.data(), packed.size());
  keg_fuzz::SinkStream out(size);
  const keg::DecodeResult result = keg::decode_entry(decoder(), in, &out, header, method);
  check(result.status == keg::DecodeStatus::ok, "the entry does not unpack with a good CRC");
  check(out.total() == size, "unpacked length differs");
  check(keg_fuzz::same_bytes(out.kept().data(), data, size), "unpacked bytes differ");
  check(method == keg::METHOD_SQUEEZED || in.tell() <= static_cast<std::int64_t>(header.size),
        "unpacking read past the end of the packed data");

  // The two checks below pack the input again; one input in four is enough for them, as the
  // fuzzer runs close variants of every input many times over.
  if ((header.crc & 3) != 0) return 0;

  // Packing is a function of the input alone: nothing carries over from the run before.
  keg::MemoryStream again_source(data, size);
  keg::MemoryStream again;
  keg::EntryHeader again_header = fresh_header();
  const keg::EncodeResult again_result =
      keg::encode_entry(encoder(), again_source, again, again_header);
  check(again_result.status == keg::EncodeStatus::ok && again_result.method == method &&
            again_header.size == header.size && again.size() == archive.size() &&
            keg_fuzz::same_bytes(again.data(), archive.data(), archive.size()),
        "packing the same input twice gave different bytes");

  if (header.size > 0) {
    // A disk that fills up somewhere inside the entry.
    keg::MemoryStream full_source(data, size);
    keg::MemoryStream full;
    full.set_write_limit(header.crc % header.size);
    keg::EntryHeader full_header = fresh_header();
    check(keg::encode_entry(encoder(), full_source, full, full_header).status ==
              keg::EncodeStatus::write_failed,
          "a full disk went unnoticed while packing");
  }
  return 0;
}
