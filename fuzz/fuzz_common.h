// Helpers shared by the fuzz targets: an independent CRC-16 to check the engine's claims
// against, and an output stream that keeps only what a check needs, so that data which unpacks
// to megabytes costs no memory.
#pragma once

#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "engine/byte_stream.h"

namespace keg_fuzz {

// CRC-16, polynomial 0xA001 reflected, initial value 0, no final XOR: computed bit by bit, on
// purpose unlike the engine's table, so that a wrong table entry shows up.
inline std::uint16_t crc16_update(std::uint16_t crc, std::uint8_t byte) {
  crc = static_cast<std::uint16_t>(crc ^ byte);
  for (int bit = 0; bit < 8; ++bit) {
    crc = (crc & 1) != 0 ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001)
                         : static_cast<std::uint16_t>(crc >> 1);
  }
  return crc;
}

inline std::uint16_t crc16(const std::uint8_t* data, std::size_t size) {
  std::uint16_t crc = 0;
  for (std::size_t i = 0; i < size; ++i) crc = crc16_update(crc, data[i]);
  return crc;
}

// A write-only stream that counts the bytes, keeps their CRC-16 and keeps the first
// `keep_limit` of them. Writes never fail.
class SinkStream final : public keg::ByteStream {
 public:
  explicit SinkStream(std::size_t keep_limit = 0) : keep_limit_(keep_limit) { reset_window(); }

  bool seek(std::int64_t, keg::Whence) override { return false; }
  std::int64_t tell() override { return static_cast<std::int64_t>(total()); }
  bool flush() override {
    drain();
    return true;
  }

  std::uint64_t total() {
    drain();
    return count_;
  }
  std::uint16_t crc() {
    drain();
    return crc_;
  }
  const std::vector<std::uint8_t>& kept() {
    drain();
    return kept_;
  }

 protected:
  int underflow() override { return -1; }
  int overflow(int c) override {
    drain();
    *wpos_++ = static_cast<std::uint8_t>(c);
    return c;
  }

 private:
  void reset_window() {
    wpos_ = window_;
    wend_ = window_ + sizeof window_;
  }
  void drain() {
    auto n = static_cast<std::size_t>(wpos_ - window_);
    for (std::size_t i = 0; i < n; ++i) crc_ = crc16_update(crc_, window_[i]);
    if (kept_.size() < keep_limit_) {
      std::size_t room = keep_limit_ - kept_.size();
      kept_.insert(kept_.end(), window_, window_ + (n < room ? n : room));
    }
    count_ += n;
    reset_window();
  }

  std::uint8_t window_[4096];
  std::uint64_t count_ = 0;
  std::uint16_t crc_ = 0;
  std::size_t keep_limit_;
  std::vector<std::uint8_t> kept_;
};

// Where failed checks are reported: standard error unless a target keeps a copy of it.
inline int report_fd = 2;

// A failed check: says what and stops at once, so libFuzzer saves the input.
[[noreturn]] inline void fail(const char* what) {
  dprintf(report_fd, "\nFUZZ CHECK FAILED: %s\n", what);
  __builtin_trap();
}

inline void check(bool condition, const char* what) {
  if (!condition) fail(what);
}

// memcmp that allows null pointers for empty ranges.
inline bool same_bytes(const void* a, const void* b, std::size_t size) {
  return size == 0 || std::memcmp(a, b, size) == 0;
}

inline bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace keg_fuzz
