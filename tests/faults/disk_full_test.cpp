// A disk that fills up part-way through a command: every command that writes ends with the
// disk-full fatal error, and nothing that existed before is lost. A change is undone: the old
// archive is back, byte for byte, under its own name; a move deletes no source; an extract keeps
// the files it finished before the disk filled up, and leaves neither the file it was writing
// nor a work file; a file it was replacing stays as it was.
#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fault_run.h"
#include "support/support.h"

namespace keg::faults {
namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

constexpr std::uint64_t FINAL_FLUSH = 0;  // limit: one byte short of the finished new archive

struct DiskFullCase {
  const char* name;
  Files archived;                 // put into DEMO.KEG before the fault, then removed
  Files present;                  // files in the directory during the faulted run
  std::vector<std::string> args;  // the faulted command
  std::uint64_t limit;            // RLIMIT_FSIZE, or FINAL_FLUSH
  bool changes_archive;
  std::vector<std::string> extracted_intact;  // x: files that must be complete
  std::string out_ends = "";  // where standard output stops: shows where the fault struck
};

const std::string SMALL_TEXT = make_bytes(1500, 1, Kind::words);
const std::string OTHER_TEXT = make_bytes(2500, 2, Kind::letters);
const std::string BIG_NOISE = make_bytes(400000, 3, Kind::noise);      // stored
const std::string BIG_LETTERS = make_bytes(400000, 4, Kind::letters);  // squeezed
const std::string BIG_WORDS = make_bytes(600000, 5, Kind::words);      // crunched

std::vector<DiskFullCase> cases() {
  return {
      {"AddWhileStoring",
       {{"A.TXT", SMALL_TEXT}},
       {{"BIG.DAT", BIG_NOISE}},
       {"a", "DEMO", "BIG.DAT"},
       150000,
       true,
       {},
       "BIG.DAT   analyzing, storing, "},
      {"AddWhileSqueezing",
       {{"A.TXT", SMALL_TEXT}},
       {{"BIG.TXT", BIG_LETTERS}},
       {"a", "DEMO", "BIG.TXT"},
       70000,
       true,
       {},
       "BIG.TXT   analyzing, squeezing, "},
      {"AddWhileCrunching",
       {{"A.TXT", SMALL_TEXT}},
       {{"BIG.TXT", BIG_WORDS}},
       {"a", "DEMO", "BIG.TXT"},
       70000,
       true,
       {},
       "BIG.TXT   analyzing, crunching, "},
      {"AddWhileCopyingOldEntries",
       {{"ZBIG.DAT", BIG_NOISE}},
       {{"A.TXT", SMALL_TEXT}},
       {"a", "DEMO", "A.TXT"},
       200000,
       true,
       {}},
      {"AddAtFinalFlush",
       {{"A.TXT", SMALL_TEXT}},
       {{"B.TXT", OTHER_TEXT}},
       {"a", "DEMO", "B.TXT"},
       FINAL_FLUSH,
       true,
       {}},
      {"AddToNewArchiveAtFinalFlush",
       {},
       {{"A.TXT", SMALL_TEXT}, {"B.TXT", OTHER_TEXT}},
       {"a", "DEMO", "*.TXT"},
       FINAL_FLUSH,
       true,
       {}},
      {"MoveWhileStoring",
       {{"OLD.TXT", SMALL_TEXT}},
       {{"A.TXT", OTHER_TEXT}, {"BIG.DAT", BIG_NOISE}, {"C.TXT", SMALL_TEXT}},
       {"m", "DEMO", "*.*"},
       150000,
       true,
       {},
       "BIG.DAT   analyzing, storing, "},
      {"MoveAtFinalFlush",
       {{"OLD.TXT", SMALL_TEXT}},
       {{"A.TXT", OTHER_TEXT}, {"C.TXT", SMALL_TEXT}},
       {"m", "DEMO", "*.TXT"},
       FINAL_FLUSH,
       true,
       {}},
      {"DeleteWhileCopying",
       {{"A.TXT", SMALL_TEXT}, {"BIG.DAT", BIG_NOISE}, {"C.TXT", OTHER_TEXT}},
       {},
       {"d", "DEMO", "A.TXT"},
       150000,
       true,
       {}},
      {"DeleteAtFinalFlush",
       {{"A.TXT", SMALL_TEXT}, {"B.TXT", OTHER_TEXT}, {"C.TXT", SMALL_TEXT}},
       {},
       {"d", "DEMO", "B.TXT"},
       FINAL_FLUSH,
       true,
       {}},
      {"ConvertWhileUnpacking",
       {{"BIG.TXT", BIG_LETTERS}, {"C.TXT", SMALL_TEXT}},
       {},
       {"c", "DEMO"},
       100000,
       true,
       {}},
      {"ConvertWhileRepacking",
       {{"A.TXT", SMALL_TEXT}, {"BIG.DAT", BIG_NOISE}},
       {},
       {"c", "DEMO"},
       400010,
       true,
       {}},
      {"ConvertAtFinalFlush",
       {{"A.TXT", SMALL_TEXT}, {"B.TXT", OTHER_TEXT}},
       {},
       {"c", "DEMO"},
       FINAL_FLUSH,
       true,
       {}},
      {"ExtractSecondFile",
       {{"A.TXT", SMALL_TEXT}, {"BIG.DAT", BIG_NOISE}, {"C.TXT", OTHER_TEXT}},
       {},
       {"x", "DEMO"},
       100000,
       false,
       {"A.TXT"}},
      {"ExtractReplacingFile",
       {{"A.TXT", SMALL_TEXT}, {"BIG.DAT", BIG_NOISE}},
       {{"BIG.DAT", OTHER_TEXT}},
       {"xw", "DEMO"},
       100000,
       false,
       {"A.TXT"}},
  };
}

void write_files(const TempDir& dir, const Files& files) {
  for (const auto& [name, bytes] : files) write_file(dir.file(name), bytes);
}

void PrintTo(const DiskFullCase& c, std::ostream* os) { *os << c.name; }

class DiskFull : public ::testing::TestWithParam<DiskFullCase> {};

TEST_P(DiskFull, FailsCleanlyAndLosesNothing) {
  const DiskFullCase& c = GetParam();
  TempDir dir;
  std::string old_archive;
  if (!c.archived.empty()) {
    write_files(dir, c.archived);
    std::vector<std::string> args{"a", "DEMO"};
    for (const auto& file : c.archived) args.push_back(file.first);
    auto made = run_keg_binary(dir.path(), args, "");
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    for (const auto& file : c.archived) std::filesystem::remove(dir.file(file.first));
    old_archive = read_file(dir.file("DEMO.KEG"));
  }
  write_files(dir, c.present);

  std::uint64_t limit = c.limit;
  if (limit == FINAL_FLUSH) {
    // The same command without a fault tells how large the finished archive is; one byte
    // less makes only the very last write-out fail.
    TempDir scratch;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      std::filesystem::copy(entry.path(), scratch.file(entry.path().filename()));
    }
    auto clean = run_keg_binary(scratch.path(), c.args, "");
    ASSERT_EQ(clean.status, 0) << clean.out << clean.err;
    auto finished = file_size(scratch.file("DEMO.KEG"));
    ASSERT_GT(finished, 0);
    ASSERT_LT(finished, 60000) << "the final-flush case needs an archive that fits one buffer";
    limit = static_cast<std::uint64_t>(finished) - 1;
  }

