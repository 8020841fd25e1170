// Names as they may be shown on a terminal. An archive can hold any bytes in an entry's name, and
// a typed word or a host path any bytes too; printed as they are, control characters would let
// them clear the screen, move the cursor or set the window title. Shown here:
// - 0x00 to 0x1F become ^@ to ^_ and 0x7F becomes ^?;
// - a byte of 0x80 to 0x9F (the 8-bit controls, CSI 0x9B and OSC 0x9D among them) becomes \x9B,
//   its value in two upper-case hexadecimal digits: a backslash is no character of a DOS name,
//   so the form cannot pass for part of one;
// - the same controls encoded in UTF-8 (0xC2 then 0x80 to 0x9F) become \xC2\x9B, both bytes so;
// - every other byte stays: printable ASCII, 0xA0 to 0xFF, and well-formed UTF-8 of any other
//   character, whose continuation bytes may lie in 0x80 to 0x9F (as in U+00C0 or U+20AC) and are
//   no controls there.
// The form is at most four times as long as the text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "entry_header.h"

namespace keg {

inline constexpr std::size_t CARET_FORM_GROWTH = 4;

namespace shown_name_detail {

// Length of the well-formed UTF-8 sequence at p (left bytes there, p[0] >= 0x80), 0 when none
// starts there: no overlong forms, no surrogates, nothing above U+10FFFF.
inline std::size_t utf8_sequence_length(const unsigned char* p, std::size_t left) {
  unsigned char lead = p[0];
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  std::size_t length;
  if (lead < 0xC2) {
    return 0;
  } else if (lead < 0xE0) {
    length = 2;
  } else if (lead < 0xF0) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead < 0xF5) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (left < length || p[1] < low || p[1] > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (p[k] < 0x80 || p[k] > 0xBF) return 0;
  }
  return length;
}

inline char* put_hex_escape(unsigned char c, char* out) {
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  *out++ = '\\';
  *out++ = 'x';
  *out++ = DIGITS[c >> 4];
  *out++ = DIGITS[c & 0x0F];
  return out;
}

}  // namespace shown_name_detail

// Writes the caret form of text to out (room for CARET_FORM_GROWTH * text.size() + 1 bytes),
// NUL-ended; returns its length.
inline std::size_t write_caret_form(std::string_view text, char* out) {
  using namespace shown_name_detail;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  char* const start = out;
  for (std::size_t i = 0; i < size;) {
    unsigned char c = p[i];
    if (c >= 0x20 && c < 0x7F) [[likely]] {
      *out++ = static_cast<char>(c);
      ++i;
    } else if (c < 0x80) {
      *out++ = '^';
      *out++ = static_cast<char>(c ^ 0x40);
      ++i;
    } else if (std::size_t length = utf8_sequence_length(p + i, size - i); length == 0) {
      if (c < 0xA0) {
        out = put_hex_escape(c, out);
      } else {
        *out++ = static_cast<char>(c);
      }
      ++i;
    } else if (c == 0xC2 && p[i + 1] < 0xA0) {
      out = put_hex_escape(p[i + 1], put_hex_escape(c, out));
      i += 2;
    } else {
      for (std::size_t k = 0; k < length; ++k) *out++ = static_cast<char>(p[i + k]);
      i += length;
    }
  }
  *out = 0;
  return static_cast<std::size_t>(out - start);
}

// An entry's name (at most its 13 bytes) in caret form, without allocating.
class ShownName {
 public:
  explicit ShownName(std::string_view name) {
    if (name.size() > ENTRY_NAME_SIZE) name = name.substr(0, ENTRY_NAME_SIZE);
    length_ = write_caret_form(name, text_);
  }
  explicit ShownName(const EntryHeader& header) : ShownName(header.name_view()) {}
  const char* c_str() const { return text_; }
  int length() const { return static_cast<int>(length_); }

 private:
  char text_[CARET_FORM_GROWTH * ENTRY_NAME_SIZE + 1];
  std::size_t length_;
};

// Any text in caret form: a typed word, a host path, the target of a link that a question names.
inline std::string caret_form(std::string_view text) {
  std::string out(CARET_FORM_GROWTH * text.size() + 1, '\0');
  out.resize(write_caret_form(text, out.data()));
  return out;
}

}  // namespace keg
