// A buffered reader of a file from a given offset on that others read elsewhere at the same
// time: pread never moves the descriptor's offset.
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"

namespace keg {

namespace {
constexpr std::size_t kReaderBuffer = 64 * 1024;
// The smallest first read: below a page a read costs as much.
constexpr std::size_t kLeastRead = 4 * 1024;
}  // namespace

PositionedReader::PositionedReader(int fd, std::int64_t offset)
    : fd_(fd),
      offset_(offset),
      next_read_(kReaderBuffer),
      buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kReaderBuffer)) {
  rpos_ = rend_ = buffer_.get();
}

PositionedReader::~PositionedReader() = default;

void PositionedReader::start(std::int64_t offset, std::int64_t expected) {
  read_failed_ = false;
  // Small entries read one after the other come from one read.
  const std::int64_t held = rend_ - buffer_.get();
  if (offset >= offset_ && offset < offset_ + held) {
    rpos_ = buffer_.get() + (offset - offset_);
    next_read_ = kReaderBuffer;
    return;
  }
  offset_ = offset;
  rpos_ = rend_ = buffer_.get();
  next_read_ = expected < static_cast<std::int64_t>(kLeastRead) ? kLeastRead
               : expected < static_cast<std::int64_t>(kReaderBuffer)
                   ? static_cast<std::size_t>(expected)
                   : kReaderBuffer;
}

int PositionedReader::underflow() {
  offset_ += rend_ - buffer_.get();
  rpos_ = rend_ = buffer_.get();
  ssize_t n;
  do {
    n = ::pread(fd_, buffer_.get(), next_read_, static_cast<off_t>(offset_));
  } while (n < 0 && errno == EINTR);
  next_read_ = kReaderBuffer;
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
