// The archive's locks against other users and against failures: a lock that a user who may only
// read the archive or its directory holds delays nothing; the lock file between changers opens
// to the archive's writers alone; one left by a killed run is taken over, one that is no
// regular file is refused; a lock that cannot be taken (a file system without locks) is fatal
// and touches nothing.
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault_run.h"

namespace keg::faults {
namespace {

constexpr uid_t NOBODY = 65534;

// Runs what in a child process of the user nobody; its exit status (-1 when it could not
// become nobody).
template <class What>
int as_nobody(What what) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0) _exit(99);
    _exit(what());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status) == 99 ? -1 : WEXITSTATUS(status);
}

// The user nobody holding a flock on path (a file or a directory) for as long as this lives.
class ForeignLock {
 public:
  ForeignLock(const std::string& path, int operation) {
    int ready[2];
    int done[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(done, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(done[1]);
      char byte = 'n';
      if (setgroups(0, nullptr) == 0 && setgid(NOBODY) == 0 && setuid(NOBODY) == 0) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0 && flock(fd, operation) == 0) byte = 'y';
      }
      (void)!write(ready[1], &byte, 1);
      (void)!read(done[0], &byte, 1);  // until let go
      _exit(0);
    }
    close(ready[1]);
    close(done[0]);
    char byte = 'n';
    held_ = pid_ > 0 && read(ready[0], &byte, 1) == 1 && byte == 'y';
    close(ready[0]);
    release_ = done[1];
  }
  ~ForeignLock() {
    if (release_ >= 0) close(release_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  ForeignLock(const ForeignLock&) = delete;
  ForeignLock& operator=(const ForeignLock&) = delete;
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

// A directory others may enter, with DEMO.KEG (mode 0644) holding BASE.TXT.
void make_shared_archive(const TempDir& dir, mode_t directory_mode) {
  ASSERT_EQ(chmod(dir.path().c_str(), directory_mode), 0);
  write_file(dir.file("BASE.TXT"), "base\n");
  ASSERT_EQ(run_keg_binary(dir.path(), {"a", "DEMO", "BASE.TXT"}, "").status, 0);
  ASSERT_EQ(chmod(dir.file("DEMO.KEG").c_str(), 0644), 0);
}

TEST(Locks, AnotherUsersLockDelaysNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  struct Case {
    const char* what;
    const char* target;  // in the archive's directory
    int operation;
  };
  const Case cases[] = {
      {"shared lock on the archive", "DEMO.KEG", LOCK_SH},
      {"exclusive lock on the archive", "DEMO.KEG", LOCK_EX},
      {"shared lock on the directory", ".", LOCK_SH},
      {"exclusive lock on the directory", ".", LOCK_EX},
  };
  for (const Case& c : cases) {
    TempDir dir;
    make_shared_archive(dir, 01777);
    write_file(dir.file("NEW.TXT"), "new\n");
    ForeignLock foreign(dir.file(c.target), c.operation);
    ASSERT_TRUE(foreign.held()) << c.what;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"l", "DEMO"}, std::vector<std::string>{"a", "DEMO", "NEW.TXT"},
          std::vector<std::string>{"t", "DEMO"}}) {
      auto started = std::chrono::steady_clock::now();
      auto run = run_keg_binary(dir.path(), args, "", 60);
      EXPECT_EQ(run.status, 0) << c.what << ", " << args[0] << ": " << run.out << run.err;
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3))
          << c.what << ", " << args[0] << " waited";
    }
  }
}

// The lock file is made while a change waits at its backup question; it grants read and write
// to the archive's writers exactly, whatever the umask, and is gone when the change ends.
TEST(Locks, TheLockFileOpensToTheArchivesWritersAlone) {
  struct Case {
    mode_t archive;
    mode_t lock_file;
  };
  const Case cases[] = {{0644, 0600}, {0600, 0600}, {0664, 0660}, {0666, 0666}};
  const bool root = geteuid() == 0;
  for (const Case& c : cases) {
    TempDir dir;
    make_shared_archive(dir, 0755);
    ASSERT_EQ(chmod(dir.file("DEMO.KEG").c_str(), c.archive), 0);
    // A complete backup beside the archive: the change asks about it before it goes on.
    write_file(dir.file("DEMO.BAK"), read_file(dir.file("DEMO.KEG")));
    int input[2];
    int output[2];
    ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
    const mode_t umask_before = umask(077);
    pid_t change = start_keg(dir.path(), {"d", "DEMO", "BASE.TXT"}, "", output[1], input[0]);
    umask(umask_before);
    close(input[0]);
    close(output[1]);
    ASSERT_GT(change, 0);
    // At its question the change holds the lock file.
    std::string asked;
    char chunk[256];
    for (ssize_t n; asked.find("(y/n)?") == std::string::npos &&
                    (n = read(output[0], chunk, sizeof chunk)) > 0;) {
      asked.append(chunk, n);
    }
    const std::string lock = dir.file("DEMO.KEG.keg-lock");
    struct stat st;
    ASSERT_EQ(lstat(lock.c_str(), &st), 0) << asked;
    const mode_t seen = st.st_mode & 07777;
    bool nobody_opened = false;
    if (root) {
      nobody_opened = as_nobody([&] {
                        int fd = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
                        return fd >= 0 ? 0 : 1;
                      }) == 0;
    }
    EXPECT_EQ(write(input[1], "n\n", 2), 2);
    close(input[1]);
    EXPECT_EQ(wait_for(change), 255);
    close(output[0]);
    EXPECT_EQ(seen, c.lock_file) << std::oct << c.archive;
    if (root) {
      EXPECT_EQ(nobody_opened, c.lock_file == 0666) << std::oct << c.archive;
    }
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"BASE.TXT", "DEMO.BAK", "DEMO.KEG"}));
  }
}

