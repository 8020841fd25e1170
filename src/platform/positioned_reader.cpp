// A buffered reader of a file from a given offset on that others read elsewhere at the same
// time: pread never moves the descriptor's offset.
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"

namespace keg {

namespace {
constexpr std::size_t kReaderBuffer = 64 * 1024;
}

PositionedReader::PositionedReader(int fd, std::int64_t offset)
    : fd_(fd),
      offset_(offset),
      buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kReaderBuffer)) {
  rpos_ = rend_ = buffer_.get();
}

PositionedReader::~PositionedReader() = default;

int PositionedReader::underflow() {
  offset_ += rend_ - buffer_.get();
  rpos_ = rend_ = buffer_.get();
  ssize_t n;
  do {
    n = ::pread(fd_, buffer_.get(), kReaderBuffer, static_cast<off_t>(offset_));
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    if (n < 0) read_failed_ = true;
    return -1;
  }
  rend_ = buffer_.get() + n;
  return *rpos_++;
}

bool PositionedReader::seek(std::int64_t offset, Whence whence) {
  std::int64_t target = offset;
  if (whence == Whence::current) target += tell();
  if (whence == Whence::end || target < 0) return false;
  offset_ = target;
  rpos_ = rend_ = buffer_.get();
  return true;
}

std::int64_t PositionedReader::tell() { return offset_ + (rpos_ - buffer_.get()); }

}  // namespace keg
