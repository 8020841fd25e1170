// The codecs written out one byte at a time, straight from the format's rules and with state of
// their own: the plain definitions that the engine's block loops are checked against. Nothing
// here is fast, and nothing shares code with the engine but the hash that places LZW strings.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/crc.h"
#include "engine/lzw.h"
#include "engine_test_util.h"

namespace keg::reference {

using test::Bytes;

// The NCR encoder pulled one coded byte at a time, reading the source one byte at a time and
// keeping its CRC and length as it goes.
struct NcrEncoder {
  const Bytes& source;
  std::size_t at = 0;
  int state = 0, last = -1, run = 1, lookahead = -1;
  std::uint16_t crc = 0;
  std::uint32_t length = 0;

  int read_byte() {
    if (at == source.size()) return -1;
    int c = source[at++];
    crc = add_crc(crc, c);
    ++length;
    return c;
  }

  int next() {
    switch (state) {
      case 0:
        last = read_byte();
        state = 1;
        return last;
      case 1: {
        if (last == 0x90) {
          state = 0;
          return 0;
        }
        if (last == -1) return -1;
        run = 1;
        while ((lookahead = read_byte()) == last && run < 255) ++run;
        if (run == 1) {
          last = lookahead;
          return last;
        }
        if (run == 2) {
          state = 2;
          return last;
        }
        state = 3;
        return 0x90;
      }
      case 2:
        last = lookahead;
        state = 1;
        return last;
      default:
        state = 2;
        return run;
    }
  }
};

inline Bytes ncr_encode(const Bytes& source) {
  NcrEncoder e{source};
  Bytes out;
  for (int c; (c = e.next()) != -1;) out.push_back(static_cast<std::uint8_t>(c));
  return out;
}

inline Bytes ncr_decode(const Bytes& coded) {
  Bytes out;
  int state = 0, last = 0;
  for (std::uint8_t value : coded) {
    if (state == 0) {
      if (value == 0x90) {
        state = 1;
      } else {
        last = value;
        out.push_back(value);
      }
      continue;
    }
    if (value == 0) {
      out.push_back(0x90);
    } else {
      for (int i = 1; i < value; ++i) out.push_back(static_cast<std::uint8_t>(last));
    }
    state = 0;
  }
  return out;
}

// The string table by the letter: a lookup walks the chain from the pair's hash slot, an
// addition probes one slot at a time from 101 past the chain's end.
struct Strings {
  struct Entry {
    bool used = false;
    int next = 0, pred = 0, follower = 0;
  };
  std::vector<Entry> table = std::vector<Entry>(4096);
  int room = 3840;

  Strings() {
    for (int b = 0; b < 256; ++b) add(-1, b);
  }
  int lookup(int pred, int byte) const {
    for (int r = lzw_hash(pred, byte);; r = table[r].next) {
      if (table[r].used && table[r].pred == pred && table[r].follower == byte) return r;
      if (table[r].next == 0) return -1;
    }
  }
  void add(int pred, int byte) {
    int slot = lzw_hash(pred, byte);
    if (table[slot].used) {
      int end = slot;
      while (table[end].next != 0) end = table[end].next;
      slot = (end + 101) & 0xFFF;
      while (table[slot].used) slot = (slot + 1) & 0xFFF;
      table[end].next = slot;
    }
    table[slot] = Entry{true, 0, pred, byte};
  }
};

inline Bytes crunch(const Bytes& input) {
  Strings strings;
  std::vector<int> codes;
  int current = 0;
  for (std::size_t i = 0; i < input.size(); ++i) {
    int c = input[i];
    if (i == 0) {
      current = strings.lookup(-1, c);
      continue;
    }
    int k = strings.lookup(current, c);
    if (k != -1) {
      current = k;
      continue;
    }
    codes.push_back(current);
    if (strings.room > 0) {
      strings.add(current, c);
      --strings.room;
    }
    current = strings.lookup(-1, c);
  }
  codes.push_back(current);
  Bytes out;
  for (std::size_t i = 0; i < codes.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(codes[i] >> 4));
    if (i + 1 < codes.size()) {
      out.push_back(static_cast<std::uint8_t>(((codes[i] << 4) | (codes[i + 1] >> 8)) & 0xFF));
      out.push_back(static_cast<std::uint8_t>(codes[i + 1] & 0xFF));
    } else {
      out.push_back(static_cast<std::uint8_t>((codes[i] << 4) & 0xFF));
    }
  }
  return out;
}

