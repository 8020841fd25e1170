// A run killed outright in the middle of an add (power cut, SIGKILL) leaves the old archive
// complete under its backup name, and the next changing command notices that backup and asks
// before it goes near it.
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault_run.h"
#include "support/support.h"

namespace keg::faults {
namespace {

using keg::test::file_exists;
using keg::test::read_file;
using keg::test::run_keg_binary;
using keg::test::TempDir;
using keg::test::write_file;

TEST(Killed, MidAddLeavesTheOldArchiveUnderTheBackupName) {
  TempDir dir;
  // A large old archive: sixteen entries of 1 MB each, squeezed and crunched alike.
  std::vector<std::string> args{"a", "DEMO"};
  for (int i = 0; i < 16; ++i) {
    std::string name = "OLD" + std::to_string(i) + ".TXT";
    write_file(dir.file(name), make_bytes(1 << 20, 100u + static_cast<unsigned>(i),
                                          i % 2 ? Kind::letters : Kind::words));
    args.push_back(name);
  }
  auto made = run_keg_binary(dir.path(), args, "", 300);
  ASSERT_EQ(made.status, 0) << made.err;
  for (std::size_t i = 2; i < args.size(); ++i) std::filesystem::remove(dir.file(args[i]));
  const std::string old_archive = read_file(dir.file("DEMO.KEG"));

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

  // The next changing command asks about the backup first; N, or no answer at all, leaves
  // both files as they are.
  const std::string partial = read_file(archive);
  for (const char* answer : {"n\n", "N\n", ""}) {
    auto next = run_keg_binary(dir.path(), {"d", "DEMO", "OLD3.TXT"}, answer);
    EXPECT_EQ(next.status, 255) << answer;
    EXPECT_EQ(next.out, "WARNING: Backup copy DEMO.BAK exists!  Delete it (y/n)? ") << answer;
    EXPECT_NE(next.err.find("ABORT:- Old backup not deleted"), std::string::npos) << next.err;
    EXPECT_TRUE(read_file(backup) == old_archive) << answer;
    EXPECT_TRUE(read_file(archive) == partial) << answer;
  }
}

}  // namespace
}  // namespace keg::faults
