// What a changed archive keeps of the old one besides its entries: where it stands when its
// name is a symbolic link, and its permission bits, owner and group.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/host_io.h"
#include "platform/platform.h"

namespace keg {

std::optional<std::string> link_target(const char* name) {
  std::string host_name = host::resolve_name(name);
  struct stat st;
  if (host_name.empty() || ::lstat(host_name.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
    return std::nullopt;
  }
  char* resolved = ::realpath(host_name.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string target(resolved);
  ::free(resolved);
  return target;
}

bool carry_permissions(const FileStream& from, const FileStream& to) {
  struct stat st;
  if (from.fd() < 0 || to.fd() < 0 || ::fstat(from.fd(), &st) != 0) return false;
  // Owner and group when the process may set them (a change of owner may clear the set-id
  // bits, so the mode comes after); the mode bits always, exactly, whatever the umask.
  if (::fchown(to.fd(), st.st_uid, st.st_gid) != 0 && errno != EPERM) return false;
  if (::fchmod(to.fd(), st.st_mode & 07777) == 0) return true;
  // A file system without permissions (FAT) keeps none: the file is no more open to others
  // than it was made.
  return errno == EPERM || errno == EOPNOTSUPP;
}

bool open_as_new_files_are(const FileStream& file) {
  if (file.fd() < 0) return false;
  // The mask is read by setting it: nothing else of this process makes files meanwhile.
  const mode_t mask = ::umask(077);
  ::umask(mask);
  if (::fchmod(file.fd(), 0666 & ~mask) == 0) return true;
  return errno == EPERM || errno == EOPNOTSUPP;
}

}  // namespace keg
