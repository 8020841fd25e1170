#include "sweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "changed_file.h"
#include "process.h"
#include "support/support.h"

namespace keg::sweep {

const char* action_name(Action action) {
  switch (action) {
    case Action::fail:
      return "error";
    case Action::interrupt:
      return "SIGINT";
    case Action::terminate:
      return "SIGTERM";
    case Action::hang_up:
      return "SIGHUP";
    case Action::quit:
      return "SIGQUIT";
    case Action::kill:
      return "SIGKILL";
    case Action::short_transfer:
      return "short";
    case Action::grow:
      return "grow";
    case Action::replace:
      return "replace";
    case Action::cpu_limit:
      return "SIGXCPU";
    case Action::alarm:
      return "SIGALRM";
    case Action::user1:
      return "SIGUSR1";
    case Action::user2:
      return "SIGUSR2";
    case Action::virtual_alarm:
      return "SIGVTALRM";
    case Action::profiling:
      return "SIGPROF";
    case Action::real_time:
      return "SIGRTMIN";
    case Action::file_size_limit:
      return "file-size limit";
  }
  return "?";
}

int action_signal(Action action) {
  switch (action) {
    case Action::fail:
      return 0;
    case Action::interrupt:
      return SIGINT;
    case Action::terminate:
      return SIGTERM;
    case Action::hang_up:
      return SIGHUP;
    case Action::quit:
      return SIGQUIT;
    case Action::kill:
      return SIGKILL;
    case Action::short_transfer:
    case Action::grow:
    case Action::replace:
      return 0;
    case Action::cpu_limit:
      return SIGXCPU;
    case Action::alarm:
      return SIGALRM;
    case Action::user1:
      return SIGUSR1;
    case Action::user2:
      return SIGUSR2;
    case Action::virtual_alarm:
      return SIGVTALRM;
    case Action::profiling:
      return SIGPROF;
    case Action::real_time:
      return SIGRTMIN;
    case Action::file_size_limit:
      return 0;
  }
  return 0;
}

namespace {

const std::string ARCHIVE = "DEMO.KEG";
const std::string BACKUP = "DEMO.BAK";
// Passed to run_program for each run of keg. A struck run that comes back as timed out is reported
// as HUNG, and its files are not judged.
constexpr int RUN_SECONDS = 30;

// The broken rules, as they are reported and as the known-open list names them.
const char* const STATUS0_WRONG_ARCHIVE = "status 0 but the archive is not the faultless one";
const char* const STATUS0_LOST_STAMP = "status 0 but an entry lost its file's date and time";
const char* const STATUS0_WRONG_OUTPUT = "status 0 but the output is not the faultless one";
const char* const STATUS0_NOT_EXTRACTED = "status 0 but an entry was not extracted whole";
const char* const STATUS0_KEPT_MOVED = "status 0 but a moved file was not deleted";
const char* const STATUS0_KEPT_BACKUP = "status 0 but the backup was left";
const char* const STATUS0_NO_BACKUP = "status 0 but the backup asked for is not the old archive";
const char* const BACKUP_LEFT = "change not completed: old archive left under the backup name";
const char* const BACKUP_LEFT_DONE = "stopped once complete: backup left beside the new archive";
const char* const PARTIAL_NEW = "change not completed: new archive left where there was none";
const char* const PART_COMMITTED = "change not completed: archive holds part of the change";
const char* const OLD_LOST = "old archive lost";
const char* const MOVED_LOST = "moved file deleted but not in the archive";
const char* const SOURCE_CHANGED = "a file the command only reads was changed";
const char* const STRAY = "work or backup file left";
const char* const READER_CHANGED = "reading command changed the archive";
const char* const CUT_SHORT = "cut-short extracted file left under its name";
const char* const REPLACED_LOST = "a file that was to be overwritten was lost";
const char* const KILL_THEN_LOST = "after a kill, the next change lost the old archive";
const char* const KILL_CUT_CLEAN = "after a kill, the cut archive tests clean";
const char* const SHORT_CHANGED = "a short read or write changed the outcome";
const char* const SILENT_FAILURE = "status 255 without an ABORT message";
const char* const UNLOCKED = "a lock failed and the command went on without it";
const char* const FAILED_BUT_CHANGED = "status says failure but the archive was changed";
const char* const FAILED_BUT_MOVED = "status says failure but a moved file was deleted";
const char* const CHANGED_FAILED = "a moved file changed while m ran, and the run failed";
const char* const CHANGED_WRONG_ARCHIVE =
    "a moved file changed while m ran, and the archive is not one the run may leave";
const char* const CHANGED_LOST = "a moved file changed after it was packed, and was deleted";
const char* const HUNG = "hung";
const char* const BAD_SCENARIO = "the faultless run failed";

// Repeatable bytes of three kinds, so that the entries are stored, squeezed and crunched.
using keg::test::Kind;
using keg::test::make_bytes;

// Every file gets the same time, so that a run and its faultless twin stamp alike.
constexpr std::time_t FILE_TIME = 1714979290;  // 2024-05-06

// Lays the files down flat in dir, replacing those already there.
void write_files(const std::string& dir, const Files& files) {
  for (const auto& [name, bytes] : files) {
    std::string path = dir + "/" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // Checked after close, because buffered bytes may reach the file only then and a late write
    // error would otherwise go unnoticed.
    if (!out) throw std::runtime_error("cannot write " + path);
    // Access and modification time, set after the file is closed since writing would move the
    // modification time again.
    timespec times[2] = {{FILE_TIME, 0}, {FILE_TIME, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
  }
}

// Takes a snapshot of a flat directory. The map sorts by name, so two snapshots compare equal
// whatever order readdir returns the entries in.
Files read_files(const std::string& dir) {
  Files files;
  DIR* handle = opendir(dir.c_str());
  if (!handle) throw std::runtime_error("cannot list " + dir);
  while (dirent* entry = readdir(handle)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::ifstream in(dir + "/" + name, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    files[name] = bytes.str();
  }
  closedir(handle);
  return files;
}

// An absent file gives nullopt, which differs from an empty file. The checks compare these
// optionals directly: two absent files are equal, and an absent one differs from any bytes.
std::optional<std::string> find(const Files& files, const std::string& name) {
  auto it = files.find(name);
  if (it == files.end()) return std::nullopt;
  return it->second;
}

// A file that cannot be opened reads as empty, so a run that wrote no log simply has no calls.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The entries of an archive, each as its header and data bytes, and whether the walk reached
// the end marker with nothing after it.
struct Walk {
  std::vector<std::pair<std::string, std::string>> entries;
  // Stays false for an archive that is cut off, has bytes after its end marker or does not start
  // with an entry or marker.
  bool complete = false;
};

// Steps from entry to entry by the size in each header and stops at the first thing that does not
// fit. Entries read up to that point are kept, so a cut archive can still be described by
// names_of.
Walk walk_archive(const std::string& bytes) {
  Walk walk;
  std::size_t at = 0;
  // Little-endian. Going through unsigned char keeps bytes of 0x80 and above from being
  // sign-extended into the higher bits. The caller must have checked that four bytes exist at p.
  auto u32 = [&](std::size_t p) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[p])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[p + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[p + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[p + 3])) << 24;
  };
  while (at + 2 <= bytes.size() && bytes[at] == 0x1A) {
    int method = static_cast<unsigned char>(bytes[at + 1]);
    if (method == 0) {
      // Method 0 is the end marker, two bytes long. With the marker at offset 34 the archive is
      // complete only if it is exactly 36 bytes long.
      walk.complete = at + 2 == bytes.size();
      return walk;
    }
    // An entry of method 1 has a header four bytes shorter than the others.
    std::size_t header = method == 1 ? 25 : 29;
    // Must come before the size is read: the size field ends at offset 19, inside even the shorter
    // header.
    if (at + header > bytes.size()) return walk;
    std::size_t size = u32(at + 15);
    if (at + header + size > bytes.size()) return walk;
    std::string name(bytes.data() + at + 2, 13);
    // The name field is 13 bytes, ended by a NUL; what follows the NUL is dropped so that names
    // compare equal to plain file names.
    name.resize(std::strlen(name.c_str()));
    walk.entries.emplace_back(name, bytes.substr(at, header + size));
    at += header + size;
  }
  return walk;
}

struct Reference {
  Files before;     // the directory the command starts in
  Files after;      // and what the faultless run leaves in it
  std::string out;  // the faultless run's standard output
  std::vector<Call> calls;
  Walk old_walk;
  Walk new_walk;
  // A scenario's changing file as the grow and replace actions leave it, and its entry.
  std::string grown;
  std::string replaced;
  std::pair<std::string, std::string> grown_entry;
  std::pair<std::string, std::string> replaced_entry;
};

// The entry keg makes of a file of that name holding bytes, with every file's time.
std::pair<std::string, std::string> entry_of(const std::string& name, const std::string& bytes,
                                             const SweepOptions& options,
                                             std::vector<std::string>& problems) {
  ScratchDir build;
  write_files(build.path(), {{name, bytes}});
  auto made =
      run_program(options.keg, build.path(), {"a", "ONE", name}, "", options.env, RUN_SECONDS);
  Walk walk = walk_archive(slurp(build.file("ONE.KEG")));
  if (made.status != 0 || walk.entries.size() != 1) {
    problems.push_back("packing " + name + ": " + made.out + made.err);
    return {};
  }
  return walk.entries.front();
}

// dir_name: the run's directory as the shim names it, reported as ".".
std::vector<Call> parse_calls(const std::string& log, const std::string& dir_name) {
  // A line holds a number, a function and a target, such as "12 openat DEMO.KEG". The target is
  // the whole rest of the line, so a name with spaces survives.
  std::vector<Call> calls;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    Call call;
    fields >> call.number >> call.function;
    std::getline(fields >> std::ws, call.target);
    if (call.target == dir_name) call.target = ".";
    // A line that does not start with a number leaves it at 0 and is dropped, as is a call
    // numbered 0.
    if (call.number > 0) calls.push_back(call);
  }
  return calls;
}

// One run of the command with the shim, in a fresh copy of the starting directory. The log and
// the run's directory are apart, so that keg never sees the log.
struct StruckRun {
  RunResult result;
  Files after;
  std::optional<Call> hit;
  bool changed = false;  // grow or replace: the file was there, and was changed
};

const char* strike_order(Action action) {
  switch (action) {
    case Action::fail:
      return "e";
    case Action::short_transfer:
      return "h";
    case Action::grow:
      return "g";
    case Action::replace:
      return "r";
    default:
      return nullptr;
  }
}

StruckRun run_struck(const Scenario& scenario, const SweepOptions& options, const Files& before,
                     long at, Action action, ScratchDir& scratch) {
  std::string dir = scratch.file("run");
  mkdir(dir.c_str(), 0755);
  write_files(dir, before);
  std::string log = scratch.file("calls");
  std::vector<std::pair<std::string, std::string>> env{
      {"LD_PRELOAD", options.shim},
      {"KEG_SWEEP_LOG", log},
      {"KEG_SWEEP_AT", std::to_string(at)},
      {"KEG_SWEEP_DO",
       strike_order(action) ? strike_order(action) : "s" + std::to_string(action_signal(action))},
      {"KEG_SWEEP_FILE", scenario.changing},
  };
  env.insert(env.end(), options.env.begin(), options.env.end());
  StruckRun run;
  run.result = run_program(options.keg, dir, scenario.args, scenario.answers, env, RUN_SECONDS);
  run.after = read_files(dir);
  const std::string logged = slurp(log);
  run.changed =
      logged.find("\n0 changed ") != std::string::npos || logged.starts_with("0 changed ");
  auto calls = parse_calls(logged, "run");
  if (at > 0 && !calls.empty()) run.hit = calls.front();
  return run;
}

Reference make_reference(const Scenario& scenario, const SweepOptions& options,
                         std::vector<std::string>& problems) {
  Reference ref;
  {
    ScratchDir build;
    if (!scenario.archived.empty()) {
      write_files(build.path(), scenario.archived);
      // Every file of the directory, however many: more than a command line holds.
      auto made = run_program(options.keg, build.path(), {"a", "DEMO", "*.*"}, "", options.env,
                              RUN_SECONDS);
      if (made.status != 0) problems.push_back("making the archive: " + made.out + made.err);
      ref.before[ARCHIVE] = slurp(build.file(ARCHIVE));
    }
  }
  for (const auto& [name, bytes] : scenario.present) ref.before[name] = bytes;
  ScratchDir scratch;
  auto run = run_struck(scenario, options, ref.before, 0, Action::fail, scratch);
  if (run.result.status != 0) {
    problems.push_back("status " + std::to_string(run.result.status) + ": " + run.result.out +
                       run.result.err);
  }
  ref.after = run.after;
  ref.out = run.result.out;
  ref.calls = parse_calls(slurp(scratch.file("calls")), "run");
  if (auto old = find(ref.before, ARCHIVE)) ref.old_walk = walk_archive(*old);
  if (auto now = find(ref.after, ARCHIVE)) ref.new_walk = walk_archive(*now);
  if (scenario.changes && !ref.new_walk.complete) problems.push_back("no complete archive");
  if (!scenario.changing.empty()) {
    const std::string& was = ref.before.at(scenario.changing);
    ref.grown = was + KEG_SWEEP_GROWN_TAIL;
    ref.replaced = std::string(was.size(), 'R');
    ref.grown_entry = entry_of(scenario.changing, ref.grown, options, problems);
    ref.replaced_entry = entry_of(scenario.changing, ref.replaced, options, problems);
  }
  return ref;
}

using Findings = std::vector<std::pair<std::string, std::string>>;  // rule, detail

// Strict: the archive is the faultless run's, entry for entry. Otherwise it may also be a
// change that left some files out with a warning (status 2): its names are the faultless
// run's in their order, less some that were to be added; each entry is the faultless run's
// or the old entry of its name; no old entry that the change keeps is missing. also, when
// given, may stand in place of the faultless entry of its name.
bool archive_is_complete(const std::string& bytes, const Reference& ref, bool strict,
                         const std::pair<std::string, std::string>* also = nullptr) {
  Walk walk = walk_archive(bytes);
  if (!walk.complete) return false;
  if (strict && !also) return walk.entries == ref.new_walk.entries;
  auto old_entry = [&](const std::string& name) -> const std::pair<std::string, std::string>* {
    for (const auto& entry : ref.old_walk.entries) {
      if (entry.first == name) return &entry;
    }
    return nullptr;
  };
  std::size_t at = 0;
  for (const auto& wanted : ref.new_walk.entries) {
    const auto* old = old_entry(wanted.first);
    if (at < walk.entries.size() && walk.entries[at].first == wanted.first) {
      const auto& got = walk.entries[at++];
      if (got != wanted && !(old && got == *old && !strict) && !(also && got == *also)) {
        return false;
      }
    } else if (old || strict) {
      return false;
    }
  }
  return at == walk.entries.size();
}

// An entry with its date and time words blanked: the same file's data under another stamp.
std::pair<std::string, std::string> unstamped(std::pair<std::string, std::string> entry) {
  // The two words follow the marker, the method, the 13-byte name and the 4-byte size: 2 + 13 + 4
  // = 19. The entry is passed by value, so the caller's copy keeps its stamp.
  if (entry.second.size() >= 23) entry.second.replace(19, 4, 4, '\0');
  return entry;
}

// The complete archive holds the file's data under its name (whatever stamp it got).
bool archive_holds(const std::string& bytes, const Reference& ref, const std::string& name) {
  Walk walk = walk_archive(bytes);
  if (!walk.complete) return false;
  for (const auto& entry : walk.entries) {
    if (entry.first != name) continue;
    for (const auto& wanted : ref.new_walk.entries) {
      // The pairs include the name, so a match means the same name as well as the same data and
      // header.
      if (unstamped(wanted) == unstamped(entry)) return true;
    }
  }
  return false;
}

// Every entry is the faultless run's, but some carry another date and time.
bool only_stamps_differ(const std::string& bytes, const Reference& ref) {
  Walk walk = walk_archive(bytes);
  if (!walk.complete || walk.entries.size() != ref.new_walk.entries.size()) return false;
  for (std::size_t i = 0; i < walk.entries.size(); ++i) {
    if (unstamped(walk.entries[i]) != unstamped(ref.new_walk.entries[i])) return false;
  }
  return true;
}

// Used as the detail of a violation, such as "A.TXT,B.DAT (cut)".
std::string names_of(const Walk& walk) {
  std::string text;
  for (const auto& entry : walk.entries) text += (text.empty() ? "" : ",") + entry.first;
  return text + (walk.complete ? "" : " (cut)");
}

bool is_moved(const Scenario& scenario, const std::string& name) {
  return std::find(scenario.moved.begin(), scenario.moved.end(), name) != scenario.moved.end();
}

// The files a run that ended with status 2 said it could not remove ("Cannot unsave NAME"):
// left behind, but not in silence.
std::set<std::string> reported_left(const RunResult& result) {
  std::set<std::string> names;
  if (result.status != 2) return names;
  const std::string warning = "Cannot unsave ";
  for (std::size_t at = result.out.find(warning); at != std::string::npos;
       at = result.out.find(warning, at + 1)) {
    std::size_t from = at + warning.size();
    std::size_t end = result.out.find_first_of("\r\n", from);
    std::string name = result.out.substr(from, end == std::string::npos ? end : end - from);
    names.insert(name.substr(name.rfind('/') + 1));
  }
  return names;
}

// Files other than the archive, its backup and the moved ones must be as they were; any new
// name is a leftover.
void check_other_files(const Scenario& scenario, const Reference& ref, const Files& after,
                       bool allow_strays, const std::set<std::string>& produced,
                       Findings& findings) {
  // The archive and its backup are judged by the caller.
  auto judged = [&](const std::string& name) {
    // Changes pass an empty produced set; check_read passes the files it has already judged
    // itself.
    return name == ARCHIVE || name == BACKUP || produced.contains(name);
  };
  for (const auto& [name, bytes] : ref.before) {
    if (judged(name) || is_moved(scenario, name)) continue;
    auto now = find(after, name);
    if (!now || *now != bytes) findings.emplace_back(SOURCE_CHANGED, name);
  }
  // After a kill work files may stay, but the files compared above must be unchanged even then.
  if (allow_strays) return;
  for (const auto& [name, bytes] : after) {
    if (!ref.before.contains(name) && !judged(name)) findings.emplace_back(STRAY, name);
  }
}

void check_change(const Scenario& scenario, const Reference& ref, const StruckRun& run,
                  Action action, const SweepOptions& options, const std::string& dir,
                  Findings& findings) {
  const auto old = find(ref.before, ARCHIVE);
  const auto archive = find(run.after, ARCHIVE);
  const auto backup = find(run.after, BACKUP);
  const int status = run.result.status;
  const bool killed = action == Action::kill;
  // A failed look at the backup, or its failed delete, once the change is complete: the run
  // warns and keeps it.
  const bool backup_delete_struck = action == Action::fail && run.hit &&
                                    (run.hit->function.starts_with("unlink") ||
                                     run.hit->function.find("stat") != std::string::npos) &&
                                    run.hit->target == BACKUP;
  // 1, 255 and 128 + n say that nothing happened; an uncatchable kill says nothing at all.
  const bool says_failed = status != 0 && status != 2 && !killed;

  // With option b the finished change keeps the old archive under the backup name.
  const bool backup_kept = ref.after.contains(BACKUP);
  // A backup left by an earlier run, which the answer allows the change to delete.
  const auto stale = find(ref.before, BACKUP);
  const bool untouched = archive == old && (!backup || backup == stale);
  const bool strict_done = archive && archive_is_complete(*archive, ref, true);
  const bool done = archive && archive_is_complete(*archive, ref, false);

  // Moved files may go only into an archive that holds them; with status 0 all of them go.
  for (const auto& name : scenario.moved) {
    if (run.after.contains(name)) {
      if (status == 0 && !killed) {
        bool delete_struck = action == Action::fail && run.hit &&
                             run.hit->function.starts_with("unlink") && run.hit->target == name;
        findings.emplace_back(STATUS0_KEPT_MOVED,
                              name + (delete_struck ? " (its delete failed)" : ""));
      }
      continue;
    }
    if (!archive || !archive_holds(*archive, ref, name)) findings.emplace_back(MOVED_LOST, name);
    if (says_failed) findings.emplace_back(FAILED_BUT_MOVED, name);
  }

  if (status == 0 && !killed) {
    if (!strict_done && archive && only_stamps_differ(*archive, ref)) {
      findings.emplace_back(STATUS0_LOST_STAMP, names_of(walk_archive(*archive)));
    } else if (!strict_done) {
      findings.emplace_back(STATUS0_WRONG_ARCHIVE,
                            archive ? names_of(walk_archive(*archive)) : "no archive");
    }
    if (backup && !backup_kept) {
      findings.emplace_back(STATUS0_KEPT_BACKUP, backup_delete_struck ? "its delete failed" : "");
    }
    if (backup_kept && backup != old) findings.emplace_back(STATUS0_NO_BACKUP, "");
    check_other_files(scenario, ref, run.after, false, {}, findings);
    return;
  }

  if (killed) {
    // Uncatchable: the old archive may wait under the backup name, work files may stay.
    const bool kept_old = (archive && archive == old) || (backup && backup == old);
    if (!kept_old && !done && old) findings.emplace_back(OLD_LOST, "");
    check_other_files(scenario, ref, run.after, true, {}, findings);
    if (archive && archive != old && !strict_done) {
      auto test = run_program(options.keg, dir, {"t", "DEMO"}, "", options.env, RUN_SECONDS);
      if (test.status == 0) findings.emplace_back(KILL_CUT_CLEAN, names_of(walk_archive(*archive)));
    }
    if (old && backup) {
      // The next change is answered yes to every question: it must not throw the only good
      // copy away.
      run_program(options.keg, dir, {"d", "DEMO", "NOSUCH.XYZ"}, "y\ny\ny\n", options.env,
                  RUN_SECONDS);
      Files next = read_files(dir);
      auto next_archive = find(next, ARCHIVE);
      auto next_backup = find(next, BACKUP);
      bool safe = next_archive == old || next_backup == old ||
                  (next_archive && archive_is_complete(*next_archive, ref, true));
      if (!safe) findings.emplace_back(KILL_THEN_LOST, "");
    }
    return;
  }

  // Any other ending: nothing happened, or all of it did, and the status says which.
  if (says_failed && !untouched) {
    findings.emplace_back(FAILED_BUT_CHANGED,
                          archive ? names_of(walk_archive(*archive)) : "no archive");
  }
  const bool backup_may_stay = (backup_delete_struck || backup_kept) && backup == old;
  const bool finished = (status == 2 ? done : strict_done) && (!backup || backup_may_stay);
  if (!untouched && !finished) {
    const std::string left = archive ? names_of(walk_archive(*archive)) : "no archive";
    if (old && backup == old && strict_done && !backup_kept) {
      findings.emplace_back(BACKUP_LEFT_DONE, "");
    } else if (old && backup == old && archive != old) {
      findings.emplace_back(BACKUP_LEFT, left);
    } else if (old && archive != old && !done) {
      findings.emplace_back(OLD_LOST, left);
    } else if (archive != old && done && !strict_done && status != 2) {
      findings.emplace_back(PART_COMMITTED, left);
    } else if (!old && archive && !done) {
      findings.emplace_back(PARTIAL_NEW, left);
    }
  }
  if (backup && backup != old && backup != stale) findings.emplace_back(STRAY, BACKUP);
  check_other_files(scenario, ref, run.after, false, reported_left(run.result), findings);
}

// Another program grew the scenario's changing file, or renamed a new version over it, while m
// ran (run.changed). Nothing failed, so the change completes; the file is deleted only when the
// archive holds it as it is now, and otherwise stays as that program left it.
void check_changed_source(const Scenario& scenario, const Reference& ref, const StruckRun& run,
                          Action action, Findings& findings) {
  const int status = run.result.status;
  const std::string& name = scenario.changing;
  const auto archive = find(run.after, ARCHIVE);
  const auto& now_entry = action == Action::grow ? ref.grown_entry : ref.replaced_entry;
  const std::string& now_bytes = action == Action::grow ? ref.grown : ref.replaced;
  // A change made just before the call that deletes the file falls after the last look at
  // it, where no look can see it: the same as a change a moment after the delete.
  const bool at_its_delete =
      run.hit && run.hit->function.starts_with("unlink") && run.hit->target == name;
  if (status != 0 && status != 2) findings.emplace_back(CHANGED_FAILED, std::to_string(status));
  if (!archive || !archive_is_complete(*archive, ref, status == 0, &now_entry)) {
    findings.emplace_back(CHANGED_WRONG_ARCHIVE,
                          archive ? names_of(walk_archive(*archive)) : "no archive");
  }
  if (run.after.contains(BACKUP) && !ref.after.contains(BACKUP)) {
    findings.emplace_back(STATUS0_KEPT_BACKUP, "");
  }
  for (const auto& moved : scenario.moved) {
    const auto left = find(run.after, moved);
    if (left && status == 0) findings.emplace_back(STATUS0_KEPT_MOVED, moved);
    if (moved != name) {
      if (!left && (!archive || !archive_holds(*archive, ref, moved))) {
        findings.emplace_back(MOVED_LOST, moved);
      }
      continue;
    }
    if (left && *left != now_bytes) findings.emplace_back(SOURCE_CHANGED, moved);
    if (!left) {
      bool held = false;
      if (archive) {
        for (const auto& entry : walk_archive(*archive).entries) held |= entry == now_entry;
      }
      if (!held && !at_its_delete) findings.emplace_back(CHANGED_LOST, moved);
    }
  }
  check_other_files(scenario, ref, run.after, false, {}, findings);
}

// Judges commands that must leave the archive alone: first the archive, then the files the command
// writes, then its output and the remaining files.
void check_read(const Scenario& scenario, const Reference& ref, const StruckRun& run, Action action,
                Findings& findings) {
  const int status = run.result.status;
  const bool killed = action == Action::kill;
  // Any backup counts as a change here, because no reading scenario starts with one.
  if (find(run.after, ARCHIVE) != find(ref.before, ARCHIVE) || run.after.contains(BACKUP)) {
    findings.emplace_back(READER_CHANGED, "");
  }
  // Files the faultless run creates or overwrites: each is there whole, or (a run that did not
  // finish) not yet there, or an overwritten one still as it was.
  std::set<std::string> produced;
  for (const auto& [name, bytes] : ref.after) {
    const auto prior = find(ref.before, name);
    // Unchanged by the faultless run, so check_other_files judges it. The archive itself is
    // normally passed over here. For extract-over, A.TXT differs from its earlier contents and is
    // judged below: a cut A.TXT is a violation even after a kill, since the user had a file there,
    // while in extract a kill may cut it.
    if (prior == bytes) continue;
    produced.insert(name);
    const auto now = find(run.after, name);
    // Only an uncatchable kill may cut a new file short: nothing the user had is lost by it.
    if (now && *now != bytes && now != prior && (prior || !killed)) {
      findings.emplace_back(CUT_SHORT, name);
    }
    if (!now && prior) findings.emplace_back(REPLACED_LOST, name);
    if (now != bytes && status == 0 && !killed) findings.emplace_back(STATUS0_NOT_EXTRACTED, name);
  }
  // Output is compared for commands that wrote no files, for which it is the result.
  if (status == 0 && !killed && produced.empty() && run.result.out != ref.out) {
    findings.emplace_back(STATUS0_WRONG_OUTPUT, "");
  }
  check_other_files(scenario, ref, run.after, killed, produced, findings);
}

// Work files may be named afresh by every run; other files keep their names.
std::string role(const std::string& target);

// The calls for which a short transfer has a meaning; sweep plans that action for no others.
bool moves_bytes(const std::string& function) {
  return function == "read" || function == "write" || function == "pread" || function == "pwrite" ||
         function == "copy_file_range";
}

// These calls are struck whatever the stride. Those not listed, such as plain reads, writes and
// opens, are thinned out by it.
bool always_struck(const std::string& function) {
  static const std::set<std::string> rare{
      "rename",    "renameat", "renameat2", "unlink",   "unlinkat",        "fsync",
      "fdatasync", "link",     "linkat",    "flock",    "fcntl-lock",      "futimens",
      "utimensat", "mkstemp",  "ftruncate", "opendir",  "closedir",        "creat",
      "fchmod",    "fchown",   "fchmodat",  "fchownat", "sync_file_range", "fstatfs"};
  return rare.contains(function);
}

// The largest file the faultless run writes: the new archive (written afresh even when it
// comes out as the old one), or the largest extracted file.
std::size_t largest_written(const Scenario& scenario, const Reference& ref) {
  std::size_t largest = 0;
  for (const auto& [name, bytes] : ref.after) {
    const bool written = scenario.changes ? name == ARCHIVE : find(ref.before, name) != bytes;
    if (written) largest = std::max(largest, bytes.size());
  }
  return largest;
}

// Runs the command, without the shim, under a real file-size limit at a few sizes inside the
// largest file it writes (its first byte, its middle, its last byte), and judges each run as a
// struck one: a write over the limit is a failed write.
void sweep_file_size_limits(const Scenario& scenario, const SweepOptions& options,
                            const Reference& ref, Figures& figures) {
  const std::size_t largest = largest_written(scenario, ref);
  if (largest < 2) return;  // writes only to its standard output, which has no limit
  for (std::size_t limit : {std::size_t{1}, largest / 2, largest - 1}) {
    ScratchDir scratch;
    const std::string dir = scratch.file("run");
    mkdir(dir.c_str(), 0755);
    write_files(dir, ref.before);
    StruckRun run;
    run.result = run_program(options.keg, dir, scenario.args, scenario.answers, options.env,
                             RUN_SECONDS, static_cast<std::int64_t>(limit));
    run.after = read_files(dir);
    Findings findings;
    if (run.result.timed_out) {
      findings.emplace_back(HUNG, "");
    } else if (scenario.changes) {
      check_change(scenario, ref, run, Action::file_size_limit, options, dir, findings);
    } else {
      check_read(scenario, ref, run, Action::file_size_limit, findings);
    }
    if (run.result.status == 255 && run.result.err.find("ABORT:- ") == std::string::npos) {
      findings.emplace_back(SILENT_FAILURE, run.result.err);
    }
    figures.points += 1;
    for (auto& [what, detail] : findings) {
      Violation v;
      v.scenario = scenario.name;
      v.call = Call{0, "setrlimit", "-"};
      v.action = Action::file_size_limit;
      v.what = what;
      v.detail = "at " + std::to_string(limit) + " bytes" + (detail.empty() ? "" : ": " + detail);
      v.status = run.result.status;
      figures.violations.push_back(v);
    }
  }
}

}  // namespace

std::vector<Scenario> scenarios() {
  const std::string a_text = make_bytes(6000, 1, Kind::words);    // crunched
  const std::string b_data = make_bytes(70000, 2, Kind::noise);   // stored; past one buffer
  const std::string c_text = make_bytes(5000, 3, Kind::letters);  // squeezed
  const std::string b_new = make_bytes(3000, 4, Kind::noise);
  const std::string c_new = make_bytes(2500, 5, Kind::letters);
  const std::string d_text = make_bytes(4000, 6, Kind::words);
  const std::string e_text = make_bytes(3000, 7, Kind::letters);
  const Files archived{{"A.TXT", a_text}, {"B.DAT", b_data}, {"C.TXT", c_text}};
  // A complete archive of an earlier day, left as the backup: the change asks before it goes.
  // Entries enough that the notes of deleting them fill the output buffer more than once: the
  // change writes to standard output before its end, and each of those writes is struck.
  Files many{{"KEEP.TXT", c_text}};
  for (int i = 0; i < 400; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "F%03d.TXT", i);
    many[name] = std::string(name) + "\n";
  }
  using namespace std::string_literals;
  const std::string stale_backup =
      "\x1a\x02OLD.TXT\0\0\0\0\0\0\x05\0\0\0\0\0\0\0\0\0\x05\0\0\0hello\x1a\0"s;
  return {
      {"add-existing",
       archived,
       {{"B.DAT", b_new}, {"D.TXT", d_text}},
       {"a", "DEMO", "B.DAT", "*.TXT"},
       true,
       {}},
      {"move-existing",
       archived,
       {{"C.TXT", c_new}, {"D.TXT", d_text}},
       {"m", "DEMO", "*.TXT"},
       true,
       {"C.TXT", "D.TXT"},
       "",
       "C.TXT"},
      {"delete", archived, {}, {"d", "DEMO", "A.TXT"}, true, {}},
      {"delete-keeping-backup", archived, {}, {"db", "DEMO", "A.TXT"}, true, {}},
      {"delete-many", many, {}, {"d", "DEMO", "F*.TXT"}, true, {}},
      {"delete-over-old-backup",
       archived,
       {{"DEMO.BAK", stale_backup}},
       {"d", "DEMO", "C.TXT"},
       true,
       {},
       "y\n"},
      {"convert", archived, {}, {"c", "DEMO"}, true, {}},
      {"add-new", {}, {{"D.TXT", d_text}, {"E.TXT", e_text}}, {"a", "DEMO", "*.*"}, true, {}},
      {"extract", archived, {}, {"x", "DEMO"}, false, {}},
      {"extract-over",
       archived,
       {{"A.TXT", make_bytes(7000, 8, Kind::letters)}, {"C.TXT", make_bytes(900, 9, Kind::words)}},
       {"x", "DEMO", "*.TXT"},
       false,
       {},
       "y\ny\n"},
      {"print", archived, {}, {"p", "DEMO"}, false, {}},
      {"test", archived, {}, {"t", "DEMO"}, false, {}},
      {"list", archived, {}, {"v", "DEMO"}, false, {}},
  };
}

