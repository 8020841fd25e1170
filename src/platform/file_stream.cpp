#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/host_io.h"
#include "platform/platform.h"

namespace keg {

namespace {
// One buffer per stream, shared by reading and writing; large blocks bypass it.
constexpr std::size_t kBufferSize = 64 * 1024;
}  // namespace

namespace host {

ssize_t read_some(int fd, void* data, std::size_t count) {
  for (;;) {
    ssize_t n = ::read(fd, data, count);
    if (n >= 0 || errno != EINTR) return n;
  }
}

bool write_all(int fd, const std::uint8_t* data, std::size_t count) {
  while (count > 0) {
    ssize_t n = ::write(fd, data, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    data += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace host

FileStream::FileStream(int fd, bool readable, bool writable, bool append, std::int64_t offset)
    : fd_(fd), readable_(readable), writable_(writable), append_(append) {
  off_t here = offset >= 0 && !append_ ? offset : ::lseek(fd_, 0, append_ ? SEEK_END : SEEK_CUR);
  // A pipe cannot seek; it is read or written from where it stands.
  buffer_offset_ = here < 0 ? 0 : here;
  fd_offset_ = buffer_offset_;
}

FileStream::~FileStream() {
  if (fd_ >= 0) {
    flush();
    ::close(fd_);
  }
}

std::int64_t FileStream::position() const {
  if (rpos_ != nullptr) return buffer_offset_ + (rpos_ - buffer_.get());
  if (wpos_ != nullptr) return buffer_offset_ + (wpos_ - buffer_.get());
  return buffer_offset_;
}

bool FileStream::place_descriptor(std::int64_t offset) {
  if (fd_offset_ == offset) return true;
  // A failed seek leaves the descriptor where it was (a pipe, which cannot seek, is read on
  // from there).
  if (::lseek(fd_, offset, SEEK_SET) < 0) return false;
  fd_offset_ = offset;
  return true;
}

bool FileStream::write_through(std::int64_t offset, const std::uint8_t* data, std::size_t count) {
  if (append_) {
    // Every write lands at the end of the file, wherever the stream was moved.
    bool ok = host::write_all(fd_, data, count);
    off_t end = ::lseek(fd_, 0, SEEK_CUR);
    fd_offset_ = end;
    buffer_offset_ = end < 0 ? offset + static_cast<std::int64_t>(count) : end;
    return ok;
  }
  if (!place_descriptor(offset)) return false;
  std::size_t done = 0;
  while (done < count) {
    ssize_t n = ::write(fd_, data + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      fd_offset_ = offset + static_cast<std::int64_t>(done);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  fd_offset_ = offset + static_cast<std::int64_t>(count);
  buffer_offset_ = fd_offset_;
  note_written(offset, count);
  return true;
}

bool FileStream::drain() {
  if (wpos_ == nullptr) return true;
  std::size_t used = static_cast<std::size_t>(wpos_ - buffer_.get());
  std::size_t pending = std::max(dirty_, used);
  std::int64_t start = buffer_offset_;
  std::int64_t logical = start + static_cast<std::int64_t>(used);
  wpos_ = wend_ = nullptr;
  dirty_ = 0;
  if (pending == 0) return true;
  bool ok = write_through(start, buffer_.get(), pending);
  if (!append_) buffer_offset_ = logical;
  if (!ok) fail_with_errno(write_failed_);
  return ok;
}

// Made when first needed, by the thread that reads or writes: a file made on one thread and
// written on another takes its buffer there, and frees it there at its close, so that the
// memory does not pass between threads' heaps. A stream never read nor written takes none.
void FileStream::make_buffer() {
  if (!buffer_) buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(kBufferSize);
}

void FileStream::drop_read_ahead() {
  if (rpos_ == nullptr) return;
  buffer_offset_ = position();
  rpos_ = rend_ = nullptr;
}

int FileStream::underflow() {
  if (fd_ < 0 || !readable_) return -1;
  if (wpos_ != nullptr && !drain()) return -1;
  drop_read_ahead();
  if (!place_descriptor(buffer_offset_)) {
    fail_with_errno(read_failed_);
    return -1;
  }
  make_buffer();
  ssize_t n = host::read_some(fd_, buffer_.get(), kBufferSize);
  if (n <= 0) {
    if (n < 0) fail_with_errno(read_failed_);
    return -1;
  }
  fd_offset_ = buffer_offset_ + n;
  rpos_ = buffer_.get();
  rend_ = rpos_ + n;
  return *rpos_++;
}

int FileStream::overflow(int c) {
  if (fd_ < 0 || !writable_ || write_failed_) {
    // A failed write leaves a hole in the file: every later write fails as well.
    fail_with_errno(write_failed_);
    return -1;
  }
  if (wpos_ != nullptr) {
    if (!drain()) return -1;
  } else {
    drop_read_ahead();
  }
  make_buffer();
  wpos_ = buffer_.get();
  wend_ = wpos_ + kBufferSize;
  *wpos_++ = static_cast<std::uint8_t>(c);
  return c;
}

std::size_t FileStream::read(void* data, std::size_t count) {
  if (fd_ < 0 || !readable_) return 0;
  if (wpos_ != nullptr && !drain()) return 0;
  auto* out = static_cast<std::uint8_t*>(data);
  std::size_t done = 0;
  if (rpos_ != nullptr) {
    done = std::min(count, static_cast<std::size_t>(rend_ - rpos_));
    std::memcpy(out, rpos_, done);
    rpos_ += done;
  }
  if (count - done < kBufferSize) return done + ByteStream::read(out + done, count - done);
  drop_read_ahead();
  if (!place_descriptor(buffer_offset_)) {
    fail_with_errno(read_failed_);
    return done;
  }
  while (done < count) {
    ssize_t n = host::read_some(fd_, out + done, count - done);
    if (n <= 0) {
      if (n < 0) fail_with_errno(read_failed_);
      break;
    }
    done += static_cast<std::size_t>(n);
    buffer_offset_ += n;
    fd_offset_ = buffer_offset_;
  }
  return done;
}

bool FileStream::write(const void* data, std::size_t count) {
  if (count < kBufferSize) return ByteStream::write(data, count);
  if (fd_ < 0 || !writable_ || write_failed_) {
    fail_with_errno(write_failed_);
    return false;
  }
  if (wpos_ != nullptr) {
    if (!drain()) return false;
  } else {
    drop_read_ahead();
  }
  if (!write_through(buffer_offset_, static_cast<const std::uint8_t*>(data), count)) {
    fail_with_errno(write_failed_);
    return false;
  }
  return true;
}

bool FileStream::seek(std::int64_t offset, Whence whence) {
  if (fd_ < 0) return false;
  std::int64_t target = offset;
  if (whence == Whence::current) {
    target += position();
  } else if (whence == Whence::end) {
    std::int64_t size = file_size();
    if (size < 0) return false;
    target += size;
  }
  if (target < 0) return false;
  // A seek that fails leaves the stream where it was, so that it can still be read from there.
  const std::int64_t here = position();
  if (rpos_ != nullptr) {
    // Skipping over entries of an archive mostly stays inside the buffer: no system call.
    std::int64_t end = buffer_offset_ + (rend_ - buffer_.get());
    if (target >= buffer_offset_ && target <= end) {
      rpos_ = buffer_.get() + (target - buffer_offset_);
      return true;
    }
    rpos_ = rend_ = nullptr;
  } else if (wpos_ != nullptr) {
    // Going back to rewrite a header that is still buffered, and forward again to the end of
    // what was written, keeps the buffer.
    std::size_t used = static_cast<std::size_t>(wpos_ - buffer_.get());
    dirty_ = std::max(dirty_, used);
    if (!append_ && target >= buffer_offset_ &&
        target <= buffer_offset_ + static_cast<std::int64_t>(dirty_)) {
      wpos_ = buffer_.get() + (target - buffer_offset_);
      return true;
    }
    drain();  // a failure stays in write_failed_ and is reported by flush and close
  }
  if (!place_descriptor(target)) {
    buffer_offset_ = here;
    return false;
  }
  buffer_offset_ = target;
  return true;
}

std::int64_t FileStream::tell() {
  if (fd_ < 0) return -1;
  return position();
}

bool FileStream::at_end() {
  if (fd_ < 0) return true;
  return ByteStream::at_end();
}

bool FileStream::flush() {
  if (fd_ >= 0 && wpos_ != nullptr) drain();
  return !write_failed_;
}

bool FileStream::close() {
  if (fd_ < 0) return !write_failed_;
  bool ok = flush();
  if (::close(fd_) != 0 && errno != EINTR) {
    ok = false;
    if (writable_) fail_with_errno(write_failed_);
  }
  fd_ = -1;
  rpos_ = rend_ = wpos_ = wend_ = nullptr;
  buffer_.reset();
  return ok && !write_failed_;
}

bool FileStream::commit() {
  if (fd_ < 0 || !flush()) return false;
  for (;;) {
    if (::fsync(fd_) == 0) return true;
    if (errno == EINTR) continue;
    // Pipes and devices have nothing to commit.
    if (errno == EINVAL || errno == EROFS) return true;
    fail_with_errno(write_failed_);
    return false;
  }
}

bool FileStream::truncate_here() {
  if (fd_ < 0 || !flush()) return false;
  std::int64_t end = position();
  for (;;) {
    if (::ftruncate(fd_, end) == 0) return true;
    if (errno != EINTR) break;
  }
  fail_with_errno(write_failed_);
  return false;
}

std::int64_t FileStream::file_size() {
  if (fd_ < 0) return -1;
  struct stat st;
  if (::fstat(fd_, &st) != 0) return -1;
  std::int64_t size = st.st_size;
  if (wpos_ != nullptr) {
    std::size_t used = static_cast<std::size_t>(wpos_ - buffer_.get());
    size = std::max(size, buffer_offset_ + static_cast<std::int64_t>(std::max(dirty_, used)));
  }
  return size;
}

}  // namespace keg
