// The listing in JSON Lines (--json for l, v and t): one object a line, LF-ended, UTF-8, each
// with its "kind" first. The objects and their fields are documented in the README; they are
// an interface scripts rely on, so a field is never renamed or given another meaning.
//
// JSON text must be UTF-8, an entry name any bytes but NUL. A string keeps its well-formed
// UTF-8 as it is and escapes '"', '\' and the controls (0x00 to 0x1F, 0x7F, and U+0080 to
// U+009F), which read back as the same bytes, and every byte that is no part of well-formed
// UTF-8 as \u00XX of the byte's value. A name with such a byte would read back as other
// bytes, so its object adds "name_bytes", the stored name in hex, which is then the name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "archive/archive.h"

namespace keg {

// Appends text to out as a JSON string, quotes and all; false when a byte of it was no part
// of well-formed UTF-8 (the string then does not give the bytes back).
bool append_json_string(std::string& out, std::string_view text);

// "YYYY-MM-DDTHH:MM:SS" of a DOS date and time word, empty when they name no moment (a month
// of 0 or 13 to 15, a day the month lacks, an hour past 23, a minute or second past 59).
std::string iso_local_time(std::uint16_t date, std::uint16_t time);

// One object, its fields in the order they are added, printed as one line by print().
class JsonLine {
 public:
  explicit JsonLine(std::string_view kind);
  JsonLine& text(std::string_view key, std::string_view value);
  JsonLine& number(std::string_view key, std::int64_t value);
  JsonLine& boolean(std::string_view key, bool value);
  JsonLine& null(std::string_view key);
  // "name", and "name_bytes" when the name is not UTF-8.
  JsonLine& name(std::string_view bytes);
  // The fields every entry object has: name (as shown), lengths, method, stamp and CRC.
  JsonLine& entry(const EntryHeader& header, std::string_view name);
  void print();

 private:
  JsonLine& key(std::string_view key);
  std::string line_;
};

// Each line of text (what the text form printed, LF-ended) as an object {"kind":kind,
// "message":line}.
void print_json_messages(std::string_view kind, std::string_view text);

}  // namespace keg
