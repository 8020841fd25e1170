// libkeg: reading and writing KEG archives from other programs.
//
// Contract. keg::lib::Reader::open opens an archive (a host path) for reading; next() walks its
// entries one by one, and after each either unpack() writes the entry's contents to a Sink (its
// CRC and length checked) or the next call of next() passes over them. keg::lib::Writer::create
// makes a new archive (never over an existing file); add() packs one entry after another by the
// best method, exactly as the keg program packs them; finish() writes the end marker and
// commits the archive to disk, stamped with its newest entry. Every call returns a Result: the
// library never prints, never ends the process and throws nothing but std::bad_alloc. Objects
// are independent of each other: two of them may work at once on two threads. Not thread-safe
// within one object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace keg::lib {

struct Result {
  bool ok = true;
  // What went wrong, in the keg program's words; the names in it shown as shown_name shows
  // them, so the message may be printed as it is.
  std::string message;
  explicit operator bool() const { return ok; }
};

struct Entry {
  // The name as stored: an 8.3 name, at most 12 characters, in a sound archive; up to 13 bytes
  // of any value but 0 in a damaged or hostile one. Print it through shown_name.
  std::string name;
  std::uint32_t size = 0;    // packed bytes in the archive
  std::uint32_t length = 0;  // unpacked bytes
  std::uint16_t date = 0;    // DOS date word: day | month << 5 | (year - 1980) << 9
  std::uint16_t time = 0;    // DOS time word: seconds / 2 | minute << 5 | hour << 11
  std::uint16_t crc = 0;     // CRC-16 of the contents
  int method = 0;            // 1 to 6: stored, stored, packed, squeezed, crunched, crunched
};

// text as the keg program shows a name: every byte a terminal could take for a control is
// escaped (^[ for ESC, ^? for DEL, \x9B for an 8-bit control, \xC2\x9B for one in UTF-8), every
// other byte stays.
std::string shown_name(const std::string& text);

// Where unpack() puts an entry's contents; write returns false to stop with a failure.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool write(const void* data, std::size_t count) = 0;
};

class Reader {
 public:
  static Result open(const std::string& path, std::unique_ptr<Reader>& reader);
  ~Reader();
  // Reads the next entry's header into entry; at_end set (and entry untouched) at the end of
  // the archive.
  Result next(Entry& entry, bool& at_end);
  // Unpacks the entry next() gave last; a CRC or length that differs is a failed Result, after
  // every byte has gone to the sink.
  Result unpack(Sink& sink);

  struct State;

 private:
  explicit Reader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

class Writer {
 public:
  // Creates the archive at path; fails when anything already has that name.
  static Result create(const std::string& path, std::unique_ptr<Writer>& writer);
  // Abandons an archive that was not finished: its file is removed.
  ~Writer();
  // Packs size bytes at data as the entry name (an 8.3 name), with the DOS date and time words.
  // Entries are kept in the order they are added.
  Result add(const std::string& name, std::uint16_t date, std::uint16_t time, const void* data,
             std::size_t size);
  Result finish();

  struct State;

 private:
  explicit Writer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace keg::lib
