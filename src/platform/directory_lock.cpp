// The lock that keeps one change of an archive at a time and readers away from a change in
// progress: an advisory lock (flock) on the directory that holds the archive. It needs no file
// of its own, and the directory stays the same file across the renames of a change.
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

int lock_fd = -1;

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

void pause_briefly() {
  timespec pause{0, 20 * 1000 * 1000};
  while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

}  // namespace

LockResult lock_archive_directory(const char* archive_path, bool exclusive, int wait_seconds) {
  unlock_archive_directory();
  const std::string directory = directory_of(archive_path);
  timespec start;
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return LockResult::unavailable;
    int got;
    do {
      got = ::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
    } while (got != 0 && errno == EINTR);
    if (got == 0) {
      // The name may have come to stand for another directory while we waited.
      if (same_directory(fd, directory)) {
        lock_fd = fd;
        return LockResult::locked;
      }
      ::close(fd);
      continue;
    }
    int error = errno;
    ::close(fd);
    if (error != EWOULDBLOCK) return LockResult::unavailable;
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec >= wait_seconds) return LockResult::busy;
    pause_briefly();
  }
}

void unlock_archive_directory() {
  if (lock_fd < 0) return;
  ::close(lock_fd);  // closing the only descriptor of the open directory lets the lock go
  lock_fd = -1;
}

}  // namespace keg
