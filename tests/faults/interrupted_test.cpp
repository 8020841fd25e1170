// A change interrupted by a signal that can be caught is undone before the process ends: the
// old archive is back under its own name, byte for byte (no file at all when there was none),
// no backup or work file is left, a moved file is still there, and the status is 128 + n.
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault_run.h"
#include "support/support.h"

namespace keg::faults {
namespace {

enum class Moment { packing_new_file, converting };

struct InterruptCase {
  const char* name;
  int signal;
  bool old_archive;  // the archive exists before the command
  std::vector<std::string> args;
  Moment moment;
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
    return file_size(archive) >= (1 << 20) && (!c.old_archive || file_exists(dir.file("DEMO.BAK")));
  };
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
        InterruptCase{"ConvertQuit", SIGQUIT, true, {"c", "DEMO"}, Moment::converting}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace keg::faults
