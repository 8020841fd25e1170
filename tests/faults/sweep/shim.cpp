// A library preloaded into keg that numbers the file-system calls it makes through the C library
// and, at one chosen call, makes that call fail or sends the process a signal. Only what keg
// itself calls is seen: the C library's own inner calls (stdio, the time zone file) are not.
//
// Environment:
//   KEG_SWEEP_LOG   file the calls are written to, one "N function target" line each; with
//                   KEG_SWEEP_AT set, only the line of the call struck
//   KEG_SWEEP_AT    the number (from 1) of the call to strike; unset or 0: count only
//   KEG_SWEEP_DO    "e": fail that call with the errno of its kind (below); "sN": raise signal N
//                   just before it, then carry it out if the process lives on; "h": a read or
//                   write (or copy) moves half the bytes asked (other calls are carried out
//                   as asked); "g": just before the call, another program appends
//                   GROWN_TAIL to the file KEG_SWEEP_FILE names, and puts its modification time
//                   back; "r": it renames a new version over that file, as long as the old one,
//                   of bytes 'R', with the old one's modification time. Either way a line
//                   "0 changed NAME" is logged when the file was there to be changed.
//   KEG_SWEEP_FILE  the file "g" and "r" change, by its name in keg's current directory
//
// The errno of each kind is one a real file system gives for it, and never one that a caller
// could take for a plain answer (no ENOENT from a stat, no end of file from a read).
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>
#include <atomic>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "changed_file.h"

namespace {

int log_fd = -1;
long strike_at = 0;
int strike_signal = 0;      // 0: fail with an errno
bool strike_short = false;  // carry out a read or write for half the bytes asked (at least 1)
char strike_change = 0;     // 'g' or 'r': change the file below
char change_path[4096];
// The call being made on this thread is that one.
thread_local bool struck_short = false;
// Counted across the threads of a keg that packs on several.
std::atomic<long> calls{0};

void raw_write(const char* text, std::size_t length) {
  while (length > 0) {
    long n = syscall(SYS_write, log_fd, text, length);
    if (n <= 0) return;
    text += n;
    length -= static_cast<std::size_t>(n);
  }
}

// A line built without the C library's formatting, which may itself call what is numbered.
struct Line {
  char text[600];
  std::size_t used = 0;

  void add(const char* part) {
    while (*part && used < sizeof text - 1) text[used++] = *part++;
  }
  void add_number(long value) {
    char digits[24];
    int count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value > 0 && count < 24);
    while (count > 0 && used < sizeof text - 1) text[used++] = digits[--count];
  }
  const char* c_str() {
    text[used] = '\0';
    return text;
  }
};

// The last component of a path, or of the file an open descriptor stands for.
void add_target(Line& line, const char* path, int fd) {
  static const char* const standard[] = {"stdin", "stdout", "stderr"};
  if (!path && fd >= 0 && fd <= 2) path = standard[fd];
  char link[4096];
  if (!path && fd >= 0) {
    Line proc;
    proc.add("/proc/self/fd/");
    proc.add_number(fd);
    long n = syscall(SYS_readlink, proc.c_str(), link, sizeof link - 1);
    if (n > 0) {
      link[n] = '\0';
      path = link;
    }
  }
  if (!path) {
    line.add(fd >= 0 ? "fd" : "-");
    return;
  }
  const char* slash = std::strrchr(path, '/');
  const char* base = slash && slash[1] ? slash + 1 : path;
  line.add(*base ? base : ".");
}

