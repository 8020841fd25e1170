// Two commands on one archive at once: a second change waits for the first and then changes
// the complete archive; a reader waits for a change in progress and then reads the complete
// archive, but a reader that is slow to finish holds no change up; a change that cannot get
// the archive's lock in time ends with "Archive %s is in use" and touches nothing, while other
// archives of the directory are not held up.
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fault_run.h"
#include "support/support.h"

namespace keg::faults {
namespace {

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

// Between a change's renaming of the archive and the making of the new one no archive has the
// name: a reader that finds none while the change's lock file is held looks again.
TEST(Concurrent, AReaderLooksAgainForAnArchiveBeingReplaced) {
  TempDir dir;
  write_file(dir.file("BASE.TXT"), "base\n");
  ASSERT_EQ(run_keg_binary(dir.path(), {"a", "DEMO", "BASE.TXT"}, "").status, 0);
  ASSERT_EQ(rename(dir.file("DEMO.KEG").c_str(), dir.file("ASIDE").c_str()), 0);
  const std::string lock = dir.file("DEMO.KEG.keg-lock");
  int held = open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  int output[2];
  ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
  pid_t reader = start_keg(dir.path(), {"t", "DEMO"}, "/dev/null", output[1]);
  close(output[1]);
  ASSERT_GT(reader, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The change makes its archive and ends.
  ASSERT_EQ(rename(dir.file("ASIDE").c_str(), dir.file("DEMO.KEG").c_str()), 0);
  unlink(lock.c_str());
  close(held);
  std::string out;
  char chunk[4096];
  for (ssize_t n; (n = read(output[0], chunk, sizeof chunk)) > 0;) out.append(chunk, n);
  close(output[0]);
  EXPECT_EQ(wait_for(reader), 0) << out;
  EXPECT_NE(out.find("File BASE.TXT is okay"), std::string::npos) << out;
}

// The lock is the archive's own: a change in progress on one archive holds up neither a change
// of another archive in the same directory nor a reader of it, and a change of that archive
// that cannot wait longer touches nothing.
TEST(Concurrent, OnlyTheArchiveInChangeIsLocked) {
  TempDir dir;
  write_file(dir.file("BASE.TXT"), "base\n");
  ASSERT_EQ(run_keg_binary(dir.path(), {"a", "ONE", "BASE.TXT"}, "").status, 0);
  ASSERT_EQ(run_keg_binary(dir.path(), {"a", "TWO", "BASE.TXT"}, "").status, 0);
  const std::string one = read_file(dir.file("ONE.KEG"));
  // Another change of ONE.KEG is in progress for longer than a command waits: it holds the
  // lock file, and has not renamed the archive yet.
  int held =
      open(dir.file("ONE.KEG.keg-lock").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);

  auto reader = run_keg_binary(dir.path(), {"t", "ONE"}, "");
  EXPECT_EQ(reader.status, 0) << reader.out << reader.err;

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
  // The lock file was another's: it stays.
  EXPECT_TRUE(file_exists(dir.file("ONE.KEG.keg-lock")));
}

// A reader that has its archive open and is slow to finish (its output not read, or waiting
// at a question) holds no change of it up, and reads on from the file it opened.
TEST(Concurrent, ASlowReaderHoldsNoChangeUp) {
  struct Case {
    const char* what;
    std::vector<std::string> reader;
  };
  const Case cases[] = {
      {"p whose output is not read", {"p", "DEMO", "BIG.TXT"}},
      {"x waiting at its question", {"x", "DEMO", "BIG.TXT"}},
  };
  const std::string big = make_bytes(1 << 20, 5, Kind::words);
  for (const Case& c : cases) {
    TempDir dir;
    write_file(dir.file("BIG.TXT"), big);
    ASSERT_EQ(run_keg_binary(dir.path(), {"a", "DEMO", "BIG.TXT"}, "").status, 0);
    write_file(dir.file("NEW.TXT"), "new\n");
    int output[2];
    int input[2];
    ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
    pid_t reader = start_keg(dir.path(), c.reader, "", output[1], input[0]);
    ASSERT_GT(reader, 0);
    close(output[1]);
    close(input[0]);
    // It has the archive open once it has written something: a pipe full of the entry, or its
    // question.
    char first[64];
    ASSERT_GT(read(output[0], first, sizeof first), 0) << c.what;

    auto started = std::chrono::steady_clock::now();
    auto change = run_keg_binary(dir.path(), {"a", "DEMO", "NEW.TXT"}, "", 60);
    EXPECT_EQ(change.status, 0) << c.what << ": " << change.out << change.err;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.what;

    // The reader goes on with the archive as it was when it opened it.
    EXPECT_EQ(write(input[1], "y\n", 2), 2);
    close(input[1]);
    std::string rest(first, sizeof first);
    char chunk[65536];
    for (ssize_t n; (n = read(output[0], chunk, sizeof chunk)) > 0;) rest.append(chunk, n);
    close(output[0]);
    EXPECT_EQ(wait_for(reader), 0) << c.what;
    EXPECT_TRUE(read_file(dir.file("BIG.TXT")) == big) << c.what;
    auto list = run_keg_binary(dir.path(), {"l", "DEMO"}, "");
    EXPECT_NE(list.out.find("NEW.TXT"), std::string::npos) << c.what << ": " << list.out;
  }
}

// A program that r starts may change the archive r is reading.
TEST(Concurrent, AProgramThatRStartsMayChangeTheArchive) {
  TempDir dir;
  write_file(dir.file("CHANGE.BAT"), "@echo off\r\n");
  ASSERT_EQ(run_keg_binary(dir.path(), {"a", "RUN", "CHANGE.BAT"}, "").status, 0);
  write_file(dir.file("NEW.TXT"), "new\n");
  const std::string runner = dir.file("runner");
  write_file(runner, "#!/bin/sh\nexec \"$KEG\" a RUN NEW.TXT\n");
  ASSERT_EQ(chmod(runner.c_str(), 0755), 0);
  auto run = run_keg_binary(dir.path(), {"r", "RUN", "CHANGE.BAT"}, "", 60,
                            {{"COMSPEC", runner}, {"KEG", keg::test::keg_binary()}});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("Adding new file: NEW.TXT"), std::string::npos) << run.out << run.err;
  auto list = run_keg_binary(dir.path(), {"l", "RUN"}, "");
  EXPECT_NE(list.out.find("NEW.TXT"), std::string::npos) << list.out;
}

}  // namespace
}  // namespace keg::faults
