// The packing loops work on blocks with state in registers, an exact-match index beside the
// string table and the crunch kept from the measuring pass. Each must give the bytes of the
// plain definitions (reference.h): the pulled NCR encoder, add_crc byte by byte, and a string
// table that walks its chains and probes slot by slot.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "engine/crc.h"
#include "engine/crunch.h"
#include "engine/encoder.h"
#include "engine/engine.h"
#include "engine_pieces.h"
#include "reference.h"

namespace keg {
namespace {

using test::Bytes;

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

Packed encode(Encoder& encoder, const Bytes& input) {
  MemoryStream in = test::stream_of(input);
  MemoryStream archive;
  Packed p;
  EncodeResult result = encode_entry(encoder, in, archive, p.header);
  EXPECT_EQ(result.status, EncodeStatus::ok);
  p.method = result.method;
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
    Bytes expected = reference::ncr_encode(input);
    // Block edges inside runs, between a flag and its zero, everywhere.
    for (std::size_t block :
         {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{255}, std::size_t{4096}}) {
      EXPECT_EQ(test::to_hex(test::ncr_blocks(input, block)), test::to_hex(expected))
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
  Encoder encoder;
  for (const Case& c : cases) {
    Packed p = encode(encoder, c.input);
    ASSERT_EQ(p.method, METHOD_CRUNCHED) << c.what;
    Bytes expected = reference::crunch(reference::ncr_encode(c.input));
    EXPECT_EQ(p.body == expected, true)
        << c.what << ": " << p.body.size() << " bytes against " << expected.size();
    EXPECT_EQ(p.header.size, expected.size()) << c.what;
    EXPECT_EQ(p.header.length, c.input.size()) << c.what;
  }
  EXPECT_GT(reference::crunch(reference::ncr_encode(cases[0].input)).size(), CRUNCH_KEPT_SIZE);
}

TEST(PackingLoops, SqueezedBodiesAreThePlainSqueeze) {
  // Skewed bytes with runs: squeeze wins; the plain writer runs from the same code tables.
  Bytes input = test::noise(200000, 31, 6);
  for (std::size_t i = 0; i < input.size(); i += 97) input[i] = 0x90;
  Encoder encoder;
  Packed p = encode(encoder, input);
  ASSERT_EQ(p.method, METHOD_SQUEEZED);
  const SqueezeModel& model = encoder.state().squeeze;
  MemoryStream tree;
  PackBlock block;
  PackSink sink{tree, block};
  std::uint32_t tree_size = model.squeeze_write_tree(sink);
  ASSERT_TRUE(sink.finish());
  Bytes expected = test::concat(
      {test::contents(tree), reference::squeeze_bits(model.squeeze_code_length, model.squeeze_code,
                                                     reference::ncr_encode(input))});
  EXPECT_EQ(tree.size(), tree_size);
  EXPECT_EQ(p.body == expected, true);
  EXPECT_EQ(p.header.size, expected.size());
}

}  // namespace
}  // namespace keg
