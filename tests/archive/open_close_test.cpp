// Opening and closing for a change, in a scratch directory: the new archive is on disk before
// the backup goes, and a failure to write it out leaves the old archive under the backup name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "archive/archive.h"
#include "support/support.h"

namespace keg {
namespace {

using test::end_marker;
using test::entry_bytes;
using test::read_file;

class OpenCloseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char* cwd = getcwd(nullptr, 0);
    saved_dir_ = cwd;
    free(cwd);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    s.form_archive_names("arch");
  }
  void TearDown() override { EXPECT_EQ(chdir(saved_dir_.c_str()), 0); }

  // Copies the old archive's one entry and ends the new archive, as far as the end marker.
  void copy_first_entry() {
    ArchiveReader old_archive(s, s.old_stream.get());
    ArchiveWriter writer(s, *s.archive_stream);
    EntryHeader header;
    ASSERT_TRUE(old_archive.next(header));
    writer.copy_entry(old_archive, header);
    writer.write_header(EntryHeader{});
  }

  Session s;

  test::TempDir dir_;
  std::string saved_dir_;
};

TEST_F(OpenCloseTest, ChangeReplacesTheArchiveAndStampsIt) {
  std::string old_bytes = entry_bytes(2, "A.TXT", "a", 0x1234, 0x5678) + end_marker();
  test::write_file("ARCH.KEG", old_bytes);
  s.open_archive(1);
  EXPECT_EQ(read_file("ARCH.BAK"), old_bytes);
  copy_first_entry();
  s.close_archive(1);
  EXPECT_EQ(s.archive_stream, nullptr);
  EXPECT_EQ(s.old_stream, nullptr);
  EXPECT_EQ(read_file("ARCH.KEG"), old_bytes);
  EXPECT_FALSE(test::file_exists("ARCH.BAK"));
  // 0x1234: 1989-01-20; 0x5678: 10:51:48 (local time, like every stamp).
  EXPECT_EQ(test::format_local_time(test::get_mtime("ARCH.KEG")), "1989-01-20 10:51:48");
}

TEST_F(OpenCloseTest, KeptBackupOutlivesTheChange) {
  test::write_file("ARCH.KEG", end_marker());
  s.opt_keep_backup = 1;
  s.open_archive(1);
  ArchiveWriter(s, *s.archive_stream).finish();
  EXPECT_EQ(read_file("ARCH.BAK"), end_marker());
}

TEST_F(OpenCloseTest, WriteFailureAtTheEndKeepsTheOldArchive) {
  std::string old_bytes = entry_bytes(2, "A.TXT", std::string(5000, 'a')) + end_marker();
  test::write_file("ARCH.KEG", old_bytes);
  s.open_archive(1);
  // The new archive's data go nowhere: every write out of the buffer fails.
  s.archive_stream = open_file("/dev/full", "wb");
  ASSERT_NE(s.archive_stream, nullptr);
  copy_first_entry();
  try {
    s.close_archive(1);
    FAIL() << "the failed write was not reported";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.message, "Write fail (disk full?)");
  }
  EXPECT_EQ(read_file("ARCH.BAK"), old_bytes);
}

TEST_F(OpenCloseTest, ReadingAMissingArchiveCreatesNothing) {
  try {
    s.open_archive(0);
    FAIL() << "no fatal error";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.message, "Cannot read archive: ARCH.KEG");
  }
  EXPECT_FALSE(test::file_exists("ARCH.KEG"));
}

TEST_F(OpenCloseTest, BackupNameAsArchiveIsRefusedForAChange) {
  s.form_archive_names("arch.bak");
  test::write_file("ARCH.BAK", end_marker());
  EXPECT_THROW(s.open_archive(1), FatalError);
  EXPECT_EQ(read_file("ARCH.BAK"), end_marker());
  s.open_archive(0);
  EXPECT_NE(s.archive_stream, nullptr);
  s.close_archive(0);
}

}  // namespace
}  // namespace keg