// What another program does to a file that keg is moving into an archive: grows it, or puts a new
// version in its place, leaving only its size, or only its identity, and its change time to
// tell. Made with raw calls, which are not numbered.
void change_file() {
  struct stat before;
  if (syscall(SYS_newfstatat, AT_FDCWD, change_path, &before, 0) != 0) return;
  const timespec times[2] = {before.st_atim, before.st_mtim};
  if (strike_change == 'g') {
    long fd = syscall(SYS_openat, AT_FDCWD, change_path, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return;
    static const char tail[] = KEG_SWEEP_GROWN_TAIL;
    syscall(SYS_write, fd, tail, sizeof tail - 1);
    syscall(SYS_utimensat, fd, nullptr, times, 0);
    syscall(SYS_close, fd);
  } else {
    Line swap;
    swap.add(change_path);
    swap.add(".swap");
    long fd =
        syscall(SYS_openat, AT_FDCWD, swap.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char block[512];
    std::memset(block, 'R', sizeof block);
    for (long left = before.st_size; left > 0; left -= static_cast<long>(sizeof block)) {
      syscall(SYS_write, fd, block, left < static_cast<long>(sizeof block) ? left : sizeof block);
    }
    syscall(SYS_utimensat, fd, nullptr, times, 0);
    syscall(SYS_close, fd);
    syscall(SYS_renameat, AT_FDCWD, swap.c_str(), AT_FDCWD, change_path);
  }
  Line line;
  line.add("0 changed ");
  line.add(change_path);
  line.add("\n");
  raw_write(line.text, line.used);
}

// Numbers the call; true when this is the one to fail. A signal is raised here and the call
// then goes ahead as usual.
bool strike(const char* function, const char* path, int fd) {
  if (log_fd < 0) return false;
  const long number = ++calls;
  struck_short = false;
  bool hit = strike_at > 0 && number == strike_at;
  if (strike_at == 0 || hit) {
    Line line;
    line.add_number(number);
    line.add(" ");
    line.add(function);
    line.add(" ");
    add_target(line, path, fd);
    line.add("\n");
    raw_write(line.text, line.used);
  }
  if (!hit) return false;
  if (strike_short) {
    struck_short = true;
    return false;
  }
  if (strike_change != 0) {
    change_file();
    return false;
  }
  if (strike_signal == 0) return true;
  syscall(SYS_kill, syscall(SYS_getpid), strike_signal);
  return false;
}

__attribute__((constructor)) void start() {
  const char* log = std::getenv("KEG_SWEEP_LOG");
  if (!log || !*log) return;
  const char* at = std::getenv("KEG_SWEEP_AT");
  strike_at = at ? std::strtol(at, nullptr, 10) : 0;
  const char* action = std::getenv("KEG_SWEEP_DO");
  if (action && action[0] == 's')
    strike_signal = static_cast<int>(std::strtol(action + 1, nullptr, 10));
  strike_short = action && action[0] == 'h';
  const char* changed = std::getenv("KEG_SWEEP_FILE");
  if (action && (action[0] == 'g' || action[0] == 'r') && changed &&
      std::strlen(changed) < sizeof change_path - 8) {
    strike_change = action[0];
    std::strcpy(change_path, changed);
  }
  long fd = syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // Far above the descriptors keg opens, so that they are numbered as without the library.
  log_fd = static_cast<int>(syscall(SYS_fcntl, fd, F_DUPFD_CLOEXEC, 900));
  syscall(SYS_close, fd);
  // A program keg starts is no part of the sweep: it finds the library without its orders.
  unsetenv("KEG_SWEEP_LOG");
  unsetenv("KEG_SWEEP_AT");
  unsetenv("KEG_SWEEP_DO");
  unsetenv("KEG_SWEEP_FILE");
}

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

#define REAL(name) static const auto real = next<decltype(&::name)>(#name)

// The count a struck read or write is carried out with: a short transfer is no error, and a
// caller must go on from where it stopped.
size_t shortened(size_t count) {
  if (!struck_short) return count;
  struck_short = false;
  return count > 1 ? count / 2 : count;
}

int fail(int error) {
  errno = error;
  return -1;
}

bool has_mode(int flags) { return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE; }

}  // namespace

extern "C" {

ssize_t read(int fd, void* data, size_t count) {
  REAL(read);
  if (strike("read", nullptr, fd)) return fail(EIO);
  return real(fd, data, shortened(count));
}

ssize_t write(int fd, const void* data, size_t count) {
  REAL(write);
  if (strike("write", nullptr, fd)) return fail(ENOSPC);
  return real(fd, data, shortened(count));
}

ssize_t pread(int fd, void* data, size_t count, off_t offset) {
  REAL(pread);
  if (strike("pread", nullptr, fd)) return fail(EIO);
  return real(fd, data, shortened(count), offset);
}

ssize_t pwrite(int fd, const void* data, size_t count, off_t offset) {
  REAL(pwrite);
  if (strike("pwrite", nullptr, fd)) return fail(ENOSPC);
  return real(fd, data, shortened(count), offset);
}

ssize_t copy_file_range(int in, off64_t* in_offset, int out, off64_t* out_offset, size_t count,
                        unsigned int flags) {
  REAL(copy_file_range);
  if (strike("copy_file_range", nullptr, out)) return fail(EIO);
  return real(in, in_offset, out, out_offset, shortened(count), flags);
}

int sync_file_range(int fd, off64_t offset, off64_t count, unsigned int flags) {
  REAL(sync_file_range);
  if (strike("sync_file_range", nullptr, fd)) return fail(EIO);
  return real(fd, offset, count, flags);
}

int open(const char* path, int flags, ...) {
  REAL(open);
  mode_t mode = 0;
  if (has_mode(flags)) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  if (strike("open", path, -1)) return fail((flags & O_CREAT) ? ENOSPC : EACCES);
  return real(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  REAL(open64);
  mode_t mode = 0;
  if (has_mode(flags)) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  if (strike("open", path, -1)) return fail((flags & O_CREAT) ? ENOSPC : EACCES);
  return real(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  REAL(openat);
  mode_t mode = 0;
  if (has_mode(flags)) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  if (strike("openat", path, -1)) return fail((flags & O_CREAT) ? ENOSPC : EACCES);
  return real(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  REAL(openat64);
  mode_t mode = 0;
  if (has_mode(flags)) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  if (strike("openat", path, -1)) return fail((flags & O_CREAT) ? ENOSPC : EACCES);
  return real(dir, path, flags, mode);
}

int creat(const char* path, mode_t mode) {
  REAL(creat);
  if (strike("creat", path, -1)) return fail(ENOSPC);
  return real(path, mode);
}

int mkstemp(char* pattern) {
  REAL(mkstemp);
  if (strike("mkstemp", pattern, -1)) return fail(ENOSPC);
  return real(pattern);
}

int close(int fd) {
  REAL(close);
  // A failed close still releases the descriptor on Linux; only the error is reported.
  if (strike("close", nullptr, fd)) {
    real(fd);
    return fail(EIO);
  }
  return real(fd);
}

int fsync(int fd) {
  REAL(fsync);
  if (strike("fsync", nullptr, fd)) return fail(EIO);
  return real(fd);
}

int fdatasync(int fd) {
  REAL(fdatasync);
  if (strike("fdatasync", nullptr, fd)) return fail(EIO);
  return real(fd);
}

off_t lseek(int fd, off_t offset, int whence) {
  REAL(lseek);
  if (strike("lseek", nullptr, fd)) return fail(EIO);
  return real(fd, offset, whence);
}

int ftruncate(int fd, off_t length) {
  REAL(ftruncate);
  if (strike("ftruncate", nullptr, fd)) return fail(EIO);
  return real(fd, length);
}

int rename(const char* from, const char* to) {
  REAL(rename);
  if (strike("rename", from, -1)) return fail(EIO);
  return real(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  REAL(renameat);
  if (strike("renameat", from, -1)) return fail(EIO);
  return real(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  REAL(renameat2);
  if (strike("renameat2", from, -1)) return fail(EIO);
  return real(from_dir, from, to_dir, to, flags);
}

int link(const char* from, const char* to) {
  REAL(link);
  if (strike("link", from, -1)) return fail(EIO);
  return real(from, to);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  REAL(linkat);
  if (strike("linkat", from, -1)) return fail(EIO);
  return real(from_dir, from, to_dir, to, flags);
}

int unlink(const char* path) {
  REAL(unlink);
  if (strike("unlink", path, -1)) return fail(EIO);
  return real(path);
}

int unlinkat(int dir, const char* path, int flags) {
  REAL(unlinkat);
  if (strike("unlinkat", path, -1)) return fail(EIO);
  return real(dir, path, flags);
}

int stat(const char* path, struct stat* info) {
  REAL(stat);
  if (strike("stat", path, -1)) return fail(EIO);
  return real(path, info);
}

int lstat(const char* path, struct stat* info) {
  REAL(lstat);
  if (strike("lstat", path, -1)) return fail(EIO);
  return real(path, info);
}

int fstat(int fd, struct stat* info) {
  REAL(fstat);
  if (strike("fstat", nullptr, fd)) return fail(EIO);
  return real(fd, info);
}

int fstatat(int dir, const char* path, struct stat* info, int flags) {
  REAL(fstatat);
  if (strike("fstatat", path && *path ? path : nullptr, path && *path ? -1 : dir)) {
    return fail(EIO);
  }
  return real(dir, path, info, flags);
}

int statx(int dir, const char* path, int flags, unsigned int mask, struct statx* info) {
  REAL(statx);
  if (strike("statx", path && *path ? path : nullptr, path && *path ? -1 : dir)) {
    return fail(EIO);
  }
  return real(dir, path, flags, mask, info);
}

int fstatfs(int fd, struct statfs* info) {
  REAL(fstatfs);
  if (strike("fstatfs", nullptr, fd)) return fail(EIO);
  return real(fd, info);
}

int statfs(const char* path, struct statfs* info) {
  REAL(statfs);
  if (strike("statfs", path, -1)) return fail(EIO);
  return real(path, info);
}

DIR* opendir(const char* path) {
  REAL(opendir);
  if (strike("opendir", path, -1)) {
    errno = EACCES;
    return nullptr;
  }
  return real(path);
}

DIR* fdopendir(int fd) {
  REAL(fdopendir);
  if (strike("fdopendir", nullptr, fd)) {
    errno = EIO;
    return nullptr;
  }
  return real(fd);
}

// One directory read stands for the getdents64 that would fetch the next names: a failure
// here is a listing that breaks off part-way.
struct dirent* readdir(DIR* dir) {
  REAL(readdir);
  if (strike("readdir", nullptr, dir ? dirfd(dir) : -1)) {
    errno = EIO;
    return nullptr;
  }
  return real(dir);
}

struct dirent64* readdir64(DIR* dir) {
  REAL(readdir64);
  if (strike("readdir", nullptr, dir ? dirfd(dir) : -1)) {
    errno = EIO;
    return nullptr;
  }
  return real(dir);
}

int closedir(DIR* dir) {
  REAL(closedir);
  if (strike("closedir", nullptr, dir ? dirfd(dir) : -1)) {
    real(dir);
    return fail(EIO);
  }
  return real(dir);
}

int futimens(int fd, const struct timespec times[2]) {
  REAL(futimens);
  if (strike("futimens", nullptr, fd)) return fail(EIO);
  return real(fd, times);
}

int utimensat(int dir, const char* path, const struct timespec times[2], int flags) {
  REAL(utimensat);
  if (strike("utimensat", path, path ? -1 : dir)) return fail(EIO);
  return real(dir, path, times, flags);
}

int fchmod(int fd, mode_t mode) {
  REAL(fchmod);
  if (strike("fchmod", nullptr, fd)) return fail(EPERM);
  return real(fd, mode);
}

int fchown(int fd, uid_t owner, gid_t group) {
  REAL(fchown);
  if (strike("fchown", nullptr, fd)) return fail(EPERM);
  return real(fd, owner, group);
}

int fchmodat(int dir, const char* path, mode_t mode, int flags) {
  REAL(fchmodat);
  if (strike("fchmodat", path, -1)) return fail(EPERM);
  return real(dir, path, mode, flags);
}

int fchownat(int dir, const char* path, uid_t owner, gid_t group, int flags) {
  REAL(fchownat);
  if (strike("fchownat", path, -1)) return fail(EPERM);
  return real(dir, path, owner, group, flags);
}

int flock(int fd, int operation) {
  REAL(flock);
  if (strike("flock", nullptr, fd)) return fail(ENOLCK);
  return real(fd, operation);
}

// Only the lock commands are numbered; the others (descriptor flags, duplicates) pass.
int fcntl(int fd, int command, ...) {
  REAL(fcntl);
  va_list args;
  va_start(args, command);
  void* argument = va_arg(args, void*);
  va_end(args);
  bool lock = command == F_SETLK || command == F_SETLKW || command == F_GETLK ||
              command == F_OFD_SETLK || command == F_OFD_SETLKW || command == F_OFD_GETLK;
  if (lock && strike("fcntl-lock", nullptr, fd)) return fail(ENOLCK);
  return real(fd, command, argument);
}

int fcntl64(int fd, int command, ...) {
  REAL(fcntl);
  va_list args;
  va_start(args, command);
  void* argument = va_arg(args, void*);
  va_end(args);
  bool lock = command == F_SETLK || command == F_SETLKW || command == F_GETLK ||
              command == F_OFD_SETLK || command == F_OFD_SETLKW || command == F_OFD_GETLK;
  if (lock && strike("fcntl-lock", nullptr, fd)) return fail(ENOLCK);
  return real(fd, command, argument);
}

}  // extern "C"
