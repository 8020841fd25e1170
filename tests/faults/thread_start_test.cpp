// A worker thread that the host will not start is one fewer, never the end of the run. A
// preloaded shim lets only the first few threads of the process start (none at all, one, three)
// and fails every later start as a limit on processes does; each command that works on threads
// then runs at 8 of them and must leave the directory, say and end exactly as one thread does.
// And a failure that no code looks for (a lock of the main thread that fails, so that the
// standard library throws) ends a change as any fatal error does: said, and undone.
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/crc.h"
#include "fault_run.h"
#include "support/support.h"

namespace keg::faults {
namespace {

using keg::test::entry_bytes;
using Env = std::vector<std::pair<std::string, std::string>>;

constexpr int kFiles = 20;

// Built up in steps: gcc 12 at -O3 takes the chain of + for an overlapping copy.
std::string file_name(int i) {
  std::string name = "F";
  name += std::to_string(10 + i);
  name += i % 2 ? ".TXT" : ".DAT";
  return name;
}

std::string file_bytes(int i) {
  return make_bytes(static_cast<std::size_t>(500 + i * 1700), static_cast<std::uint32_t>(i),
                    i % 3 == 0 ? Kind::words : (i % 3 == 1 ? Kind::letters : Kind::noise));
}

void write_files(const TempDir& dir) {
  for (int i = 0; i < kFiles; ++i) {
    write_file(dir.file(file_name(i)), file_bytes(i));
    keg::test::set_mtime(dir.file(file_name(i)), 2001, 2, 3, 4, 5, 6);
  }
}

// Every file stored as it is, so that c packs each one anew.
void write_stored_archive(const TempDir& dir) {
  std::string archive;
  for (int i = 0; i < kFiles; ++i) {
    const std::string bytes = file_bytes(i);
    archive += entry_bytes(
        2, file_name(i), bytes, keg::test::dos_date(2001, 2, 3), keg::test::dos_time(4, 5, 6),
        crc_block(0, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  write_file(dir.file("DEMO.KEG"), archive + keg::test::end_marker());
}

struct StartCase {
  const char* name;
  void (*prepare)(const TempDir&);
  std::vector<std::string> args;
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
  std::vector<std::pair<std::string, std::string>> files;  // the directory afterwards
};

// Runs keg in dir on threads threads, with the shim set by shim when that is not empty.
Outcome run_in(const TempDir& dir, const std::vector<std::string>& args, const char* threads,
               const Env& shim) {
  Env env = {{"KEG_THREADS", threads}};
  if (!shim.empty()) {
    env.insert(env.end(), shim.begin(), shim.end());
    env.emplace_back("LD_PRELOAD", KEG_IO_SHIM);
    // A sanitized keg wants its runtime first among the libraries; the shim comes before it.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env.emplace_back("ASAN_OPTIONS",
                     std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0");
  }
  auto run = run_keg_binary(dir.path(), args, "", 60, env);
  Outcome outcome{run.status, run.out, run.err, {}};
  for (const std::string& name : list_dir(dir.path())) {
    outcome.files.emplace_back(name, read_file(dir.file(name)));
  }
  return outcome;
}

Outcome run_case(const StartCase& c, const char* threads, const Env& shim) {
  TempDir dir;
  c.prepare(dir);
  return run_in(dir, c.args, threads, shim);
}

class ThreadStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(ThreadStart, FewerThreadsDoWhatOneThreadDoes) {
  const StartCase& c = GetParam();
  Outcome one = run_case(c, "1", {});
  ASSERT_EQ(one.status, 0) << one.err;
  for (const char* started : {"0", "1", "3"}) {
    SCOPED_TRACE(std::string("threads that start: ") + started);
    Outcome many = run_case(c, "8", {{"KEG_SHIM_THREADS", started}});
    EXPECT_EQ(many.status, one.status);
    EXPECT_EQ(many.out, one.out);
    EXPECT_EQ(many.err, one.err);
    EXPECT_TRUE(many.files == one.files) << "the directories differ";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ThreadStart,
    ::testing::Values(StartCase{"add", write_files, {"a", "DEMO", "*.*"}},
                      StartCase{"move", write_files, {"m", "DEMO", "*.*"}},
                      StartCase{"convert", write_stored_archive, {"c", "DEMO"}},
                      StartCase{"extract", write_stored_archive, {"x", "DEMO"}},
                      StartCase{"test", write_stored_archive, {"t", "DEMO"}},
                      StartCase{"print", write_stored_archive, {"p", "DEMO"}}),
    [](const auto& param) { return std::string(param.param.name); });

// The files and an archive of some of them: a change that fails must leave both as they are.
void write_files_and_archive(const TempDir& dir) {
  write_stored_archive(dir);
  write_files(dir);
}

TEST(UnexpectedFailure, EndsTheChangeAndUndoesIt) {
  const std::vector<std::vector<std::string>> commands = {
      {"a", "DEMO", "*.*"}, {"m", "DEMO", "*.*"}, {"c", "DEMO"}};
  for (const auto& args : commands) {
    for (const char* failing : {"1", "2"}) {
      SCOPED_TRACE(args[0] + std::string(", failing lock ") + failing);
      TempDir dir;
      write_files_and_archive(dir);
      Outcome before = run_in(dir, {"l", "DEMO"}, "1", {});
      Outcome after = run_in(dir, args, "8", {{"KEG_SHIM_MAIN_LOCK_FAIL", failing}});
      EXPECT_EQ(after.status, 255);
      EXPECT_EQ(after.err.rfind("\r\nABORT:- Unexpected failure: ", 0), 0u) << after.err;
      EXPECT_TRUE(after.files == before.files) << "the directory changed";
    }
  }
}

}  // namespace
}  // namespace keg::faults
