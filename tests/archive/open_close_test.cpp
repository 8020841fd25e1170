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
    reset_session();
    form_archive_names("arch");
  }
  void TearDown() override {
    reset_session();
    EXPECT_EQ(chdir(saved_dir_.c_str()), 0);
  }

  test::TempDir dir_;
  std::string saved_dir_;
};

TEST_F(OpenCloseTest, ChangeReplacesTheArchiveAndStampsIt) {
  std::string old_bytes = entry_bytes(2, "A.TXT", "a", 0x1234, 0x5678) + end_marker();
  test::write_file("ARCH.KEG", old_bytes);
  open_archive(1);
  EXPECT_EQ(read_file("ARCH.BAK"), old_bytes);
  EntryHeader header;
  ASSERT_EQ(read_header(header, old_stream.get()), 1);
  write_header(header, *archive_stream);
  copy_bytes(*old_stream, *archive_stream, header.size);
  entry_method = METHOD_END;
  write_header(header, *archive_stream);
  close_archive(1);
  EXPECT_EQ(archive_stream, nullptr);
  EXPECT_EQ(old_stream, nullptr);
  EXPECT_EQ(read_file("ARCH.KEG"), old_bytes);
  EXPECT_FALSE(test::file_exists("ARCH.BAK"));
  // 0x1234: 1989-01-20; 0x5678: 10:51:48 (local time, like every stamp).
  EXPECT_EQ(test::format_local_time(test::get_mtime("ARCH.KEG")), "1989-01-20 10:51:48");
}

TEST_F(OpenCloseTest, KeptBackupOutlivesTheChange) {
  test::write_file("ARCH.KEG", end_marker());
  opt_keep_backup = 1;
  open_archive(1);
  entry_method = METHOD_END;
  write_header(EntryHeader{}, *archive_stream);
  close_archive(1);
  EXPECT_EQ(read_file("ARCH.BAK"), end_marker());
}

TEST_F(OpenCloseTest, WriteFailureAtTheEndKeepsTheOldArchive) {
  std::string old_bytes = entry_bytes(2, "A.TXT", std::string(5000, 'a')) + end_marker();
  test::write_file("ARCH.KEG", old_bytes);
  open_archive(1);
  // The new archive's data go nowhere: every write out of the buffer fails.
  archive_stream = open_file("/dev/full", "wb");
  ASSERT_NE(archive_stream, nullptr);
  EntryHeader header;
  ASSERT_EQ(read_header(header, old_stream.get()), 1);
  write_header(header, *archive_stream);
  copy_bytes(*old_stream, *archive_stream, header.size);
  entry_method = METHOD_END;
  write_header(header, *archive_stream);
  try {
    close_archive(1);
    FAIL() << "the failed write was not reported";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.message, "Write fail (disk full?)");
  }
  EXPECT_EQ(read_file("ARCH.BAK"), old_bytes);
}

TEST_F(OpenCloseTest, ReadingAMissingArchiveCreatesNothing) {
  try {
    open_archive(0);
    FAIL() << "no fatal error";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.message, "Cannot read archive: ARCH.KEG");
  }
  EXPECT_FALSE(test::file_exists("ARCH.KEG"));
}

TEST_F(OpenCloseTest, BackupNameAsArchiveIsRefusedForAChange) {
  form_archive_names("arch.bak");
  test::write_file("ARCH.BAK", end_marker());
  EXPECT_THROW(open_archive(1), FatalError);
  EXPECT_EQ(read_file("ARCH.BAK"), end_marker());
  open_archive(0);
  EXPECT_NE(archive_stream, nullptr);
  close_archive(0);
}

}  // namespace
}  // namespace keg