void sweep(const Scenario& scenario, const SweepOptions& options, Figures& figures) {
  std::vector<std::string> problems;
  Reference ref = make_reference(scenario, options, problems);
  figures.commands += 1;
  figures.calls += static_cast<long>(ref.calls.size());
  if (!problems.empty()) {
    Violation v;
    v.scenario = scenario.name;
    v.what = BAD_SCENARIO;
    v.detail = problems.front();
    figures.violations.push_back(v);
    return;
  }

  struct Point {
    Call call;
    Action action;
  };
  std::vector<Point> points;
  for (const auto& call : ref.calls) {
    for (std::size_t i = 0; i < options.actions.size(); ++i) {
      if (options.actions[i] == Action::short_transfer && !moves_bytes(call.function)) continue;
      const bool changes_file =
          options.actions[i] == Action::grow || options.actions[i] == Action::replace;
      if (changes_file && scenario.changing.empty()) continue;
      if (options.actions[i] == Action::file_size_limit) continue;  // strikes no call
      bool chosen = options.stride <= 1 || always_struck(call.function) ||
                    (call.number + static_cast<long>(i)) % options.stride == 0;
      if (chosen) points.push_back({call, options.actions[i]});
    }
  }

  std::mutex lock;
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i = next++; i < points.size(); i = next++) {
      const Point& point = points[i];
      ScratchDir scratch;
      StruckRun run =
          run_struck(scenario, options, ref.before, point.call.number, point.action, scratch);
      Findings findings;
      if (run.result.timed_out) {
        findings.emplace_back(HUNG, "");
      } else if (point.action == Action::short_transfer) {
        if (run.result.status != 0 || run.after != ref.after || run.result.out != ref.out) {
          findings.emplace_back(SHORT_CHANGED, "");
        }
      } else if (run.changed) {
        check_changed_source(scenario, ref, run, point.action, findings);
      } else if (point.action == Action::grow || point.action == Action::replace) {
        // The file was gone already: a run like the faultless one.
        check_change(scenario, ref, run, Action::fail, options, scratch.file("run"), findings);
      } else if (scenario.changes) {
        check_change(scenario, ref, run, point.action, options, scratch.file("run"), findings);
      } else {
        check_read(scenario, ref, run, point.action, findings);
      }
      // A failure always reaches the user as a message (unless the message could not be
      // written).
      const bool err_struck = run.hit && run.hit->target == "stderr";
      if (run.result.status == 255 && !err_struck &&
          run.result.err.find("ABORT:- ") == std::string::npos) {
        findings.emplace_back(SILENT_FAILURE, run.result.err);
      }
      // A lock that could not be taken is never passed over as if it had been.
      const bool lock_failed = point.action == Action::fail && run.hit &&
                               (run.hit->function == "flock" || run.hit->function == "fcntl-lock");
      if (lock_failed && run.result.status == 0) findings.emplace_back(UNLOCKED, "");
      std::lock_guard guard(lock);
      figures.points += 1;
      if (action_signal(point.action) != 0) figures.kills += 1;
      if (!run.hit || run.hit->function != point.call.function ||
          (run.hit->target != point.call.target && role(run.hit->target) != "work file")) {
        figures.drifted += 1;
        if (std::getenv("KEG_SWEEP_SHOW_DRIFT")) {
          std::fprintf(stderr, "drift %s %ld %s %s -> %s %s\n", scenario.name.c_str(),
                       point.call.number, point.call.function.c_str(), point.call.target.c_str(),
                       run.hit ? run.hit->function.c_str() : "(none)",
                       run.hit ? run.hit->target.c_str() : "");
        }
      }
      for (auto& [what, detail] : findings) {
        Violation v;
        v.scenario = scenario.name;
        v.call = run.hit ? *run.hit : point.call;
        v.action = point.action;
        v.what = what;
        v.detail = detail;
        v.status = run.result.status;
        figures.violations.push_back(v);
      }
    }
  };
  std::vector<std::thread> threads;
  for (int j = 1; j < options.jobs; ++j) threads.emplace_back(worker);
  worker();
  for (auto& t : threads) t.join();
  const auto limit =
      std::find(options.actions.begin(), options.actions.end(), Action::file_size_limit);
  if (limit != options.actions.end()) sweep_file_size_limits(scenario, options, ref, figures);
  if (options.progress) {
    options.progress(scenario.name + ": " + std::to_string(ref.calls.size()) + " calls, " +
                     std::to_string(points.size()) + " points");
  }
}