// One code at a time, each string spelled through a stack of 4096 bytes; the bytes up to the
// string that would overflow it, and whether one did.
struct Uncrunched {
  Bytes bytes;
  bool overflow = false;
};

inline Uncrunched uncrunch(const Bytes& data) {
  Strings strings;
  Uncrunched result;
  std::size_t at = 0;
  int pending = -1;
  auto get_code = [&]() -> int {
    if (pending == -1) {
      if (data.size() - at < 2) return -1;
      int a = data[at++], b = data[at++];
      pending = b & 0xF;
      return (a << 4) | (b >> 4);
    }
    if (at == data.size()) return -1;
    int code = (pending << 8) | data[at++];
    pending = -1;
    return code;
  };
  int code = get_code();
  if (code == -1) return result;
  int prev = code;
  int first_byte = strings.table[code].follower;
  result.bytes.push_back(static_cast<std::uint8_t>(first_byte));
  while ((code = get_code()) != -1) {
    std::vector<std::uint8_t> stack;
    auto push = [&](int byte) {
      stack.push_back(static_cast<std::uint8_t>(byte));
      return stack.size() < 4096;
    };
    int e = code;
    if (!strings.table[code].used) {
      push(first_byte);
      e = prev;
    }
    bool fits = true;
    while (fits && strings.table[e].pred != -1) {
      fits = push(strings.table[e].follower);
      e = strings.table[e].pred;
    }
    if (fits) {
      first_byte = strings.table[e].follower;
      fits = push(first_byte);
    }
    if (!fits) {
      result.overflow = true;
      return result;
    }
    if (strings.room > 0) {
      strings.add(prev, first_byte);
      --strings.room;
    }
    prev = code;
    result.bytes.insert(result.bytes.end(), stack.rbegin(), stack.rend());
  }
  return result;
}

// A squeezed body's bit stream one code and one bit at a time, from the code tables given.
inline Bytes squeeze_bits(const std::int16_t* lengths, const std::uint16_t* codes,
                          const Bytes& coded) {
  Bytes out;
  int byte = 0, used = 0;
  auto put_code = [&](int symbol) {
    for (int k = 0; k < lengths[symbol]; ++k) {
      byte |= ((codes[symbol] >> k) & 1) << used;
      if (++used == 8) {
        out.push_back(static_cast<std::uint8_t>(byte));
        byte = used = 0;
      }
    }
  };
  for (std::uint8_t c : coded) put_code(c);
  put_code(256);
  if (used > 0) out.push_back(static_cast<std::uint8_t>(byte));
  return out;
}

// A squeezed body decoded one bit at a time from the root, reading its own tree; the symbols
// up to the end code or the end of the bytes.
inline Bytes unsqueeze(const Bytes& body) {
  if (body.size() < 2) return {};
  auto word = [&](std::size_t at) {
    return static_cast<std::int16_t>(body[at] | (body[at + 1] << 8));
  };
  int count = word(0);
  std::size_t at = 2 + 4 * static_cast<std::size_t>(count);
  Bytes out;
  if (count == 0) return out;
  std::size_t bit = 0;
  for (;;) {
    int value = 0;
    while (value >= 0) {
      if (at + bit / 8 >= body.size()) return out;
      int b = (body[at + bit / 8] >> (bit % 8)) & 1;
      ++bit;
      value = word(2 + 4 * static_cast<std::size_t>(value) + 2 * static_cast<std::size_t>(b));
    }
    if (value == -257) return out;
    out.push_back(static_cast<std::uint8_t>(-(value + 1)));
  }
}

}  // namespace keg::reference
