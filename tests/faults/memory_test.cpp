// A command's memory is bounded by the work it has in flight, never by the number of entries,
// on every thread count. Each reading or converting command runs over archives of empty
// entries, a smaller and a four times larger one, on 1, 2 and 16 threads; its peak resident
// memory must stay within 4 MiB plus 1 MiB per thread beyond the first, and must not grow
// with the entries. The counts are what each command gets through in a fraction of a second:
// t, which walks fastest, gets two million (a 58 MB archive); x makes a file of each entry, so
// its entries all have one name, each replacing the one before (option w).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault_run.h"
#include "support/support.h"

namespace keg::faults {
namespace {

constexpr long kBaseKib = 4096;
constexpr long kPerExtraThreadKib = 1024;
// What the larger run may hold beyond the smaller one: room for the noise of the allocator and
// of the pages the threads touch, well below a few bytes per entry.
constexpr long kGrowthKib = 512;

// An archive of count empty stored entries, F0000000.TXT on (or all A.TXT), written a block at
// a time.
void write_empty_entries(const std::string& path, long count, bool one_name) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr) << path;
  std::string block;
  for (long i = 0; i < count; ++i) {
    char name[13] = {};
    if (one_name) {
      std::snprintf(name, sizeof name, "A.TXT");
    } else {
      std::snprintf(name, sizeof name, "F%07ld.TXT", i % 10000000);
    }
    block += "\x1a\x02";
    block.append(name, sizeof name);
    // Size 0, date 1 Jan 2024, time 0, CRC 0, length 0.
    block.append("\0\0\0\0\x21\x58\0\0\0\0\0\0\0\0", 14);
    if (block.size() >= (1 << 20) || i + 1 == count) {
      ASSERT_EQ(std::fwrite(block.data(), 1, block.size(), out), block.size());
      block.clear();
    }
  }
  ASSERT_EQ(std::fwrite("\x1a\0", 1, 2, out), 2u);
  ASSERT_EQ(std::fclose(out), 0);
}

struct MemoryCase {
  const char* name;
  std::vector<std::string> args;  // on DEMO.KEG
  long entries;                   // in the larger archive; the smaller holds a quarter
  bool one_name = false;
};

void PrintTo(const MemoryCase& c, std::ostream* os) { *os << c.name; }

// The peak resident memory of the command on an archive of count entries, in KiB.
long peak_kib(const MemoryCase& c, long count, const char* threads) {
  TempDir dir;
  write_empty_entries(dir.file("DEMO.KEG"), count, c.one_name);
  TempDir measure;
  test::RunPlan plan;
  plan.timeout_seconds = 120;
  plan.env = {{"KEG_THREADS", threads}};
  plan.output = Output::discarded;
  plan.launcher = {KEG_PEAK_RSS, measure.file("PEAK")};
  auto run = run_keg_binary(dir.path(), c.args, "", plan);
  EXPECT_EQ(run.status, 0) << run.err;
  return std::atol(read_file(measure.file("PEAK")).c_str());
}

class Memory : public ::testing::TestWithParam<MemoryCase> {};

TEST_P(Memory, BoundedByTheWorkInFlight) {
  if (KEG_SANITIZED) GTEST_SKIP() << "a sanitized keg keeps shadow memory of its own";
  const MemoryCase& c = GetParam();
  for (int threads : {1, 2, 16}) {
    SCOPED_TRACE("KEG_THREADS=" + std::to_string(threads));
    const std::string setting = std::to_string(threads);
    const long smaller = peak_kib(c, c.entries / 4, setting.c_str());
    long larger = peak_kib(c, c.entries, setting.c_str());
    // How far workers run ahead of the main thread depends on the machine's load, and so does
    // the peak of one run by up to what they may hold: a growth that is the archive's own
    // shows in every run, a run that merely ran far ahead does not repeat.
    for (int again = 0; again < 2 && larger - smaller > kGrowthKib; ++again) {
      larger = std::min(larger, peak_kib(c, c.entries, setting.c_str()));
    }
    EXPECT_LE(larger, kBaseKib + kPerExtraThreadKib * (threads - 1)) << c.entries << " entries";
    EXPECT_LE(larger - smaller, kGrowthKib)
        << c.entries / 4 << " entries took " << smaller << " KiB, " << c.entries << " took "
        << larger << " KiB";
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, Memory,
                         ::testing::Values(MemoryCase{"test", {"t", "DEMO"}, 2000000},
                                           MemoryCase{"list", {"l", "DEMO"}, 200000},
                                           MemoryCase{"verbose_list", {"v", "DEMO"}, 200000},
                                           MemoryCase{"print", {"p", "DEMO"}, 20000},
                                           MemoryCase{"convert", {"c", "DEMO"}, 10000},
                                           MemoryCase{
                                               "extract_one_name", {"xw", "DEMO"}, 4000, true}),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace keg::faults
