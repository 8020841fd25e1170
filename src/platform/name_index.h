// Which names one directory holds, kept up to date by the kernel's change notices, so that
// opening a new file in a directory of many thousand files does not read the whole directory
// each time. It only ever says "certainly not there" or "maybe": a maybe is settled by reading
// the directory, so a fingerprint shared by two names costs time, never a wrong answer. Where
// change notices cannot be had (no inotify, a network file system), there is no index.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace keg::host {

class NameIndex {
 public:
  NameIndex() = default;
  ~NameIndex();
  NameIndex(const NameIndex&) = delete;
  NameIndex& operator=(const NameIndex&) = delete;

  // True when the index stands for this directory and is up to date; then may_hold answers.
  bool current_for(const struct stat& directory);
  // False when no entry of the directory has this upper-cased name.
  bool may_hold(const std::string& upper_name) const;

  // Starts indexing the directory at path: every entry found by the scan that follows is
  // passed to add, then finish is called. Changes made meanwhile are caught as well.
  bool start(const struct stat& directory, const std::string& path);
  void add(const char* name);
  void finish();

 private:
  static std::uint32_t fingerprint(const char* name);
  void insert(std::uint32_t print);
  bool remove(std::uint32_t print);
  void rehash(std::size_t capacity);
  bool apply_notices();
  void forget();
  void leave_to_parent();

  int notify_fd_ = -1;
  unsigned owner_ = 0;  // how many forks back the process that made notify_fd_ is
  int watch_ = -1;
  bool ready_ = false;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  // Open addressing: 0 is an empty slot, 1 a removed one; fingerprints are 2 and up.
  std::vector<std::uint32_t> slots_;
  std::size_t used_ = 0;  // slots that are not empty, removed ones included
  std::size_t live_ = 0;
};

}  // namespace keg::host
