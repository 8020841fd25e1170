// The fault sweep: runs one keg command over and over, each time striking one of its
// file-system calls in turn (through the preloaded shim) with a failure, a signal or a short
// transfer, and checks after every run that nothing was lost and nothing was claimed that did
// not happen:
//   - a run that ends with status 0 leaves exactly what the same run without a fault leaves
//     (for a change: the archive tests clean and holds the expected entries, byte for byte);
//   - any other ending leaves the old archive byte-identical under its own name, or the new
//     one complete with the backup gone (with status 2 some files may be left out, their old
//     entries kept); no work or backup file stays behind;
//   - a short read or write changes nothing at all;
//   - a moved file is deleted only when the archive under its name holds it, and only as it is
//     then: one that grows, or that a new version is renamed over, while m runs is kept, or the
//     archive holds what it became (but for a change at the very call that deletes it, after
//     the last look at it);
//   - a status that says failure (1, 255, 128 + n) comes only with the archive and every moved
//     file as they were;
//   - a reading command never changes the archive, and leaves no cut-short file (but for a new
//     file it was writing when it was killed outright); a file it was to overwrite is either
//     as it was or complete;
//   - status 255 comes with its ABORT message;
//   - a lock that failed does not let the command end with status 0, as if it had been taken;
//   - after an uncatchable kill, the next change gives up rather than lose the old archive,
//     and a cut archive does not test clean.
// The sweep knows nothing of how keg does these things; it looks only at files, statuses and
// standard output.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace keg::sweep {

using Files = std::map<std::string, std::string>;  // name -> bytes

struct Scenario {
  std::string name;  // e.g. "add-existing"
  Files archived;    // packed into DEMO.KEG beforehand (and then removed); empty: no archive
  Files present;     // in the directory when the command runs
  std::vector<std::string> args;
  bool changes = false;            // a, m, d, c
  std::vector<std::string> moved;  // files m is to delete once they are archived
  std::string answers = "";        // standard input: the answers to its questions
  std::string changing = "";       // a moved file that the grow and replace actions change
};

// What a run is struck with at its chosen call. short_transfer applies to reads and writes
// only: they move half the bytes asked, which is no error, so the run must end as without it.
// cpu_limit to real_time are the other signals that end a process unless caught.
// file_size_limit strikes no call: the run has a real file-size limit, at a few sizes inside
// the biggest file it writes. grow and replace, in a scenario with a changing file, are another
// program's doing just before the call: the file grows, or a new version of it is renamed over
// it.
enum class Action {
  fail,
  interrupt,
  terminate,
  hang_up,
  quit,
  kill,
  short_transfer,
  cpu_limit,
  alarm,
  user1,
  user2,
  virtual_alarm,
  profiling,
  real_time,
  file_size_limit,
  grow,
  replace
};
const char* action_name(Action action);
int action_signal(Action action);  // 0 for fail, short_transfer and file_size_limit

struct Call {
  long number = 0;
  std::string function;  // as the shim names it: read, openat, renameat2, ...
  std::string target;    // the file it concerns (last path component), "-" when none
};

struct Violation {
  std::string scenario;
  Call call;
  Action action = Action::fail;
  std::string what;  // the broken rule, one of the texts in sweep.cpp; stable across runs
  std::string detail;
  int status = 0;
};

struct Figures {
  long commands = 0;
  long calls = 0;   // calls numbered in the faultless runs, all commands together
  long points = 0;  // runs with a call struck
  long kills = 0;   // of them, runs struck with a signal (short transfers are neither)
  // Points whose call was not the one the faultless run made under that number (the calls of
  // a command depend on nothing but its files, so this stays 0 unless keg waits or retries).
  long drifted = 0;
  std::vector<Violation> violations;
};

struct SweepOptions {
  std::string keg;   // the program under test
  std::string shim;  // the preloaded library
  std::vector<Action> actions{Action::fail,           Action::interrupt, Action::terminate,
                              Action::hang_up,        Action::quit,      Action::kill,
                              Action::short_transfer, Action::cpu_limit, Action::alarm,
                              Action::user1,          Action::user2,     Action::virtual_alarm,
                              Action::profiling,      Action::real_time, Action::file_size_limit,
                              Action::grow,           Action::replace};
  // Strike only every stride-th call (1: every call), each action at its own offset; calls that
  // rename, delete, commit or lock are struck always.
  long stride = 1;
  int jobs = 1;
  std::vector<std::pair<std::string, std::string>> env;  // set for every run of keg
  std::function<void(const std::string&)> progress;      // one line per command swept
};

// The commands the sweep runs: a, m, d, c on an existing archive, a on a new one, x, p, t, v.
std::vector<Scenario> scenarios();

// Sweeps one command; adds its figures and violations to figures. A scenario whose faultless
// run fails is reported as a violation of its own.
void sweep(const Scenario& scenario, const SweepOptions& options, Figures& figures);

// One line per distinct violation: same command, kind of call, file, action and broken rule
// are one, with the first call number and how many points showed it.
std::vector<std::string> distinct_violations(const std::vector<Violation>& violations);

}  // namespace keg::sweep
