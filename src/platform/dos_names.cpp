// Names of the current directory seen as DOS sees them: found regardless of case.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "platform/host_io.h"
#include "platform/platform.h"

namespace keg {

namespace host {

std::string upper_ascii(const char* text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return result;
}

namespace {

// Every entry of a directory passes through here when a new file is opened: no allocation.
bool same_upper_cased(const char* host, const std::string& wanted) {
  std::size_t i = 0;
  for (; host[i] != '\0'; ++i) {
    if (i == wanted.size()) return false;
    char c = host[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != wanted[i]) return false;
  }
  return i == wanted.size();
}

}  // namespace

namespace {

// FNV-1a of the upper-cased name: a fingerprint, so that the names need not be kept.
std::uint32_t fingerprint(const char* name) {
  std::uint32_t hash = 2166136261u;
  for (const char* p = name; *p != '\0'; ++p) {
    char c = *p >= 'a' && *p <= 'z' ? static_cast<char>(*p - 'a' + 'A') : *p;
    hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  }
  return hash;
}

thread_local DirectorySnapshot* current_snapshot = nullptr;

}  // namespace

}  // namespace host

// The fingerprints of the names of the one directory last read, each with the number of names
// that have it. It only ever says "certainly not there" or "maybe": a maybe is settled by
// reading the directory.
struct DirectorySnapshot::Names {
  std::string path;  // the directory as the look-ups name it ("." or "sub/")
  dev_t device = 0;
  ino_t inode = 0;
  std::unordered_map<std::uint32_t, std::uint32_t> prints;
};

DirectorySnapshot::DirectorySnapshot() : outer_(host::current_snapshot) {
  host::current_snapshot = this;
}

DirectorySnapshot::~DirectorySnapshot() { host::current_snapshot = outer_; }

namespace host {

void note_name(const std::string& host_name, bool made) {
  DirectorySnapshot* snapshot = current_snapshot;
  if (snapshot == nullptr || !snapshot->names_) return;
  std::size_t slash = host_name.rfind('/');
  std::string directory = slash == std::string::npos ? "." : host_name.substr(0, slash + 1);
  if (directory != snapshot->names_->path) return;
  auto& prints = snapshot->names_->prints;
  std::uint32_t print = fingerprint(host_name.c_str() + (slash + 1));
  if (made) {
    ++prints[print];
  } else if (auto at = prints.find(print); at != prints.end() && --at->second == 0) {
    prints.erase(at);
  }
}

std::string resolve_name(const char* name, bool likely_new) {
  struct stat st;
  int saved = errno;
  if (!likely_new) {
    if (::lstat(name, &st) == 0) return name;
    saved = errno;
  }
  std::string given(name);
  std::size_t slash = given.rfind('/');
  std::string directory = slash == std::string::npos ? "" : given.substr(0, slash + 1);
  std::string wanted = upper_ascii(given.c_str() + directory.size());
  if (wanted.empty() || wanted == "." || wanted == "..") return given;
  std::string path = directory.empty() ? "." : directory;
  struct stat dir_stat;
  if (::stat(path.c_str(), &dir_stat) != 0) {
    errno = saved;
    return given;
  }
  // Making thousands of new files must not read the directory for each of them. Only a new
  // file trusts the snapshot: any other name is looked for afresh, so that nothing another
  // program made since is missed where it matters.
  DirectorySnapshot* snapshot = current_snapshot;
  const DirectorySnapshot::Names* kept = snapshot != nullptr ? snapshot->names_.get() : nullptr;
  bool current = kept != nullptr && kept->path == path && kept->device == dir_stat.st_dev &&
                 kept->inode == dir_stat.st_ino;
  if (likely_new && current && kept->prints.count(fingerprint(wanted.c_str())) == 0) {
    // No entry has this name in any case, so neither has the name as given.
    errno = saved;
    return given;
  }
  if (likely_new) {
    if (::lstat(name, &st) == 0) return name;
    saved = errno;
  }
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    errno = saved;
    return given;
  }
  // The directory is read anyway: its names are kept on the way.
  std::unique_ptr<DirectorySnapshot::Names> names;
  if (snapshot != nullptr) {
    names = std::make_unique<DirectorySnapshot::Names>();
    names->path = path;
    names->device = dir_stat.st_dev;
    names->inode = dir_stat.st_ino;
  }
  // Several host names may differ only in case; the lowest in byte order wins, so that the
  // same one is found every time.
  std::string best;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno == 0) break;
      // Without the whole directory the name cannot be told: no name at all, rather than one
      // that may stand beside the file it should have found.
      ::closedir(dir);
      if (snapshot != nullptr) snapshot->names_.reset();
      errno = EIO;
      return std::string();
    }
    if (names) ++names->prints[fingerprint(entry->d_name)];
    if (!same_upper_cased(entry->d_name, wanted)) continue;
    if (best.empty() || std::strcmp(entry->d_name, best.c_str()) < 0) best = entry->d_name;
  }
  ::closedir(dir);
  if (names) snapshot->names_ = std::move(names);
  errno = saved;
  if (best.empty()) return given;
  return directory + best;
}

}  // namespace host

