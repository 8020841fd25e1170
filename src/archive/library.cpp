// libkeg (include/keg/keg.h) over the archive layer: each object holds a Session of its own
// (a library session: host paths as given, no directory snapshot), with warnings and notes
// off, walks with the archive layer's own steps and turns its fatal errors into Results.
#include <keg/keg.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "archive/archive.h"
#include "engine/shown_name.h"
#include "platform/host_files.h"

namespace keg::lib {

namespace {

// Every failing Result in the code below is built here, and so is the stray-byte warning in
// next(): the name says failure, but Code::warning still counts as ok().
Result failure(Code code, const std::string& message) { return Result{code, message}; }

// The code of a failure the layer below reported by its message alone: the walk's, the
// opening's, and the reads' and writes'.
Code code_of(const std::string& message) {
  // These texts are the only link between a message and its code, so rewording one in the layer
  // below changes what callers get. "Read fail: A.KEG" gives io_failure, while "Archive truncated
  // in header: A.KEG" matches nothing here and ends as not_an_archive.
  for (const char* io : {"Read fail", "Write fail", "Cannot read archive", "Cannot lock",
                         "Archive name too long", "Set timestamp fail"}) {
    // rfind with position 0 can match only at the very start, so the same words later in a
    // message, say inside a file name, do not count.
    if (message.rfind(io, 0) == 0) return Code::io_failure;
  }
  if (message.find(" is in use") != std::string::npos) return Code::io_failure;
  return Code::not_an_archive;
}

// What a failed call of the layer below said.
template <typename Work>
Result attempt(Work&& work) {
  // Only these two exception types become Results. std::bad_alloc passes through to the caller, as
  // the contract in keg.h says.
  try {
    return work();
  } catch (const FatalError& error) {
    return failure(code_of(error.message), error.message);
  } catch (const ProgramExit&) {
    // ProgramExit brings no text that is used here, so the message is a fixed one.
    return failure(Code::io_failure, "Program exit");
  }
}

// The functions that open or create an archive call this before the session opens any file, so the
// options already hold during the opening.
void quiet(Session& s) {
  s.opt_warnings = 0;
  s.opt_notes = 0;
  s.opt_keep_backup = 1;  // a file of the backup's name is none of the library's business
}

// Hands an entry's bytes to the caller's sink, a buffer at a time.
class SinkStream final : public ByteStream {
 public:
  // The write window covers the whole of buffer_ from the start; flush() and overflow() rely on
  // wpos_ always pointing into it.
  explicit SinkStream(Sink& sink) : sink_(sink) {
    wpos_ = buffer_;
    wend_ = buffer_ + sizeof buffer_;
  }
  bool seek(std::int64_t, Whence) override { return false; }
  std::int64_t tell() override { return -1; }
  bool flush() override {
    // A refusal by the sink is final: write_failed_ stays set, and later flushes throw their bytes
    // away without calling the sink again. An empty buffer does not reach the sink either.
    if (wpos_ > buffer_ && !write_failed_) {
      write_failed_ = !sink_.write(buffer_, static_cast<std::size_t>(wpos_ - buffer_));
    }
    // The window is emptied after a failure too, so wpos_ can never run past the buffer.
    wpos_ = buffer_;
    return !write_failed_;
  }

 protected:
  int underflow() override { return -1; }
  // The full buffer goes out first, which brings wpos_ back to the start and makes room for c.
  // After a failed write c is not stored and -1 is returned.
  int overflow(int c) override {
    if (!flush()) return -1;
    *wpos_++ = static_cast<std::uint8_t>(c);
    return c;
  }

 private:
  Sink& sink_;
  std::uint8_t buffer_[16384];
};

// Reads the caller's Source for the engine: its start again is its rewind.
class SourceStream final : public ByteStream {
 public:
  explicit SourceStream(Source& source) : source_(source) {}
  bool seek(std::int64_t offset, Whence whence) override {
    // The one seek possible is to offset 0 from the start. The tests run in this order so that the
    // source is rewound only for that request.
    if (offset != 0 || whence != Whence::set || !source_.rewind()) return false;
    // Bytes still buffered from the first pass must go, or the second pass would begin with them
    // instead of the start of the source.
    rpos_ = rend_ = nullptr;
    position_ = 0;
    return true;
  }
  // position_ counts what was taken from the source, so the unread part of the buffer is
  // subtracted. With 65536 bytes fetched and 100 of them consumed, this is 65536 - 65436 = 100.
  std::int64_t tell() override { return position_ - (rend_ - rpos_); }
  bool flush() override { return true; }
  // The source ran past the most an entry may hold; its read was failed there.
  bool too_large() const { return too_large_; }

