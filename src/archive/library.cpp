// libkeg (include/keg/keg.h) over the archive layer: each object holds a Session of its own,
// with warnings and notes off, and turns the fatal errors of the layer below into Results.
#include <keg/keg.h>

#include <cstring>
#include <new>

#include "archive/archive.h"

namespace keg::lib {

namespace {

// What a failed call of the layer below said.
template <typename Work>
Result attempt(Work&& work) {
  try {
    return work();
  } catch (const FatalError& error) {
    return Result{false, error.message};
  } catch (const ProgramExit&) {
    return Result{false, "Program exit"};
  }
}

Result failure(const std::string& message) { return Result{false, message}; }

void quiet(Session& s) {
  s.opt_warnings = 0;
  s.opt_notes = 0;
  s.opt_keep_backup = 1;  // a file of the backup's name is none of the library's business
}

// Hands an entry's bytes to the caller's sink, a buffer at a time.
class SinkStream final : public ByteStream {
 public:
  explicit SinkStream(Sink& sink) : sink_(sink) {
    wpos_ = buffer_;
    wend_ = buffer_ + sizeof buffer_;
  }
  bool seek(std::int64_t, Whence) override { return false; }
  std::int64_t tell() override { return -1; }
  bool flush() override {
    if (wpos_ > buffer_ && !write_failed_) {
      write_failed_ = !sink_.write(buffer_, static_cast<std::size_t>(wpos_ - buffer_));
    }
    wpos_ = buffer_;
    return !write_failed_;
  }

 protected:
  int underflow() override { return -1; }
  int overflow(int c) override {
    if (!flush()) return -1;
    *wpos_++ = static_cast<std::uint8_t>(c);
    return c;
  }

