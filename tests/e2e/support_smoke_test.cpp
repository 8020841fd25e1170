// The test helpers themselves: a child that runs, reads its input and is timed out.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/support.h"

namespace keg::test {
namespace {

TEST(Support, HexBytesRoundTrip) {
  EXPECT_EQ(hex_bytes("1A 02\n 4e"), std::string("\x1A\x02\x4E", 3));
  // The length is given because the zero byte would otherwise end the literal.
  EXPECT_EQ(to_hex(std::string("\x1A\x00\xFF", 3)), "1A 00 FF");
  EXPECT_THROW(hex_bytes("1"), std::invalid_argument);
  EXPECT_THROW(hex_bytes("zz"), std::invalid_argument);
}

TEST(Support, EntryBytesLayout) {
  std::string e = entry_bytes(2, "A.TXT", "xy", 0x1234, 0x5678, 0x9ABC);
  ASSERT_EQ(e.size(), 29u + 2u);
  // Numbers are stored low byte first: the packed size 2 of "xy", then 0x1234, 0x5678 and 0x9ABC,
  // and last a second four-byte size.
  EXPECT_EQ(to_hex(e.substr(15, 14)), "02 00 00 00 34 12 78 56 BC 9A 02 00 00 00");
  // Method 1 lacks that last size, hence 25 bytes and not 29.
  EXPECT_EQ(entry_bytes(1, "A", "").size(), 25u);
}

TEST(Support, TempDirIsRemoved) {
  std::string path;
  {
    TempDir dir;
    path = dir.path();
    write_file(dir.file("x"), "abc");
    EXPECT_EQ(read_file(dir.file("x")), "abc");
  }
  EXPECT_FALSE(file_exists(path));
}

// The runner takes whatever KEG_BINARY names; point it at ordinary tools for a moment.
class ScopedBinary {
 public:
  explicit ScopedBinary(const char* path) {
    const char* old = std::getenv("KEG_BINARY");
    // Copied, since setenv may invalidate the string that getenv returned.
    if (old) saved_ = old;
    setenv("KEG_BINARY", path, 1);
  }
  ~ScopedBinary() { setenv("KEG_BINARY", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

TEST(Support, RunFeedsStdinAndCapturesBothStreams) {
  TempDir dir;
  ScopedBinary binary("/bin/sh");
  std::string input(200000, 'x');  // more than a pipe holds
  // cat writes back while it still reads, so a runner that sent all the input before reading any
  // output would block with it.
  RunResult r = run_keg_binary(dir.path(), {"-c", "cat; echo oops >&2; pwd; exit 3"}, input);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, input + dir.path() + "\n");
  EXPECT_EQ(r.err, "oops\n");
}

TEST(Support, RunSetsAndUnsetsEnvironment) {
  TempDir dir;
  // Set in the parent, so that "unset" can only show if the runner removed it; ${NAME-unset} does
  // not replace a variable that is merely empty.
  setenv("KEG_SUPPORT_GONE", "1", 1);
  ScopedBinary binary("/bin/sh");
  RunResult r = run_keg_binary(dir.path(), {"-c", "echo \"$KEG_A.${KEG_SUPPORT_GONE-unset}\""}, "",
                               60, {{"KEG_A", "set"}, {"-KEG_SUPPORT_GONE", ""}});
  EXPECT_EQ(r.out, "set.unset\n");
}

TEST(Support, RunKillsAChildThatHangs) {
  TempDir dir;
  ScopedBinary binary("/bin/sleep");
  RunResult r;
  // The runner reports the timeout as a test failure, which this macro catches and expects.
  EXPECT_NONFATAL_FAILURE(r = run_keg_binary(dir.path(), {"30"}, "", 1), "did not finish");
  EXPECT_TRUE(r.timed_out);
}

}  // namespace
}  // namespace keg::test
