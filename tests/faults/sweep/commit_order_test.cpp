// The order in which a change reaches the disk, read off the calls keg makes (the sweep's shim,
// counting only). After a power cut at any moment a complete archive must stand under the
// archive's name or the backup's, and a moved file in its directory or in a complete archive;
// a file that x replaces must hold its old contents or its new ones. So the new archive is
// committed, then the directory that holds its name and the backup's, and only then do the
// backup and the moved files go (their directory committed after them); a work file that x
// renames over an existing file is committed before the rename.
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"

namespace keg::sweep {
namespace {

struct Traced {
  long number = 0;
  std::string function;
  std::string target;  // the last component; "." for the run's directory
};

// One call that must come in its place: the first (or the last) whose function and target
// begin so.
struct Step {
  const char* function;
  const char* target;
  bool last = false;
};

struct OrderCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // in the directory beforehand
  bool with_archive;                                       // DEMO.KEG of A.TXT and B.TXT
  std::vector<std::string> args;
  std::string answers;
  const char* threads;
  std::vector<Step> order;
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

void write(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Runs the case's command with the shim: counting only, or striking call number at with
// action (the shim's KEG_SWEEP_DO), in scratch's directory "run", which lives as long as
// scratch.
std::vector<Traced> trace(const OrderCase& c, RunResult& result, ScratchDir& scratch, long at = 0,
                          const char* action = "e") {
  const std::string dir = scratch.file("run");
  mkdir(dir.c_str(), 0755);
  const char* keg = std::getenv("KEG_BINARY");
  const std::vector<std::pair<std::string, std::string>> env{{"KEG_THREADS", c.threads}};
  if (c.with_archive) {
    write(dir + "/A.TXT", "alpha\n");
    write(dir + "/B.TXT", "bravo\n");
    run_program(keg, dir, {"a", "DEMO", "A.TXT", "B.TXT"}, "", env, 30);
  }
  for (const auto& [name, bytes] : c.files) write(dir + "/" + name, bytes);
  auto traced_env = env;
  traced_env.emplace_back("LD_PRELOAD", KEG_SWEEP_SHIM);
  if (KEG_SANITIZED) {
    // A sanitized keg wants its runtime first among the libraries; the shim comes before it.
    const char* asan = std::getenv("ASAN_OPTIONS");
    traced_env.emplace_back("ASAN_OPTIONS",
                            std::string(asan ? asan : "") + ":verify_asan_link_order=0");
  }
  traced_env.emplace_back("KEG_SWEEP_LOG", scratch.file("calls"));
  traced_env.emplace_back("KEG_SWEEP_AT", std::to_string(at));
  traced_env.emplace_back("KEG_SWEEP_DO", action);
  result = run_program(keg, dir, c.args, c.answers, traced_env, 30);
  std::ifstream log(scratch.file("calls"));
  std::vector<Traced> calls;
  std::string line;
  while (std::getline(log, line)) {
    std::istringstream fields(line);
    Traced call;
    fields >> call.number >> call.function;
    std::getline(fields >> std::ws, call.target);
    if (call.target == "run") call.target = ".";
    calls.push_back(call);
  }
  return calls;
}

// Where the step's call stands among the calls, or -1.
long find(const std::vector<Traced>& calls, const Step& step) {
  long found = -1;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].function.starts_with(step.function) && calls[i].target.starts_with(step.target)) {
      found = static_cast<long>(i);
      if (!step.last) break;
    }
  }
  return found;
}

class CommitOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(CommitOrder, ReachesTheDiskInOrder) {
  const OrderCase& c = GetParam();
  ASSERT_NE(std::getenv("KEG_BINARY"), nullptr);
  RunResult result;
  ScratchDir scratch;
  auto calls = trace(c, result, scratch);
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  long before = -1;
  std::string previous = "the start";
  for (const Step& step : c.order) {
    std::string said =
        std::string(step.last ? "the last " : "") + step.function + " of " + step.target;
    long at = find(calls, step);
    ASSERT_GE(at, 0) << said << " was never made";
    EXPECT_GT(at, before) << said << " came before " << previous;
    before = at;
    previous = said;
  }
}

std::vector<Step> committed_then(std::vector<Step> after) {
  std::vector<Step> order{{"fsync", "DEMO.KEG"}, {"fsync", "."}};
  order.insert(order.end(), after.begin(), after.end());
  return order;
}

