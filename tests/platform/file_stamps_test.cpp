/*
 * Checks the conversion between a file's modification time and the two 16-bit DOS words for date
 * and time, in both directions. Either words are set on an open stream and read back, or a known
 * modification time is planted and read as words. The conversion goes through local time, so the
 * fixture fixes the zone before each test and restores it afterwards. The last tests cover how a
 * stamp fits in with buffered writes and what happens on a closed stream.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform_test_util.h"

namespace keg {
namespace {

using test::dos_date;
using test::dos_time;

// Runs with an explicit time zone and puts the old one back.
class FileStamps : public test::InTempDir {
 protected:
  void SetUp() override {
    InTempDir::SetUp();
    const char* tz = std::getenv("TZ");
    // Kept apart from the text because an unset TZ and an empty one mean different things, and
    // TearDown must restore the right one.
    had_tz_ = tz != nullptr;
    // Copied, since the setenv in use_zone may invalidate the pointer from getenv.
    if (had_tz_) old_tz_ = tz;
    use_zone("UTC");
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", old_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    InTempDir::TearDown();
  }
  static void use_zone(const char* zone) {
    setenv("TZ", zone, 1);
    // localtime_r need not look at TZ again by itself, so a new zone takes effect reliably only
    // after tzset.
    tzset();
  }
  // The words that get_file_stamp reads from a file with this modification time.
  static std::pair<unsigned, unsigned> words_of(std::time_t mtime) {
    test::write_file("STAMPED", "x");
    // EXPECT rather than ASSERT, which can't be used in a function that returns a value.
    EXPECT_TRUE(test::set_mtime("STAMPED", mtime));
    auto stream = open_file("STAMPED", "rb");
    // Midnight is time word 0, so starting from 1 shows that the call really stores it.
    std::uint16_t date = 1, time = 1;
    get_file_stamp(*stream, date, time);
    return {date, time};
  }

  bool had_tz_ = false;
  std::string old_tz_;
};

TEST_F(FileStamps, WordsSetAreReadBackNearestRealTimeForImpossibleOnes) {
  struct Case {
    unsigned date, time;            // the words set
    unsigned read_date, read_time;  // the words read back
  };
  // The date word holds years since 1980 from bit 9, the month from bit 5 and the day below; the
  // time word holds hours from bit 11, minutes from bit 5 and half seconds below. Each field is
  // limited by itself with no carry: hour 10, minute 60, second 60 becomes 10:59:58, not 11:01:00.
  // The day is limited after the month, so month 15 with day 0 gives December 1.
  const Case cases[] = {
      {dos_date(2000, 6, 15), dos_time(12, 34, 56), dos_date(2000, 6, 15), dos_time(12, 34, 56)},
      {dos_date(1980, 1, 1), 0, dos_date(1980, 1, 1), 0},
      {0, 0, dos_date(1980, 1, 1), 0},  // month and day 0 count as 1
      {(20u << 9) | (0 << 5) | 10, 0, dos_date(2000, 1, 10), 0},
      {(20u << 9) | (13 << 5) | 5, 0, dos_date(2000, 12, 5), 0},
      {(20u << 9) | (15 << 5) | 0, 0, dos_date(2000, 12, 1), 0},
      {(21u << 9) | (2 << 5) | 29, 0, dos_date(2001, 2, 28), 0},  // not a leap year
      {(20u << 9) | (2 << 5) | 31, 0, dos_date(2000, 2, 29), 0},
      {(20u << 9) | (4 << 5) | 31, 0, dos_date(2000, 4, 30), 0},
      {dos_date(2000, 1, 1), (24u << 11), dos_date(2000, 1, 1), dos_time(23, 0, 0)},
      {dos_date(2000, 1, 1), (31u << 11) | (63 << 5) | 31, dos_date(2000, 1, 1),
       dos_time(23, 59, 58)},
      {dos_date(2000, 1, 1), (10u << 11) | (60 << 5) | 30, dos_date(2000, 1, 1),
       dos_time(10, 59, 58)},
      {0xFFFF, 0xFFFF, dos_date(2107, 12, 31), dos_time(23, 59, 58)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.date) + " " + std::to_string(c.time));
    auto stream = open_file("OUT.DAT", "wb");
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(set_file_stamp(*stream, static_cast<std::uint16_t>(c.date),
                             static_cast<std::uint16_t>(c.time)),
              0);
    std::uint16_t date = 0, time = 0;
    get_file_stamp(*stream, date, time);
    EXPECT_EQ(date, c.read_date);
    EXPECT_EQ(time, c.read_time);
    ASSERT_TRUE(stream->close());
  }
}

TEST_F(FileStamps, ModificationTimesOutsideTheDosRangeAreClamped) {
  struct Case {
    std::time_t mtime;
    unsigned date, time;
  };
  // From 2108 on, the time is clamped along with the date: 4354819200 is midnight, yet reads as
  // 23:59:58. The largest values don't fit in 32 bits, so these rows need a 64-bit time_t.
  const Case cases[] = {
      {0, dos_date(1980, 1, 1), 0},
      {315532799, dos_date(1980, 1, 1), 0},  // one second before 1980
      {315532800, dos_date(1980, 1, 1), 0},
      {315532801, dos_date(1980, 1, 1), 0},  // seconds are halved, rounding down
      {315532803, dos_date(1980, 1, 1), dos_time(0, 0, 2)},
      {946684799, dos_date(1999, 12, 31), dos_time(23, 59, 58)},
      {4354819199, dos_date(2107, 12, 31), dos_time(23, 59, 58)},  // the last second
      {4354819200, dos_date(2107, 12, 31), dos_time(23, 59, 58)},  // 2108
      {7258118400, dos_date(2107, 12, 31), dos_time(23, 59, 58)},  // 2200
  };
  for (const Case& c : cases) {
    auto [date, time] = words_of(c.mtime);
    EXPECT_EQ(date, c.date) << c.mtime;
    EXPECT_EQ(time, c.time) << c.mtime;
  }
}

TEST_F(FileStamps, WordsAreLocalTime) {
  // A POSIX zone gives what is added to local time to reach UTC, hence the minus sign for a zone
  // ahead of it.
  use_zone("XYZ-2");                        // two hours east of UTC
  auto [date, time] = words_of(946684800);  // 2000-01-01 00:00:00 UTC
  EXPECT_EQ(date, dos_date(2000, 1, 1));
  EXPECT_EQ(time, dos_time(2, 0, 0));
  auto stream = open_file("LOCAL", "wb");
  ASSERT_EQ(set_file_stamp(*stream, static_cast<std::uint16_t>(dos_date(2000, 1, 1)),
                           static_cast<std::uint16_t>(dos_time(2, 0, 0))),
            0);
  ASSERT_TRUE(stream->close());
  // Compared with the real modification time, because reading the words back would hide an offset
  // wrong by the same amount both ways.
  EXPECT_EQ(test::get_mtime("LOCAL"), 946684800);
}

TEST_F(FileStamps, BufferedBytesAreWrittenBeforeTheStampAndTheStampSurvivesClosing) {
  auto stream = open_file("DATA.TXT", "wb");
  ASSERT_NE(stream, nullptr);
  // These eight bytes may still be in the buffer when the stamp is set. Written out later, they
  // would move the modification time to the present.
  ASSERT_TRUE(stream->write("contents", 8));
  ASSERT_EQ(set_file_stamp(*stream, static_cast<std::uint16_t>(dos_date(1995, 3, 4)),
                           static_cast<std::uint16_t>(dos_time(5, 6, 8))),
            0);
  std::time_t expected = 794293568;  // 1995-03-04 05:06:08 UTC
  struct stat st;
  ASSERT_EQ(stat("DATA.TXT", &st), 0);
  EXPECT_EQ(st.st_atime, expected);  // before reading the file sets it anew
  EXPECT_EQ(st.st_mtime, expected);
  EXPECT_EQ(test::read_file("DATA.TXT"), "contents");  // while the stream is still open
  // With nothing left to write, neither commit nor close may touch the stamp.
  ASSERT_TRUE(stream->commit());
  ASSERT_TRUE(stream->close());
  EXPECT_EQ(test::get_mtime("DATA.TXT"), expected);
}

TEST_F(FileStamps, FailuresPrintTheirMessageWithTheErrorNumber) {
  // Run in a child so that its output can be compared; its status tells which check failed.
  test::ChildRun run = test::run_in_child(dir_, "", [] {
    auto stream = open_file("CLOSED", "wb");
    stream->close();
    // Nonzero at first, to show that a failed read clears both words.
    std::uint16_t date = 77, time = 77;
    get_file_stamp(*stream, date, time);
    if (date != 0 || time != 0) return 2;
    return set_file_stamp(*stream, 0, 0) == -1 ? 0 : 3;
  });
  EXPECT_EQ(run.status, 0);
  // 9 is EBADF, the error for a descriptor that is not open.
  EXPECT_EQ(run.out, "Get timestamp fail (9)\r\nSet timestamp fail (9)\r\n");
}

}  // namespace
}  // namespace keg
