// Copying between two file streams, and starting a file's write-back while it is written.
//
// A change copies most of an archive unchanged from the old file to the new one, and commits
// the new one before the old one goes. Written back as they go, the bytes are on their way to
// the disk when the commit comes, instead of all of them waiting in memory for it. On a file
// system that copies by itself the bytes are not even passed through this process. Neither
// changes a byte of the file.
#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/host_io.h"
#include "platform/platform.h"

namespace keg {

namespace {

// The most one kernel copy moves.
constexpr std::uint64_t kWriteBackChunk = host::WRITE_BACK_CHUNK;
// A smaller copy goes through the streams' buffers with its neighbours, a call for many.
constexpr std::uint64_t kKernelCopyMinimum = 256 * 1024;

// File systems whose own driver copies a range (a server that copies without the bytes
// crossing the network twice). Elsewhere the kernel copy is a page-cache copy like read and
// write, measured slower than those through a 64 KiB buffer on a local disk.
bool copies_by_itself(int fd) {
  struct statfs info;
  if (::fstatfs(fd, &info) != 0) return false;  // then the ordinary copy, which fails on its own
  switch (static_cast<std::uint32_t>(info.f_type)) {
    case 0x6969u:      // NFS
    case 0xFE534D42u:  // SMB2
    case 0xFF534D42u:  // CIFS
    case 0x00C36400u:  // Ceph
    case 0x65735546u:  // FUSE (a file system that does not copy answers ENOSYS)
      return true;
    default:
      return false;
  }
}

// The errors by which a call says that this file system or kernel does not offer it: the same
// work is then done the ordinary way, which reports any real failure itself.
bool not_offered(int error) {
  return error == ENOSYS || error == EXDEV || error == EINVAL || error == EOPNOTSUPP ||
         error == ENOTSUP || error == EBADF || error == ESPIPE || error == EPERM ||
         error == ETXTBSY;
}

}  // namespace

void FileStream::note_written(std::int64_t offset, std::uint64_t count) {
  if (!write_back_ || count == 0) return;
  const auto end = offset + static_cast<std::int64_t>(count);
  if (unsynced_to_ == unsynced_from_) {
    unsynced_from_ = offset;
    unsynced_to_ = end;
  } else {
    unsynced_from_ = std::min(unsynced_from_, offset);
    unsynced_to_ = std::max(unsynced_to_, end);
  }
  if (static_cast<std::uint64_t>(unsynced_to_ - unsynced_from_) < kWriteBackChunk) return;
  const std::int64_t from = unsynced_from_;
  const std::int64_t length = unsynced_to_ - unsynced_from_;
  unsynced_from_ = unsynced_to_ = 0;
  int started = host::start_write_back(fd_, from, length);
  if (started == 0) write_back_ = false;
  // The bytes may not reach the disk: the file is not to be committed as written.
  if (started < 0) write_failed_ = true;
}

int host::start_write_back(int fd, std::int64_t offset, std::int64_t length) {
  for (;;) {
    if (::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE) == 0) return 1;
    if (errno == EINTR) continue;
    return not_offered(errno) ? 0 : -1;
  }
}

std::uint64_t FileStream::copy_from(FileStream& source, std::uint64_t count) {
  if (fd_ < 0 || !writable_ || write_failed_) {
    write_failed_ = true;
    return 0;
  }
  std::uint64_t done = 0;
  // What source has read ahead already goes through this stream's buffer.
  if (source.rpos_ != nullptr && source.rpos_ < source.rend_) {
    auto ahead = static_cast<std::uint64_t>(source.rend_ - source.rpos_);
    auto chunk = static_cast<std::size_t>(std::min(count, ahead));
    if (!write(source.rpos_, chunk)) return 0;
    source.rpos_ += chunk;
    done = chunk;
  }
  if (count - done >= kKernelCopyMinimum) done += copy_in_kernel(source, count - done);
  if (done < count && !write_failed_ && !source.read_failed_) {
    done += copy_through_memory(source, count - done);
  }
  return done;
}

// Copies what it can inside the kernel; stops short, with nothing failed, where the rest has
// to go through memory (no kernel copy here, or an end of the source that a read confirms).
std::uint64_t FileStream::copy_in_kernel(FileStream& source, std::uint64_t count) {
  if (append_ || source.fd_ < 0 || !source.readable_ || source.wpos_ != nullptr) return 0;
  if (kernel_copy_ < 0) kernel_copy_ = copies_by_itself(fd_) ? 1 : 0;
  if (kernel_copy_ == 0) return 0;
  if (wpos_ != nullptr && !drain()) return 0;
  drop_read_ahead();
  source.drop_read_ahead();
  std::uint64_t done = 0;
  while (done < count) {
    // With offsets given the descriptors stay where they stand: fd_offset_ remains true.
    loff_t in = source.buffer_offset_;
    loff_t out = buffer_offset_;
    const auto piece = static_cast<std::size_t>(std::min(count - done, kWriteBackChunk));
    ssize_t n = ::copy_file_range(source.fd_, &in, fd_, &out, piece, 0);
    if (n > 0) {
      source.buffer_offset_ += n;
      note_written(buffer_offset_, static_cast<std::uint64_t>(n));
      buffer_offset_ += n;
      done += static_cast<std::uint64_t>(n);
      continue;
    }
    // Some file systems answer 0 for files they cannot copy: a read tells an end from that.
    if (n == 0) return done;
    if (errno == EINTR) continue;
    if (not_offered(errno)) {
      kernel_copy_ = 0;
    } else if (errno == EIO) {
      // Taken as the old file's: an error of the new one's disk shows at the commit as well.
      source.read_failed_ = true;
    } else {
      write_failed_ = true;
    }
    return done;
  }
  return done;
}

std::uint64_t FileStream::copy_through_memory(FileStream& source, std::uint64_t count) {
  std::uint8_t block[16384];
  std::uint64_t done = 0;
  while (done < count) {
    auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(count - done, sizeof block));
    std::size_t got = source.read(block, chunk);
    if (got > 0 && !write(block, got)) return done;
    done += got;
    if (got < chunk) return done;
  }
  return done;
}

}  // namespace keg
