// Small helpers for the engine's tests: byte strings from hex, and running the engine's pieces
// over memory.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/byte_stream.h"

namespace keg::test {

using Bytes = std::vector<std::uint8_t>;

// Spaces are skipped even between the two digits of a byte, so "9 0" reads as 0x90. `high` holds a
// digit waiting for its partner, or -1 for none; one still waiting at the end means an odd count
// and throws, as a character that is not a hex digit does.
inline Bytes hex(const std::string& text) {
  Bytes out;
  int high = -1;
  for (char ch : text) {
    if (std::isspace(static_cast<unsigned char>(ch))) continue;
    if (!std::isxdigit(static_cast<unsigned char>(ch))) throw std::invalid_argument(text);
    int v = std::stoi(std::string(1, ch), nullptr, 16);
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument(text);
  return out;
}

inline std::string to_hex(const Bytes& bytes) {
  std::string out;
  // Room for two digits, a space and the terminator.
  char buf[4];
  for (std::uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, "%02X ", b);
    out += buf;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

inline Bytes repeat(std::uint8_t byte, std::size_t count) { return Bytes(count, byte); }

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A char that is negative where char is signed wraps modulo 256, so '\x90' becomes 0x90.
inline Bytes from_text(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline Bytes contents(const MemoryStream& s) { return Bytes(s.data(), s.data() + s.size()); }

inline MemoryStream stream_of(const Bytes& b) { return MemoryStream(b.data(), b.size()); }

// The file's bytes, or an empty vector when it cannot be read.
inline Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Deterministic pseudo-random bytes.
inline Bytes noise(std::size_t count, std::uint32_t seed, int alphabet = 256) {
  Bytes out(count);
  for (auto& b : out) {
    seed = seed * 1664525u + 1013904223u;
    // The low bits of such a generator repeat after few steps, so the upper half is used.
    // `alphabet` must be at least 1; 4 gives the values 0 to 3. With one seed, a longer result
    // begins with the shorter one.
    b = static_cast<std::uint8_t>((seed >> 16) % static_cast<std::uint32_t>(alphabet));
  }
  return out;
}

// Words drawn from a small vocabulary of random bytes: crunch beats the other methods by far,
// and enough of it makes a crunched body larger than the pass keeps.
inline Bytes vocabulary_text(std::size_t size, std::uint32_t seed, int words) {
  std::vector<Bytes> vocabulary;
  for (int w = 0; w < words; ++w) vocabulary.push_back(noise(3 + w % 5, seed + w));
  Bytes out;
  Bytes pick = noise(size, seed ^ 0x5A5A);
  for (std::size_t i = 0; out.size() < size; ++i) {
    const Bytes& word = vocabulary[pick[i % pick.size()] % words];
    out.insert(out.end(), word.begin(), word.end());
  }
  out.resize(size);
  return out;
}

}  // namespace keg::test
