// Preloaded into keg by the read-fault tests: makes one read of a named file fail, makes a
// named file grow each time a read of it reaches its end (a file that changes while it is
// read), or makes one directory read fail. Set by the environment:
//   KEG_SHIM_FILE=NAME         the file, by the last component of its path
//   KEG_SHIM_FD=N              or the file open as descriptor N (0: standard input)
//   KEG_SHIM_READ_FAIL=N       the Nth read(2) of it fails with EIO
//   KEG_SHIM_GROW=N            the first N reads that find its end append a line to it (after
//                              the end was found: the next pass over it reads more)
//   KEG_SHIM_READDIR_FAIL=N    the Nth readdir of any directory fails with EIO; -1: every one
//   KEG_SHIM_WRITE_SIGNAL=N    the first write(2) to a file whose name begins with the file's
//                              name (the file itself, or a work file beside it) sends signal N to
//                              the process
//   KEG_SHIM_PIPE_ON_OPEN=1    the first open of the file finds a named pipe in its place (a
//                              file swapped after the directory was listed)
//   KEG_SHIM_ON_COMMIT=grow    at the first fsync(2) (a change committing its new archive),
//                              another program appends a line to the file; =replace: it renames
//                              a new version over it, as long as the file was. Either way the
//                              file keeps its modification time.
//   KEG_SHIM_REMOTE_FS=1       every file system says it is NFS (fstatfs), one that copies a
//                              range by itself: copies of archive data go through
//                              copy_file_range, which counts as a read of its source
//   KEG_SHIM_THREADS=N         the first N threads the process starts start; every later
//                              pthread_create fails with EAGAIN, as under a limit on processes
//   KEG_SHIM_MAIN_LOCK_FAIL=N  the Nth pthread_mutex_lock of the main thread fails with EAGAIN:
//                              std::mutex throws std::system_error, a failure no code looks for
//   KEG_SHIM_FLOCK_FAIL=N      every flock(2) of the file (of any file, without KEG_SHIM_FILE)
//                              fails with errno N, as where the file system offers no locks
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

namespace {

long setting(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::atol(value) : 0;
}

bool names_the_file(int fd, char* path, std::size_t room) {
  if (const char* number = std::getenv("KEG_SHIM_FD")) {
    path[0] = 0;
    return fd == std::atoi(number);
  }
  const char* wanted = std::getenv("KEG_SHIM_FILE");
  if (wanted == nullptr) return false;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, room - 1);
  if (n <= 0) return false;
  path[n] = 0;
  const char* leaf = std::strrchr(path, '/');
  return std::strcmp(leaf != nullptr ? leaf + 1 : path, wanted) == 0;
}

long reads_seen = 0;
long ends_seen = 0;
long readdirs_seen = 0;

