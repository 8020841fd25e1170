#include "platform/owned_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/host_io.h"

namespace keg {

namespace {

constexpr int kCreateFlags = O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
// Enough tries that names planted in advance cannot wear them out by chance.
constexpr int kBesideAttempts = 64;

int open_exclusive(const std::string& host_name, int access_flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(host_name.c_str(), access_flags | kCreateFlags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::uint32_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDull;
  x ^= x >> 33;
  return static_cast<std::uint32_t>(x);
}

}  // namespace

OwnedFile::OwnedFile(std::unique_ptr<FileStream> stream, std::string host_name, FileId id)
    : stream_(std::move(stream)), host_name_(std::move(host_name)), id_(id) {}

OwnedFile::~OwnedFile() {
  if (owned_) remove();
  if (held_fd_ >= 0) ::close(held_fd_);
}

std::unique_ptr<OwnedFile> OwnedFile::adopt(int fd, bool readable, std::string host_name) {
  auto stream = std::make_unique<FileStream>(fd, readable, true, false, 0);
  // Without its identity the file could never be told from one put in its place, nor removed.
  auto id = file_id(*stream);
  AbortStep step = id ? host::on_abort_remove_host_name(host_name) : NO_ABORT_STEP;
  if (step == NO_ABORT_STEP) {
    // An interruption could not take it away again: it is not made at all.
    stream.reset();
    ::unlink(host_name.c_str());
    return nullptr;
  }
  std::unique_ptr<OwnedFile> file(new OwnedFile(std::move(stream), std::move(host_name), *id));
  file->abort_step_ = step;
  return file;
}

void OwnedFile::disown() {
  owned_ = false;
  abort_step_done(abort_step_);
  abort_step_ = NO_ABORT_STEP;
}

std::unique_ptr<OwnedFile> OwnedFile::create(const char* name, Access access, bool private_to_user,
                                             bool& name_taken) {
  name_taken = false;
  std::string host_name = host::resolve_name(name, true);
  bool read_write = access == Access::read_write;
  AbortSignalsHeld held;
  int fd = open_exclusive(host_name, read_write ? O_RDWR : O_WRONLY, private_to_user ? 0600 : 0666);
  if (fd < 0) {
    name_taken = errno == EEXIST;
    return nullptr;
  }
  host::note_name(host_name, true);
  return adopt(fd, read_write, std::move(host_name));
}

std::string WorkFileNames::next(const std::string& host_name) {
  if (seed_ == 0) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    seed_ =
        (static_cast<std::uint64_t>(::getpid()) << 32 ^ static_cast<std::uint64_t>(now.tv_nsec) ^
         static_cast<std::uint64_t>(now.tv_sec) << 20) |
        1;
  }
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, ".keg-%08x",
                mix(seed_ + ++sequence_ * 0x9E3779B97F4A7C15ull));
  return host_name + suffix;
}

std::unique_ptr<OwnedFile> OwnedFile::create_beside(const char* name, WorkFileNames& names) {
  std::string host_name = host::resolve_name(name);
  for (int attempt = 0; attempt < kBesideAttempts; ++attempt) {
    std::string work_name = names.next(host_name);
    AbortSignalsHeld held;
    int fd = open_exclusive(work_name, O_WRONLY, 0666);
    if (fd >= 0) {
      auto file = adopt(fd, false, std::move(work_name));
      if (file) {
        file->replaces_ = host_name;
        // Committed before it takes the name: on its way to the disk meanwhile.
        file->stream_->write_back_as_written();
      }
      return file;
    }
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}

bool OwnedFile::close(bool hold_identity) {
  if (!stream_) return true;
  if (hold_identity && held_fd_ < 0 && stream_->fd() >= 0) {
    // A new descriptor that only reads: it does not keep a program from being started from
    // the file, as one open for writing would.
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", stream_->fd());
    held_fd_ = ::open(self, O_RDONLY | O_CLOEXEC);
  }
  // A work file takes the place of a file that exists: it reaches the disk before the rename
  // does, so that after a power cut the name holds the old file or the new one, whole.
  errno = 0;
  bool ok = (replaces_.empty() || stream_->commit()) && stream_->close();
  if (!ok) close_failure_ = stream_->failure_reason();
  if (!ok && close_failure_ == 0) close_failure_ = errno != 0 ? errno : EIO;
  stream_.reset();
  return ok;
}

void OwnedFile::keep() { disown(); }

bool OwnedFile::put_in_place() {
  if (!close() || replaces_.empty()) return false;
  if (::rename(host_name_.c_str(), replaces_.c_str()) != 0) return false;
  // The abort step removes the work name, which is no longer there.
  disown();
  return true;
}

int OwnedFile::remove() {
  // The file open now, if it is, is surely ours: its identity is taken from there.
  FileId ours = id_;
  struct stat st;
  int open_fd = stream_ ? stream_->fd() : held_fd_;
  if (open_fd >= 0 && ::fstat(open_fd, &st) == 0) {
    ours = FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  }
  close();
  if (!owned_) return -1;
  if (::lstat(host_name_.c_str(), &st) != 0) {
    // Gone already: nothing of ours is left. Any other failure keeps the file owned, so that
    // dropping it, or undoing the run, tries again.
    if (errno == ENOENT) disown();
    return -1;
  }
  if (FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)} !=
      ours) {
    // Another file has the name now: not ours to delete, now or on an abort.
    disown();
    return -1;
  }
  if (::unlink(host_name_.c_str()) != 0) return -1;
  host::note_name(host_name_, false);
  disown();
  return 0;
}

UnnamedFiles::UnnamedFiles(const char* name) : host_name_(host::resolve_name(name, true)) {
  std::size_t slash = host_name_.rfind('/');
  directory_ = slash == std::string::npos ? "." : slash == 0 ? "/" : host_name_.substr(0, slash);
}

std::unique_ptr<FileStream> UnnamedFiles::make() {
  if (host_name_.empty()) return nullptr;
  if (unnamed_offered_) {
    int fd;
    do {
      fd = ::open(directory_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return std::make_unique<FileStream>(fd, true, true, false, 0);
    // A file system or kernel without unnamed files says so; any other failure may pass.
    if (errno == EOPNOTSUPP || errno == EISDIR) unnamed_offered_ = false;
  }
  return make_named();
}

std::unique_ptr<FileStream> UnnamedFiles::make_named() {
  for (int attempt = 0; attempt < kBesideAttempts; ++attempt) {
    std::string work_name = names_.next(host_name_);
    AbortSignalsHeld held;
    int fd = open_exclusive(work_name, O_RDWR, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return nullptr;
    }
    AbortStep step = host::on_abort_remove_host_name(work_name);
    if (step == NO_ABORT_STEP) {
      ::unlink(work_name.c_str());
      ::close(fd);
      return nullptr;
    }
    if (::unlink(work_name.c_str()) != 0) {
      // The step stays: the run, which cannot go on without the file, removes it as it ends.
      ::close(fd);
      return nullptr;
    }
    abort_step_done(step);
    return std::make_unique<FileStream>(fd, true, true, false, 0);
  }
  return nullptr;
}

}  // namespace keg
