// The packing loops work on blocks with state in registers, an exact-match index beside the
// string table and the crunch kept from the measuring pass. Each must give the bytes of the
// plain definitions: the pulled NCR encoder, add_crc byte by byte, and a string table that
// walks its chains and probes slot by slot, written out here from the format's rules alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "engine/crc.h"
#include "engine/crunch.h"
#include "engine/engine.h"
#include "engine/lzw.h"
#include "engine/ncr.h"
#include "engine/squeeze.h"
#include "engine_test_util.h"

namespace keg {
namespace {

using test::Bytes;

Bytes pulled_ncr(const Bytes& input) {
  MemoryStream in = test::stream_of(input);
  ncr_encode_state = 0;
  Bytes out;
  for (int c; (c = ncr_encode_next(in)) != -1;) out.push_back(static_cast<std::uint8_t>(c));
  return out;
}

Bytes block_ncr(const Bytes& input, std::size_t block) {
  Bytes out;
  auto emit = [&](int c) { out.push_back(static_cast<std::uint8_t>(c)); };
  NcrRun run;
  for (std::size_t at = 0; at < input.size(); at += block) {
    ncr_encode_block(run, input.data() + at, std::min(block, input.size() - at), emit);
  }
  ncr_encode_finish(run, emit);
  return out;
}

// Crunch by the letter: a lookup walks the chain from the pair's hash slot, an addition probes
// one slot at a time from 101 past the chain's end.
Bytes plain_crunch(const Bytes& coded) {
  struct Entry {
    bool used = false;
    int next = 0, pred = 0, follower = 0;
  };
  std::vector<Entry> table(4096);
  auto lookup = [&](int pred, int byte) {
    for (int r = lzw_hash(pred, byte);; r = table[r].next) {
      if (table[r].used && table[r].pred == pred && table[r].follower == byte) return r;
      if (table[r].next == 0) return -1;
    }
  };
  auto add = [&](int pred, int byte) {
    int slot = lzw_hash(pred, byte);
    if (table[slot].used) {
      int end = slot;
      while (table[end].next != 0) end = table[end].next;
      slot = (end + 101) & 0xFFF;
      while (table[slot].used) slot = (slot + 1) & 0xFFF;
      table[end].next = slot;
    }
    table[slot] = Entry{true, 0, pred, byte};
  };
  for (int b = 0; b < 256; ++b) add(-1, b);

  std::vector<int> codes;
  int room = 3840;
  int current = 0;
  for (std::size_t i = 0; i < coded.size(); ++i) {
    int c = coded[i];
    if (i == 0) {
      current = lookup(-1, c);
      continue;
    }
    int k = lookup(current, c);
    if (k != -1) {
      current = k;
      continue;
    }
    codes.push_back(current);
    if (room > 0) {
      add(current, c);
      --room;
    }
    current = lookup(-1, c);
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

// Words drawn from a small vocabulary of random bytes: crunch beats the other methods by far,
// and enough of it makes a crunched body larger than the pass keeps.
Bytes vocabulary_text(std::size_t size, std::uint32_t seed, int words) {
  std::vector<Bytes> vocabulary;
  for (int w = 0; w < words; ++w) vocabulary.push_back(test::noise(3 + w % 5, seed + w));
  Bytes out;
  Bytes pick = test::noise(size, seed ^ 0x5A5A);
  for (std::size_t i = 0; out.size() < size; ++i) {
    const Bytes& word = vocabulary[pick[i % pick.size()] % words];
    out.insert(out.end(), word.begin(), word.end());
  }
  out.resize(size);
  return out;
}

struct Packed {
  int method;
  EntryHeader header;
  Bytes body;
};

Packed encode(const Bytes& input) {
  MemoryStream in = test::stream_of(input);
  MemoryStream archive;
  Packed p;
  p.method = encode_entry(in, archive, p.header, EngineReport{});
  p.body = test::contents(archive);
  return p;
}

TEST(PackingLoops, BlockNcrCodesAsThePulledEncoder) {
  std::vector<std::pair<const char*, Bytes>> inputs = {
      {"empty", {}},
      {"one byte", {0x41}},
      {"one flag", {0x90}},
      {"flags in a row", test::repeat(0x90, 5)},
      {"pair", {0x41, 0x41}},
      {"run then flag", test::concat({test::repeat(0x41, 7), {0x90, 0x90, 0x42}})},
      {"run of 254", test::repeat(0x33, 254)},
      {"run of 255", test::repeat(0x33, 255)},
      {"run of 256", test::repeat(0x33, 256)},
      {"run of 257", test::repeat(0x33, 257)},
      {"run of 511", test::repeat(0x33, 511)},
      {"runs and flags", test::noise(5000, 3, 3)},
      {"noise with flags", test::concat({test::noise(3000, 4), test::repeat(0x90, 300)})},
  };
  for (const auto& [what, input] : inputs) {
    Bytes expected = pulled_ncr(input);
    // Block edges inside runs, between a flag and its zero, everywhere.
    for (std::size_t block :
         {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{255}, std::size_t{4096}}) {
      EXPECT_EQ(test::to_hex(block_ncr(input, block)), test::to_hex(expected))
          << what << ", blocks of " << block;
    }
  }
}

TEST(PackingLoops, BlockCrcIsTheBytewiseCrc) {
  Bytes data = test::noise(1000, 9);
  for (std::size_t offset : {0, 1, 3}) {
    for (std::size_t length : {0, 1, 7, 8, 9, 15, 16, 17, 100, 997}) {
      std::uint16_t bytewise = 0x1234;
      for (std::size_t i = 0; i < length; ++i) bytewise = add_crc(bytewise, data[offset + i]);
      EXPECT_EQ(crc_block(0x1234, data.data() + offset, length), bytewise)
          << offset << "+" << length;
    }
  }
  Bytes check = test::from_text("123456789");
  EXPECT_EQ(crc_block(0, check.data(), check.size()), 0xBB3D);
}

TEST(PackingLoops, CrunchedBodiesAreThePlainCrunch) {
  struct Case {
    const char* what;
    Bytes input;
  };
  // The large case first: the small ones after it prove that a full table is cleared.
  std::vector<Case> cases = {
      {"larger than the kept crunch", vocabulary_text(1500000, 21, 4000)},
      {"just a few words", vocabulary_text(300, 22, 8)},
      {"kept crunch", vocabulary_text(100000, 23, 300)},
      {"runs and flags", test::concat({vocabulary_text(20000, 24, 40), test::repeat(0x90, 40),
                                       test::repeat(0x20, 600), vocabulary_text(20000, 25, 40)})},
  };
  for (const Case& c : cases) {
    Packed p = encode(c.input);
    ASSERT_EQ(p.method, METHOD_CRUNCHED) << c.what;
    Bytes expected = plain_crunch(pulled_ncr(c.input));
    EXPECT_EQ(p.body == expected, true)
        << c.what << ": " << p.body.size() << " bytes against " << expected.size();
    EXPECT_EQ(p.header.size, expected.size()) << c.what;
    EXPECT_EQ(p.header.length, c.input.size()) << c.what;
  }
  EXPECT_GT(plain_crunch(pulled_ncr(cases[0].input)).size(), CRUNCH_KEPT_SIZE);
}

TEST(PackingLoops, SqueezedBodiesAreThePulledSqueeze) {
  // Skewed bytes with runs: squeeze wins; the pulled writer runs from the same code tables.
  Bytes input = test::noise(200000, 31, 6);
  for (std::size_t i = 0; i < input.size(); i += 97) input[i] = 0x90;
  Packed p = encode(input);
  ASSERT_EQ(p.method, METHOD_SQUEEZED);
  MemoryStream again = test::stream_of(input);
  MemoryStream out;
  squeeze_write_tree(out);
  ncr_encode_state = 0;
  squeeze_out_symbol = 0;
  squeeze_out_left = 0;
  for (int b; (b = squeeze_next_byte(again)) != -1;) out.put(b);
  EXPECT_EQ(p.body == test::contents(out), true);
  EXPECT_EQ(p.header.size, out.size());
}

}  // namespace
}  // namespace keg
