// The strings and stamps of the JSON listing: every name must come out as valid JSON in UTF-8
// that gives its bytes back (or says that it does not), and a stamp is a moment or none.
#include <gtest/gtest.h>

#include <string>

#include "commands/json_lines.h"

namespace keg {
namespace {

TEST(JsonString, EscapesWhatJsonAndTerminalsMustNotSeeAndMarksWhatIsNoUtf8) {
  const struct {
    std::string bytes;
    std::string json;
    bool utf8;
  } cases[] = {
      {"README.TXT", "\"README.TXT\"", true},
      {"A\"B\\C", "\"A\\\"B\\\\C\"", true},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\"", true},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", true},
      // U+0080 to U+009F are the 8-bit controls: escaped, and they read back as these bytes.
      {"\xC2\x9B"
       "1m",
       "\"\\u009b1m\"", true},
      {"\xC2\xA0", "\"\xC2\xA0\"", true},
      // No UTF-8: a lone byte, a cut sequence, an overlong form, a surrogate, a stray
      // continuation byte, and a sequence beyond U+10FFFF.
      {"\xE9T", "\"\\u00e9T\"", false},
      {"A\xE2\x82", "\"A\\u00e2\\u0082\"", false},
      {"\xC0\xAF", "\"\\u00c0\\u00af\"", false},
      {"\xED\xA0\x80", "\"\\u00ed\\u00a0\\u0080\"", false},
      {"\x9B", "\"\\u009b\"", false},
      {"\xF4\x90\x80\x80", "\"\\u00f4\\u0090\\u0080\\u0080\"", false},
      {"", "\"\"", true},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(append_json_string(out, c.bytes), c.utf8) << c.json;
    EXPECT_EQ(out, c.json);
  }
}

TEST(JsonStamp, IsTheMomentTheDosWordsNameOrNone) {
  auto date = [](int year, int month, int day) {
    return static_cast<std::uint16_t>(((year - 1980) << 9) | (month << 5) | day);
  };
  auto time = [](int hours, int minutes, int two_seconds) {
    return static_cast<std::uint16_t>((hours << 11) | (minutes << 5) | two_seconds);
  };
  const struct {
    std::uint16_t date, time;
    const char* iso;
  } cases[] = {
      {date(1980, 1, 1), time(0, 0, 0), "1980-01-01T00:00:00"},
      {date(2107, 12, 31), time(23, 59, 29), "2107-12-31T23:59:58"},
      {date(2000, 2, 29), time(12, 30, 1), "2000-02-29T12:30:02"},
      {date(2024, 2, 29), time(1, 2, 3), "2024-02-29T01:02:06"},
      {date(2100, 2, 29), time(0, 0, 0), ""},  // no leap day in 2100
      {date(2023, 2, 29), time(0, 0, 0), ""},
      {date(2026, 4, 31), time(0, 0, 0), ""},
      {date(2026, 0, 1), time(0, 0, 0), ""},
      {date(2026, 13, 1), time(0, 0, 0), ""},
      {date(2026, 1, 0), time(0, 0, 0), ""},
      {date(2026, 1, 1), time(24, 0, 0), ""},
      {date(2026, 1, 1), time(0, 60, 0), ""},
      {date(2026, 1, 1), time(0, 0, 30), ""},  // 60 seconds
  };
  for (const auto& c : cases) {
    EXPECT_EQ(iso_local_time(c.date, c.time), c.iso) << c.date << " " << c.time;
  }
}

}  // namespace
}  // namespace keg
