// The locks that keep one change of an archive at a time and readers away from a change in
// progress. Each archive file is locked itself (flock on its inode, which a rename does not
// change): a change holds the old archive and the new one exclusively until its backup is gone.
// The directory that holds the archive is locked only briefly, around the steps that look up
// and change names in it, so that a name never points to a file whose lock is not taken yet.
// No lock file is made.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/platform.h"

namespace keg {

namespace {

std::string directory_of(const char* path) {
  std::string text(path);
  std::size_t slash = text.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return text.substr(0, slash);
}

bool same_directory(int fd, const std::string& path) {
  struct stat held;
  struct stat named;
  return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

std::int64_t now_ms() {
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void pause_briefly() {
  timespec pause{0, 10 * 1000 * 1000};
  while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

// flock without waiting, retried after a signal: 0, or -1 with errno.
int try_flock(int fd, bool exclusive) {
  int got;
  do {
    got = ::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
  } while (got != 0 && errno == EINTR);
  return got;
}

// Tries the lock until it is had or wait_ms have passed.
LockResult take_within(int fd, bool exclusive, int wait_ms) {
  const std::int64_t deadline = now_ms() + wait_ms;
  for (;;) {
    if (try_flock(fd, exclusive) == 0) return LockResult::locked;
    if (errno != EWOULDBLOCK) return LockResult::unavailable;
    if (now_ms() >= deadline) return LockResult::busy;
    pause_briefly();
  }
}

}  // namespace

ArchiveLocks::~ArchiveLocks() {
  unlock_directory();
  release_files();
}

LockResult ArchiveLocks::lock_directory(const char* archive_path, bool exclusive, int wait_ms) {
  unlock_directory();
  const std::string directory = directory_of(archive_path);
  const std::int64_t deadline = now_ms() + wait_ms;
  // A name that keeps standing for another directory is given up on after a while.
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return LockResult::unavailable;
    LockResult got = take_within(fd, exclusive, static_cast<int>(deadline - now_ms()));
    if (got != LockResult::locked) {
      ::close(fd);
      return got;
    }
    // The name may have come to stand for another directory while we waited.
    if (same_directory(fd, directory)) {
      directory_fd_ = fd;
      return LockResult::locked;
    }
    ::close(fd);
  }
  return LockResult::unavailable;
}

void ArchiveLocks::unlock_directory() {
  if (directory_fd_ < 0) return;
  ::close(directory_fd_);  // the only descriptor of that opening: the lock goes with it
  directory_fd_ = -1;
}

LockResult ArchiveLocks::lock_file(const FileStream& stream, bool exclusive) {
  int slot = 0;
  while (slot < MAX_FILE_LOCKS && file_fds_[slot] >= 0) ++slot;
  if (slot == MAX_FILE_LOCKS || stream.fd() < 0) return LockResult::unavailable;
  // A descriptor of its own, so that the lock outlives the stream's closing.
  int fd = ::fcntl(stream.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return LockResult::unavailable;
  if (try_flock(fd, exclusive) != 0) {
    bool busy = errno == EWOULDBLOCK;
    ::close(fd);
    return busy ? LockResult::busy : LockResult::unavailable;
  }
  file_fds_[slot] = fd;
  return LockResult::locked;
}

LockResult wait_for_file_lock(const FileStream& stream, bool exclusive, int wait_ms) {
  if (stream.fd() < 0) return LockResult::unavailable;
  int fd = ::fcntl(stream.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return LockResult::unavailable;
  LockResult got = take_within(fd, exclusive, wait_ms);
  // The lock belongs to the opening the stream shares: let it go before the stream is used.
  if (got == LockResult::locked) ::flock(fd, LOCK_UN);
  ::close(fd);
  return got;
}

void ArchiveLocks::release_files() {
  for (int& fd : file_fds_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

}  // namespace keg
