// The objects of the JSON listing (see json_lines.h).
#include "commands/json_lines.h"

#include <cstdio>

#include "engine/shown_name.h"

namespace keg {

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

void append_unicode_escape(std::string& out, unsigned value) {
  out += "\\u00";
  out += HEX_DIGITS[(value >> 4) & 0x0F];
  out += HEX_DIGITS[value & 0x0F];
}

// Several method numbers share a word, so entry() writes method_number beside it to keep them
// apart.
const char* method_name(int method) {
  switch (method) {
    case METHOD_STORED_OLD:
    case METHOD_STORED:
      return "stored";
    case METHOD_PACKED:
      return "packed";
    case METHOD_SQUEEZED:
      return "squeezed";
    case METHOD_CRUNCHED_PLAIN:
    case METHOD_CRUNCHED:
      return "crunched";
    default:
      return "unknown";
  }
}

bool is_leap_year(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// month must be 1 to 12, as it indexes DAYS; iso_local_time tests the month before it calls this.
int days_in_month(int year, int month) {
  static constexpr int DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : DAYS[month - 1];
}

}  // namespace

bool append_json_string(std::string& out, std::string_view text) {
  using shown_name_detail::utf8_sequence_length;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  bool utf8 = true;
  out += '"';
  for (std::size_t i = 0; i < size;) {
    unsigned char c = p[i];
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20 || c == 0x7F) {
        append_unicode_escape(out, c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // Given only the bytes that remain, so a sequence cut off by the end of text is not read past
    // it. On 0 a single byte is escaped and the next one is judged afresh, as it may begin a good
    // character.
    std::size_t length = utf8_sequence_length(p + i, size - i);
    if (length == 0) {
      append_unicode_escape(out, c);
      utf8 = false;
      ++i;
    } else if (c == 0xC2 && p[i + 1] < 0xA0) {
      append_unicode_escape(out, p[i + 1]);  // U+0080 to U+009F: the 8-bit controls
      i += 2;
    } else {
      out.append(text.data() + i, length);
      i += length;
    }
  }
  out += '"';
  return utf8;
}

// Date 0x5A21 holds 45, 1 and 1, time 0x6C20 holds 13, 33 and 0: 2025-01-01T13:33:00. Seconds are
// stored halved, so a field of 30 or 31 comes to 60 or 62 and is turned down.
std::string iso_local_time(std::uint16_t date, std::uint16_t time) {
  int year = 1980 + (date >> 9);
  int month = (date >> 5) & 0x0F;
  int day = date & 0x1F;
  int hours = time >> 11;
  int minutes = (time >> 5) & 0x3F;
  int seconds = (time & 0x1F) * 2;
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hours > 23 ||
      minutes > 59 || seconds > 59) {
    return {};
  }
  char text[24];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hours,
                minutes, seconds);
  return text;
}

// The object stays open until print() adds the brace. With kind already in it, key() can put a
// comma before every later field.
JsonLine::JsonLine(std::string_view kind) {
  line_ = "{\"kind\":";
  append_json_string(line_, kind);
}

JsonLine& JsonLine::key(std::string_view key) {
  line_ += ',';
  append_json_string(line_, key);
  line_ += ':';
  return *this;
}

JsonLine& JsonLine::text(std::string_view key, std::string_view value) {
  this->key(key);
  append_json_string(line_, value);
  return *this;
}

JsonLine& JsonLine::number(std::string_view key, std::int64_t value) {
  this->key(key);
  line_ += std::to_string(value);
  return *this;
}

JsonLine& JsonLine::boolean(std::string_view key, bool value) {
  this->key(key);
  line_ += value ? "true" : "false";
  return *this;
}

JsonLine& JsonLine::null(std::string_view key) {
  this->key(key);
  line_ += "null";
  return *this;
}

JsonLine& JsonLine::name(std::string_view bytes) {
  key("name");
  if (append_json_string(line_, bytes)) return *this;
  key("name_bytes");
  line_ += '"';
  for (unsigned char c : bytes) {
    line_ += HEX_DIGITS[c >> 4];
    line_ += HEX_DIGITS[c & 0x0F];
  }
  line_ += '"';
  return *this;
}

JsonLine& JsonLine::entry(const EntryHeader& header, std::string_view name) {
  this->name(name);
  // As the text listing shows them: the fields are signed 32-bit numbers.
  number("length", static_cast<std::int32_t>(header.length));
  number("size", static_cast<std::int32_t>(header.size));
  text("method", method_name(header.method));
  number("method_number", header.method);
  std::string stamp = iso_local_time(header.date, header.time);
  if (stamp.empty()) {
    null("datetime");
  } else {
    text("datetime", stamp);
  }
  // The raw words are written even when datetime is null, so a stamp that names no moment is not
  // lost.
  number("dos_date", header.date);
  number("dos_time", header.time);
  char crc[5];
  std::snprintf(crc, sizeof crc, "%04x", header.crc);
  return text("crc", crc);
}

// Closes the object in line_ itself, so call it once, after the last field.
void JsonLine::print() {
  line_ += "}\n";
  standard_output().write(line_.data(), line_.size());
}

// An empty line within text still gives an object, with an empty message; empty text gives none. A
// last line without LF is taken whole.
void print_json_messages(std::string_view kind, std::string_view text) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    JsonLine(kind).text("message", line).print();
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
}

}  // namespace keg