 private:
  Sink& sink_;
  std::uint8_t buffer_[16384];
};

}  // namespace

std::string shown_name(const std::string& text) { return caret_form(text); }

struct Reader::State {
  Session session;
  Decoder decoder;
  EntryHeader current;
  std::int64_t data_start = -1;  // of the entry next() gave last, until it is passed
};

Reader::Reader(std::unique_ptr<State> state) : state_(std::move(state)) {}
Reader::~Reader() = default;

Result Reader::open(const std::string& path, std::unique_ptr<Reader>& reader) {
  auto state = std::make_unique<State>();
  quiet(state->session);
  if (!state->session.retarget_archive_names(path.c_str())) {
    return failure("Archive name too long: " + caret_form(path));
  }
  Result result = attempt([&] {
    state->session.open_archive(0);
    return Result{};
  });
  if (result) reader.reset(new Reader(std::move(state)));
  return result;
}

Result Reader::next(Entry& entry, bool& at_end) {
  at_end = false;
  return attempt([&] {
    Session& s = state_->session;
    ByteStream& stream = *s.archive_stream;
    EntryHeader& header = state_->current;
    if (state_->data_start >= 0 &&
        !stream.seek(state_->data_start + static_cast<std::int64_t>(header.size), Whence::set)) {
      return failure("Read fail: " + caret_form(s.archive_name));
    }
    state_->data_start = -1;
    ArchiveReader walk(s, &stream);
    switch (walk.read_mark(header)) {
      case ArchiveReader::Mark::end_of_file:
      case ArchiveReader::Mark::end_marker:
        at_end = true;
        return Result{};
      case ArchiveReader::Mark::stray:
        return failure(caret_form(s.archive_name) + " is not an archive, or is out of sync");
      case ArchiveReader::Mark::entry:
        break;
    }
    if (header.method < METHOD_STORED_OLD || header.method > METHOD_CRUNCHED) {
      return failure("Invalid header in archive " + caret_form(s.archive_name));
    }
    if (!walk.read_record(header)) {
      return failure("Archive truncated in header: " + caret_form(s.archive_name));
    }
    state_->data_start = stream.tell();
    entry.name = std::string(header.name_view());
    entry.size = header.size;
    entry.length = header.length;
    entry.date = header.date;
    entry.time = header.time;
    entry.crc = header.crc;
    entry.method = header.method;
    return Result{};
  });
}

Result Reader::unpack(Sink& sink) {
  if (state_->data_start < 0) return failure("No entry to unpack");
  return attempt([&] {
    Session& s = state_->session;
    const EntryHeader& header = state_->current;
    SinkStream out(sink);
    DecodeResult result =
        decode_entry(state_->decoder, *s.archive_stream, &out, header, header.method);
    out.flush();
    const std::string name(ShownName(header).c_str());
    switch (result.status) {
      case DecodeStatus::ok:
        return Result{};
      case DecodeStatus::check_failed:
        return failure("File " + name +
                       (result.crc_differs ? " fails CRC check" : " fails length check"));
      case DecodeStatus::unknown_method:
        return failure("I don't know how to unpack file " + name);
      case DecodeStatus::invalid_tree:
        return failure("File " + name + " cannot be unpacked (invalid decode tree)");
      case DecodeStatus::looping_links:
        return failure("File " + name + " cannot be unpacked (string links loop)");
      case DecodeStatus::read_failed:
        return failure("Read fail: " + caret_form(s.archive_name));
      case DecodeStatus::write_failed:
        break;
    }
    return failure("Write fail");
  });
}

struct Writer::State {
  Session session;
  Encoder encoder;
  std::string path;
  bool finished = false;
};

Writer::Writer(std::unique_ptr<State> state) : state_(std::move(state)) {}

Writer::~Writer() {
  if (state_->finished) return;
  state_->session.archive_stream.reset();
  delete_file(state_->path.c_str());
}

Result Writer::create(const std::string& path, std::unique_ptr<Writer>& writer) {
  auto state = std::make_unique<State>();
  quiet(state->session);
  if (!state->session.retarget_archive_names(path.c_str())) {
    return failure("Archive name too long: " + caret_form(path));
  }
  state->session.archive_stream = open_file(path.c_str(), "wbx");
  if (!state->session.archive_stream) return failure("Cannot create archive: " + caret_form(path));
  state->path = path;
  writer.reset(new Writer(std::move(state)));
  return Result{};
}

Result Writer::add(const std::string& name, std::uint16_t date, std::uint16_t time,
                   const void* data, std::size_t size) {
  if (state_->finished) return failure("The archive is finished");
  if (!is_dos_name_word(name.c_str()) || name.find_first_of("*?") != std::string::npos) {
    return failure("Not a DOS file name: " + caret_form(name));
  }
  if (size > static_cast<std::size_t>(INT32_MAX))
    return failure("File too large for an archive: " + caret_form(name));
  return attempt([&] {
    Session& s = state_->session;
    ByteStream& archive = *s.archive_stream;
    ArchiveWriter writer(s, archive);
    EntryHeader header;
    std::memcpy(header.name, name.data(), name.size());
    header.date = date;
    header.time = time;
    MemoryStream source(data, size);
    const std::int64_t header_position = archive.tell();
    header.method = METHOD_CRUNCHED_PLAIN;  // a placeholder until the sizes are known
    writer.write_header(header);
    EncodeResult result = encode_entry(state_->encoder, source, archive, header);
    if (result.status != EncodeStatus::ok) return failure("Write fail");
    header.method = result.method;
    const std::int64_t data_end = archive.tell();
    if (!archive.seek(header_position, Whence::set)) return failure("Write fail");
    writer.write_header(header);
    if (!archive.seek(data_end, Whence::set)) return failure("Write fail");
    return Result{};
  });
}

Result Writer::finish() {
  if (state_->finished) return Result{};
  Result result = attempt([&] {
    Session& s = state_->session;
    ArchiveWriter(s, *s.archive_stream).write_header(EntryHeader{});
    s.close_archive(1);
    return Result{};
  });
  state_->finished = result.ok;
  return result;
}

}  // namespace keg::lib
