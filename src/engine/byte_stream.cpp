/*
 * Moves blocks through a stream's buffer pointers and builds two in-memory streams on them. read
 * and write copy what the current window holds and call underflow or overflow once it is used up.
 * MemoryStream reads and writes one allocation, so it folds the active pointer back into pos_
 * before it refills, grows or seeks. MemoryView points its window at the caller's block, which
 * must outlive it.
 */
#include "byte_stream.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace keg {

std::size_t ByteStream::read(void* data, std::size_t count) {
  auto* out = static_cast<std::uint8_t*>(data);
  std::size_t done = 0;
  while (done < count) {
    if (rpos_ < rend_) {
      std::size_t n = std::min<std::size_t>(count - done, static_cast<std::size_t>(rend_ - rpos_));
      std::memcpy(out + done, rpos_, n);
      rpos_ += n;
      done += n;
      continue;
    }
    int c = underflow();
    if (c < 0) break;
    out[done++] = static_cast<std::uint8_t>(c);
  }
  return done;
}

bool ByteStream::write(const void* data, std::size_t count) {
  const auto* in = static_cast<const std::uint8_t*>(data);
  std::size_t done = 0;
  while (done < count) {
    if (wpos_ < wend_) {
      std::size_t n = std::min<std::size_t>(count - done, static_cast<std::size_t>(wend_ - wpos_));
      std::memcpy(wpos_, in + done, n);
      wpos_ += n;
      done += n;
      continue;
    }
    // overflow stores this byte as well as making room, so it counts as done; copying it again
    // would duplicate it.
    if (overflow(in[done]) < 0) return false;
    ++done;
  }
  return true;
}

bool ByteStream::at_end() {
  if (rpos_ < rend_) return false;
  if (underflow() < 0) return true;
  --rpos_;  // underflow leaves the byte it returned just behind rpos_
  return false;
}

MemoryStream::MemoryStream() = default;

MemoryStream::MemoryStream(const void* data, std::size_t size) : size_(size), capacity_(size) {
  if (size > 0) {
    data_ = static_cast<std::uint8_t*>(std::malloc(size));
    if (data_ == nullptr) throw std::bad_alloc();
    std::memcpy(data_, data, size);
  }
}

MemoryStream::~MemoryStream() { std::free(data_); }

// While writing, the bytes behind wpos_ are not yet in size_. Taking the larger value also covers
// overwriting the middle of existing data.
std::size_t MemoryStream::size() const {
  if (wpos_ != nullptr) return std::max(size_, static_cast<std::size_t>(wpos_ - data_));
  return size_;
}

// Turns the live window back into pos_ and drops it, so that underflow and overflow can open their
// own. size_ is raised here, which lets a read see bytes just written.
void MemoryStream::sync_position() {
  if (rpos_ != nullptr) {
    pos_ = static_cast<std::size_t>(rpos_ - data_);
    rpos_ = rend_ = nullptr;
  }
  if (wpos_ != nullptr) {
    pos_ = static_cast<std::size_t>(wpos_ - data_);
    size_ = std::max(size_, pos_);
    wpos_ = wend_ = nullptr;
  }
}

int MemoryStream::underflow() {
  sync_position();
  if (pos_ >= size_) return -1;
  rpos_ = data_ + pos_;
  rend_ = data_ + size_;
  return *rpos_++;
}

int MemoryStream::overflow(int c) {
  sync_position();
  if (pos_ >= write_limit_) {
    write_failed_ = true;
    return -1;
  }
  if (pos_ >= capacity_) {
    // pos_ + 1 covers a seek far past the end; an empty stream gets 4096 bytes, then 8192. If
    // realloc moves the block no window pointer dangles, since sync_position has cleared them.
    std::size_t wanted = std::max<std::size_t>({capacity_ * 2, pos_ + 1, 4096});
    auto* grown = static_cast<std::uint8_t*>(std::realloc(data_, wanted));
    if (grown == nullptr) throw std::bad_alloc();
    data_ = grown;
    capacity_ = wanted;
  }
  if (pos_ > size_) std::memset(data_ + size_, 0, pos_ - size_);  // a seek past the end
  wpos_ = data_ + pos_;
  // Ending the window at the limit brings put back here: with a limit of 10 and 4096 bytes
  // allocated, the eleventh byte fails.
  wend_ = data_ + std::min(capacity_, write_limit_);
  *wpos_++ = static_cast<std::uint8_t>(c);
  return c;
}

bool MemoryStream::seek(std::int64_t offset, Whence whence) {
  sync_position();
  std::int64_t base = whence == Whence::set       ? 0
                      : whence == Whence::current ? static_cast<std::int64_t>(pos_)
                                                  : static_cast<std::int64_t>(size_);
  std::int64_t target = base + offset;
  if (target < 0) return false;
  pos_ = static_cast<std::size_t>(target);
  return true;
}

std::int64_t MemoryStream::tell() {
  if (rpos_ != nullptr) return rpos_ - data_;
  if (wpos_ != nullptr) return wpos_ - data_;
  return static_cast<std::int64_t>(pos_);
}

bool MemoryStream::flush() { return !write_failed_; }

// The whole block is the read buffer: rpos_ and rend_ point into the caller's memory, which
// the stream only ever reads (nothing writes through rpos_).
int MemoryView::underflow() {
  // Saved before the window is dropped, so that tell still gives the end position after a read
  // there returns -1.
  if (rpos_ != nullptr) pos_ = static_cast<std::size_t>(rpos_ - data_);
  if (pos_ >= size_) {
    rpos_ = rend_ = nullptr;
    return -1;
  }
  rpos_ = const_cast<std::uint8_t*>(data_) + pos_;
  rend_ = const_cast<std::uint8_t*>(data_) + size_;
  return *rpos_++;
}

bool MemoryView::seek(std::int64_t offset, Whence whence) {
  std::int64_t base = whence == Whence::set       ? 0
                      : whence == Whence::current ? tell()
                                                  : static_cast<std::int64_t>(size_);
  std::int64_t target = base + offset;
  if (target < 0) return false;
  pos_ = static_cast<std::size_t>(target);
  rpos_ = rend_ = nullptr;
  return true;
}

std::int64_t MemoryView::tell() {
  return rpos_ != nullptr ? rpos_ - data_ : static_cast<std::int64_t>(pos_);
}

bool print_to(ByteStream& stream, const char* format, ...) {
  char local[512];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(local, sizeof local, format, args);
  va_end(args);
  if (n < 0) return false;
  if (static_cast<std::size_t>(n) < sizeof local)
    return stream.write(local, static_cast<std::size_t>(n));
  // n leaves out the terminator: 511 characters fit in local, 512 come here. args is started again
  // because the first vsnprintf used it up.
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  va_start(args, format);
  std::vsnprintf(big.data(), big.size(), format, args);
  va_end(args);
  return stream.write(big.data(), static_cast<std::size_t>(n));
}

}  // namespace keg
