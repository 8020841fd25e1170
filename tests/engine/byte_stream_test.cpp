/*
 * Checks that MemoryStream keeps one position for reading and writing and remembers a failed
 * write, and that print_to formats text of 2000 characters whole.
 */
#include "engine/byte_stream.h"

#include <gtest/gtest.h>

#include <string>

namespace keg {
namespace {

TEST(MemoryStream, ReadsBackWhatWasWrittenAcrossSeeks) {
  MemoryStream s;
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(s.put(i), i & 0xFF);
  ASSERT_TRUE(s.seek(100, Whence::set));
  EXPECT_EQ(s.get(), 100);
  EXPECT_EQ(s.tell(), 101);
  ASSERT_EQ(s.put(7), 7);  // overwrite in place after reading
  // The get at 100 and the put at 101 left the position at 102, so this returns to 100.
  ASSERT_TRUE(s.seek(-2, Whence::current));
  EXPECT_EQ(s.get(), 100);
  EXPECT_EQ(s.get(), 7);
  EXPECT_EQ(s.size(), 10000u);
  ASSERT_TRUE(s.seek(0, Whence::end));
  EXPECT_TRUE(s.at_end());
  EXPECT_EQ(s.get(), -1);
}

TEST(MemoryStream, WriteLimitFailsTheWriteAndIsRemembered) {
  MemoryStream s;
  s.set_write_limit(3);
  EXPECT_TRUE(s.write("abc", 3));
  EXPECT_EQ(s.put('d'), -1);
  EXPECT_TRUE(s.write_failed());
  // The three bytes within the limit were accepted, yet flush still reports the earlier failure.
  EXPECT_FALSE(s.flush());
}

TEST(PrintTo, FormatsLongTexts) {
  MemoryStream s;
  std::string big(2000, 'x');
  ASSERT_TRUE(print_to(s, "<%s|%d>", big.c_str(), 42));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.data()), s.size()), "<" + big + "|42>");
}

}  // namespace
}  // namespace keg
