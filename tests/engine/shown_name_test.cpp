/*
 * Runs a table of texts through both caret_form, which returns a string, and write_caret_form,
 * which fills the caller's buffer, and holds the two to the same expected form. A second test
 * gives ShownName a name longer than the field and checks where it is cut.
 */
#include "engine/shown_name.h"

#include <gtest/gtest.h>

#include <string>

namespace keg {
namespace {

// Every byte a terminal could take for a control is shown escaped; everything else, printable
// characters of UTF-8 among them, is shown as it is.
TEST(CaretForm, EscapesControlsAndNothingElse) {
  struct Case {
    const char* what;
    std::string text;
    std::string shown;
  };
  // Literals are split where a hex digit follows an escape, since "\x9b2J" would read as the
  // single escape 0x9B2. The NUL case passes its length because conversion from a bare literal
  // stops at the NUL.
  const Case cases[] = {
      {"a plain name", "READ.ME", "READ.ME"},
      {"empty", "", ""},
      {"NUL, ESC, BEL, unit separator", std::string("A\0B", 3) + "\x1b\x07\x1f", "A^@B^[^G^_"},
      {"DEL", "X\x7f", "X^?"},
      {"caret and backslash stay", "^[\\x9B", "^[\\x9B"},
      {"8-bit CSI",
       "\x9b"
       "2J",
       "\\x9B2J"},
      {"8-bit controls at both ends of the range", "\x80\x9f", "\\x80\\x9F"},
      {"CSI in UTF-8",
       "A\xc2\x9b"
       "2J",
       "A\\xC2\\x9B2J"},
      {"OSC in UTF-8",
       "\xc2\x9d"
       "0;X\xc2\x9c",
       "\\xC2\\x9D0;X\\xC2\\x9C"},
      {"UTF-8 C1 at both ends", "\xc2\x80\xc2\x9f", "\\xC2\\x80\\xC2\\x9F"},
      {"no-break space in UTF-8", "\xc2\xa0", "\xc2\xa0"},
      {"lone 0xC2 before a letter", "\xc2Z", "\xc2Z"},
      {"lone 0xC2 at the end", "Z\xc2", "Z\xc2"},
      {"0xC2 before 0xC2 and CSI", "\xc2\xc2\x9b", "\xc2\\xC2\\x9B"},
      {"high bytes of a code page", "\xa0\xe9\xff", "\xa0\xe9\xff"},
      {"e acute", "CAF\xc3\xa9", "CAF\xc3\xa9"},
      {"continuation bytes in the C1 range", "\xc3\x80\xc3\x9b\xe2\x82\xac",
       "\xc3\x80\xc3\x9b\xe2\x82\xac"},
      {"four-byte character", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"sequence cut short", "\xe2\x82", "\xe2\\x82"},
      {"overlong CSI", "\xc1\x9b", "\xc1\\x9B"},
      {"overlong three-byte CSI", "\xe0\x82\x9b", "\xe0\\x82\\x9B"},
      {"surrogate", "\xed\xa0\x80", "\xed\xa0\\x80"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\xf4\\x90\\x80\\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(caret_form(c.text), c.shown) << c.what;
    // The form may grow to four times the text, all of it written.
    std::string out(CARET_FORM_GROWTH * c.text.size() + 1, '#');
    EXPECT_EQ(write_caret_form(c.text, out.data()), c.shown.size()) << c.what;
    // Comparing from c_str() also checks the terminator: without a NUL right after the form, the
    // '#' filler would show up in the comparison.
    EXPECT_EQ(out.c_str(), c.shown) << c.what;
  }
}

TEST(ShownName, ShowsAtMostTheNameFieldAtItsLongest) {
  // Each lone 0x9B takes four characters, the widest form, and the three bytes past the field must
  // add nothing to the length.
  const std::string worst(ENTRY_NAME_SIZE + 3, '\x9b');
  ShownName shown(worst);
  EXPECT_EQ(shown.length(), static_cast<int>(4 * ENTRY_NAME_SIZE));
  std::string expected;
  for (std::size_t i = 0; i < ENTRY_NAME_SIZE; ++i) expected += "\\x9B";
  EXPECT_EQ(shown.c_str(), expected);
}

}  // namespace
}  // namespace keg
