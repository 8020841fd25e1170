#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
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
    // A row that succeeds leaves DEMO.BAK behind, and the next row's rename onto it would then be
    // refused. The result goes unchecked because the first row has nothing to remove.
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

// A file is deleted only while it is as it was looked at: what changes it in a way a reader
// would miss by its name alone (a few bytes more, or a new version of the same size renamed over
// it, the modification time put back each time) keeps it.
TEST_F(DosServices, DeleteUnchangedFileKeepsAFileThatChanged) {
  struct Case {
    const char* name;
    std::function<void()> change;
    Unsaved result;
  };
  const timespec then[2] = {{1714979290, 0}, {1714979290, 0}};
  const Case cases[] = {
      {"as it was", [] {}, Unsaved::deleted},
      {"grown",
       [&] {
         std::FILE* f = std::fopen("log.txt", "a");
         std::fputs("more\n", f);
         std::fclose(f);
         utimensat(AT_FDCWD, "log.txt", then, 0);
       },
       Unsaved::changed},
      {"replaced",
       [&] {
         write_file("log.new", "LINE\n");
         utimensat(AT_FDCWD, "log.new", then, 0);
         std::rename("log.new", "log.txt");
       },
       Unsaved::changed},
      {"gone", [] { unlink("log.txt"); }, Unsaved::failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file("log.txt", "line\n");
    utimensat(AT_FDCWD, "log.txt", then, 0);
    auto read = file_state("LOG.TXT");
    ASSERT_TRUE(read.has_value());
    c.change();
    EXPECT_EQ(delete_unchanged_file("LOG.TXT", *read), c.result);
    EXPECT_EQ(file_exists("log.txt"), c.result == Unsaved::changed);
  }
}

TEST_F(DosServices, CurrentDirectoryGoesAndComesBack) {
  ASSERT_EQ(mkdir("sub", 0755), 0);
  char real[PATH_MAX];
  // The temporary directory's path may run through a symbolic link, so the expected value is the
  // resolved path.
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

// Looking up a name that is not there remembers the directory's names; whatever changes the
// directory afterwards, by this process or another, must be seen by the next lookup at once.
TEST_F(DosServices, ChangesRightAfterALookupAreSeen) {
  // Gives the file's contents, or "-" if it can't be opened, which keeps a missing file apart from
  // an empty one. The contents also tell which of several files was found.
  auto reads = [](const char* name) {
    auto s = open_file(name, "rb");
    if (!s) return std::string("-");
    std::string out;
    for (int c; (c = s->get()) >= 0;) out += static_cast<char>(c);
    return out;
  };
  ASSERT_EQ(mkdir("sub", 0755), 0);
  EXPECT_EQ(reads("LATE.TXT"), "-");
  write_file("late.txt", "1");
  EXPECT_EQ(reads("LATE.TXT"), "1");
  // Plain unlink, not delete_file: the change has to be noticed without the platform layer having
  // made it.
  ASSERT_EQ(unlink("late.txt"), 0);
  EXPECT_EQ(reads("LATE.TXT"), "-");
  write_file("elsewhere", "2");
  ASSERT_EQ(rename("elsewhere", "Late.Txt"), 0);
  EXPECT_EQ(reads("LATE.TXT"), "2");
  ASSERT_EQ(rename("Late.Txt", "sub/late.txt"), 0);
  EXPECT_EQ(reads("LATE.TXT"), "-");
  EXPECT_EQ(reads("sub/LATE.TXT"), "2");
  EXPECT_EQ(reads("sub/OTHER.TXT"), "-");
  ASSERT_EQ(link("sub/late.txt", "sub/other.txt"), 0);
  EXPECT_EQ(reads("sub/OTHER.TXT"), "2");
  // The directory itself replaced under the same name.
  EXPECT_EQ(reads("sub/NEW.TXT"), "-");
  // The names seen under "sub" now belong to "old". The new "sub" has the same path but is another
  // directory.
  ASSERT_EQ(rename("sub", "old"), 0);
  ASSERT_EQ(mkdir("sub", 0755), 0);
  write_file("sub/new.txt", "3");
  EXPECT_EQ(reads("sub/NEW.TXT"), "3");
  // The same relative name in another current directory.
  ASSERT_EQ(chdir("old"), 0);
  EXPECT_EQ(reads("NEW.TXT"), "-");
  write_file("new.txt", "4");
  EXPECT_EQ(reads("NEW.TXT"), "4");
  ASSERT_EQ(chdir(".."), 0);
  EXPECT_EQ(reads("sub/NEW.TXT"), "3");
  // Files this process creates, deletes and renames.
  EXPECT_EQ(reads("MADE.TXT"), "-");
  { open_file("made.txt", "wb")->write("5", 1); }
  EXPECT_EQ(reads("MADE.TXT"), "5");
  ASSERT_EQ(rename_file("MADE.TXT", "moved.txt"), 0);
  EXPECT_EQ(reads("MADE.TXT"), "-");
  EXPECT_EQ(reads("MOVED.TXT"), "5");
  ASSERT_EQ(delete_file("MOVED.TXT"), 0);
  EXPECT_EQ(reads("MOVED.TXT"), "-");
}

TEST_F(DosServices, AForkedChildDoesNotSpoilTheParentsLookups) {
  EXPECT_EQ(open_file("A.TXT", "rb"), nullptr);
  // The child looks up names both in a new directory and in the one the parent has just searched.
  // A fork shares open descriptors, so whatever the child does through one could reach the parent.
  test::ChildRun child = test::run_in_child(dir_, "", [] {
    if (mkdir("other", 0755) != 0) return 1;
    if (open_file("other/B.TXT", "rb") != nullptr || open_file("C.TXT", "rb") != nullptr) return 2;
    return 0;
  });
  EXPECT_EQ(child.status, 0);
  write_file("a.txt", "1");
  EXPECT_NE(open_file("A.TXT", "rb"), nullptr);
}

}  // namespace
}  // namespace keg
