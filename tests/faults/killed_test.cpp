// A run killed outright in the middle of an add (power cut, SIGKILL) leaves the old archive
// complete under its backup name, and the next changing command, finding it beside an archive
// cut short, says so and touches neither: it never offers to delete the only good copy.
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault_run.h"
#include "support/support.h"

namespace keg::faults {
namespace {

TEST(Killed, MidAddLeavesTheOldArchiveUnderTheBackupName) {
  TempDir dir;
  // A large old archive: sixteen entries of 1 MB each, squeezed and crunched alike.
  const std::string old_archive = make_old_archive(dir, 16, 100, 300);
  ASSERT_FALSE(old_archive.empty());

  // The new file sorts first, so the new archive grows while it is packed, well before the old
  // entries are copied after it.
  const std::string added = make_bytes(24 << 20, 7, Kind::letters);
  write_file(dir.file("ADDED.TXT"), added);
  FaultPlan plan;
  plan.timeout_seconds = 300;
  const std::string backup = dir.file("DEMO.BAK");
  const std::string archive = dir.file("DEMO.KEG");
  plan.kill_when = [&] { return file_exists(backup) && file_size(archive) >= (2 << 20); };
  auto killed = run_with_fault(dir.path(), {"a", "DEMO", "ADDED.TXT"}, "", plan);
  ASSERT_TRUE(killed.signalled && killed.signal == SIGKILL)
      << "the add ended before it could be killed: status " << killed.status << killed.err;
  EXPECT_LT(file_size(archive), static_cast<std::int64_t>(old_archive.size()))
      << "killed too late to be in the middle";

  ASSERT_TRUE(file_exists(backup));
  EXPECT_TRUE(read_file(backup) == old_archive) << "the old archive changed under DEMO.BAK";
  EXPECT_TRUE(read_file(dir.file("ADDED.TXT")) == added);

  // Whatever the answer would have been, the next change asks nothing and leaves both files.
  const std::string partial = read_file(archive);
  for (const char* answer : {"y\n", ""}) {
    auto next = run_keg_binary(dir.path(), {"d", "DEMO", "OLD3.TXT"}, answer);
    EXPECT_EQ(next.status, 255) << answer;
    EXPECT_EQ(next.out, "") << answer;
    EXPECT_NE(next.err.find("ABORT:- Backup copy DEMO.BAK exists and DEMO.KEG is incomplete: "
                            "the backup is the archive; rename it to DEMO.KEG"),
              std::string::npos)
        << next.err;
    EXPECT_TRUE(read_file(backup) == old_archive) << answer;
    EXPECT_TRUE(read_file(archive) == partial) << answer;
  }
}

}  // namespace
}  // namespace keg::faults
