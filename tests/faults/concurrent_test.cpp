// Two commands on one archive at once: a second change waits for the first and then changes
// the complete archive; a reader waits for a change in progress and then reads the complete
// archive; a change that cannot get the archive's lock in time ends with "Archive %s is in
// use" and touches nothing, while other archives of the directory are not held up.
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fault_run.h"
#include "support/support.h"

extern char** environ;

namespace keg::faults {
namespace {

// keg started in dir without waiting for it, its standard input read from input; its output
// goes nowhere.
pid_t start_keg(const std::string& dir, const std::vector<std::string>& args,
                const std::string& input = "/dev/null") {
  std::vector<std::string> words{keg::test::keg_binary()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Waits (up to a minute) until ready() holds; false when it never did.
template <class Ready>
bool wait_until(Ready ready) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// The second change starts while the first is writing: it waits, then changes the first one's
// result. With an old archive the first one's backup is there when the second starts; answering
// y to a question about it would have thrown the first one's work away.
TEST(Concurrent, TwoChangersKeepEveryFile) {
  struct Case {
    const char* first;
    bool old_archive;
  };
  for (const Case& c : {Case{"a", false}, Case{"m", false}, Case{"a", true}}) {
    TempDir dir;
    if (c.old_archive) {
      write_file(dir.file("BASE.TXT"), "base\n");
      ASSERT_EQ(run_keg_binary(dir.path(), {"a", "DEMO", "BASE.TXT"}, "").status, 0);
    }
    const std::string big = make_bytes(2 << 20, 3, Kind::words);
    write_file(dir.file("X.TXT"), big);
    write_file(dir.file("Y.TXT"), "why\n");
    write_file(dir.file("YES"), "y\ny\n");
    pid_t one = start_keg(dir.path(), {c.first, "DEMO", "X.TXT"});
    ASSERT_GT(one, 0);
    // The first is packing into its new archive.
    ASSERT_TRUE(wait_until([&] {
      return file_size(dir.file("DEMO.KEG")) > 0 &&
             (!c.old_archive || file_exists(dir.file("DEMO.BAK")));
    }));
    pid_t two = start_keg(dir.path(), {"a", "DEMO", "Y.TXT"}, dir.file("YES"));
    ASSERT_GT(two, 0);
    EXPECT_EQ(wait_for(one), 0) << c.first;
    EXPECT_EQ(wait_for(two), 0) << c.first;
    auto list = run_keg_binary(dir.path(), {"l", "DEMO"}, "");
    for (const char* name : {"X.TXT", "Y.TXT", c.old_archive ? "BASE.TXT" : "Y.TXT"}) {
      EXPECT_NE(list.out.find(name), std::string::npos) << c.first << ": " << list.out;
    }
    auto test = run_keg_binary(dir.path(), {"t", "DEMO"}, "");
    EXPECT_EQ(test.status, 0) << test.out;
    EXPECT_FALSE(file_exists(dir.file("DEMO.BAK")));
    if (std::string(c.first) == "a") {
      EXPECT_TRUE(read_file(dir.file("X.TXT")) == big);
    }
  }
}

TEST(Concurrent, AReaderWaitsForTheChangeInProgress) {
  TempDir dir;
  write_file(dir.file("BASE.TXT"), "base\n");
  ASSERT_EQ(run_keg_binary(dir.path(), {"a", "DEMO", "BASE.TXT"}, "").status, 0);
  write_file(dir.file("ADDED.TXT"), make_bytes(4 << 20, 9, Kind::letters));
  pid_t change = start_keg(dir.path(), {"a", "DEMO", "ADDED.TXT"});
  ASSERT_GT(change, 0);
  ASSERT_TRUE(wait_until([&] { return file_exists(dir.file("DEMO.BAK")); }));
  // The change is in progress: the archive under its name is the one being written.
  auto test = run_keg_binary(dir.path(), {"t", "DEMO"}, "");
  EXPECT_EQ(wait_for(change), 0);
  EXPECT_EQ(test.status, 0) << test.out << test.err;
  EXPECT_NE(test.out.find("File ADDED.TXT is okay"), std::string::npos) << test.out;
  EXPECT_NE(test.out.find("File BASE.TXT is okay"), std::string::npos) << test.out;
}

// The lock is the archive's own: a change in progress on one archive holds up neither a change
// of another archive in the same directory nor anything else there, and a change of that
// archive that cannot wait longer touches nothing.
TEST(Concurrent, OnlyTheArchiveInChangeIsLocked) {
  TempDir dir;
  write_file(dir.file("BASE.TXT"), "base\n");
  ASSERT_EQ(run_keg_binary(dir.path(), {"a", "ONE", "BASE.TXT"}, "").status, 0);
  ASSERT_EQ(run_keg_binary(dir.path(), {"a", "TWO", "BASE.TXT"}, "").status, 0);
  const std::string one = read_file(dir.file("ONE.KEG"));
  // Another change of ONE.KEG is in progress for longer than a command waits.
  int held = open(dir.file("ONE.KEG").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);

  auto started = std::chrono::steady_clock::now();
  auto other = run_keg_binary(dir.path(), {"d", "TWO", "BASE.TXT"}, "");
  EXPECT_EQ(other.status, 0) << other.out << other.err;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5))
      << "a change of another archive waited";

  auto run = run_keg_binary(dir.path(), {"d", "ONE", "BASE.TXT"}, "", 60);
  close(held);
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.err, "\r\nABORT:- Archive ONE.KEG is in use\r\n");
  EXPECT_TRUE(read_file(dir.file("ONE.KEG")) == one);
  EXPECT_FALSE(file_exists(dir.file("ONE.BAK")));
}

}  // namespace
}  // namespace keg::faults
