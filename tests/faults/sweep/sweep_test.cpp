// CI's share of the fault sweep: each command with a sample of its calls struck (every call
// that renames, deletes, commits or locks, and a stride through the others), each point checked
// as the whole sweep checks it (scripts/fault-sweep runs every point).
#include <iostream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "sweep.h"

namespace keg::sweep {

// Found by the test framework's printer, for the name of a failing case.
void PrintTo(const Scenario& scenario, std::ostream* os) { *os << scenario.name; }

namespace {

// Kinds of violation the program is known to show while their mends are being made (none at
// present). A violation of any other kind fails the test; strike a line once its kind is mended.
const std::set<std::string> KNOWN_OPEN_VIOLATIONS = {};

constexpr long SAMPLE_STRIDE = 3;

class Sweep : public ::testing::TestWithParam<Scenario> {};

SweepOptions sample_options() {
  const char* keg = std::getenv("KEG_BINARY");
  SweepOptions options;
  options.keg = keg ? keg : "";
  options.shim = KEG_SWEEP_SHIM;
  options.stride = SAMPLE_STRIDE;
  if (KEG_SANITIZED) {
    // A sanitized keg wants its runtime first among the libraries; the shim comes before it,
    // and passes every call on to it. Such a keg is slower: fewer points.
    const char* asan = std::getenv("ASAN_OPTIONS");
    options.env.emplace_back("ASAN_OPTIONS",
                             std::string(asan ? asan : "") + ":verify_asan_link_order=0");
    options.stride = SAMPLE_STRIDE * 3;
  }
  options.jobs = 2;
  return options;
}

void expect_no_violation(const std::string& name, const Figures& figures) {
  std::vector<Violation> unexpected;
  std::set<std::string> open_seen;
  for (const auto& v : figures.violations) {
    if (KNOWN_OPEN_VIOLATIONS.contains(v.what)) {
      open_seen.insert(v.what);
    } else {
      unexpected.push_back(v);
    }
  }
  std::cout << name << ": " << figures.calls << " calls, " << figures.points << " points, "
            << figures.kills << " kills, " << figures.violations.size() << " violations\n";
  for (const auto& what : open_seen) std::cout << "known open: " << what << "\n";
  for (const auto& line : distinct_violations(unexpected)) ADD_FAILURE() << line;
}

TEST_P(Sweep, SampledPointsLoseNothing) {
  SweepOptions options = sample_options();
  ASSERT_FALSE(options.keg.empty()) << "KEG_BINARY is not set";
  // One thread: the calls come in the same order every run, so a point strikes where it says.
  options.env.emplace_back("KEG_THREADS", "1");
  Figures figures;
  sweep(GetParam(), options, figures);
  EXPECT_GT(figures.points, 0);
  EXPECT_EQ(figures.drifted, 0) << "struck calls that were not the faultless run's: the points "
                                   "no longer say where they struck";
  expect_no_violation(GetParam().name, figures);
}

// The commands that pack or unpack on several threads, struck while they do: calls come in another
// order each run, so a point strikes some call near its number, and what matters is the outcome.
TEST_P(Sweep, ThreadedPointsLoseNothing) {
  const std::string& name = GetParam().name;
  if (!name.starts_with("add") && !name.starts_with("move") && !name.starts_with("extract") &&
      name != "print" && name != "test" && name != "convert") {
    GTEST_SKIP() << "serial command";
  }
  SweepOptions options = sample_options();
  ASSERT_FALSE(options.keg.empty()) << "KEG_BINARY is not set";
  options.env.emplace_back("KEG_THREADS", "4");
  options.stride *= 3;
  Figures figures;
  sweep(GetParam(), options, figures);
  EXPECT_GT(figures.points, 0);
  expect_no_violation(GetParam().name, figures);
}

INSTANTIATE_TEST_SUITE_P(Commands, Sweep, ::testing::ValuesIn(scenarios()), [](const auto& param) {
  std::string name = param.param.name;
  for (auto& c : name) c = c == '-' ? '_' : c;
  return name;
});

}  // namespace
}  // namespace keg::sweep
