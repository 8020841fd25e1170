// Hostile archives against the commands that write: names built to escape the current
// directory write nothing outside it, whichever command meets them, and sizes that run past
// the end of the file never make a changing command write gigabytes of filler.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault_run.h"
#include "support/support.h"

namespace keg::faults {
namespace {

using keg::test::end_marker;
using keg::test::entry_bytes;

// A run in dir/work whose archive lies in dir: whatever lands in dir besides work/ and the
// archive, or under the absolute names, was written outside the current directory.
class Escape : public ::testing::Test {
 protected:
  void SetUp() override {
    work = dir.file("work");
    std::filesystem::create_directory(work);
    std::filesystem::create_directory(work + "/SUB");
    // Absolute names short enough for the 13-byte name field, unique to this run.
    std::string tag = std::to_string(getpid() % 100000);
    absolute = "/tmp/KEG" + tag;
    absolute_bat = "/tmp/K" + tag + ".BAT";
    std::filesystem::remove(absolute);
    std::filesystem::remove(absolute_bat);
    const std::string body = "@echo escaped\r\n";
    std::string archive;
    for (const std::string& name :
         {std::string("../ESC.TXT"), std::string("..\\ESC.TXT"), std::string("C:ESC.TXT"),
          std::string("SUB/ESC.TXT"), std::string("SUB\\ESC.TXT"), absolute, absolute_bat,
          std::string("../ESC.BAT"), std::string("SUB/ESC.BAT"), std::string("A.B/../../E"),
          std::string("ESC\x01.TXT"), std::string(".."), std::string("SAFE.BAT")}) {
      archive += entry_bytes(2, name, body);
    }
    archive += end_marker();
    write_file(dir.file("HOSTILE.KEG"), archive);
    // A stand-in command interpreter for r: records that it ran, writes nothing else.
    write_file(dir.file("fake-shell"), "#!/bin/sh\necho ran >> \"$0.log\"\n");
    std::filesystem::permissions(dir.file("fake-shell"), std::filesystem::perms::owner_all);
  }

  void TearDown() override {
    std::filesystem::remove(absolute);
    std::filesystem::remove(absolute_bat);
  }

  void expect_nothing_outside(const std::string& what) {
    EXPECT_EQ(list_dir(dir.path()),
              (std::vector<std::string>{"HOSTILE.KEG", "fake-shell", "fake-shell.log", "work"}))
        << what;
    EXPECT_FALSE(file_exists(absolute)) << what;
    EXPECT_FALSE(file_exists(absolute_bat)) << what;
    EXPECT_TRUE(list_dir(work + "/SUB").empty()) << what;
    for (const auto& name : list_dir(work)) {
      if (name == "SUB") continue;
      EXPECT_TRUE(name == "SAFE.BAT") << what << " created " << name;
    }
  }

  TempDir dir;
  std::string work;
  std::string absolute;
  std::string absolute_bat;
};

TEST_F(Escape, NoCommandWritesOutsideTheCurrentDirectory) {
  write_file(dir.file("fake-shell.log"), "");
  const std::vector<std::pair<std::string, std::vector<std::string>>> runs = {
      {"", {"x", "../HOSTILE"}},  {"", {"e", "../HOSTILE"}},
      {"", {"xw", "../HOSTILE"}}, {"", {"xwn", "../HOSTILE"}},
      {"", {"p", "../HOSTILE"}},  {"", {"r", "../HOSTILE"}},
      {"", {"rw", "../HOSTILE"}}, {"y\ny\ny\ny\ny\ny\ny\ny\ny\ny\ny\ny\ny\n", {"x", "../HOSTILE"}},
  };
  for (const auto& [input, args] : runs) {
    std::string what = args[0] + (input.empty() ? "" : " answering y");
    auto run = run_keg_binary(work, args, input, 60, {{"COMSPEC", dir.file("fake-shell")}});
    EXPECT_EQ(run.status, 2) << what << "\n" << run.out << run.err;
    expect_nothing_outside(what);
  }
  // The one harmless batch file ran each time r was given, and nothing else did.
  EXPECT_EQ(read_file(dir.file("fake-shell.log")), "ran\nran\n");
}

// An archive whose second entry claims almost 4 GB of data in an 80-byte file. A changing
// command that keeps that entry must not pad it out to its claimed size: a file-size limit of
// 64 MB stands guard, so a command that tries fails with the disk-full error instead of
// filling the disk, and this test reports it.
struct PastEndCase {
  const char* name;
  std::vector<std::string> args;
};

void PrintTo(const PastEndCase& c, std::ostream* os) { *os << c.name; }

class SizePastEnd : public ::testing::TestWithParam<PastEndCase> {};

TEST_P(SizePastEnd, ChangingCommandWritesNoFiller) {
  TempDir dir;
  const std::string archive = entry_bytes(2, "GOOD.TXT", "good\n", 0, 0, 0x06B2) +
                              entry_bytes(2, "HUGE.DAT", "data", 0, 0, 0, 4, 0xFFFFFFF0LL) +
                              end_marker();
  write_file(dir.file("DEMO.KEG"), archive);
  write_file(dir.file("NEW.TXT"), "new\n");

  FaultPlan plan;
  plan.file_size_limit = 64u << 20;
  auto run = run_with_fault(dir.path(), GetParam().args, "", plan);
  EXPECT_FALSE(run.signalled) << run.signal;
  EXPECT_FALSE(run.timed_out);
  EXPECT_TRUE(run.status == 0 || run.status == 255) << run.status;
  EXPECT_EQ(run.err.find("Write fail"), std::string::npos)
      << "tried to write gigabytes for an entry of 4 bytes: " << run.err;
  EXPECT_LE(file_size(dir.file("DEMO.KEG")), 1 << 20) << "the new archive was padded out";
  if (run.status == 255) {
    EXPECT_TRUE(read_file(dir.file("DEMO.KEG")) == archive) << "a failed change lost the archive";
    EXPECT_FALSE(file_exists(dir.file("DEMO.BAK")));
  }
  if (run.status != 0 || GetParam().args[0] != "m") {
    EXPECT_TRUE(read_file(dir.file("NEW.TXT")) == "new\n") << "the file to add was lost";
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, SizePastEnd,
                         ::testing::Values(PastEndCase{"Delete", {"d", "DEMO", "GOOD.TXT"}},
                                           PastEndCase{"Add", {"a", "DEMO", "NEW.TXT"}},
                                           PastEndCase{"Move", {"m", "DEMO", "NEW.TXT"}},
                                           PastEndCase{"ConvertOther", {"c", "DEMO", "GOOD.TXT"}}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace keg::faults
