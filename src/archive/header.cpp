// The entry header record and the walk over an archive's entries.
#include <algorithm>
#include <cstring>

#include "archive/archive.h"
#include "engine/shown_name.h"

namespace keg {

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

// What looked like the end of the archive may have been a read that failed: that is never the
// end, or a change would drop every entry after it.
void ArchiveReader::check_read() const {
  if (stream_->read_failed()) {
    const std::string shown = caret_form(session_.archive_name);
    fatal_error_because(failure_reason_of(*stream_), shown, "Read fail: %s", shown.c_str());
  }
}

ArchiveReader::Mark ArchiveReader::read_mark(EntryHeader& header) {
  if (stream_->at_end()) {
    check_read();
    return Mark::end_of_file;
  }
  int c = stream_->get();
  if (c < 0) check_read();
  if (c != ENTRY_MARK) return Mark::stray;
  header.method = stream_->get();
  if (header.method < 0) check_read();
  return header.method == METHOD_END ? Mark::end_marker : Mark::entry;
}

bool ArchiveReader::read_record(EntryHeader& header) {
  std::uint8_t record[HEADER_RECORD_SIZE] = {};
  int wanted = header.method == METHOD_STORED_OLD ? OLD_HEADER_RECORD_SIZE : HEADER_RECORD_SIZE;
  std::size_t got = header.method < 0 ? 0 : stream_->read(record, static_cast<std::size_t>(wanted));
  check_read();
  decode_header_record(record, wanted, header);
  return header.method >= 0 && got == static_cast<std::size_t>(wanted);
}

const ArchiveReader::Step& ArchiveReader::step(EntryHeader& header) {
  // One record for every step of this walk: nothing is made or moved for an ordinary entry.
  Step& step = step_;
  step.kind = Step::Kind::end;
  step.stray_bytes = 0;
  step.bytes_after_end = false;
  if (stream_ == nullptr) return step;
  const char* archive_name = session_.archive_name;
  auto failed = [&](std::string message) -> const Step& {
    step.kind = Step::Kind::failed;
    step.message = std::move(message);
    return step;
  };
  // A failed read is the end of the walk like any other failure, after the stray bytes read so
  // far have had their say.
  try {
    Mark mark = read_mark(header);
    if (mark == Mark::end_of_file) return step;
    while (mark == Mark::stray) {
      if (step.stray_bytes == MAX_STRAY_BYTES) {
        return failed(caret_form(archive_name) + " is not an archive");
      }
      ++step.stray_bytes;
      mark = read_mark(header);
      if (mark == Mark::end_of_file) return failed("Archive length error");
    }

    // The end of the file right after the mark reads as -1: an invalid method like 0x80..0xFF.
    if (header.method < 0 || header.method >= 0x80) {
      return failed("Invalid header in archive " + caret_form(archive_name));
    }
    if (mark == Mark::end_marker) {
      // What follows the end marker of the archive a change reads would not reach the new one.
      // Only there is it looked for: a reader of a pipe would wait for its end.
      step.bytes_after_end = stream_ == session_.old_stream.get() && !stream_->at_end();
      check_read();
      return step;
    }

    if (header.method > METHOD_CRUNCHED) {
      char name[ENTRY_NAME_SIZE + 1] = {};
      stream_->read(name, ENTRY_NAME_SIZE);
      check_read();
      step.kind = Step::Kind::newer_method;
      step.name = std::string(std::string_view(name));
      return step;
    }

    // Every caller goes on to copy, skip or unpack size bytes: a header cut short by the end of
    // the file must not be taken for an entry.
    if (!read_record(header)) {
      return failed("Archive truncated in header: " + caret_form(archive_name));
    }
  } catch (const FatalError& error) {
    return failed(error.message);
  }
  if (header.method == METHOD_STORED_OLD) header.method = METHOD_STORED;
  step.kind = Step::Kind::entry;
  return step;
}

std::string ArchiveReader::stray_warning() const {
  return caret_form(session_.archive_name) + " is not an archive, or is out of sync";
}

bool ArchiveReader::next(EntryHeader& header) {
  const Step& step = this->step(header);
  for (int i = 0; i < step.stray_bytes; ++i) {
    if (session_.opt_warnings) print("%s\n", stray_warning().c_str());
    session_.note_problem();
  }
  if (step.stray_bytes > 0 || step.bytes_after_end) session_.note_unread_bytes();
  switch (step.kind) {
    case Step::Kind::entry:
      return true;
    case Step::Kind::end:
      return false;
    case Step::Kind::failed:
      fatal_error("%s", step.message.c_str());
    case Step::Kind::newer_method:
      break;
  }
  print("I don't know how to handle file %s in archive %s\n", ShownName(step.name).c_str(),
        caret_form(session_.archive_name).c_str());
  print("I think you need a newer version of KEG.\n");
  throw ProgramExit{1};
}

void ArchiveReader::skip(std::uint32_t count) {
  if (count == 0) return;
  if (stream_->seek(static_cast<std::int64_t>(count), Whence::current)) return;
  // A stream that cannot seek is read through instead.
  std::uint8_t buffer[16384];
  while (count > 0) {
    std::size_t chunk = std::min<std::size_t>(count, sizeof buffer);
    if (stream_->read(buffer, chunk) < chunk) {
      check_read();
      return;
    }
    count -= static_cast<std::uint32_t>(chunk);
  }
}

void ArchiveReader::return_to(std::int64_t offset) {
  if (!stream_->seek(offset, Whence::set))
    fatal_error("Read fail: %s", caret_form(session_.archive_name).c_str());
}

void put_header(ByteStream& stream, const EntryHeader& header) {
  stream.put(ENTRY_MARK);
  stream.put(static_cast<std::uint8_t>(header.method));
  if (header.method == METHOD_END) return;
  std::uint8_t record[HEADER_RECORD_SIZE];
  encode_header_record(header, record);
  stream.write(record, sizeof record);
}

void ArchiveWriter::write_header(const EntryHeader& header) {
  put_header(stream_, header);
  if (header.method != METHOD_END) session_.note_stamp(header);
}

void ArchiveWriter::copy_bytes(ArchiveReader& from, std::uint32_t count) {
  auto* to_file = dynamic_cast<FileStream*>(&stream_);
  auto* from_file = dynamic_cast<FileStream*>(&from.stream());
  if (to_file != nullptr && from_file != nullptr) {
    // File to file the bytes need not pass through this process.
    if (to_file->copy_from(*from_file, count) == count) return;
    if (to_file->write_failed()) {
      fatal_error_because(to_file->failure_reason(), caret_form(session_.archive_name),
                          "Write fail (disk full?)");
    }
    from.check_read();
    fatal_error("Archive truncated in data: %s", caret_form(session_.archive_name).c_str());
  }
  std::uint8_t buffer[16384];
  while (count > 0) {
    std::size_t chunk = std::min<std::size_t>(count, sizeof buffer);
    std::size_t got = from.stream().read(buffer, chunk);
    // An entry whose data run past the end of the old archive is damaged; filling the gap would
    // write up to 4 GiB of filler for one bad size field. The change stops instead, and the old
    // archive stays whole under its backup name.
    if (got < chunk) {
      from.check_read();
      fatal_error("Archive truncated in data: %s", caret_form(session_.archive_name).c_str());
    }
    if (!stream_.write(buffer, chunk)) {
      fatal_error_because(failure_reason_of(stream_), caret_form(session_.archive_name),
                          "Write fail (disk full?)");
    }
    count -= static_cast<std::uint32_t>(chunk);
  }
}

void ArchiveWriter::copy_entry(ArchiveReader& from, const EntryHeader& header) {
  write_header(header);
  copy_bytes(from, header.size);
}

void ArchiveWriter::finish() {
  write_header(EntryHeader{});
  session_.close_archive(1);
}

}  // namespace keg
