// libkeg: reading and writing KEG archives from other programs. C++17 or later.
//
// Contract.
// - Reader::open opens an archive by its host path, exactly as given (no case folding);
//   Reader::open_descriptor reads one from a descriptor that the caller keeps (a pipe too, read
//   as a stream). next() walks the entries as the keg program's own readers walk them (one
//   walk, the same answers): it gives the next entry, or none at the end or at a failure, with
//   a Result; stray bytes that keg warns about before an entry come back as Code::warning
//   beside that entry. unpack() writes the entry's contents to a Sink, its CRC and length
//   checked; whatever unpack() did, the next call of next() goes on after the entry.
// - Writer::create makes a new archive, never over an existing file; add() packs one entry
//   after another by the best method, exactly as keg packs them, from memory (never copied) or
//   from a Source that it reads twice (a measuring pass, then the output pass). Names are
//   upper-cased as keg does, must be valid DOS 8.3 names and must come in keg's ascending order,
//   so that keg can update the archive; finish() writes the end marker and commits the archive
//   to disk, stamped with its newest entry. A Writer left unfinished removes its file.
// - Every call returns a Result: a Code to act on and the message keg would print (names in it
//   shown with their control bytes escaped, as keg shows them; Entry::name keeps the stored
//   bytes). The library never prints, never ends the process, leaves signal handlers alone and
//   throws nothing but std::bad_alloc.
// - Objects are independent: any number of readers and writers, on any threads, destroyed in
//   any order. One object is not to be used from two threads at once.
// Stable within a major version: the names and meanings of everything declared here, the
// values of Code and Method, and the fields of Entry (new ones may be added at the end).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#define KEG_VERSION_MAJOR 1
#define KEG_VERSION_MINOR 0
#define KEG_VERSION_PATCH 0
#define KEG_VERSION_STRING "1.0.0"

namespace keg::lib {

// What a call came to. warning: it did its work, and the message says what keg would warn of.
enum class Code {
  ok,
  warning,
  entry_damaged,     // an entry fails its CRC or length check, or cannot be unpacked
  not_an_archive,    // the file is no archive, or its walk cannot go on (cut short, damaged)
  newer_method,      // an entry of a packing method newer than this library knows
  io_failure,        // a file could not be opened, read, written or committed
  invalid_argument,  // the caller asked for what cannot be (a bad name, a call out of turn)
};

struct Result {
  Code code = Code::ok;
  std::string message;  // empty for ok; otherwise in the keg program's words
  bool ok() const { return code == Code::ok || code == Code::warning; }
  explicit operator bool() const { return ok(); }
};

// A value, or the Result that says why there is none.
template <typename T>
class Expected {
 public:
  Expected(T value) : value_(std::move(value)) {}            // NOLINT: a value converts
  Expected(Result failure) : result_(std::move(failure)) {}  // NOLINT: so does a failure
  bool has_value() const { return value_.has_value(); }
  explicit operator bool() const { return has_value(); }
  T& value() { return *value_; }
  T& operator*() { return *value_; }
  T* operator->() { return &*value_; }
  const Result& result() const { return result_; }

