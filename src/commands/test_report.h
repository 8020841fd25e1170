// What the test command (t) says of each step of its walk: the text form's lines, or with
// --json the objects of the JSON listing (json_lines.h), in the same order. With --json an
// entry's object carries what its warnings would say (report_unpacked prints none then).
#pragma once

#include <cstdint>

#include "archive/archive.h"
#include "engine/engine.h"

namespace keg {

class TestReport {
 public:
  // With --json, standard output keeps its LF line ends from here on.
  explicit TestReport(const Session& s);

  // The archive ends without its end marker.
  void archive_truncated();
  // A stray byte before an entry (a warning, left out under w).
  void stray_byte();
  // An entry's header or data cut short by the end of the file.
  void truncated_in_file(const EntryHeader& header);
  // An entry unpacked, passing or not.
  void entry(const EntryHeader& header, const DecodeResult& result);
  // The last line: the count of errors (more than 20: the walk stopped there).
  void summary(int errors);

 private:
  void entry_as_json(const EntryHeader& header, const DecodeResult& result);

  const Session& s_;
  std::int64_t entries_ = 0;
  std::int64_t length_ = 0;
  std::int64_t size_ = 0;
};

}  // namespace keg
