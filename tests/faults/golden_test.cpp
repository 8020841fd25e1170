// Archives kept in the tree as files. Those in tests/golden must go on unpacking to the files in
// tests/golden/files, whatever changes in the code, and the same files with the same stamps
// must still pack to the very same bytes. Those in tests/damaged are golden archives with one
// kind of damage each (cut data, a cut header, broken decode trees, flipped codes, a wrong CRC,
// stray bytes, wild sizes and methods); every reading command ends cleanly on them and the test
// command reports the damage.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault_run.h"
#include "support/support.h"

namespace keg::faults {
namespace {

namespace fs = std::filesystem;
using keg::test::source_dir;

std::string tree(const std::string& path) {
  if (!source_dir().empty()) return source_dir() + "/tests/" + path;
  return std::string(KEG_TESTS_DIR) + "/" + path;
}

struct Golden {
  const char* archive;
  std::vector<std::string> files;
  bool written_by_keg;  // false: holds forms only older writers made (methods 1 and 5)
};

class GoldenArchive : public ::testing::TestWithParam<Golden> {};

TEST_P(GoldenArchive, UnpacksToItsFilesAndPacksToTheSameBytes) {
  const Golden& g = GetParam();
  const std::string golden = read_file(tree(std::string("golden/") + g.archive));
  ASSERT_FALSE(golden.empty());
  TempDir dir;
  fs::copy(tree(std::string("golden/") + g.archive), dir.file(g.archive));

  auto test = run_keg_binary(dir.path(), {"t", g.archive}, "");
  EXPECT_EQ(test.status, 0);
  EXPECT_TRUE(test.out.ends_with("No errors detected\r\n")) << test.out;

  auto extract = run_keg_binary(dir.path(), {"x", g.archive}, "");
  ASSERT_EQ(extract.status, 0) << extract.out << extract.err;
  for (const auto& name : g.files) {
    EXPECT_TRUE(read_file(dir.file(name)) == read_file(tree("golden/files/" + name))) << name;
  }

  if (g.written_by_keg) {
    fs::remove(dir.file(g.archive));
    auto again = run_keg_binary(dir.path(), {"a", "AGAIN", "*.*"}, "");
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(read_file(dir.file("AGAIN.KEG")) == golden)
        << "the same files no longer pack to the same archive";
  }
}

void PrintTo(const Golden& g, std::ostream* os) { *os << g.archive; }

INSTANTIATE_TEST_SUITE_P(Archives, GoldenArchive,
                         ::testing::Values(Golden{"ALL.KEG",
                                                  {"EMPTY", "LETTERS.TXT", "NOISE.BIN", "PLAIN.TXT",
                                                   "RUNS.BIN", "WORDS.TXT"},
                                                  true},
                                           Golden{
                                               "OLDFORMS.KEG", {"NOISE.BIN", "PLAIN.TXT"}, false}),
                         [](const auto& param_info) {
                           std::string name = param_info.param.archive;
                           return name.substr(0, name.find('.'));
                         });

std::vector<std::string> damaged_archives() {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(tree("damaged"), error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class DamagedArchive : public ::testing::TestWithParam<std::string> {};

TEST_P(DamagedArchive, EndsCleanlyAndIsReported) {
  TempDir dir;
  fs::create_directory(dir.file("work"));
  fs::copy(tree("damaged/" + GetParam()), dir.file("DEMO.KEG"));

  auto test = run_keg_binary(dir.file("work"), {"t", "../DEMO"}, "");
  EXPECT_NE(test.status, 0) << "damage went unreported: " << test.out;
  if (test.status == 2) {
    EXPECT_FALSE(test.out.ends_with("No errors detected\r\n")) << "damage went unreported";
  } else {
    EXPECT_EQ(test.status, 255) << test.out << test.err;
    EXPECT_NE(test.err.find("ABORT:- "), std::string::npos) << test.err;
  }
  for (const char* command : {"l", "v", "x", "p"}) {
    auto run = run_keg_binary(dir.file("work"), {command, "../DEMO"}, "");
    EXPECT_TRUE(run.status == 0 || run.status == 1 || run.status == 2 || run.status == 255)
        << command << ": status " << run.status << run.err;
  }
  EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"DEMO.KEG", "work"}));
}

INSTANTIATE_TEST_SUITE_P(Archives, DamagedArchive, ::testing::ValuesIn(damaged_archives()),
                         [](const auto& param_info) {
                           std::string name = param_info.param;
                           return name.substr(0, name.find('.'));
                         });

}  // namespace
}  // namespace keg::faults
