#include "platform/name_index.h"

#include <pthread.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>

namespace keg::host {

namespace {

constexpr std::uint32_t kEmpty = 0;
constexpr std::uint32_t kRemoved = 1;
constexpr std::uint32_t kChanges = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM;
constexpr std::uint32_t kLost = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;

// Change notices tell only of changes made through this machine's kernel: a network file system
// changed from elsewhere would go unnoticed. Such directories are read every time.
bool local_file_system(const std::string& path) {
  struct statfs fs;
  if (::statfs(path.c_str(), &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0xF2F52010:  // f2fs
    case 0x794C7630:  // overlayfs
    case 0x2FC12FC1:  // zfs
      return true;
    default:
      return false;
  }
}

// Counts the forks this process came through, so that an index can tell it was made by a parent
// without asking the kernel for the process id each time it is used.
std::atomic<unsigned> fork_count{0};
[[maybe_unused]] const int fork_watch = ::pthread_atfork(nullptr, nullptr, [] { ++fork_count; });

}  // namespace

NameIndex::~NameIndex() {
  if (notify_fd_ >= 0) ::close(notify_fd_);
}

std::uint32_t NameIndex::fingerprint(const char* name) {
  std::uint32_t hash = 2166136261u;
  for (const char* p = name; *p != '\0'; ++p) {
    char c = *p;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  }
  return hash < 2 ? hash + 2 : hash;
}

void NameIndex::rehash(std::size_t capacity) {
  std::vector<std::uint32_t> old;
  old.swap(slots_);
  slots_.assign(capacity, kEmpty);
  used_ = live_ = 0;
  for (std::uint32_t print : old) {
    if (print > kRemoved) insert(print);
  }
}

void NameIndex::insert(std::uint32_t print) {
  if ((used_ + 1) * 2 > slots_.size()) {
    std::size_t capacity = slots_.empty() ? 64 : slots_.size();
    while ((live_ + 1) * 2 > capacity / 2) capacity *= 2;  // room to grow after the rehash
    rehash(capacity);
  }
  std::size_t mask = slots_.size() - 1;
  for (std::size_t i = print & mask;; i = (i + 1) & mask) {
    if (slots_[i] == kEmpty) {
      slots_[i] = print;
      ++used_;
      ++live_;
      return;
    }
  }
}

bool NameIndex::remove(std::uint32_t print) {
  if (slots_.empty()) return false;
  std::size_t mask = slots_.size() - 1;
  for (std::size_t i = print & mask; slots_[i] != kEmpty; i = (i + 1) & mask) {
    if (slots_[i] == print) {
      slots_[i] = kRemoved;
      --live_;
      return true;
    }
  }
  return false;
}

bool NameIndex::may_hold(const std::string& upper_name) const {
  if (!ready_ || slots_.empty()) return true;
  std::uint32_t print = fingerprint(upper_name.c_str());
  std::size_t mask = slots_.size() - 1;
  for (std::size_t i = print & mask; slots_[i] != kEmpty; i = (i + 1) & mask) {
    if (slots_[i] == print) return true;
  }
  return false;
}

void NameIndex::forget() {
  if (watch_ >= 0 && notify_fd_ >= 0) ::inotify_rm_watch(notify_fd_, watch_);
  watch_ = -1;
  ready_ = false;
  slots_.clear();
  used_ = live_ = 0;
}

// Takes in every change reported since the last look; false when the index can no longer be
// trusted (notices were lost, or the directory went away).
bool NameIndex::apply_notices() {
  alignas(inotify_event) char buffer[16 * 1024];
  for (;;) {
    ssize_t n = ::read(notify_fd_, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    if (n == 0) return false;
    // A read that left room for another notice took all there were: asking again now would
    // only be told so.
    bool drained =
        static_cast<std::size_t>(n) + sizeof(inotify_event) + NAME_MAX + 1 <= sizeof buffer;
    for (char* p = buffer; p < buffer + n;) {
      auto* event = reinterpret_cast<inotify_event*>(p);
      p += sizeof(inotify_event) + event->len;
      if (event->mask & IN_Q_OVERFLOW) return false;
      if (event->wd != watch_) continue;  // a watch given up before
      if (event->mask & kLost) return false;
      if (event->len == 0) continue;
      if (event->mask & (IN_CREATE | IN_MOVED_TO)) insert(fingerprint(event->name));
      if ((event->mask & (IN_DELETE | IN_MOVED_FROM)) && !remove(fingerprint(event->name))) {
        return false;
      }
    }
    if (drained) return true;
  }
}

// A forked child shares the parent's notices: reading them, or dropping the watch, would take
// them from the parent. The child starts over with notices of its own.
void NameIndex::leave_to_parent() {
  if (notify_fd_ < 0 || owner_ == fork_count.load(std::memory_order_relaxed)) return;
  ::close(notify_fd_);
  notify_fd_ = -1;
  watch_ = -1;
  ready_ = false;
  slots_.clear();
  used_ = live_ = 0;
}

bool NameIndex::current_for(const struct stat& directory) {
  leave_to_parent();
  if (!ready_ || directory.st_dev != device_ || directory.st_ino != inode_) return false;
  if (apply_notices()) return true;
  forget();
  return false;
}

bool NameIndex::start(const struct stat& directory, const std::string& path) {
  leave_to_parent();
  forget();
  if (!local_file_system(path)) return false;
  if (notify_fd_ < 0) {
    notify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (notify_fd_ < 0) return false;
    owner_ = fork_count.load(std::memory_order_relaxed);
  }
  apply_notices();  // drop what is left over from an earlier directory
  watch_ = ::inotify_add_watch(notify_fd_, path.c_str(),
                               kChanges | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
  if (watch_ < 0) return false;
  // The path may have been replaced between the caller's stat and the watch.
  struct stat now;
  if (::stat(path.c_str(), &now) != 0 || now.st_dev != directory.st_dev ||
      now.st_ino != directory.st_ino) {
    forget();
    return false;
  }
  device_ = directory.st_dev;
  inode_ = directory.st_ino;
  rehash(64);
  return true;
}

void NameIndex::add(const char* name) {
  if (watch_ >= 0) insert(fingerprint(name));
}

void NameIndex::finish() {
  if (watch_ < 0) return;
  // An entry made during the scan may be counted twice (seen and noticed): that only makes a
  // maybe more likely. A removal noticed for an entry never counted spoils the index.
  ready_ = true;
  if (!apply_notices()) forget();
}

}  // namespace keg::host