namespace {

int open_to_read(const char* name, bool regular_only, bool& not_regular) {
  return host::open_to_read(host::resolve_name(name), regular_only, not_regular);
}

}  // namespace

namespace host {

int open_to_read(const std::string& host_name, bool regular_only, bool& not_regular) {
  not_regular = false;
  int fd;
  do {
    fd = ::open(host_name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  if (S_ISDIR(st.st_mode) || (regular_only && !S_ISREG(st.st_mode))) {
    ::close(fd);
    not_regular = true;
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return -1;
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

}  // namespace host

std::unique_ptr<FileStream> open_file(const char* name, const char* mode) {
  return open_file(name, mode, 0666);
}

std::unique_ptr<FileStream> open_file(const char* name, const char* mode, unsigned permissions) {
  int flags;
  bool append = false;
  std::string m(mode);
  if (m == "rb" || m == "r") {
    bool not_regular;
    int fd = open_to_read(name, false, not_regular);
    if (fd < 0) return nullptr;
    return std::make_unique<FileStream>(fd, true, false, false, 0);
  } else if (m == "wb") {
    flags = O_WRONLY | O_CREAT | O_TRUNC;
  } else if (m == "wbx") {
    // O_EXCL alone already refuses a link; saying so keeps it refused whatever flag is added.
    flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
  } else if (m == "ab") {
    flags = O_WRONLY | O_CREAT | O_APPEND;
    append = true;
  } else if (m == "wrb") {
    flags = O_RDWR | O_CREAT | O_TRUNC;
  } else {
    errno = EINVAL;
    return nullptr;
  }
  std::string host_name = host::resolve_name(name, (flags & O_EXCL) != 0);
  if (host_name.empty()) return nullptr;
  int fd;
  do {
    fd = ::open(host_name.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(permissions));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  host::note_name(host_name, true);
  return std::make_unique<FileStream>(fd, (flags & O_RDWR) != 0, true, append, 0);
}

std::unique_ptr<FileStream> open_regular_file(const char* name, bool& not_regular) {
  int fd = open_to_read(name, true, not_regular);
  if (fd < 0) return nullptr;
  return std::make_unique<FileStream>(fd, true, false, false, 0);
}

FileKind file_kind(const char* name, std::string* link_target, std::optional<FileId>* leads_to) {
  if (leads_to != nullptr) leads_to->reset();
  // The name as given is looked at first: that is what resolving it would do anyway.
  std::string host_name = name;
  struct stat st;
  if (::lstat(name, &st) != 0) {
    host_name = host::resolve_name(name);
    if (host_name == name || ::lstat(host_name.c_str(), &st) != 0) {
      return errno == ENOENT || errno == ENOTDIR ? FileKind::missing : FileKind::other;
    }
  }
  auto id_of = [](const struct stat& s) {
    return FileId{static_cast<std::uint64_t>(s.st_dev), static_cast<std::uint64_t>(s.st_ino)};
  };
  if (!S_ISLNK(st.st_mode)) {
    if (leads_to != nullptr) *leads_to = id_of(st);
    if (S_ISREG(st.st_mode)) return FileKind::regular;
    return S_ISDIR(st.st_mode) ? FileKind::directory : FileKind::other;
  }
  struct stat target_stat;
  if (leads_to != nullptr && ::stat(host_name.c_str(), &target_stat) == 0) {
    *leads_to = id_of(target_stat);
  }
  if (link_target != nullptr) {
    std::string target(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 256, '\0');
    for (;;) {
      ssize_t n = ::readlink(host_name.c_str(), target.data(), target.size());
      if (n < 0) {
        target.clear();
        break;
      }
      if (static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        break;
      }
      target.resize(target.size() * 2);
    }
    *link_target = std::move(target);
  }
  return FileKind::link;
}

std::optional<std::string> existing_file_name(const char* name) {
  std::string host_name = host::resolve_name(name);
  struct stat st;
  if (::stat(host_name.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  return host_name;
}

int rename_file(const char* old_name, const char* new_name) {
  std::string from = host::resolve_name(old_name);
  std::string to = host::resolve_name(new_name);
  if (from.empty() || to.empty()) return -1;
  // DOS refuses to rename onto a name that exists, in whatever case it is written.
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // A file system without RENAME_NOREPLACE: the check above is all we can do.
    if (::rename(from.c_str(), to.c_str()) != 0) return -1;
  }
  host::note_name(from, false);
  host::note_name(to, true);
  return 0;
}

int delete_file(const char* name) {
  std::string host_name = host::resolve_name(name);
  if (host_name.empty()) return -1;
  if (::unlink(host_name.c_str()) != 0) return -1;
  host::note_name(host_name, false);
  return 0;
}

int change_dir(const char* path) { return ::chdir(path) == 0 ? 0 : -1; }

std::optional<std::string> physical_path(const char* path) {
  char* resolved = ::realpath(path, nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string result(resolved);
  std::free(resolved);
  return result;
}

std::optional<std::string> get_current_dir(const char* /*drive*/) {
  std::string buffer(256, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(std::strlen(buffer.c_str()));
      return buffer;
    }
    if (errno != ERANGE) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<FileId> file_id(const char* name) {
  struct stat st;
  std::string host_name = host::resolve_name(name);
  if (host_name.empty() || ::stat(host_name.c_str(), &st) != 0) return std::nullopt;
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<FileId> file_id(const FileStream& stream) {
  struct stat st;
  if (stream.fd() < 0 || ::fstat(stream.fd(), &st) != 0) return std::nullopt;
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

namespace {

std::int64_t nanoseconds(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

FileState state_of(const struct stat& st) {
  return FileState{
      FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)},
      static_cast<std::int64_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

// file_state of a host path, no look-up of its name.
std::optional<FileState> path_state(const std::string& host_path) {
  struct stat st;
  if (host_path.empty() || ::stat(host_path.c_str(), &st) != 0) return std::nullopt;
  return state_of(st);
}

}  // namespace

std::optional<FileState> file_state(const char* name) {
  return path_state(host::resolve_name(name));
}

std::optional<FileState> file_state(const FileStream& stream) {
  struct stat st;
  if (stream.fd() < 0 || ::fstat(stream.fd(), &st) != 0) return std::nullopt;
  return state_of(st);
}

Unsaved delete_unchanged_file(const char* name, const FileState& expected) {
  std::string host_name = host::resolve_name(name);
  auto now = path_state(host_name);
  if (!now) return Unsaved::failed;
  if (*now != expected) return Unsaved::changed;
  if (::unlink(host_name.c_str()) != 0) return Unsaved::failed;
  host::note_name(host_name, false);
  return Unsaved::deleted;
}

int sync_directory_of(const char* path) {
  // The directory part is a host path as typed; only the last component is a DOS name.
  std::string host_path = path;
  std::size_t slash = host_path.rfind('/');
  std::string directory = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : host_path.substr(0, slash);
  int fd;
  do {
    fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  int result = 0;
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    // A file system that commits no directory says so; anything else may have lost names.
    if (errno != EINVAL && errno != EROFS) result = -1;
    break;
  }
  // Only read through: its close can lose nothing.
  ::close(fd);
  return result;
}

}  // namespace keg
