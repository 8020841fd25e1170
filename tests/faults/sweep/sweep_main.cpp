// The whole fault sweep, for scripts/fault-sweep: every call of every command struck with every
// action; prints the figures and one line per distinct violation.
//
//   keg_fault_sweep [--jobs N] [--stride N] [--threads N] [--findings FILE] [COMMAND...]
//
// keg runs on --threads threads (KEG_THREADS, 1 by default: the calls of a run on several
// threads come in no fixed order, so a struck call number means another call each time and
// only the outcome, not the drift figure, says anything).
// KEG_BINARY names the program under test; the shim is the one built beside this program.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sweep.h"

int main(int argc, char** argv) {
  using namespace keg::sweep;
  SweepOptions options;
  const char* keg = std::getenv("KEG_BINARY");
  options.keg = keg && *keg ? keg : KEG_DEFAULT_BINARY;
  options.shim = KEG_SWEEP_SHIM;
  options.jobs = 4;
  std::string threads = "1";
  std::string findings_file;
  std::vector<std::string> only;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--jobs" && i + 1 < argc) {
      options.jobs = std::atoi(argv[++i]);
    } else if (arg == "--stride" && i + 1 < argc) {
      options.stride = std::atol(argv[++i]);
    } else if (arg == "--threads" && i + 1 < argc) {
      threads = argv[++i];
    } else if (arg == "--findings" && i + 1 < argc) {
      findings_file = argv[++i];
    } else if (!arg.empty() && arg[0] != '-') {
      only.push_back(arg);
    } else {
      std::cerr << "usage: keg_fault_sweep [--jobs N] [--stride N] [--threads N] "
                   "[--findings FILE] [COMMAND...]\n";
      return 64;
    }
  }
  options.env.emplace_back("KEG_THREADS", threads);
  options.progress = [](const std::string& line) { std::cout << "  " << line << std::endl; };

  Figures figures;
  for (const auto& scenario : scenarios()) {
    bool wanted = only.empty();
    for (const auto& name : only) wanted |= name == scenario.name;
    if (wanted) sweep(scenario, options, figures);
  }
  auto lines = distinct_violations(figures.violations);
  // Per broken rule: how many points, and in which commands.
  std::map<std::string, std::pair<long, std::set<std::string>>> rules;
  for (const auto& v : figures.violations) {
    auto& [count, commands] = rules[v.what];
    ++count;
    commands.insert(v.scenario);
  }
  std::ostringstream summary;
  for (const auto& [what, seen] : rules) {
    summary << "  " << what << ": " << seen.first << " points (";
    const char* comma = "";
    for (const auto& command : seen.second) {
      summary << comma << command;
      comma = ", ";
    }
    summary << ")\n";
  }
  std::cout << "commands:   " << figures.commands << "\n"
            << "calls:      " << figures.calls << "\n"
            << "points:     " << figures.points << "\n"
            << "kills:      " << figures.kills << "\n"
            << "drifted:    " << figures.drifted << "\n"
            << "violations: " << figures.violations.size() << " (" << lines.size() << " distinct)\n"
            << summary.str();
  for (const auto& line : lines) std::cout << line << "\n";
  if (!findings_file.empty()) {
    std::ofstream out(findings_file);
    out << "commands " << figures.commands << ", calls " << figures.calls << ", points "
        << figures.points << ", kills " << figures.kills << ", violations "
        << figures.violations.size() << "\n\nBy broken rule:\n"
        << summary.str()
        << "\nOne line each: command | call | error, signal (caught) or SIGKILL | broken rule"
           " | one example\n";
    for (const auto& line : lines) out << line << "\n";
  }
  return figures.violations.empty() ? 0 : 1;
}
