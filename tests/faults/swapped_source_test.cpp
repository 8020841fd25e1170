// A source file swapped for a named pipe after the directory was listed (the shim makes the
// swap at the moment keg opens it) is never waited for nor read: it is passed over with a
// warning naming it, the run ends with status 2, the other files are added, and m leaves the
// pipe where it is.
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fault_run.h"
#include "support/support.h"

namespace keg::faults {
namespace {

struct SwapCase {
  const char* name;
  std::vector<std::string> args;
  const char* out;
};

void PrintTo(const SwapCase& c, std::ostream* os) { *os << c.name; }

class SwappedSource : public ::testing::TestWithParam<SwapCase> {};

TEST_P(SwappedSource, IsPassedOverWithoutWaiting) {
  const SwapCase& c = GetParam();
  TempDir dir;
  write_file(dir.file("A.TXT"), "alpha\n");
  write_file(dir.file("B.TXT"), "bravo\n");
  write_file(dir.file("C.TXT"), "charlie\n");
  const char* asan = std::getenv("ASAN_OPTIONS");
  auto run = run_keg_binary(
      dir.path(), c.args, "", 20,
      {{"LD_PRELOAD", KEG_IO_SHIM},
       {"KEG_SHIM_FILE", "B.TXT"},
       {"KEG_SHIM_PIPE_ON_OPEN", "1"},
       // A sanitized keg wants its runtime first among the libraries; the shim comes first.
       {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"}});
  ASSERT_FALSE(run.timed_out) << "keg waited on the pipe";
  EXPECT_EQ(run.status, 2) << run.out << run.err;
  EXPECT_EQ(run.out, c.out);

  struct stat st;
  ASSERT_EQ(::lstat(dir.file("B.TXT").c_str(), &st), 0) << "the pipe was deleted";
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  auto list = run_keg_binary(dir.path(), {"l", "DEMO"}, "");
  EXPECT_NE(list.out.find("A.TXT"), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find("B.TXT"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("C.TXT"), std::string::npos) << list.out;
}

INSTANTIATE_TEST_SUITE_P(
    Commands, SwappedSource,
    ::testing::Values(
        SwapCase{"Add",
                 {"a", "DEMO", "*.TXT"},
                 "Creating new archive: DEMO.KEG\r\n"
                 "Adding new file: A.TXT   analyzing, storing, done.\r\n"
                 "Not a regular file: B.TXT\r\n"
                 "Adding new file: C.TXT   analyzing, storing, done.\r\n"},
        SwapCase{"MoveQuietly", {"mwn", "DEMO", "*.TXT"}, "Creating new archive: DEMO.KEG\r\n"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace keg::faults
