// CRC-16 and the counted byte pumps at the two ends of the engine.
//
// The CRC is the reflected 0xA001 polynomial, register starting at 0, no final XOR ("123456789"
// gives 0xBB3D). pack_read_byte is the packers' only way into a file and keeps pack_crc and
// pack_length; unpack_read_byte stops after unpack_remaining packed bytes; unpack_write_byte
// receives every unpacked byte and keeps unpack_crc. The drivers set and read these counters.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "byte_sink.h"
#include "byte_stream.h"

namespace keg {

constexpr std::array<std::uint16_t, 256> make_crc_table() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned r = i;
    for (int k = 0; k < 8; ++k) r = (r & 1) ? (r >> 1) ^ 0xA001u : r >> 1;
    table[i] = static_cast<std::uint16_t>(r);
  }
  return table;
}

inline constexpr std::array<std::uint16_t, 256> crc_table = make_crc_table();

inline std::uint16_t add_crc(std::uint16_t crc, int byte) {
  return static_cast<std::uint16_t>((crc >> 8) ^ crc_table[(crc ^ byte) & 0xFF]);
}

extern std::uint16_t unpack_crc;
extern std::uint32_t unpack_remaining;
extern std::uint16_t pack_crc;
extern std::uint32_t pack_length;
// The fingerprint and length of what the last pass of the packing driver over a source read
// (block by block, see pack_each_block), so that the output pass can be compared with the
// measuring pass: a file that changed in between gives others. The fingerprint takes eight
// bytes a step, much less work than the CRC, which the output pass does not need.
extern std::uint64_t pack_pass_fingerprint;
extern std::uint32_t pack_pass_length;

inline std::uint64_t fingerprint_block(std::uint64_t print, const std::uint8_t* data,
                                       std::size_t count) {
  constexpr std::uint64_t MULTIPLIER = 0x9E3779B97F4A7C15ull;
  // Four lanes of eight bytes each, so that a step costs about half an instruction a byte.
  std::uint64_t lane[4] = {print, print ^ 1, print ^ 2, print ^ 3};
  std::size_t i = 0;
  for (; i + 32 <= count; i += 32) {
    for (int j = 0; j < 4; ++j) {
      std::uint64_t word;
      std::memcpy(&word, data + i + 8 * j, 8);
      lane[j] = (lane[j] ^ word) * MULTIPLIER;
    }
  }
  std::uint64_t joined = lane[0];
  for (int j = 1; j < 4; ++j) joined = (((joined << 23) | (joined >> 41)) ^ lane[j]) * MULTIPLIER;
  for (; i < count; ++i) joined = (joined ^ data[i]) * MULTIPLIER;
  return joined ^ (joined >> 31) ^ count;
}

// Next byte of the file being packed (0..255), or -1 at its end; counts it into pack_crc and
// pack_length.
inline int pack_read_byte(ByteStream& in) {
  int c = in.get();
  if (c >= 0) {
    pack_crc = add_crc(pack_crc, c);
    ++pack_length;
  }
  return c;
}

// Next packed byte of the current entry, or -1 once unpack_remaining is spent or the file ends.
inline int unpack_read_byte(ByteStream& in) {
  if (unpack_remaining == 0) return -1;
  --unpack_remaining;
  return in.get();
}

// The packed bytes of the current entry for a decoder's loop, with unpack_remaining in a local
// until finish stores it back. PackedBytes reads them one at a time as unpack_read_byte does.
// PackedWindow reads them ahead a block at a time and lets the decoder look at the bytes ahead;
// finish gives the bytes it did not take back to the stream, so that the stream and
// unpack_remaining end exactly where reading one byte at a time leaves them.
class PackedBytes {
 public:
  static constexpr bool windowed = false;
  explicit PackedBytes(ByteStream& in) : in_(in), remaining_(unpack_remaining) {}
  int get() {
    if (remaining_ == 0) return -1;
    --remaining_;
    return in_.get();
  }
  void finish() { unpack_remaining = remaining_; }

 private:
  ByteStream& in_;
  std::uint32_t remaining_;
};

class PackedWindow {
 public:
  static constexpr bool windowed = true;
  static constexpr std::size_t BLOCK = 16384;
  explicit PackedWindow(ByteStream& in) : in_(in), remaining_(unpack_remaining) {}
  PackedWindow(const PackedWindow&) = delete;
  PackedWindow& operator=(const PackedWindow&) = delete;

  int get() { return pos < end ? *pos++ : refill(); }
  void finish() {
    std::size_t unused = static_cast<std::size_t>(end - pos);
    if (unused > 0) {
      in_.seek(-static_cast<std::int64_t>(unused), Whence::current);
      remaining_ += static_cast<std::uint32_t>(unused);
      pos = end;
    }
    unpack_remaining = remaining_;
  }

  // The bytes read ahead and not taken yet: pos up to end. A decoder may move pos back over
  // bytes it looked at but did not need, never before where the window began.
  const std::uint8_t* pos = data_;
  const std::uint8_t* end = data_;

 private:
  int refill() {
    if (remaining_ == 0) return -1;
    std::size_t wanted = remaining_ < BLOCK ? remaining_ : BLOCK;
    std::size_t got = in_.read(data_, wanted);
    remaining_ -= static_cast<std::uint32_t>(got);
    pos = data_;
    end = data_ + got;
    if (got == 0) {
      --remaining_;  // the read that met the end, as unpack_read_byte counts it
      return -1;
    }
    return *pos++;
  }

  ByteStream& in_;
  std::uint32_t remaining_;
  std::uint8_t data_[BLOCK];
};