// What stands under the lock file's name: a lock file nobody holds (a killed run's) is taken
// over and removed; anything but a regular file stops a change, untouched; readers pass over
// all of them.
TEST(Locks, WhatStandsUnderTheLockFilesName) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
    const char* error;  // of the change; null: it goes through
  };
  const Case cases[] = {
      {"a killed run's lock file", [](const std::string& p) { write_file(p, ""); }, nullptr},
      {"a dangling link",
       [](const std::string& p) { ASSERT_EQ(symlink("ELSEWHERE", p.c_str()), 0); },
       "Cannot lock archive DEMO.KEG: Too many levels of symbolic links"},
      {"a directory", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); },
       "Cannot lock archive DEMO.KEG: Is a directory"},
      {"a named pipe", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); },
       "Cannot lock archive DEMO.KEG: DEMO.KEG.keg-lock is not a regular file"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    make_shared_archive(dir, 0700);
    write_file(dir.file("NEW.TXT"), "new\n");
    c.make(dir.file("DEMO.KEG.keg-lock"));
    const std::string before = read_file(dir.file("DEMO.KEG"));

    auto read = run_keg_binary(dir.path(), {"l", "DEMO"}, "");
    EXPECT_EQ(read.status, 0) << c.what << ": " << read.err;
    auto change = run_keg_binary(dir.path(), {"a", "DEMO", "NEW.TXT"}, "", 60);
    if (c.error == nullptr) {
      EXPECT_EQ(change.status, 0) << c.what << ": " << change.err;
      EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"BASE.TXT", "DEMO.KEG", "NEW.TXT"}))
          << c.what;
    } else {
      EXPECT_EQ(change.status, 255) << c.what;
      EXPECT_EQ(change.err, std::string("\r\nABORT:- ") + c.error + "\r\n") << c.what;
      EXPECT_TRUE(read_file(dir.file("DEMO.KEG")) == before) << c.what;
      EXPECT_EQ(list_dir(dir.path()),
                (std::vector<std::string>{"BASE.TXT", "DEMO.KEG", "DEMO.KEG.keg-lock", "NEW.TXT"}))
          << c.what;
    }
  }
}

// Where the file system offers no locks (ENOLCK), no command goes on without them: the change
// is undone wherever it stood, the reader reads nothing.
TEST(Locks, ALockThatCannotBeTakenIsFatal) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* failing;  // the file whose locks fail; null: every file's
    const char* archive;
  };
  const Case cases[] = {
      {"a change's lock file", {"a", "DEMO", "NEW.TXT"}, nullptr, "DEMO.KEG"},
      {"the new archive of a change", {"a", "DEMO", "NEW.TXT"}, "DEMO.KEG", "DEMO.KEG"},
      {"a fresh archive", {"a", "FRESH", "NEW.TXT"}, "FRESH.KEG", "FRESH.KEG"},
      {"a reader's look", {"l", "DEMO"}, nullptr, "DEMO.KEG"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    make_shared_archive(dir, 0700);
    write_file(dir.file("NEW.TXT"), "new\n");
    const std::string before = read_file(dir.file("DEMO.KEG"));
    const std::vector<std::string> names = list_dir(dir.path());
    std::vector<std::pair<std::string, std::string>> env{
        {"LD_PRELOAD", KEG_IO_SHIM},
        {"KEG_SHIM_FLOCK_FAIL", std::to_string(ENOLCK)},
        {"ASAN_OPTIONS",
         std::string(std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "") +
             ":verify_asan_link_order=0"}};
    if (c.failing != nullptr) env.emplace_back("KEG_SHIM_FILE", c.failing);
    auto run = run_keg_binary(dir.path(), c.args, "", 60, env);
    EXPECT_EQ(run.status, 255) << c.what;
    EXPECT_EQ(run.err, std::string("\r\nABORT:- Cannot lock archive ") + c.archive +
                           ": No locks available\r\n")
        << c.what;
    EXPECT_TRUE(read_file(dir.file("DEMO.KEG")) == before) << c.what;
    EXPECT_EQ(list_dir(dir.path()), names) << c.what;
  }
}

}  // namespace
}  // namespace keg::faults
