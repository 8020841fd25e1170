// Files by exact host paths, and caller-owned descriptors (see host_files.h).
#include "platform/host_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/host_io.h"

namespace keg {

std::unique_ptr<FileStream> open_host_file(const char* path) {
  bool not_regular = false;
  int fd = host::open_to_read(path, false, not_regular);
  if (fd < 0) return nullptr;
  return std::make_unique<FileStream>(fd, true, false, false, 0);
}

std::unique_ptr<FileStream> create_host_file(const char* path) {
  int fd;
  do {
    fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  return std::make_unique<FileStream>(fd, true, true, false, 0);
}

int delete_host_file(const char* path) { return ::unlink(path) == 0 ? 0 : -1; }

std::unique_ptr<FileStream> read_descriptor_copy(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return nullptr;
  // A file is read from where the caller left it; a pipe's place counts from here.
  off_t here = ::lseek(copy, 0, SEEK_CUR);
  return std::make_unique<FileStream>(copy, true, false, false, here < 0 ? 0 : here);
}

bool write_to_descriptor(int fd, const void* data, std::size_t count) {
  return host::write_all(fd, static_cast<const std::uint8_t*>(data), count);
}

std::ptrdiff_t read_descriptor_at(int fd, void* data, std::size_t count, std::int64_t offset) {
  ssize_t n;
  do {
    n = ::pread(fd, data, count, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace keg