 private:
  std::optional<T> value_;
  Result result_;
};

enum class Method : int {
  stored_old = 1,  // read as stored: the oldest stored entries have a shorter header
  stored = 2,
  packed = 3,          // run-length code
  squeezed = 4,        // run-length code, then a static Huffman code
  crunched_plain = 5,  // 12-bit LZW codes
  crunched = 6,        // run-length code, then 12-bit LZW codes
};
// "stored", "packed", "squeezed" or "crunched".
const char* method_name(Method method);

// text as keg shows a name: every byte a terminal could take for a control is escaped (^[ for
// ESC, ^? for DEL, \x9B for an 8-bit control, \xC2\x9B for one in UTF-8), every other byte
// stays. The names in a Result's message are shown so already.
std::string shown_name(const std::string& text);

// A date and time as the calendar has them (local time), from the DOS words of an entry.
struct CalendarTime {
  int year = 1980;  // 1980 to 2107
  int month = 1;    // 1 to 12
  int day = 1;      // 1 to 31
  int hour = 0;
  int minute = 0;
  int second = 0;  // even: DOS keeps two-second steps
};
CalendarTime calendar_time(std::uint16_t date, std::uint16_t time);
// The DOS date and time words of a calendar time (clamped to 1980..2107, seconds halved).
std::uint16_t dos_date(const CalendarTime& when);
std::uint16_t dos_time(const CalendarTime& when);

struct Entry {
  // As stored: an 8.3 name in upper case, at most 12 bytes, in a sound archive; up to 13 bytes
  // of any value but 0 in a damaged or hostile one. Print it through shown_name.
  std::string name;
  std::uint32_t size = 0;    // packed bytes in the archive
  std::uint32_t length = 0;  // unpacked bytes
  std::uint16_t date = 0;    // DOS date word: day | month << 5 | (year - 1980) << 9
  std::uint16_t time = 0;    // DOS time word: seconds / 2 | minute << 5 | hour << 11
  std::uint16_t crc = 0;     // CRC-16 of the contents
  Method method = Method::stored;
  CalendarTime stamp() const { return calendar_time(date, time); }
};

// Where unpack() puts an entry's contents; write returns false to stop with a failure.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool write(const void* data, std::size_t count) = 0;
};

// Writes to a descriptor that the caller keeps open (and closes).
class DescriptorSink final : public Sink {
 public:
  explicit DescriptorSink(int fd) : fd_(fd) {}
  bool write(const void* data, std::size_t count) override;

 private:
  int fd_;
};

// Keeps the contents in memory.
class StringSink final : public Sink {
 public:
  bool write(const void* data, std::size_t count) override {
    bytes.append(static_cast<const char*>(data), count);
    return true;
  }
  std::string bytes;
};

// Where add() reads an entry's contents from: from its start, twice.
class Source {
 public:
  virtual ~Source() = default;
  // Up to count bytes into data: how many were read, 0 at the end, -1 on a failure.
  virtual std::ptrdiff_t read(void* data, std::size_t count) = 0;
  // Back to the start for the second pass; false when that cannot be.
  virtual bool rewind() = 0;
};

// Reads a regular file open on a descriptor that the caller keeps, from offset 0, by
// positioned reads: the descriptor's own offset is left alone.
class DescriptorSource final : public Source {
 public:
  explicit DescriptorSource(int fd) : fd_(fd) {}
  std::ptrdiff_t read(void* data, std::size_t count) override;
  bool rewind() override {
    offset_ = 0;
    return true;
  }

 private:
  int fd_;
  std::int64_t offset_ = 0;
};

// The next step of a walk: an entry, or none (the end of the archive when result is ok).
struct Next {
  std::optional<Entry> entry;
  Result result;  // ok; warning (stray bytes passed over before this entry); or the failure
  explicit operator bool() const { return entry.has_value(); }
};

class Reader {
 public:
  static Expected<Reader> open(const std::string& path);
  // fd stays the caller's: the reader reads a copy of it from where it stands.
  static Expected<Reader> open_descriptor(int fd);
  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  ~Reader();

  Next next();
  // Unpacks the entry next() gave last; a CRC or length that differs is Code::entry_damaged,
  // after every byte up to the entry's length has gone to the sink (data that run past it are
  // cut off there and fail the length check).
  Result unpack(Sink& sink);

  struct State;

 private:
  explicit Reader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

class Writer {
 public:
  // Creates the archive at path (exactly that name); fails when anything already has it.
  static Expected<Writer> create(const std::string& path);
  Writer(Writer&&) noexcept;
  Writer& operator=(Writer&&) noexcept;
  // Abandons an archive that was not finished: its file is removed.
  ~Writer();

  // Packs size bytes at data (not copied) as the entry name, stamped with the DOS date and
  // time words.
  Result add(const std::string& name, std::uint16_t date, std::uint16_t time, const void* data,
             std::size_t size);
  // The same from a source, read twice; a source that changes between its passes (its length
  // or its bytes) is Code::io_failure, and nothing of that entry is kept.
  Result add(const std::string& name, std::uint16_t date, std::uint16_t time, Source& source);
  Result finish();

  struct State;

 private:
  explicit Writer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace keg::lib
