// encode_entry then decode_entry on arbitrary input: the input comes back byte for byte.
//
// Checks: the header's length and CRC describe the input; the bytes written are exactly the
// header's size; the method is one the packer writes, and its note says which; unpacking the
// entry gives the input back with a good CRC and leaves the stream exactly at the end of the
// packed data; packing the same input again gives the same bytes; and when the archive stream
// fills up before the entry is complete, packing ends with the disk-full fatal error instead of
// returning as if the entry had been written.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/engine.h"
#include "fuzz_common.h"

namespace {

using keg_fuzz::check;

const char* method_note(int method) {
  switch (method) {
    case keg::METHOD_STORED:
      return "storing, ";
    case keg::METHOD_PACKED:
      return "packing, ";
    case keg::METHOD_SQUEEZED:
      return "squeezing, ";
    case keg::METHOD_CRUNCHED:
      return "crunching, ";
    default:
      return nullptr;
  }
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
  keg::MemoryStream console;
  keg::EntryHeader header = fresh_header();
  const int method = keg::encode_entry(source, archive, header, {&console, true, true});

  check(header.length == size, "length is not the input's length");
  check(header.crc == keg_fuzz::crc16(data, size), "CRC is not the input's CRC");
  check(archive.size() == header.size, "bytes written differ from the header's size");
  const char* note = method_note(method);
  check(note != nullptr, "encode_entry chose a method it must never write");
  const std::string expected_notes = std::string(" analyzing, ") + note + "done.\n";
  check(console.size() == expected_notes.size() &&
            keg_fuzz::same_bytes(console.data(), expected_notes.data(), expected_notes.size()),
        "notes do not name the method chosen");
  if (size == 0) check(method == keg::METHOD_STORED && header.size == 0, "empty input not stored");
  check(header.size <= size || method != keg::METHOD_STORED, "stored size is not the length");
  check(header.size <= size, "the chosen method is larger than storing");

  // Unpack from a stream that goes on after the entry, as an archive does.
  std::string packed(reinterpret_cast<const char*>(archive.data()), archive.size());
  packed.append("\x1A\x00", 2);
  keg::MemoryStream in(packed.data(), packed.size());
  keg_fuzz::SinkStream out(size);
  const int result = keg::decode_entry(in, &out, header, method, {nullptr, true, true});
  check(result == 0, "the entry does not unpack with a good CRC");
  check(out.total() == size, "unpacked length differs");
  check(keg_fuzz::same_bytes(out.kept().data(), data, size), "unpacked bytes differ");
  check(in.tell() == static_cast<std::int64_t>(header.size),
        "unpacking did not stop at the end of the packed data");

  // The two checks below pack the input again; one input in four is enough for them, as the
  // fuzzer runs close variants of every input many times over.
  if ((header.crc & 3) != 0) return 0;

  // Packing is a function of the input alone: nothing carries over from the run before.
  keg::MemoryStream again_source(data, size);
  keg::MemoryStream again;
  keg::EntryHeader again_header = fresh_header();
  const int again_method = keg::encode_entry(again_source, again, again_header, {});
  check(again_method == method && again_header.size == header.size &&
            again.size() == archive.size() &&
            keg_fuzz::same_bytes(again.data(), archive.data(), archive.size()),
        "packing the same input twice gave different bytes");

  if (header.size > 0) {
    // A disk that fills up somewhere inside the entry.
    keg::MemoryStream full_source(data, size);
    keg::MemoryStream full;
    full.set_write_limit(header.crc % header.size);
    keg::EntryHeader full_header = fresh_header();
    bool failed = false;
    try {
      keg::encode_entry(full_source, full, full_header, {});
    } catch (const keg::FatalError& error) {
      check(error.message == "Write fail (disk full?)", "a full disk gave another message");
      failed = true;
    }
    check(failed, "a full disk went unnoticed while packing");
  }
  return 0;
}