namespace {

// What a call does, in the words of the report: stat, lstat and fstat are one kind of call.
std::string call_kind(const std::string& function) {
  // A function that is not listed is its own kind.
  static const std::map<std::string, std::string> kinds{{"openat", "open"},
                                                        {"creat", "open"},
                                                        {"mkstemp", "open"},
                                                        {"pread", "read"},
                                                        {"pwrite", "write"},
                                                        {"fdatasync", "fsync"},
                                                        {"renameat", "rename"},
                                                        {"renameat2", "rename"},
                                                        {"linkat", "link"},
                                                        {"unlinkat", "unlink"},
                                                        {"lstat", "stat"},
                                                        {"fstat", "stat"},
                                                        {"fstatat", "stat"},
                                                        {"statx", "stat"},
                                                        {"opendir", "directory read"},
                                                        {"readdir", "directory read"},
                                                        {"closedir", "directory read"},
                                                        {"futimens", "stamp"},
                                                        {"utimensat", "stamp"},
                                                        {"fcntl-lock", "lock"},
                                                        {"flock", "lock"}};
  auto it = kinds.find(function);
  return it == kinds.end() ? function : it->second;
}

// The part a file plays in the command.
std::string role(const std::string& target) {
  if (target == ARCHIVE) return "archive";
  if (target == BACKUP) return "backup";
  if (target == ".") return "directory";
  // No file to name; distinct_violations then leaves out the "of" part.
  if (target == "-" || target == "fd") return "";
  if (target.ends_with(".TXT") || target.ends_with(".DAT")) return "file";
  if (target == "stdin" || target == "stdout" || target == "stderr") return target;
  if (target.starts_with("anon_inode:")) return "change notices";
  // What is left over counts as a work file, and sweep excuses changed names for those. A scenario
  // file with a new ending needs adding above, or it would be excused too.
  return "work file";
}

const char* action_group(Action action) {
  switch (action) {
    case Action::fail:
      return "error";
    case Action::kill:
      return "SIGKILL";
    case Action::short_transfer:
      return "short";
    case Action::grow:
    case Action::replace:
      return "file changed";
    case Action::file_size_limit:
      return "file-size limit";
    default:
      return "signal";
  }
}

}  // namespace