template <class Sink>
inline void unpack_write_byte(int byte, Sink& out) {
  unpack_crc = add_crc(unpack_crc, byte);
  out.put(byte);
}

// The same for a stream that may be absent (then only the CRC is kept).
void unpack_write_byte(int byte, ByteStream* out);

// The CRC of a block, byte by byte through add_crc, in four lanes of up to CRC_LANE_BYTES that
// run side by side and are joined after: the register is linear in its bytes, so the CRC of a
// lane that follows others is the CRC of the lane from 0, XOR the earlier register carried over
// the lane's length of zero bytes (crc_skip). Lanes keep the table look-ups of several bytes in
// flight at once instead of one after another.
inline constexpr std::size_t CRC_LANE_BYTES = 1024;
inline constexpr int CRC_SKIP_STEPS = 11;  // skips of 1, 2, 4 ... 1024 zero bytes

// For each power of two up to CRC_LANE_BYTES and each bit of the register, where that many zero
// bytes take the bit.
constexpr std::array<std::array<std::uint16_t, 16>, CRC_SKIP_STEPS> make_crc_skips() {
  std::array<std::array<std::uint16_t, 16>, CRC_SKIP_STEPS> skips{};
  for (int bit = 0; bit < 16; ++bit) {
    auto r = static_cast<std::uint16_t>(1u << bit);
    skips[0][static_cast<std::size_t>(bit)] =
        static_cast<std::uint16_t>((r >> 8) ^ crc_table[r & 0xFF]);
  }
  for (std::size_t step = 1; step < CRC_SKIP_STEPS; ++step) {
    for (std::size_t bit = 0; bit < 16; ++bit) {
      std::uint16_t half = skips[step - 1][bit];
      std::uint16_t r = 0;
      for (std::size_t k = 0; k < 16; ++k) {
        if ((half >> k) & 1) r = static_cast<std::uint16_t>(r ^ skips[step - 1][k]);
      }
      skips[step][bit] = r;
    }
  }
  return skips;
}

inline constexpr auto crc_skips = make_crc_skips();

// The register after count more zero bytes, count at most 2 * CRC_LANE_BYTES - 1.
inline std::uint16_t crc_skip(std::uint16_t crc, std::size_t count) {
  for (std::size_t step = 0; count != 0; ++step, count >>= 1) {
    if ((count & 1) == 0) continue;
    std::uint16_t r = 0;
    for (std::size_t bit = 0; bit < 16; ++bit) {
      r ^= static_cast<std::uint16_t>(crc_skips[step][bit] & -((crc >> bit) & 1));
    }
    crc = r;
  }
  return crc;
}

inline std::uint16_t crc_block(std::uint16_t crc, const std::uint8_t* data, std::size_t count) {
  auto step = [](std::uint32_t r, std::uint8_t byte) -> std::uint32_t {
    return (r >> 8) ^ crc_table[(r ^ byte) & 0xFF];
  };
  // Below this a lane is too short to pay for the joining.
  constexpr std::size_t shortest_lane = 32;
  while (count >= 4 * shortest_lane) {
    std::size_t lane = count / 4 < CRC_LANE_BYTES ? count / 4 : CRC_LANE_BYTES;
    std::uint32_t a = crc, b = 0, c = 0, d = 0;
    const std::uint8_t* p = data;
    for (std::size_t i = 0; i < lane; ++i, ++p) {
      a = step(a, p[0]);
      b = step(b, p[lane]);
      c = step(c, p[2 * lane]);
      d = step(d, p[3 * lane]);
    }
    crc = static_cast<std::uint16_t>(a);
    crc = crc_skip(crc, lane) ^ static_cast<std::uint16_t>(b);
    crc = crc_skip(crc, lane) ^ static_cast<std::uint16_t>(c);
    crc = crc_skip(crc, lane) ^ static_cast<std::uint16_t>(d);
    data += 4 * lane;
    count -= 4 * lane;
  }
  for (; count > 0; ++data, --count) crc = add_crc(crc, *data);
  return crc;
}

// The unpacking driver's way to the sink: the decoders write unpacked bytes at pos, a block at
// a time is counted into unpack_crc and handed on, so that neither the CRC nor the sink costs a
// call per byte. Bytes reach the sink in the order written, the CRC in a local register.
template <class Sink>
class UnpackOutput {
 public:
  // Flush once pos passes this many bytes; behind them there is room for the longest string of
  // the string table or NCR run that one step may write.
  static constexpr std::size_t BLOCK = 16384;
  static constexpr std::size_t SLACK = 4096 + 256;

  explicit UnpackOutput(Sink& sink) : sink_(sink), crc_(unpack_crc) {}
  UnpackOutput(const UnpackOutput&) = delete;
  UnpackOutput& operator=(const UnpackOutput&) = delete;

  std::uint8_t* pos = data_;
  std::uint64_t total = 0;  // bytes handed on so far

  bool full() const { return pos >= data_ + BLOCK; }
  // Where a flush is due; SLACK bytes of room follow it.
  std::uint8_t* block_end() { return data_ + BLOCK; }
  // Bytes that may still be written at pos before the next flush is due, at least 1.
  std::size_t room() const { return static_cast<std::size_t>(data_ + BLOCK + SLACK - pos); }

  // Counts and hands on everything written so far; unpack_crc is up to date afterwards.
  void flush() {
    std::size_t count = static_cast<std::size_t>(pos - data_);
    total += count;
    crc_ = crc_block(crc_, data_, count);
    unpack_crc = crc_;
    pos = data_;
    sink_.write(data_, count);
  }

 private:
  Sink& sink_;
  std::uint16_t crc_;
  std::uint8_t data_[BLOCK + SLACK];
};

}  // namespace keg
