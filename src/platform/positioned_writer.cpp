// A buffered writer at a fixed place of a file that others write elsewhere at the same time:
// pwrite never moves the descriptor's offset, so it cannot disturb any other writer of it.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/host_io.h"
#include "platform/platform.h"

namespace keg {

namespace {
constexpr std::size_t kWriterBuffer = 64 * 1024;
}

PositionedWriter::PositionedWriter(int fd, std::int64_t offset)
    : fd_(fd),
      offset_(offset),
      buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kWriterBuffer)) {
  wpos_ = buffer_.get();
  wend_ = wpos_ + kWriterBuffer;
}

PositionedWriter::~PositionedWriter() = default;

bool PositionedWriter::write_at(const std::uint8_t* data, std::size_t count) {
  while (count > 0) {
    ssize_t n = ::pwrite(fd_, data, count, static_cast<off_t>(offset_));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      write_failed_ = true;
      return false;
    }
    if (unsynced_from_ < 0) unsynced_from_ = offset_;
    data += n;
    count -= static_cast<std::size_t>(n);
    offset_ += n;
  }
  write_back(false);
  return !write_failed_;
}

void PositionedWriter::write_back(bool all) {
  if (!write_back_ || unsynced_from_ < 0) return;
  const std::int64_t length = offset_ - unsynced_from_;
  // A small entry's bytes go to the disk with their neighbours', at the commit.
  if (all ? !wrote_chunk_ : length < static_cast<std::int64_t>(host::WRITE_BACK_CHUNK)) return;
  int started = host::start_write_back(fd_, unsynced_from_, length);
  unsynced_from_ = -1;
  wrote_chunk_ = true;
  if (started == 0) write_back_ = false;
  if (started < 0) write_failed_ = true;
}

bool PositionedWriter::drain() {
  std::size_t used = static_cast<std::size_t>(wpos_ - buffer_.get());
  wpos_ = buffer_.get();
  if (used == 0 || write_failed_) return !write_failed_;
  return write_at(buffer_.get(), used);
}

bool PositionedWriter::write(const void* data, std::size_t count) {
  if (write_failed_) return false;
  std::size_t room = static_cast<std::size_t>(wend_ - wpos_);
  if (count <= room) {
    std::memcpy(wpos_, data, count);
    wpos_ += count;
    return true;
  }
  if (!drain()) return false;
  if (count < kWriterBuffer) {
    std::memcpy(wpos_, data, count);
    wpos_ += count;
    return true;
  }
  return write_at(static_cast<const std::uint8_t*>(data), count);
}

int PositionedWriter::overflow(int c) {
  if (!drain()) return -1;
  *wpos_++ = static_cast<std::uint8_t>(c);
  return c;
}

std::int64_t PositionedWriter::tell() { return offset_ + (wpos_ - buffer_.get()); }

bool PositionedWriter::flush() {
  if (!drain()) return false;
  write_back(true);
  return !write_failed_;
}

}  // namespace keg
