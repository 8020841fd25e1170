// Work files without a name: made in the directory of the name given, private to the user,
// each its own file, and never a name of the directory: not the name given, not a link there,
// nothing left behind.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/owned_file.h"
#include "platform_test_util.h"

namespace keg {
namespace {

std::set<std::string> names_in(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

class UnnamedFilesTest : public test::InTempDir {};

TEST_F(UnnamedFilesTest, AreMadeBesideTheNameWithoutTakingAny) {
  ASSERT_EQ(mkdir("sub", 0755), 0);
  // A link under the name itself, leading nowhere: it must stay as it is.
  ASSERT_EQ(symlink("sub/PLANTED", "DEMO.TMP"), 0);
  struct Case {
    const char* name;
    const char* directory;
  };
  for (const Case& c : {Case{"DEMO.TMP", "."}, Case{"sub/DEMO.TMP", "sub"}}) {
    SCOPED_TRACE(c.name);
    const std::set<std::string> before = names_in(c.directory);
    UnnamedFiles files(c.name);
    auto first = files.make();
    auto second = files.make();
    ASSERT_TRUE(first && second);
    struct stat first_st;
    struct stat dir_st;
    ASSERT_EQ(fstat(first->fd(), &first_st), 0);
    ASSERT_EQ(stat(c.directory, &dir_st), 0);
    EXPECT_EQ(first_st.st_mode & 0777, 0600u);
    EXPECT_EQ(first_st.st_dev, dir_st.st_dev) << "not on the directory's file system";
    EXPECT_EQ(first_st.st_nlink, 0u) << "the file has a name";

    // Each is a file of its own, read back from its start.
    ASSERT_TRUE(first->write("first file", 10));
    ASSERT_TRUE(second->write("other", 5));
    ASSERT_TRUE(first->flush() && second->flush());
    ASSERT_TRUE(first->seek(0, Whence::set));
    char back[16] = {};
    EXPECT_EQ(first->read(back, sizeof back), 10u);
    EXPECT_EQ(std::string(back), "first file");
    EXPECT_EQ(second->file_size(), 5);

    EXPECT_EQ(names_in(c.directory), before);
    first.reset();
    second.reset();
    EXPECT_EQ(names_in(c.directory), before);
  }
  std::error_code error;
  EXPECT_TRUE(std::filesystem::is_symlink(std::filesystem::symlink_status("DEMO.TMP", error)));
  EXPECT_FALSE(std::filesystem::exists("sub/PLANTED"));
}

TEST_F(UnnamedFilesTest, NoneInADirectoryThatIsNotThere) {
  UnnamedFiles files("missing/DEMO.TMP");
  EXPECT_EQ(files.make(), nullptr);
  EXPECT_FALSE(std::filesystem::exists("missing"));
}

}  // namespace
}  // namespace keg
