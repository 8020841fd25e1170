// The locks that keep one change of an archive at a time and readers away from a change in
// progress, made so that nobody who may only read the archive or its directory can hold them.
//
// Changers exclude each other through a lock file beside the archive, ARCHIVE.keg-lock, a name
// that neither an 8.3 name nor an entry name can be. It is made exclusively, never through a
// link, readable and writable only by those whom the archive's write bits name, and locked
// (flock) for the whole change: a user who may not open it cannot lock it. A lock file that
// nobody holds is what a killed run left behind, and is taken over. Once the lock is had, the
// name must still be the file locked (else it was removed meanwhile, and everything starts
// again), and its holder removes it before letting it go: two changers never both hold "the"
// lock file.
//
// A change also holds its new archive exclusively, from just after making it until its backup
// is gone. A reader tries a shared lock on the very descriptor it reads (a lock belongs to the
// opening, not to a descriptor) without waiting, and lets it go at once: a change never writes
// into a file a reader has open, so nothing it does later can be blocked by the reader. Since
// anyone who may read the archive may lock it too, a lock on it means a change in progress only
// while the lock file is held beside it; a lock of anyone else is passed over. Neither the old
// archive nor any directory is locked.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/host_io.h"
#include "platform/platform.h"

namespace keg {

namespace {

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

// flock retried after a signal: 0, or -1 with errno.
int flock_retried(int fd, int operation) {
  int got;
  do {
    got = ::flock(fd, operation);
  } while (got != 0 && errno == EINTR);
  return got;
}

std::string cause_of(int error) {
  char text[128];
  return ::strerror_r(error, text, sizeof text);
}

LockOutcome failure(int error) { return {LockResult::failed, cause_of(error)}; }

// The name is the DOS name's: the archive's base name upper-cased, so that every command on
// one archive, however it was typed, meets at one lock file.
std::string lock_name_of(const char* archive_path) {
  std::string path(archive_path);
  std::size_t base = path.rfind('/');
  base = base == std::string::npos ? 0 : base + 1;
  return path.substr(0, base) + host::upper_ascii(path.c_str() + base) + ".keg-lock";
}

// Read and write for each class of users that may write the archive, and for its maker; only
// the maker when there is no archive yet.
mode_t lock_mode_for(const char* archive_path) {
  struct stat archive;
  if (::stat(archive_path, &archive) != 0) return 0600;
  const mode_t writers = archive.st_mode & 0222;
  return 0600 | writers | static_cast<mode_t>(writers << 1);
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when a change may be in progress: its lock file is there and held, or there and not
// to be opened by this user (then it is taken for held). The look takes its shared lock for an
// instant only.
bool change_in_progress(const char* archive_path) {
  const std::string name = lock_name_of(archive_path);
  struct stat named;
  if (::lstat(name.c_str(), &named) != 0) return errno != ENOENT && errno != ENOTDIR;
  // No change holds a lock file that is no regular file: the changers refuse it.
  if (!S_ISREG(named.st_mode)) return false;
  int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno != ENOENT;
  bool held = flock_retried(fd, LOCK_SH | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

enum class Look { clear, changing, failed };

// One look at the archive a reader has open (null: none was there).
Look look_for_change(const FileStream* stream, const char* archive_path, std::string& cause) {
  if (stream == nullptr) {
    // Between a change's renaming of the archive and the making of the new one, there is none.
    return change_in_progress(archive_path) ? Look::changing : Look::clear;
  }
  struct stat opened;
  if (stream->fd() < 0 || ::fstat(stream->fd(), &opened) != 0) {
    cause = cause_of(stream->fd() < 0 ? EBADF : errno);
    return Look::failed;
  }
  if (flock_retried(stream->fd(), LOCK_SH | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      cause = cause_of(errno);
      return Look::failed;
    }
    return change_in_progress(archive_path) ? Look::changing : Look::clear;
  }
  if (flock_retried(stream->fd(), LOCK_UN) != 0) {
    cause = cause_of(errno);
    return Look::failed;
  }
  // A new archive is locked just after it is made, before its first byte: one found empty
  // may not be locked yet.
  if (opened.st_size == 0 && change_in_progress(archive_path)) return Look::changing;
  return Look::clear;
}

// One try at the lock file, without waiting.
struct Attempt {
  // locked: fd holds it; held: another change holds it; refused: it is there but this user
  // may not open it; again: it went or changed meanwhile; not_writable: no file can be made
  // in the directory; failed: error (or cause) says why.
  enum Result { locked, held, refused, again, not_writable, failed } result = failed;
  int fd = -1;
  int error = 0;
  std::string cause;
  struct stat identity {};
};

// Where no file can be made, no archive can be renamed or made either.
bool no_file_can_be_made(int error) {
  return error == EACCES || error == EPERM || error == EROFS || error == ENOENT || error == ENOTDIR;
}

Attempt try_lock_file(const std::string& name, mode_t mode) {
  bool made = true;
  int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int error = errno;
    if (error != EEXIST) {
      return {no_file_can_be_made(error) ? Attempt::not_writable : Attempt::failed, -1, error, {}};
    }
    made = false;
    fd = ::open(name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      const int why = errno;
      if (why == ENOENT) return {Attempt::again, -1, why, {}};
      return {why == EACCES || why == EPERM ? Attempt::refused : Attempt::failed, -1, why, {}};
    }
  }
  auto give_up = [&](Attempt::Result result, int error, std::string cause = {}) {
    // A file this run made and could not lock or check is nobody's yet: it goes again.
    if (made && result == Attempt::failed) ::unlink(name.c_str());
    ::close(fd);
    return Attempt{result, -1, error, std::move(cause)};
  };
  if (flock_retried(fd, LOCK_EX | LOCK_NB) != 0) {
    return give_up(errno == EWOULDBLOCK ? Attempt::held : Attempt::failed, errno);
  }
  struct stat locked;
  struct stat named;
  if (::fstat(fd, &locked) != 0) return give_up(Attempt::failed, errno);
  if (!S_ISREG(locked.st_mode)) {
    return give_up(Attempt::failed, 0, name + " is not a regular file");
  }
  if (::lstat(name.c_str(), &named) != 0) {
    return give_up(errno == ENOENT ? Attempt::again : Attempt::failed, errno);
  }
  // Removed (or replaced) since it was opened: its holder was done with it.
  if (!same_file(locked, named)) return give_up(Attempt::again, 0);
  // Given the archive's writers exactly, whatever the umask. Where that fails it stays its
  // maker's alone: stricter, never wider.
  if (made && (locked.st_mode & 07777) != mode) ::fchmod(fd, mode);
  return {Attempt::locked, fd, 0, {}, locked};
}

}  // namespace

ArchiveLocks::~ArchiveLocks() { release(); }

LockOutcome ArchiveLocks::lock_change(const char* archive_path, int wait_ms) {
  release();
  const std::string name = lock_name_of(archive_path);
  const mode_t mode = lock_mode_for(archive_path);
  const std::int64_t deadline = now_ms() + wait_ms;
  for (;;) {
    Attempt attempt;
    {
      // Locked and given its abort step with no signal in between.
      AbortSignalsHeld held;
      attempt = try_lock_file(name, mode);
      if (attempt.result == Attempt::locked) {
        lock_step_ = host::on_abort_remove_host_name(name);
        if (lock_step_ == NO_ABORT_STEP) {
          ::unlink(name.c_str());
          ::close(attempt.fd);
          return failure(ENAMETOOLONG);
        }
        lock_fd_ = attempt.fd;
        lock_device_ = attempt.identity.st_dev;
        lock_inode_ = attempt.identity.st_ino;
        lock_name_ = name;
        return {};
      }
    }
    if (attempt.result == Attempt::not_writable) return {LockResult::not_writable, {}};
    if (attempt.result == Attempt::failed) {
      return {LockResult::failed, attempt.cause.empty() ? cause_of(attempt.error) : attempt.cause};
    }
    if (now_ms() >= deadline) {
      if (attempt.result == Attempt::refused) {
        return {LockResult::failed, name + ": " + cause_of(attempt.error)};
      }
      return {LockResult::busy, {}};
    }
    // Held by another change (or, refused, another user's): wait. A name that changed
    // meanwhile is looked at again at once.
    if (attempt.result != Attempt::again) pause_briefly();
  }
}

LockOutcome ArchiveLocks::lock_new_archive(const FileStream& stream, int wait_ms) {
  if (new_archive_fd_ >= 0) ::close(new_archive_fd_);
  new_archive_fd_ = -1;
  if (stream.fd() < 0) return failure(EBADF);
  int fd = ::fcntl(stream.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return failure(errno);
  const std::int64_t deadline = now_ms() + wait_ms;
  // Only a reader's look at the new file, for an instant, can be in the way.
  while (flock_retried(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error != EWOULDBLOCK || now_ms() >= deadline) {
      ::close(fd);
      if (error == EWOULDBLOCK) return {LockResult::busy, {}};
      return failure(error);
    }
    pause_briefly();
  }
  new_archive_fd_ = fd;
  return {};
}

bool ArchiveLocks::release() {
  if (new_archive_fd_ >= 0) ::close(new_archive_fd_);  // its only opening: the lock goes
  new_archive_fd_ = -1;
  if (lock_fd_ < 0) return true;
  bool removed = true;
  {
    // The step is forgotten before the name goes, and no signal comes between: once the name
    // is free another change may make a lock file under it, which no step of ours may remove.
    AbortSignalsHeld held;
    abort_step_done(lock_step_);
    lock_step_ = NO_ABORT_STEP;
    // An abort may have removed it already (and another change made one since): the name is
    // ours only while it is the file held.
    struct stat named;
    if (::lstat(lock_name_.c_str(), &named) != 0) {
      removed = errno == ENOENT;
    } else if (named.st_dev == lock_device_ && named.st_ino == lock_inode_) {
      removed = ::unlink(lock_name_.c_str()) == 0;
    }
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
  if (removed) lock_name_.clear();
  return removed;
}

ChangeSeen wait_for_change(const FileStream* stream, const char* archive_path, int wait_ms,
                           std::string& cause) {
  const std::int64_t deadline = now_ms() + wait_ms;
  bool waited = false;
  for (;;) {
    switch (look_for_change(stream, archive_path, cause)) {
      case Look::clear:
        // After a change the name may stand for another file, or the change may have been
        // undone: the reader opens it again.
        return waited ? ChangeSeen::over : ChangeSeen::none;
      case Look::failed:
        return ChangeSeen::failed;
      case Look::changing:
        break;
    }
    if (now_ms() >= deadline) return ChangeSeen::busy;
    waited = true;
    pause_briefly();
  }
}

}  // namespace keg
