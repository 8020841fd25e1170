// An extraction interrupted by a signal while it writes a file leaves no file cut short: a new
// file is removed, a file being replaced keeps its old content, no work file stays behind, and
// the files finished before stay complete. The shim raises the signal at the first write to
// the file being extracted.
#include <signal.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault_run.h"
#include "support/support.h"

namespace keg::faults {
namespace {

struct InterruptCase {
  const char* name;
  int signal;
  std::vector<std::string> args;
  bool replacing;  // BIG.DAT exists before the run
  // On several threads, A.TXT may still be in flight (unpacked, not yet kept at its turn) when
  // the signal comes: then it goes too. No file is ever left cut short.
  const char* threads = "1";
};

void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.name; }

class InterruptedExtract : public ::testing::TestWithParam<InterruptCase> {};

TEST_P(InterruptedExtract, LeavesOnlyCompleteFiles) {
  const InterruptCase& c = GetParam();
  TempDir dir;
  const std::string small = "alpha\n";
  const std::string big = make_bytes(300000, 7, Kind::words);
  write_file(dir.file("A.TXT"), small);
  write_file(dir.file("BIG.DAT"), big);
  auto made = run_keg_binary(dir.path(), {"m", "DEMO", "A.TXT", "BIG.DAT"}, "");
  ASSERT_EQ(made.status, 0) << made.err;
  if (c.replacing) write_file(dir.file("BIG.DAT"), "the old file\n");

  const char* asan = std::getenv("ASAN_OPTIONS");
  auto run = run_keg_binary(
      dir.path(), c.args, "", 30,
      {{"LD_PRELOAD", KEG_IO_SHIM},
       {"KEG_SHIM_FILE", "BIG.DAT"},
       {"KEG_SHIM_WRITE_SIGNAL", std::to_string(c.signal)},
       {"KEG_THREADS", c.threads},
       {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"}});
  EXPECT_EQ(run.status, 128 + c.signal) << run.out << run.err;

  const bool in_flight = std::string(c.threads) != "1" && !file_exists(dir.file("A.TXT"));
  if (!in_flight) {
    EXPECT_EQ(read_file(dir.file("A.TXT")), small);
  }
  std::vector<std::string> expected{"A.TXT", "DEMO.KEG"};
  if (c.replacing) {
    EXPECT_EQ(read_file(dir.file("BIG.DAT")), "the old file\n");
    expected = {"A.TXT", "BIG.DAT", "DEMO.KEG"};
  }
  if (in_flight) expected.erase(expected.begin());
  EXPECT_EQ(list_dir(dir.path()), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, InterruptedExtract,
    ::testing::Values(InterruptCase{"NewFileSigint", SIGINT, {"x", "DEMO"}, false},
                      InterruptCase{"NewFileSigterm", SIGTERM, {"e", "DEMO"}, false},
                      InterruptCase{"ReplacedFileSighup", SIGHUP, {"xw", "DEMO"}, true},
                      InterruptCase{"ReplacedFileSigquit", SIGQUIT, {"xw", "DEMO"}, true},
                      InterruptCase{"NewFileOnThreads", SIGINT, {"x", "DEMO"}, false, "8"},
                      InterruptCase{"ReplacedFileOnThreads", SIGHUP, {"xw", "DEMO"}, true, "8"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace keg::faults
