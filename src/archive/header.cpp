// The entry header record and the walk over an archive's entries.
#include <algorithm>
#include <cstring>

#include "archive/archive.h"
#include "engine/shown_name.h"

namespace keg {

std::int8_t entry_method = 0;
std::uint16_t newest_date = 0;
std::uint16_t newest_time = 0;

namespace {

void put16(std::uint8_t* out, std::uint16_t v) {
  out[0] = static_cast<std::uint8_t>(v);
  out[1] = static_cast<std::uint8_t>(v >> 8);
}

void put32(std::uint8_t* out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v));
  put16(out + 2, static_cast<std::uint16_t>(v >> 16));
}

std::uint16_t get16(const std::uint8_t* in) {
  return static_cast<std::uint16_t>(in[0] | (in[1] << 8));
}

std::uint32_t get32(const std::uint8_t* in) {
  return get16(in) | (static_cast<std::uint32_t>(get16(in + 2)) << 16);
}

// Offsets within the record that follows the method byte.
constexpr int NAME_AT = 0;
constexpr int SIZE_AT = 13;
constexpr int DATE_AT = 17;
constexpr int TIME_AT = 19;
constexpr int CRC_AT = 21;
constexpr int LENGTH_AT = 23;

constexpr int MAX_STRAY_BYTES = 10;

// What looked like the end of the archive may have been a read that failed: that is never the
// end, or a change would drop every entry after it.
void check_read(const ByteStream& stream) {
  if (stream.read_failed()) fatal_error("Read fail: %s", archive_name);
}

}  // namespace

void encode_header_record(const EntryHeader& header, std::uint8_t out[HEADER_RECORD_SIZE]) {
  std::memcpy(out + NAME_AT, header.name, ENTRY_NAME_SIZE);
  put32(out + SIZE_AT, header.size);
  put16(out + DATE_AT, header.date);
  put16(out + TIME_AT, header.time);
  put16(out + CRC_AT, header.crc);
  put32(out + LENGTH_AT, header.length);
}

void decode_header_record(const std::uint8_t* in, int count, EntryHeader& header) {
  std::memcpy(header.name, in + NAME_AT, ENTRY_NAME_SIZE);
  header.size = get32(in + SIZE_AT);
  header.date = get16(in + DATE_AT);
  header.time = get16(in + TIME_AT);
  header.crc = get16(in + CRC_AT);
  // The short record of the oldest stored entries has no length: the data are the file.
  header.length = count >= HEADER_RECORD_SIZE ? get32(in + LENGTH_AT) : header.size;
}

int read_header(EntryHeader& header, ByteStream* stream) {
  if (stream == nullptr) return 0;
  if (stream->at_end()) {
    check_read(*stream);
    return 0;
  }

  int c = stream->get();
  int skipped = 0;
  while (c != ENTRY_MARK) {
    check_read(*stream);
    if (skipped == MAX_STRAY_BYTES) fatal_error("%s is not an archive", archive_name);
    if (opt_warnings) print("%s is not an archive, or is out of sync\n", archive_name);
    note_problem();
    if (stream->at_end()) {
      check_read(*stream);
      fatal_error("Archive length error");
    }
    c = stream->get();
    ++skipped;
  }

  // The end of the file right after the mark reads as -1: an invalid method like 0x80..0xFF.
  c = stream->get();
  if (c < 0) check_read(*stream);
  entry_method = static_cast<std::int8_t>(c);
  if (entry_method < 0) fatal_error("Invalid header in archive %s", archive_name);
  if (entry_method == METHOD_END) return 0;

  if (entry_method > METHOD_CRUNCHED) {
    char name[ENTRY_NAME_SIZE + 1] = {};
    stream->read(name, ENTRY_NAME_SIZE);
    check_read(*stream);
    print("I don't know how to handle file %s in archive %s\n",
          ShownName(std::string_view(name)).c_str(), archive_name);
    print("I think you need a newer version of KEG.\n");
    throw ProgramExit{1};
  }

  std::uint8_t record[HEADER_RECORD_SIZE] = {};
  int wanted = entry_method == METHOD_STORED_OLD ? OLD_HEADER_RECORD_SIZE : HEADER_RECORD_SIZE;
  std::size_t got = stream->read(record, static_cast<std::size_t>(wanted));
  // Every caller goes on to copy, skip or unpack size bytes: a header cut short by the end of
  // the file must not be taken for an entry.
  if (got != static_cast<std::size_t>(wanted)) {
    check_read(*stream);
    fatal_error("Archive truncated in header: %s", archive_name);
  }
  decode_header_record(record, wanted, header);
  if (entry_method == METHOD_STORED_OLD) entry_method = METHOD_STORED;
  return 1;
}

void write_header(const EntryHeader& header, ByteStream& stream) {
  stream.put(ENTRY_MARK);
  stream.put(static_cast<std::uint8_t>(entry_method));
  if (entry_method == METHOD_END) return;
  std::uint8_t record[HEADER_RECORD_SIZE];
  encode_header_record(header, record);
  stream.write(record, sizeof record);
  // Failed writes stay on the stream and are caught when the archive is closed.
  if (header.date > newest_date || (header.date == newest_date && header.time > newest_time)) {
    newest_date = header.date;
    newest_time = header.time;
  }
}

void copy_bytes(ByteStream& from, ByteStream& to, std::uint32_t count) {
  std::uint8_t buffer[16384];
  while (count > 0) {
    std::size_t chunk = std::min<std::size_t>(count, sizeof buffer);
    std::size_t got = from.read(buffer, chunk);
    // An entry whose data run past the end of the old archive is damaged; filling the gap would
    // write up to 4 GiB of filler for one bad size field. The change stops instead, and the old
    // archive stays whole under its backup name.
    if (got < chunk) {
      check_read(from);
      fatal_error("Archive truncated in data: %s", archive_name);
    }
    if (!to.write(buffer, chunk)) fatal_error("Write fail (disk full?)");
    count -= static_cast<std::uint32_t>(chunk);
  }
}

void skip_bytes(ByteStream& stream, std::uint32_t count) {
  if (count == 0) return;
  if (stream.seek(static_cast<std::int64_t>(count), Whence::current)) return;
  // A stream that cannot seek is read through instead.
  std::uint8_t buffer[16384];
  while (count > 0) {
    std::size_t chunk = std::min<std::size_t>(count, sizeof buffer);
    if (stream.read(buffer, chunk) < chunk) {
      check_read(stream);
      return;
    }
    count -= static_cast<std::uint32_t>(chunk);
  }
}

}  // namespace keg