template <class Function>
Function* next_definition(const char* name) {
  return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

template <class Entry>
Entry* failing_readdir(DIR* dir, const char* name) {
  static auto* real = next_definition<Entry*(DIR*)>(name);
  long failing = setting("KEG_SHIM_READDIR_FAIL");
  if (failing < 0 || ++readdirs_seen == failing) {
    errno = EIO;
    return nullptr;
  }
  return real(dir);
}

bool pipe_swapped = false;

// Puts a named pipe where the file was, the first time the file is opened by its path.
void swap_for_pipe(const char* path) {
  const char* wanted = std::getenv("KEG_SHIM_FILE");
  if (pipe_swapped || wanted == nullptr || setting("KEG_SHIM_PIPE_ON_OPEN") == 0) return;
  const char* leaf = std::strrchr(path, '/');
  if (std::strcmp(leaf != nullptr ? leaf + 1 : path, wanted) != 0) return;
  pipe_swapped = true;
  int saved = errno;
  if (unlink(path) != 0 || mkfifo(path, 0600) != 0) std::abort();
  errno = saved;
}

template <class Open>
int swapping_open(const char* name, int dirfd, const char* path, int flags, mode_t mode) {
  static auto* real = next_definition<Open>(name);
  swap_for_pipe(path);
  if constexpr (std::is_same_v<Open, int(const char*, int, ...)>) {
    return real(path, flags, mode);
  } else {
    return real(dirfd, path, flags, mode);
  }
}

mode_t mode_argument(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_argument(flags, args);
  va_end(args);
  return swapping_open<int(const char*, int, ...)>("open", AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_argument(flags, args);
  va_end(args);
  return swapping_open<int(const char*, int, ...)>("open64", AT_FDCWD, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_argument(flags, args);
  va_end(args);
  return swapping_open<int(int, const char*, int, ...)>("openat", dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_argument(flags, args);
  va_end(args);
  return swapping_open<int(int, const char*, int, ...)>("openat64", dirfd, path, flags, mode);
}

ssize_t read(int fd, void* data, std::size_t count) {
  static auto* real = next_definition<ssize_t(int, void*, std::size_t)>("read");
  char path[4096];
  if (!names_the_file(fd, path, sizeof path)) return real(fd, data, count);
  if (++reads_seen == setting("KEG_SHIM_READ_FAIL")) {
    errno = EIO;
    return -1;
  }
  ssize_t got = real(fd, data, count);
  if (got == 0 && ends_seen++ < setting("KEG_SHIM_GROW")) {
    int out = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (out >= 0) {
      static const char line[] = "a line written while the file was being read\n";
      if (write(out, line, sizeof line - 1) < 0) std::abort();
      close(out);
    }
  }
  return got;
}

ssize_t write(int fd, const void* data, std::size_t count) {
  static auto* real = next_definition<ssize_t(int, const void*, std::size_t)>("write");
  static bool signalled = false;
  long signal_number = setting("KEG_SHIM_WRITE_SIGNAL");
  if (signal_number != 0 && !signalled) {
    const char* wanted = std::getenv("KEG_SHIM_FILE");
    char link[64];
    char path[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (wanted != nullptr && n > 0) {
      path[n] = 0;
      const char* leaf = std::strrchr(path, '/');
      leaf = leaf != nullptr ? leaf + 1 : path;
      if (std::strncmp(leaf, wanted, std::strlen(wanted)) == 0) {
        signalled = true;
        // To the process, as a key pressed at the terminal sends it: whichever thread writes.
        kill(getpid(), static_cast<int>(signal_number));
      }
    }
  }
  return real(fd, data, count);
}

ssize_t copy_file_range(int in, off64_t* in_offset, int out, off64_t* out_offset, std::size_t count,
                        unsigned int flags) {
  static auto* real =
      next_definition<ssize_t(int, off64_t*, int, off64_t*, std::size_t, unsigned int)>(
          "copy_file_range");
  char path[4096];
  if (names_the_file(in, path, sizeof path) && ++reads_seen == setting("KEG_SHIM_READ_FAIL")) {
    errno = EIO;
    return -1;
  }
  return real(in, in_offset, out, out_offset, count, flags);
}

int fstatfs(int fd, struct statfs* info) {
  static auto* real = next_definition<int(int, struct statfs*)>("fstatfs");
  int result = real(fd, info);
  if (result == 0 && setting("KEG_SHIM_REMOTE_FS") != 0) info->f_type = 0x6969;
  return result;
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                   void* argument) {
  static auto* real =
      next_definition<int(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>(
          "pthread_create");
  static long started = 0;
  const char* allowed = std::getenv("KEG_SHIM_THREADS");
  if (allowed != nullptr && started >= std::atol(allowed)) return EAGAIN;
  ++started;
  return real(thread, attributes, start, argument);
}

int pthread_mutex_lock(pthread_mutex_t* mutex) {
  static auto* real = next_definition<int(pthread_mutex_t*)>("pthread_mutex_lock");
  static long locks_seen = 0;  // the main thread's alone
  if (gettid() == getpid() && ++locks_seen == setting("KEG_SHIM_MAIN_LOCK_FAIL")) return EAGAIN;
  return real(mutex);
}

int flock(int fd, int operation) {
  static auto* real = next_definition<int(int, int)>("flock");
  const long error = setting("KEG_SHIM_FLOCK_FAIL");
  char path[4096];
  if (error != 0 &&
      (std::getenv("KEG_SHIM_FILE") == nullptr || names_the_file(fd, path, sizeof path))) {
    errno = static_cast<int>(error);
    return -1;
  }
  return real(fd, operation);
}

int fsync(int fd) {
  static auto* real = next_definition<int(int)>("fsync");
  static bool changed = false;
  const char* how = std::getenv("KEG_SHIM_ON_COMMIT");
  const char* wanted = std::getenv("KEG_SHIM_FILE");
  struct stat before;
  if (!changed && how != nullptr && wanted != nullptr && stat(wanted, &before) == 0) {
    changed = true;
    const timespec times[2] = {before.st_atim, before.st_mtim};
    bool grow = std::strcmp(how, "grow") == 0;
    std::string target = grow ? wanted : std::string(wanted) + ".new";
    int out = open(
        target.c_str(),
        grow ? O_WRONLY | O_APPEND | O_CLOEXEC : O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) std::abort();
    std::string bytes = grow ? std::string("a line written after the file was packed\n")
                             : std::string(static_cast<std::size_t>(before.st_size), 'N');
    if (write(out, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    futimens(out, times);
    close(out);
    if (!grow && rename(target.c_str(), wanted) != 0) std::abort();
  }
  return real(fd);
}

dirent* readdir(DIR* dir) { return failing_readdir<dirent>(dir, "readdir"); }
dirent64* readdir64(DIR* dir) { return failing_readdir<dirent64>(dir, "readdir64"); }
}