// Groups the violations by a key that holds no call number, status or detail. The map sorts the
// keys, so the order of the lines does not depend on which worker finished first.
std::vector<std::string> distinct_violations(const std::vector<Violation>& violations) {
  struct Seen {
    Violation first;
    long count = 0;
  };
  std::map<std::string, Seen> seen;
  for (const auto& v : violations) {
    std::string call = call_kind(v.call.function);
    std::string of = role(v.call.target);
    if (!of.empty()) call += " of " + of;
    std::string key = v.scenario + " | " + call + " | " + action_group(v.action) + " | " + v.what;
    // Inserts with a count of 0 if the key is new and otherwise leaves the entry alone, so the
    // next line counts both cases alike.
    auto [it, fresh] = seen.try_emplace(key, Seen{v, 0});
    it->second.count += 1;
    // Violations arrive in the order the workers finish, so the example with the lowest call
    // number has to be searched for.
    if (v.call.number < it->second.first.call.number) it->second.first = v;
  }
  std::vector<std::string> lines;
  for (const auto& [key, s] : seen) {
    const Violation& v = s.first;
    std::string line = key + " | e.g. call " + std::to_string(v.call.number) + " " +
                       v.call.function + " " + v.call.target + " " + action_name(v.action) +
                       ": status " + std::to_string(v.status);
    if (!v.detail.empty()) line += ", " + v.detail;
    // The number counts violations under the key, so one call struck with both SIGINT and SIGTERM
    // can add two.
    if (s.count > 1) line += " (" + std::to_string(s.count) + " points)";
    lines.push_back(line);
  }
  return lines;
}

}  // namespace keg::sweep
