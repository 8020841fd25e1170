/*
 * Checks the checksum table and add_crc against known values, then reads packed bytes through
 * PackedWindow. The window cases compare what comes out with the expected bytes and look at how
 * far the underlying stream was read.
 */
#include "engine/crc.h"

#include "engine/unpack_io.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine_test_util.h"

namespace keg {
namespace {

using test::Bytes;

TEST(CrcTable, HoldsTheReflectedPolynomialEntries) {
  struct Case {
    int index;
    std::uint16_t value;
  };
  // Entry 128 is the polynomial itself: its single bit is shifted out only at the eighth step,
  // which brings in 0xA001.
  for (Case c :
       {Case{0, 0x0000}, Case{1, 0xC0C1}, Case{2, 0xC181}, Case{128, 0xA001}, Case{255, 0x4040}}) {
    EXPECT_EQ(crc_table[c.index], c.value) << "entry " << c.index;
  }
}

TEST(AddCrc, CheckValueOfTheNineDigits) {
  std::uint16_t crc = 0;
  for (char ch : std::string("123456789")) crc = add_crc(crc, ch);
  EXPECT_EQ(crc, 0xBB3D);
}

// 0x141 and 0x41 differ only above the low byte.
TEST(AddCrc, TakesOnlyTheLowByte) { EXPECT_EQ(add_crc(0x1234, 0x141), add_crc(0x1234, 0x41)); }

// The packed bytes of an entry come through a window that reads ahead a block at a time, yet
// never past the entry's packed size.
TEST(PackedWindow, StopsAtThePackedSizeEvenWhenTheFileGoesOn) {
  struct Case {
    const char* what;
    std::string file;
    std::uint32_t size;
    std::string expected;
  };
  for (const Case& c : {Case{"size inside the file", "abcdef", 2, "ab"},
                        Case{"size 0", "abcdef", 0, ""}, Case{"file ends first", "a", 5, "a"},
                        Case{"size past a block", std::string(20000, 'z') + "tail", 20001,
                             std::string(20000, 'z') + "t"}}) {
    MemoryStream in = test::stream_of(test::from_text(c.file));
    auto window = std::make_unique<PackedWindow>(in, c.size);
    std::string got;
    for (int b; (b = window->get()) != -1;) got.push_back(static_cast<char>(b));
    EXPECT_EQ(got, c.expected) << c.what;
    EXPECT_EQ(window->get(), -1) << c.what;
    // Reading ahead must not take bytes beyond the entry: with size 2 in "abcdef" the stream
    // stands at 2 or before.
    EXPECT_LE(in.tell(), static_cast<std::int64_t>(c.size)) << c.what;
  }
}

}  // namespace
}  // namespace keg
