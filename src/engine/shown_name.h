// Names as they may be shown on a terminal. An archive can hold any bytes in an entry's name;
// printed as they are, control characters would let it clear the screen, move the cursor or set
// the window title. Shown here, 0x00 to 0x1F become ^@ to ^_ and 0x7F becomes ^?, every other
// byte stays, so the caret form is at most twice as long as the name.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "entry_header.h"

namespace keg {

// Writes the caret form of text to out (room for 2 * text.size() + 1 bytes), NUL-ended;
// returns its length.
inline std::size_t write_caret_form(std::string_view text, char* out) {
  std::size_t n = 0;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) {
      out[n++] = '^';
      out[n++] = static_cast<char>(c ^ 0x40);
    } else {
      out[n++] = ch;
    }
  }
  out[n] = 0;
  return n;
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
  char text_[2 * ENTRY_NAME_SIZE + 1];
  std::size_t length_;
};

// Any text in caret form, such as the target of a link that a question names.
inline std::string caret_form(std::string_view text) {
  std::string out(2 * text.size() + 1, '\0');
  out.resize(write_caret_form(text, out.data()));
  return out;
}

}  // namespace keg
