#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform_test_util.h"

namespace keg {
namespace {

using test::file_exists;
using test::read_file;
using test::write_file;

class DosServices : public test::InTempDir {};

TEST_F(DosServices, RenameFindsTheOldNameRegardlessOfCaseAndNeverReplaces) {
  struct Case {
    const char* from;
    const char* to;
    int result;
    const char* present;  // the file holding "old" afterwards
  };
  const Case cases[] = {
      {"DEMO.KEG", "DEMO.BAK", 0, "DEMO.BAK"},
      {"demo.keg", "DEMO.BAK", 0, "DEMO.BAK"},
      {"MISSING", "DEMO.BAK", -1, "demo.keg"},
      {"DEMO.KEG", "taken", -1, "demo.keg"},     // the new name exists
      {"DEMO.KEG", "TAKEN", -1, "demo.keg"},     // ... in another case
      {"DEMO.KEG", "demo.keg", -1, "demo.keg"},  // onto itself
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    unlink("DEMO.BAK");
    write_file("demo.keg", "old");
    write_file("taken", "other");
    EXPECT_EQ(rename_file(c.from, c.to), c.result);
    EXPECT_EQ(read_file(c.present), "old");
    EXPECT_EQ(read_file("taken"), "other");
  }
}

TEST_F(DosServices, DeleteFindsTheNameRegardlessOfCase) {
  write_file("notes.txt", "n");
  ASSERT_EQ(mkdir("SUB", 0755), 0);
  EXPECT_EQ(delete_file("NOTES.TXT"), 0);
  EXPECT_FALSE(file_exists("notes.txt"));
  EXPECT_EQ(delete_file("NOTES.TXT"), -1);
  EXPECT_EQ(delete_file("SUB"), -1);
  EXPECT_TRUE(file_exists("SUB"));
}

TEST_F(DosServices, CurrentDirectoryGoesAndComesBack) {
  ASSERT_EQ(mkdir("sub", 0755), 0);
  char real[PATH_MAX];
  ASSERT_NE(realpath(".", real), nullptr);
  auto saved = get_current_dir("");
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(*saved, real);
  EXPECT_EQ(get_current_dir("C:"), saved);  // a drive letter means nothing here
  ASSERT_EQ(change_dir("sub"), 0);
  EXPECT_EQ(get_current_dir(""), std::string(real) + "/sub");
  EXPECT_EQ(change_dir("nowhere"), -1);
  ASSERT_EQ(change_dir(saved->c_str()), 0);
  EXPECT_EQ(get_current_dir(""), saved);
}

}  // namespace
}  // namespace keg