  FaultPlan plan;
  plan.file_size_limit = limit;
  auto run = run_with_fault(dir.path(), c.args, "", plan);

  EXPECT_FALSE(run.signalled) << "signal " << run.signal;
  EXPECT_EQ(run.status, 255) << run.out << run.err;
  EXPECT_NE(run.err.find("ABORT:- Write fail (disk full?)"), std::string::npos) << run.err;
  if (!c.out_ends.empty()) {
    EXPECT_TRUE(run.out.ends_with(c.out_ends)) << run.out;
  }

  if (c.changes_archive) {
    // The change is undone: the old archive back under its own name (none when there was
    // none), no backup and no work file left.
    if (c.archived.empty()) {
      EXPECT_FALSE(file_exists(dir.file("DEMO.KEG"))) << "a cut-short new archive is left";
    } else {
      ASSERT_TRUE(file_exists(dir.file("DEMO.KEG"))) << "the old archive is gone";
      EXPECT_TRUE(read_file(dir.file("DEMO.KEG")) == old_archive) << "the old archive changed";
    }
    EXPECT_FALSE(file_exists(dir.file("DEMO.BAK")));
    EXPECT_FALSE(file_exists(dir.file("DEMO.TMP")));
  } else {
    EXPECT_TRUE(read_file(dir.file("DEMO.KEG")) == old_archive) << "a reading command changed it";
  }
  for (const auto& [name, bytes] : c.present) {
    ASSERT_TRUE(file_exists(dir.file(name))) << name << " was deleted";
    EXPECT_TRUE(read_file(dir.file(name)) == bytes) << name << " changed";
  }
  for (const auto& name : c.extracted_intact) {
    const auto* original = &c.archived.front().second;
    for (const auto& file : c.archived) {
      if (file.first == name) original = &file.second;
    }
    ASSERT_TRUE(file_exists(dir.file(name))) << name << " was not extracted";
    EXPECT_TRUE(read_file(dir.file(name)) == *original) << name << " is not intact";
  }
  if (!c.changes_archive) {
    // Neither the file cut short by the full disk nor a work file stays behind.
    std::vector<std::string> expected{"DEMO.KEG"};
    for (const auto& [name, bytes] : c.present) expected.push_back(name);
    for (const auto& name : c.extracted_intact) expected.push_back(name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(list_dir(dir.path()), expected);
  }
}

// With --explain the failed write names the file that could not be written and the system's
// reason: a size limit is no full disk, so the message does not call it one.
TEST(DiskFullExplained, NamesTheFileWrittenAndTheReason) {
  struct Case {
    std::vector<std::string> args;
    std::uint64_t limit;
    const char* written;  // the file whose write failed, as shown
  };
  const Case cases[] = {
      {{"--explain", "x", "DEMO"}, 100000, "BIG.TXT"},              // the extracted file
      {{"--explain", "a", "DEMO", "NEW.TXT"}, 150000, "DEMO.KEG"},  // the new archive
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    TempDir dir;
    write_files(dir, {{"BIG.TXT", BIG_NOISE}});
    ASSERT_EQ(run_keg_binary(dir.path(), {"a", "DEMO", "BIG.TXT"}, "").status, 0);
    std::filesystem::remove(dir.file("BIG.TXT"));
    write_files(dir, {{"NEW.TXT", BIG_NOISE}});
    FaultPlan plan;
    plan.file_size_limit = c.limit;
    auto run = run_with_fault(dir.path(), c.args, "", plan);
    EXPECT_EQ(run.status, 255) << run.out << run.err;
    const std::string shown = c.written;
    EXPECT_NE(
        run.err.find("ABORT:- Write fail: " + shown + "\r\nkeg: " + shown + ": File too large\r\n"),
        std::string::npos)
        << run.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, DiskFull, ::testing::ValuesIn(cases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace keg::faults