INSTANTIATE_TEST_SUITE_P(
    Changes, CommitOrder,
    ::testing::Values(OrderCase{"MoveIntoExisting",
                                {{"C.TXT", "charlie\n"}, {"D.TXT", "delta\n"}},
                                true,
                                {"m", "DEMO", "C.TXT", "D.TXT"},
                                "",
                                "1",
                                committed_then({{"unlink", "DEMO.BAK"},
                                                {"unlink", "C.TXT"},
                                                {"unlink", "D.TXT"},
                                                {"fsync", ".", true}})},
                      OrderCase{"MoveIntoExistingOnThreads",
                                {{"C.TXT", "charlie\n"}, {"D.TXT", "delta\n"}},
                                true,
                                {"m", "DEMO", "C.TXT", "D.TXT"},
                                "",
                                "4",
                                committed_then({{"unlink", "DEMO.BAK"},
                                                {"unlink", "C.TXT"},
                                                {"unlink", "D.TXT"},
                                                {"fsync", ".", true}})},
                      OrderCase{"MoveIntoNew",
                                {{"C.TXT", "charlie\n"}},
                                false,
                                {"m", "DEMO", "C.TXT"},
                                "",
                                "1",
                                committed_then({{"unlink", "C.TXT"}, {"fsync", ".", true}})},
                      OrderCase{"Delete",
                                {},
                                true,
                                {"d", "DEMO", "A.TXT"},
                                "",
                                "1",
                                committed_then({{"unlink", "DEMO.BAK"}})},
                      // The work file beside A.TXT is committed before it is renamed over A.TXT.
                      OrderCase{"ExtractOver",
                                {{"A.TXT", "mine\n"}},
                                true,
                                {"x", "DEMO", "A.TXT"},
                                "y\n",
                                "1",
                                {{"fsync", "A.TXT.keg-"}, {"rename", "A.TXT.keg-"}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Past the commit point nothing undoes the change, and the status must say it was made (0 or
// 2), whatever happens to the steps after it: a failure is a warning on standard error with
// status 2, a signal waits for the end of the run.
struct AfterCommitCase {
  const char* name;
  Step struck;
  const char* action;  // the shim's: "e" fail, "sN" signal N
  int status;
  const char* err;  // what standard error says
};

void PrintTo(const AfterCommitCase& c, std::ostream* os) { *os << c.name; }

class AfterCommit : public ::testing::TestWithParam<AfterCommitCase> {};

TEST_P(AfterCommit, TheChangeStandsAndTheStatusSaysSo) {
  const AfterCommitCase& c = GetParam();
  const OrderCase move{"Move", {{"C.TXT", "charlie\n"}, {"D.TXT", "delta\n"}},
                       true,   {"m", "DEMO", "C.TXT", "D.TXT"},
                       "",     "1",
                       {}};
  RunResult counted;
  ScratchDir counting;
  auto calls = trace(move, counted, counting);
  ASSERT_EQ(counted.status, 0) << counted.out << counted.err;
  long at = find(calls, c.struck);
  ASSERT_GE(at, 0);

  RunResult struck;
  ScratchDir scratch;
  trace(move, struck, scratch, calls[static_cast<std::size_t>(at)].number, c.action);
  EXPECT_EQ(struck.status, c.status) << struck.out << struck.err;
  EXPECT_EQ(struck.err, c.err);
  const std::string dir = scratch.file("run");
  struct stat st;
  EXPECT_NE(::stat((dir + "/DEMO.BAK").c_str(), &st), 0) << "the backup stayed";
  auto list = run_program(std::getenv("KEG_BINARY"), dir, {"l", "DEMO"}, "", {}, 30);
  for (const char* name : {"A.TXT", "B.TXT", "C.TXT", "D.TXT"}) {
    EXPECT_NE(list.out.find(name), std::string::npos) << name << " is not in the archive";
  }
  for (const char* name : {"C.TXT", "D.TXT"}) {
    EXPECT_NE(::stat((dir + "/" + name).c_str(), &st), 0) << name << " was not moved";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Move, AfterCommit,
    ::testing::Values(
        AfterCommitCase{"DeletesNotCommitted",
                        {"fsync", ".", true},
                        "e",
                        2,
                        "\r\nWARNING: Write fail (disk full?) after the change was made\r\n"},
        AfterCommitCase{"TerminatedAtTheBackupsDelete", {"unlink", "DEMO.BAK"}, "s15", 0, ""},
        AfterCommitCase{"InterruptedAtAMovedFilesDelete", {"unlink", "C.TXT"}, "s2", 0, ""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace keg::sweep
