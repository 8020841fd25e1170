#include "engine/crc.h"

#include "engine/fatal.h"

#include <gtest/gtest.h>

#include "engine_test_util.h"

namespace keg {
namespace {

using test::Bytes;

TEST(CrcTable, HoldsTheReflectedPolynomialEntries) {
  struct Case {
    int index;
    std::uint16_t value;
  };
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

TEST(AddCrc, TakesOnlyTheLowByte) { EXPECT_EQ(add_crc(0x1234, 0x141), add_crc(0x1234, 0x41)); }

TEST(PackReadByte, CountsEveryByteAndNothingAtTheEnd) {
  MemoryStream in = test::stream_of(test::from_text("123456789"));
  pack_crc = 0;
  pack_length = 0;
  while (pack_read_byte(in) != -1) {
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pack_read_byte(in), -1);
  EXPECT_EQ(pack_crc, 0xBB3D);
  EXPECT_EQ(pack_length, 9u);
}

TEST(UnpackReadByte, StopsAtThePackedSizeEvenWhenTheFileGoesOn) {
  MemoryStream in = test::stream_of(test::from_text("abcdef"));
  unpack_remaining = 2;
  EXPECT_EQ(unpack_read_byte(in), 'a');
  EXPECT_EQ(unpack_read_byte(in), 'b');
  EXPECT_EQ(unpack_read_byte(in), -1);
  EXPECT_EQ(in.tell(), 2);

  unpack_remaining = 0;
  EXPECT_EQ(unpack_read_byte(in), -1);
  EXPECT_EQ(in.tell(), 2);
}

TEST(UnpackReadByte, FileEndingFirstLeavesTheRemainderCounted) {
  MemoryStream in = test::stream_of(test::from_text("a"));
  unpack_remaining = 5;
  EXPECT_EQ(unpack_read_byte(in), 'a');
  EXPECT_EQ(unpack_read_byte(in), -1);
  EXPECT_GT(unpack_remaining, 0u);
}

TEST(UnpackWriteByte, KeepsTheCrcWithAndWithoutAStream) {
  MemoryStream out;
  unpack_crc = 0;
  for (char ch : std::string("123456789")) unpack_write_byte(ch, &out);
  EXPECT_EQ(unpack_crc, 0xBB3D);
  EXPECT_EQ(test::contents(out), test::from_text("123456789"));

  unpack_crc = 0;
  for (char ch : std::string("123456789")) unpack_write_byte(ch, nullptr);
  EXPECT_EQ(unpack_crc, 0xBB3D);
}

TEST(UnpackWriteByte, FailedWriteIsFatalButByte255IsNot) {
  MemoryStream out;
  out.set_write_limit(1);
  unpack_write_byte(0xFF, &out);
  try {
    unpack_write_byte(0x41, &out);
    FAIL() << "no error";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.message, "Write fail (disk full?)");
  }
}

}  // namespace
}  // namespace keg
