// Names taken exactly as given, for the archive a change works on: no look-up regardless of
// case, no link followed behind the caller's back. A change must act on the one file the archive
// word resolved to; a second look-up could land on another file that differs only in case.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/host_io.h"
#include "platform/platform.h"

namespace keg {

namespace {

FileKind kind_of(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return FileKind::regular;
  if (S_ISLNK(st.st_mode)) return FileKind::link;
  return S_ISDIR(st.st_mode) ? FileKind::directory : FileKind::other;
}

std::string directory_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string leaf_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> real_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string result(resolved);
  ::free(resolved);
  return result;
}

std::optional<std::string> read_link(const std::string& path) {
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// A link that leads nowhere: the name at the end of its chain, when that name is absent from a
// directory that exists, is where a new archive may be made.
LinkEnd follow_dangling_link(std::string link, std::string& path) {
  for (int hops = 0; hops < 40; ++hops) {
    auto target = read_link(link);
    if (!target || target->empty()) return LinkEnd::unresolved;
    std::string next = (*target)[0] == '/' ? *target : directory_of(link) + *target;
    struct stat st;
    if (::lstat(next.c_str(), &st) == 0) {
      if (!S_ISLNK(st.st_mode)) return LinkEnd::unresolved;  // it appeared meanwhile
      link = next;
      continue;
    }
    if (errno != ENOENT) return LinkEnd::unresolved;
    std::string leaf = leaf_of(next);
    if (leaf.empty() || leaf == "." || leaf == "..") return LinkEnd::unresolved;
    std::string directory = directory_of(next);
    auto real_directory = real_path(directory.empty() ? "." : directory);
    if (!real_directory) return LinkEnd::unresolved;
    path = *real_directory + (real_directory->back() == '/' ? "" : "/") + leaf;
    return LinkEnd::new_name;
  }
  return LinkEnd::unresolved;
}

}  // namespace

std::optional<std::vector<std::string>> names_regardless_of_case(const char* name) {
  std::string given(name);
  std::string directory = directory_of(given);
  std::string wanted = host::upper_ascii(given.c_str() + directory.size());
  std::vector<std::string> found;
  DIR* dir = ::opendir(directory.empty() ? "." : directory.c_str());
  if (dir == nullptr) {
    // A directory that is not there holds no names; one that cannot be read might.
    if (errno == ENOENT || errno == ENOTDIR) return found;
    return std::nullopt;
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    if (host::upper_ascii(entry->d_name) == wanted) found.push_back(directory + entry->d_name);
  }
  int read_error = errno;
  ::closedir(dir);
  if (read_error != 0) {
    errno = read_error;
    return std::nullopt;
  }
  std::sort(found.begin(), found.end());
  return found;
}

LinkEnd follow_link_as_named(const char* name, std::string& path) {
  struct stat st;
  if (::lstat(name, &st) != 0 || !S_ISLNK(st.st_mode)) return LinkEnd::none;
  if (::stat(name, &st) != 0) {
    return errno == ENOENT ? follow_dangling_link(name, path) : LinkEnd::unresolved;
  }
  if (!S_ISREG(st.st_mode)) return LinkEnd::not_regular;
  // A link of /proc to a pipe or to a deleted file reaches a file that no path names.
  auto real = real_path(name);
  if (!real) return LinkEnd::unresolved;
  struct stat real_st;
  if (::lstat(real->c_str(), &real_st) != 0 || real_st.st_dev != st.st_dev ||
      real_st.st_ino != st.st_ino) {
    return LinkEnd::unresolved;
  }
  path = *real;
  return LinkEnd::file;
}

std::unique_ptr<FileStream> open_regular_as_named(const char* path, FileKind& kind) {
  struct stat st;
  if (::lstat(path, &st) != 0) {
    kind = errno == ENOENT || errno == ENOTDIR ? FileKind::missing : FileKind::other;
    return nullptr;
  }
  kind = kind_of(st);
  // Only a regular file is opened: opening a device may already do something.
  if (kind != FileKind::regular) return nullptr;
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ELOOP) kind = FileKind::link;  // swapped for a link since it was looked at
    if (errno == ENOENT) kind = FileKind::missing;
    return nullptr;
  }
  // What is open is what counts: the name may stand for something else by now.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    kind = S_ISDIR(st.st_mode) ? FileKind::directory : FileKind::other;
    ::close(fd);
    return nullptr;
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    kind = FileKind::other;
    return nullptr;
  }
  return std::make_unique<FileStream>(fd, true, false, false, 0);
}

std::unique_ptr<FileStream> create_file_as_named(const char* path, unsigned permissions) {
  int fd;
  do {
    fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                static_cast<mode_t>(permissions));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  host::note_name(path, true);
  return std::make_unique<FileStream>(fd, false, true, false, 0);
}

std::optional<FileId> file_id_as_named(const char* path) {
  struct stat st;
  if (::lstat(path, &st) != 0) return std::nullopt;
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool is_read_only(const FileStream& stream, const char* path) {
  struct stat st;
  if (stream.fd() < 0 || ::fstat(stream.fd(), &st) != 0) return false;
  // The owner's write bit is the file's own say, and root, whom the kernel lets write anything,
  // heeds it too: a file made 0444 is read-only for everyone.
  if ((st.st_mode & S_IWUSR) == 0) return true;
  // Otherwise the kernel's answer for the effective user: groups, access lists, a read-only
  // mount.
  return ::faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) != 0 && (errno == EACCES || errno == EROFS);
}

}  // namespace keg