 protected:
  int underflow() override {
    // The test comes before the read, so a source of exactly 2147483647 bytes still reaches its
    // normal end. One byte more makes position_ 2147483648, and the next call fails here. Setting
    // read_failed_ too makes the encoder stop as for a bad read; too_large_ lets Writer::add tell
    // the two apart.
    if (position_ > INT32_MAX) {
      too_large_ = read_failed_ = true;
      return -1;
    }
    std::ptrdiff_t n = source_.read(buffer_, sizeof buffer_);
    if (n <= 0) {
      // The end and a failure both return -1; only read_failed_ separates them, and without it a
      // broken source would be packed as a shorter file.
      if (n < 0) read_failed_ = true;
      rpos_ = rend_ = nullptr;
      return -1;
    }
    // A source that reports more bytes than it was asked for must not push rend_ beyond buffer_.
    n = std::min<std::ptrdiff_t>(n, static_cast<std::ptrdiff_t>(sizeof buffer_));
    position_ += n;
    rpos_ = buffer_;
    rend_ = buffer_ + n;
    // The first new byte is handed over at once, so rpos_ is already one past it.
    return *rpos_++;
  }
  int overflow(int) override { return -1; }

 private:
  Source& source_;
  std::int64_t position_ = 0;  // of the end of what the buffer holds
  bool too_large_ = false;
  std::uint8_t buffer_[65536];
};

// The entry name as keg stores it: upper case, 0 bytes after it; false when it is no name keg
// would give an entry.
bool stored_name(const std::string& name, char (&stored)[ENTRY_NAME_SIZE]) {
  // A name may have 12 bytes at most, which leaves a 0 byte to end it. A 0 inside the name is
  // refused because the C string functions below would see only the part before it.
  if (name.size() >= ENTRY_NAME_SIZE || name.find('\0') != std::string::npos) return false;
  // The whole field goes into the archive through encode_header_record, not just the name, so the
  // bytes after the name have to be 0.
  std::memset(stored, 0, sizeof stored);
  name.copy(stored, name.size());
  upper_case_in_place(stored);
  // Wildcards are refused by a test of their own, so a pattern such as *.TXT cannot become an
  // entry name.
  return is_dos_name_word(stored) && std::strpbrk(stored, "*?") == nullptr;
}

}  // namespace

std::string shown_name(const std::string& text) { return caret_form(text); }

// A value outside the enum also leaves the switch and is called "crunched", so the result is never
// null.
const char* method_name(Method method) {
  switch (method) {
    case Method::stored_old:
    case Method::stored:
      return "stored";
    case Method::packed:
      return "packed";
    case Method::squeezed:
      return "squeezed";
    case Method::crunched_plain:
    case Method::crunched:
      break;
  }
  return "crunched";
}

// The words are split by their bit fields. Date 0x586F gives 44, 3 and 15, that is 15 March 2024;
// time 0x6DAF gives 13, 45 and 15, that is 13:45:30, the last field being doubled.
CalendarTime calendar_time(std::uint16_t date, std::uint16_t time) {
  CalendarTime when;
  when.year = 1980 + (date >> 9);
  when.month = (date >> 5) & 15;
  when.day = date & 31;
  when.hour = time >> 11;
  when.minute = (time >> 5) & 63;
  when.second = (time & 31) * 2;
  return when;
}

// Years outside the seven-bit range become the first or the last day that fits, 1 January 1980 or
// 31 December 2107. Within it each field is clamped alone, so month 13 becomes 12, but 31 February
// is left as it is.
std::uint16_t dos_date(const CalendarTime& when) {
  if (when.year < 1980) return (1 << 5) | 1;
  if (when.year > 2107) return static_cast<std::uint16_t>((127 << 9) | (12 << 5) | 31);
  return static_cast<std::uint16_t>(((when.year - 1980) << 9) |
                                    (std::clamp(when.month, 1, 12) << 5) |
                                    std::clamp(when.day, 1, 31));
}

// The year is tested here as well, so that both words clamp together: too early gives midnight,
// too late gives 23:59:58 (29 * 2). An odd second is rounded down, 31 becoming 30.
std::uint16_t dos_time(const CalendarTime& when) {
  if (when.year < 1980) return 0;
  if (when.year > 2107) return static_cast<std::uint16_t>((23 << 11) | (59 << 5) | 29);
  return static_cast<std::uint16_t>((std::clamp(when.hour, 0, 23) << 11) |
                                    (std::clamp(when.minute, 0, 59) << 5) |
                                    (std::clamp(when.second, 0, 59) / 2));
}

bool DescriptorSink::write(const void* data, std::size_t count) {
  return write_to_descriptor(fd_, data, count);
}

std::ptrdiff_t DescriptorSource::read(void* data, std::size_t count) {
  std::ptrdiff_t n = read_descriptor_at(fd_, data, count, offset_);
  // Only bytes really read move the offset, so a short read goes on where it stopped, and an end
  // or failure leaves the place unchanged.
  if (n > 0) offset_ += n;
  return n;
}

// What must last from one call to the next: the session owns the archive stream, and current with
// data_start tells where the last entry's data begin and end. A data_start of -1 means there is no
// entry to unpack or to pass.
struct Reader::State {
  Session session{Session::Use::library};
  Decoder decoder;
  EntryHeader current;
  std::int64_t data_start = -1;  // of the entry next() gave last, until it is passed
};

Reader::Reader(std::unique_ptr<State> state) : state_(std::move(state)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

Expected<Reader> Reader::open(const std::string& path) {
  auto state = std::make_unique<State>();
  quiet(state->session);
  // The names are set before open_archive, which takes no path of its own.
  if (!state->session.retarget_archive_names(path.c_str())) {
    return failure(Code::invalid_argument, "Archive name too long: " + caret_form(path));
  }
  Result result = attempt([&] {
    state->session.open_archive(0);
    return Result{};
  });
  if (!result) return result;
  return Reader(std::move(state));
}

Expected<Reader> Reader::open_descriptor(int fd) {
  auto state = std::make_unique<State>();
  quiet(state->session);
  // There is no path here, so this made-up name stands in for it in messages, for example
  // "descriptor 3".
  const std::string name = "descriptor " + std::to_string(fd);
  state->session.retarget_archive_names(name.c_str());
  state->session.archive_stream = read_descriptor_copy(fd);
  if (!state->session.archive_stream) {
    return failure(Code::io_failure, "Cannot read archive: " + name);
  }
  return Reader(std::move(state));
}

// Each call passes the data of the entry given before, takes one step of the walk and, for an
// entry, notes where its data start. The walk object is new each time; the place in the archive is
// kept by the stream and by data_start.
Next Reader::next() {
  Next next;
  next.result = attempt([&] {
    Session& s = state_->session;
    ByteStream& stream = *s.archive_stream;
    EntryHeader& header = state_->current;
    ArchiveReader walk(s, &stream);
    if (state_->data_start >= 0) {
      // On after the entry given last, wherever unpacking it left the stream: by a seek, or
      // on a stream that cannot seek by reading what is left of it.
      const std::int64_t data_end = state_->data_start + static_cast<std::int64_t>(header.size);
      // This is cleared before anything can fail. If moving on fails, or no further entry comes,
      // unpack() then refuses instead of decoding from an unknown place.
      state_->data_start = -1;
      if (!stream.seek(data_end, Whence::set)) {
        const std::int64_t here = stream.tell();
        // A stream that cannot seek can only go forward, so an unknown place or one already past
        // the data cannot be mended.
        if (here < 0 || here > data_end) {
          return failure(Code::io_failure, "Read fail: " + caret_form(s.archive_name));
        }
        // What is left is at most header.size, so it fits 32 bits. With data at 29 and size 100
        // the data end at 129; if unpacking stopped at 80, 49 bytes are skipped.
        walk.skip(static_cast<std::uint32_t>(data_end - here));
        walk.check_read();
      }
    }
    const ArchiveReader::Step& step = walk.step(header);
    Result said;
    // All the stray bytes of one step share a single warning. It is also returned at the end of
    // the archive, so a result with a warning and no entry still means a normal end; a failure
    // below replaces it.
    if (step.stray_bytes > 0) said = failure(Code::warning, walk.stray_warning());
    switch (step.kind) {
      case ArchiveReader::Step::Kind::end:
        return said;
      case ArchiveReader::Step::Kind::failed:
        return failure(code_of(step.message), step.message);
      case ArchiveReader::Step::Kind::newer_method:
        return failure(Code::newer_method, "I don't know how to handle file " +
                                               caret_form(step.name) + " in archive " +
                                               caret_form(s.archive_name));
      case ArchiveReader::Step::Kind::entry:
        break;
    }
    // The header has just been read, so the stream stands on the first data byte. The other
    // outcomes return earlier and leave data_start at -1.
    state_->data_start = stream.tell();
    Entry entry;
    entry.name = std::string(header.name_view());
    entry.size = header.size;
    entry.length = header.length;
    entry.date = header.date;
    entry.time = header.time;
    entry.crc = header.crc;
    // step() has already turned the oldest stored method into the ordinary one, so that difference
    // does not show here.
    entry.method = static_cast<Method>(header.method);
    // The entry is set last, so after a failure next.entry is empty and the walk loop of a caller
    // stops.
    next.entry = std::move(entry);
    return said;
  });
  return next;
}

Result Reader::unpack(Sink& sink) {
  // This holds before the first next(), after the end and after a step that failed.
  if (state_->data_start < 0) return failure(Code::invalid_argument, "No entry to unpack");
  return attempt([&] {
    Session& s = state_->session;
    const EntryHeader& header = state_->current;
    SinkStream out(sink);
    DecodeResult result =
        decode_entry(state_->decoder, *s.archive_stream, &out, header, header.method);
    out.flush();
    const std::string name = ShownName(header).c_str();
    switch (result.status) {
      case DecodeStatus::ok:
        return Result{};
      case DecodeStatus::check_failed:
        // When both the CRC and the length differ, the message names the CRC.
        return failure(
            Code::entry_damaged,
            "File " + name + (result.crc_differs ? " fails CRC check" : " fails length check"));
      case DecodeStatus::unknown_method:
        return failure(Code::newer_method, "I don't know how to unpack file " + name);
      case DecodeStatus::invalid_tree:
        return failure(Code::entry_damaged,
                       "File " + name + " cannot be unpacked (invalid decode tree)");
      case DecodeStatus::looping_links:
        return failure(Code::entry_damaged,
                       "File " + name + " cannot be unpacked (string links loop)");
      case DecodeStatus::read_failed:
        return failure(Code::io_failure, "Read fail: " + caret_form(s.archive_name));
      case DecodeStatus::write_failed:
        break;
    }
    return failure(Code::io_failure, "Write fail");
  });
}

// The path is kept for removing an unfinished file, and last_name for the order of names. Both are
// as the writer last succeeded with them.
struct Writer::State {
  Session session{Session::Use::library};
  Encoder encoder;
  std::string path;
  std::string last_name;  // of the entry added last, as stored
  bool finished = false;

  // Packs source as the entry name at the end of the archive; an entry that cannot be
  // written whole leaves nothing of itself.
  Result add(const std::string& name, std::uint16_t date, std::uint16_t time, ByteStream& source);
};

Writer::Writer(std::unique_ptr<State> state) : state_(std::move(state)) {}
Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;

Writer::~Writer() {
  // A moved-from Writer has no state and so owns no file; a finished one must keep its file.
  if (!state_ || state_->finished) return;
  // The stream is closed before the file is deleted, since some systems do not delete a file that
  // is open.
  state_->session.archive_stream.reset();
  delete_host_file(state_->path.c_str());
}

Expected<Writer> Writer::create(const std::string& path) {
  auto state = std::make_unique<State>();
  quiet(state->session);
  if (!state->session.retarget_archive_names(path.c_str())) {
    return failure(Code::invalid_argument, "Archive name too long: " + caret_form(path));
  }
  // When creation fails no Writer comes into being, so the destructor never deletes a file that
  // already had this name.
  state->session.archive_stream = create_host_file(path.c_str());
  if (!state->session.archive_stream) {
    return failure(Code::io_failure, "Cannot create archive: " + caret_form(path));
  }
  state->path = path;
  return Writer(std::move(state));
}

// The header is written twice: once to hold its place while the data are packed behind it, then
// again, over the first, when method and sizes are known. The archive stream must therefore be
// able to seek.
Result Writer::State::add(const std::string& name, std::uint16_t date, std::uint16_t time,
                          ByteStream& source) {
  if (finished) return failure(Code::invalid_argument, "The archive is finished");
  EntryHeader header;
  if (!stored_name(name, header.name)) {
    return failure(Code::invalid_argument, "Not a DOS file name: " + caret_form(name));
  }
  const std::string stored(header.name_view());
  // keg keeps its entries in ascending order of names, and updates them by that order.
  if (!last_name.empty() && compare_names(last_name.c_str(), stored.c_str()) >= 0) {
    return failure(Code::invalid_argument, "Entry " + stored + " does not come after " + last_name);
  }
  Result result = attempt([&] {
    Session& s = session;
    ByteStream& archive = *s.archive_stream;
    ArchiveWriter writer(s, archive);
    header.date = date;
    header.time = time;
    const std::int64_t header_position = archive.tell();
    // write_header notes each entry's stamp in the session, and the finished archive is stamped
    // with the newest. Without these copies a dropped entry could still date the archive.
    const std::uint16_t kept_date = s.newest_date;
    const std::uint16_t kept_time = s.newest_time;
    // Nothing of an entry that cannot be written whole stays: the next one goes in its place.
    auto drop = [&](Code code, const std::string& message) {
      s.newest_date = kept_date;
      s.newest_time = kept_time;
      // The next add() takes its header position from tell(), so going back here is what puts the
      // next entry in this one's place.
      if (!archive.seek(header_position, Whence::set)) {
        return failure(Code::io_failure, "Write fail (disk full?)");
      }
      return failure(code, message);
    };
    header.method = METHOD_CRUNCHED_PLAIN;  // a placeholder until the sizes are known
    // Every method but METHOD_END gives a header of the same length, so the second one fits
    // exactly over this one. METHOD_END as the placeholder would write two bytes only, and the
    // data would start too early.
    writer.write_header(header);
    EncodeResult encoded = encode_entry(encoder, source, archive, header);
    switch (encoded.status) {
      case EncodeStatus::ok:
        break;
      case EncodeStatus::read_failed:
      case EncodeStatus::rewind_failed:
        return drop(Code::io_failure, "Read fail: " + stored);
      case EncodeStatus::source_changed:
        return drop(Code::io_failure, "File changed while being added: " + stored);
      case EncodeStatus::write_failed:
        return drop(Code::io_failure, "Write fail (disk full?)");
    }
    header.method = encoded.method;
    // Rewriting the header leaves the stream just behind it, so the end of the data is kept to
    // return to. With a header at 0 and 100 bytes of data, the rewrite ends at 29 and the next
    // entry must start at 129.
    const std::int64_t data_end = archive.tell();
    if (!archive.seek(header_position, Whence::set)) {
      return failure(Code::io_failure, "Write fail (disk full?)");
    }
    writer.write_header(header);
    if (!archive.seek(data_end, Whence::set)) {
      return failure(Code::io_failure, "Write fail (disk full?)");
    }
    return Result{};
  });
  // Only an entry that was added moves the order on, so after a failure the same name can be tried
  // again.
  if (result) last_name = stored;
  return result;
}

Result Writer::add(const std::string& name, std::uint16_t date, std::uint16_t time,
                   const void* data, std::size_t size) {
  // The same limit and message as for a Source, but known here before anything is written.
  if (size > static_cast<std::size_t>(INT32_MAX)) {
    return failure(Code::invalid_argument, "File too large for an archive: " + caret_form(name));
  }
  // This is a view of the caller's memory, which must stay valid and unchanged until add()
  // returns.
  MemoryView source(data, size);
  return state_->add(name, date, time, source);
}

Result Writer::add(const std::string& name, std::uint16_t date, std::uint16_t time,
                   Source& source) {
  // The stream holds a 64 KiB buffer within itself; on the heap it takes no room on the calling
  // thread's stack.
  auto stream = std::make_unique<SourceStream>(source);
  Result result = state_->add(name, date, time, *stream);
  // State::add saw only a failed read and has dropped the entry; its io_failure is replaced here
  // by the real reason.
  if (stream->too_large()) {
    return failure(Code::invalid_argument, "File too large for an archive: " + caret_form(name));
  }
  return result;
}

Result Writer::finish() {
  // A second finish() does nothing and succeeds, so no second end marker is written.
  if (state_->finished) return Result{};
  Result result = attempt([&] {
    Session& s = state_->session;
    // The end marker comes before the closing, the same two steps as ArchiveWriter::finish(). It
    // carries no record and does not touch the newest stamp.
    ArchiveWriter(s, *s.archive_stream).write_header(EntryHeader{});
    s.close_archive(1);
    return Result{};
  });
  // After a failure this stays false, so the destructor still removes the file.
  state_->finished = result.ok();
  return result;
}

}  // namespace keg::lib
