// A change interrupted by a signal that can be caught is undone before the process ends: the
// old archive is back under its own name, byte for byte (no file at all when there was none),
// no backup or work file is left, a moved file is still there, and the status is 128 + n.
#include <signal.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault_run.h"
#include "support/support.h"

namespace keg::faults {
namespace {

// converting: while the work file beside the archive is there (one thread); converting_unnamed:
// once the new archive has its first converted bytes (several threads, whose work files have
// no name).
enum class Moment { packing_new_file, converting, converting_unnamed };

struct InterruptCase {
  const char* name;
  int signal;
  bool old_archive;  // the archive exists before the command
  std::vector<std::string> args;
  Moment moment;
  const char* threads = nullptr;  // KEG_THREADS, when set
};

void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.name; }

class Interrupted : public ::testing::TestWithParam<InterruptCase> {};

TEST_P(Interrupted, UndoesTheChange) {
  const InterruptCase& c = GetParam();
  TempDir dir;
  std::string old_archive;
  if (c.old_archive) {
    old_archive = make_old_archive(dir, 4, 40, 120);
    ASSERT_FALSE(old_archive.empty());
  }
  // Sorts before the old entries, so it is packed while the old archive waits as the backup.
  const std::string added = make_bytes(16 << 20, 7, Kind::letters);
  write_file(dir.file("ADDED.TXT"), added);

  const std::string archive = dir.file("DEMO.KEG");
  const std::string work = dir.file("DEMO.TMP");
  FaultPlan plan;
  plan.timeout_seconds = 120;
  plan.kill_signal = c.signal;
  plan.kill_when = [&] {
    if (c.moment == Moment::converting) return file_exists(work);
    if (c.moment == Moment::converting_unnamed) {
      return file_exists(dir.file("DEMO.BAK")) && file_size(archive) > 0;
    }
    return file_size(archive) >= (1 << 20) && (!c.old_archive || file_exists(dir.file("DEMO.BAK")));
  };
  if (c.threads) plan.env.emplace_back("KEG_THREADS", c.threads);
  auto run = run_with_fault(dir.path(), c.args, "", plan);
  ASSERT_FALSE(run.signalled) << "ended by signal " << run.signal << " without undoing";
  EXPECT_EQ(run.status, 128 + c.signal) << run.out << run.err;

  if (c.old_archive) {
    ASSERT_TRUE(file_exists(archive)) << "the old archive is gone";
    EXPECT_TRUE(read_file(archive) == old_archive) << "the old archive changed";
  } else {
    EXPECT_FALSE(file_exists(archive)) << "a cut-short new archive is left";
  }
  EXPECT_FALSE(file_exists(dir.file("DEMO.BAK")));
  EXPECT_FALSE(file_exists(work));
  ASSERT_TRUE(file_exists(dir.file("ADDED.TXT"))) << "the file to add was deleted";
  EXPECT_TRUE(read_file(dir.file("ADDED.TXT")) == added);
  // Nothing else is left behind, under any name.
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.insert(entry.path().filename().string());
  }
  std::set<std::string> expected{"ADDED.TXT"};
  if (c.old_archive) expected.insert("DEMO.KEG");
  EXPECT_EQ(names, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, Interrupted,
    ::testing::Values(
        InterruptCase{
            "AddInterrupt", SIGINT, true, {"a", "DEMO", "ADDED.TXT"}, Moment::packing_new_file},
        InterruptCase{
            "MoveTerminate", SIGTERM, true, {"m", "DEMO", "ADDED.TXT"}, Moment::packing_new_file},
        InterruptCase{"NewArchiveHangUp",
                      SIGHUP,
                      false,
                      {"a", "DEMO", "ADDED.TXT"},
                      Moment::packing_new_file},
        InterruptCase{"ConvertQuit", SIGQUIT, true, {"c", "DEMO"}, Moment::converting, "1"},
        InterruptCase{
            "ConvertQuitThreaded", SIGQUIT, true, {"c", "DEMO"}, Moment::converting_unnamed, "4"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace keg::faults
