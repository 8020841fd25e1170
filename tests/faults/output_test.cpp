// Standard output that cannot be written (a full device, closed altogether, or a pipe whose
// reader has gone): every command ends with a failure status instead of claiming success, and
// nothing is lost or corrupted by it; a gone reader ends the run quietly with status 141. A
// change whose messages cannot be written is undone, as that status says: they go out before
// it is committed, so the archive and every moved file are as they were. With
// standard output closed, the first file the program opens would get descriptor 1; messages must
// never land in it.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault_run.h"
#include "support/support.h"

namespace keg::faults {
namespace {

struct OutputCase {
  const char* name;
  std::vector<std::string> args;
  Output output;
  bool archive_exists;
  bool changes;
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

const std::string FIRST = make_bytes(3000, 21, Kind::words);
const std::string SECOND = make_bytes(5000, 22, Kind::letters);
const std::string ADDED = make_bytes(4000, 23, Kind::noise);

class UnwritableOutput : public ::testing::TestWithParam<OutputCase> {};

TEST_P(UnwritableOutput, FailsAndLosesNothing) {
  const OutputCase& c = GetParam();
  TempDir dir;
  std::string old_archive;
  if (c.archive_exists) {
    write_file(dir.file("FIRST.TXT"), FIRST);
    write_file(dir.file("SECOND.TXT"), SECOND);
    ASSERT_EQ(run_keg_binary(dir.path(), {"a", "DEMO", "FIRST.TXT", "SECOND.TXT"}, "").status, 0);
    std::filesystem::remove(dir.file("FIRST.TXT"));
    std::filesystem::remove(dir.file("SECOND.TXT"));
    old_archive = read_file(dir.file("DEMO.KEG"));
  }
  write_file(dir.file("ADDED.DAT"), ADDED);

  FaultPlan plan;
  plan.output = c.output;
  auto run = run_with_fault(dir.path(), c.args, "", plan);
  EXPECT_FALSE(run.signalled) << "signal " << run.signal;
  EXPECT_FALSE(run.timed_out);
  EXPECT_NE(run.status, 0) << "a run whose output was lost claimed success";
  if (c.output == Output::reader_gone) {
    // A reader that went away is no disk fault: the run ends quietly, as after SIGPIPE.
    EXPECT_EQ(run.status, 141);
    EXPECT_EQ(run.err, "");
  } else if (c.output == Output::full_device) {
    EXPECT_NE(run.err.find("ABORT:- Write fail (disk full?)"), std::string::npos) << run.err;
  }

  if (c.changes) {
    EXPECT_EQ(file_exists(dir.file("DEMO.KEG")), c.archive_exists) << "the change stands";
    EXPECT_TRUE(read_file(dir.file("DEMO.KEG")) == old_archive) << "the change stands";
    EXPECT_FALSE(file_exists(dir.file("DEMO.BAK")));
    EXPECT_TRUE(read_file(dir.file("ADDED.DAT")) == ADDED) << "a moved file went";
  }
  // Whatever the command got done, the archive that stands is sound: either the old one under
  // either name, or a complete new one.
  if (file_exists(dir.file("DEMO.BAK"))) {
    EXPECT_TRUE(read_file(dir.file("DEMO.BAK")) == old_archive);
  } else if (c.archive_exists || file_exists(dir.file("DEMO.KEG"))) {
    auto test = run_keg_binary(dir.path(), {"t", "DEMO"}, "");
    EXPECT_EQ(test.status, 0);
    EXPECT_TRUE(test.out.ends_with("No errors detected\r\n")) << test.out;
  }
  // A moved file is either still there or safe in the archive.
  if (!file_exists(dir.file("ADDED.DAT"))) {
    TempDir out;
    std::filesystem::copy(dir.file("DEMO.KEG"), out.file("DEMO.KEG"));
    ASSERT_EQ(run_keg_binary(out.path(), {"x", "DEMO", "ADDED.DAT"}, "").status, 0);
    EXPECT_TRUE(read_file(out.file("ADDED.DAT")) == ADDED) << "the moved file is lost";
  }
  // Extracted files hold their data and nothing else.
  for (const auto& [name, bytes] : {std::pair{"FIRST.TXT", &FIRST}, {"SECOND.TXT", &SECOND}}) {
    if (file_exists(dir.file(name))) {
      EXPECT_TRUE(read_file(dir.file(name)) == *bytes) << name;
    }
  }
}

std::vector<OutputCase> cases() {
  std::vector<OutputCase> all;
  const struct {
    const char* name;
    std::vector<std::string> args;
    bool archive_exists;
    bool changes;
  } commands[] = {
      {"List", {"l", "DEMO"}, true, false},
      {"VerboseList", {"v", "DEMO"}, true, false},
      {"Print", {"p", "DEMO"}, true, false},
      {"Test", {"t", "DEMO"}, true, false},
      // JSON Lines leave by a path of their own, with LF as it is.
      {"JsonList", {"--json", "l", "DEMO"}, true, false},
      {"JsonTest", {"--json", "t", "DEMO"}, true, false},
      {"Extract", {"x", "DEMO"}, true, false},
      {"Add", {"a", "DEMO", "ADDED.DAT"}, true, true},
      {"AddToNewArchive", {"a", "DEMO", "ADDED.DAT"}, false, true},
      {"Move", {"m", "DEMO", "ADDED.DAT"}, true, true},
      {"MoveToNewArchive", {"m", "DEMO", "ADDED.DAT"}, false, true},
      {"Delete", {"d", "DEMO", "FIRST.TXT"}, true, true},
      {"DeleteNoMatch", {"d", "DEMO", "FIRST.TXT", "NOSUCH.TXT"}, true, true},
      {"Convert", {"c", "DEMO"}, true, true},
  };
  static std::vector<std::string> names;  // the test names must outlive the cases
  names.reserve(3 * std::size(commands));
  for (const auto& command : commands) {
    for (Output output : {Output::full_device, Output::closed, Output::reader_gone}) {
      const char* to = output == Output::full_device ? "ToFullDevice"
                       : output == Output::closed    ? "ToClosedOutput"
                                                     : "ToGoneReader";
      names.push_back(std::string(command.name) + to);
      all.push_back(
          {names.back().c_str(), command.args, output, command.archive_exists, command.changes});
    }
  }
  return all;
}

// With --explain the failure of standard output says what it was: a full device is called a
// full disk, a closed output is not, and the system's reason follows on a line of its own.
TEST(UnwritableOutput, ExplainedSaysWhatTheSystemSaid) {
  const struct {
    Output output;
    const char* message;
    const char* reason;
  } cases[] = {
      {Output::full_device, "ABORT:- Write fail (disk full?)\r\n",
       "keg: standard output: No space left on device\r\n"},
      {Output::closed, "ABORT:- Write fail: standard output\r\n",
       "keg: standard output: Bad file descriptor\r\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir.file("FIRST.TXT"), FIRST);
    ASSERT_EQ(run_keg_binary(dir.path(), {"a", "DEMO", "FIRST.TXT"}, "").status, 0);
    const std::string old_archive = read_file(dir.file("DEMO.KEG"));
    write_file(dir.file("ADDED.DAT"), ADDED);
    FaultPlan plan;
    plan.output = c.output;
    auto run = run_with_fault(dir.path(), {"--explain", "a", "DEMO", "ADDED.DAT"}, "", plan);
    EXPECT_EQ(run.status, 255);
    EXPECT_NE(run.err.find(std::string(c.message) + c.reason), std::string::npos) << run.err;
    EXPECT_TRUE(read_file(dir.file("DEMO.KEG")) == old_archive) << "the change stands";
  }
}

// A reader that goes away in the middle of a change ends it as any failure does: the notes of
// many files fill the console buffer long before the end, the write that finds no reader ends
// the run there, and the old archive is back under its name, untouched.
TEST(GoneReader, MidChangeUndoesTheChange) {
  TempDir dir;
  write_file(dir.file("FIRST.TXT"), FIRST);
  ASSERT_EQ(run_keg_binary(dir.path(), {"a", "DEMO", "FIRST.TXT"}, "").status, 0);
  const std::string old_archive = read_file(dir.file("DEMO.KEG"));
  for (int i = 0; i < 400; ++i) {
    // Built up in steps: gcc 12 at -O3 takes the chain of + for an overlapping copy.
    std::string name = "F";
    name += std::to_string(i);
    name += ".DAT";
    write_file(dir.file(name), "data\n");
  }

  FaultPlan plan;
  plan.output = Output::reader_gone;
  auto run = run_with_fault(dir.path(), {"a", "DEMO", "F*.DAT"}, "", plan);
  EXPECT_EQ(run.status, 141);
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(read_file(dir.file("DEMO.KEG")) == old_archive) << "the change was not undone";
  EXPECT_FALSE(file_exists(dir.file("DEMO.BAK")));
}

INSTANTIATE_TEST_SUITE_P(Commands, UnwritableOutput, ::testing::ValuesIn(cases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace keg::faults
