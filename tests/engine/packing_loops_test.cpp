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
      {"larger than the kept crunch", test::vocabulary_text(3000000, 21, 4000)},
      {"just a few words", test::vocabulary_text(300, 22, 8)},
      {"kept crunch", test::vocabulary_text(100000, 23, 300)},
      {"runs and flags",
       test::concat({test::vocabulary_text(20000, 24, 40), test::repeat(0x90, 40),
                     test::repeat(0x20, 600), test::vocabulary_text(20000, 25, 40)})},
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
  EXPECT_GT(reference::crunch(reference::ncr_encode(cases[0].input)).size(), PACK_KEPT_SIZE);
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

// The body each method's plain definition gives for input; a squeezed body uses the code of
// the encoder's last measure.
Bytes plain_body(const Encoder& encoder, int method, const Bytes& input) {
  switch (method) {
    case METHOD_STORED:
      return input;
    case METHOD_PACKED:
      return reference::ncr_encode(input);
    case METHOD_SQUEEZED: {
      const SqueezeModel& model = const_cast<Encoder&>(encoder).state().squeeze;
      MemoryStream tree;
      PackBlock block;
      PackSink sink{tree, block};
      model.squeeze_write_tree(sink);
      EXPECT_TRUE(sink.finish());
      return test::concat({test::contents(tree),
                           reference::squeeze_bits(model.squeeze_code_length, model.squeeze_code,
                                                   reference::ncr_encode(input))});
    }
    default:
      return reference::crunch(reference::ncr_encode(input));
  }
}

// An entry whose source (or crunch) fits what the measuring pass keeps is written from memory;
// a larger one is packed again from the source. Either way, and whether it is written straight
// after its measure or saved and restored after others were measured, it is the plain body,
// and a source that did not change is not taken for one that did: by every method, at the
// sizes on both sides of the limit.
TEST(PackingLoops, KeptEntriesAreThePlainBodies) {
  const std::size_t limit = PACK_KEPT_SIZE;
  // Noise with a long run now and then: the runs pay for nothing but the NCR coding.
  auto runs_in_noise = [](std::size_t size) {
    Bytes out = test::noise(size, 41);
    for (std::size_t at = 0; at + 255 < size; at += 4001) std::fill_n(out.begin() + at, 255, 0x41);
    return out;
  };
  auto skewed = [](std::size_t size) {
    Bytes out = test::noise(size, 31, 6);
    for (std::size_t i = 0; i < size; i += 97) out[i] = 0x90;
    return out;
  };
  // The shortest prefix of text whose crunch is longer than the limit: the prefix one byte
  // shorter crunches to the limit or less, and both are longer than the limit.
  const Bytes text = test::vocabulary_text(3 * limit, 43, 4000);
  Encoder finder;
  std::size_t low = limit, high = text.size();
  while (low + 1 < high) {
    std::size_t mid = (low + high) / 2;
    MemoryStream in = test::stream_of(Bytes(text.begin(), text.begin() + mid));
    PackMeasure m;
    ASSERT_EQ(finder.measure(in, m), EncodeStatus::ok);
    (m.size > limit ? high : low) = mid;
  }
  const Bytes crunch_fits(text.begin(), text.begin() + low);
  const Bytes crunch_over(text.begin(), text.begin() + high);

  struct Case {
    std::string what;
    int method;
    Bytes input;
  };
  std::vector<Case> cases = {
      {"crunch of the limit or less", METHOD_CRUNCHED, crunch_fits},
      {"crunch over the limit", METHOD_CRUNCHED, crunch_over},
  };
  // A length of whole blocks over the limit: the two passes see the same blocks.
  for (std::size_t size : {limit - 1, limit, limit + 1, limit + PACK_BLOCK}) {
    const std::string at = " of " + std::to_string(size);
    cases.push_back({"noise" + at, METHOD_STORED, test::noise(size, 40)});
    cases.push_back({"runs in noise" + at, METHOD_PACKED, runs_in_noise(size)});
    cases.push_back({"skewed" + at, METHOD_SQUEEZED, skewed(size)});
    cases.push_back({"text" + at, METHOD_CRUNCHED, test::vocabulary_text(size, 44, 300)});
  }
  const Bytes between = test::vocabulary_text(limit / 2, 45, 300);
  Encoder encoder;
  for (const Case& c : cases) {
    Packed straight = encode(encoder, c.input);
    ASSERT_EQ(straight.method, c.method) << c.what;
    const Bytes expected = plain_body(encoder, c.method, c.input);
    EXPECT_EQ(straight.body == expected, true) << c.what << ", written after its measure";

    MemoryStream source = test::stream_of(c.input);
    PackMeasure measure;
    ASSERT_EQ(encoder.measure(source, measure), EncodeStatus::ok);
    MeasuredPass pass;
    encoder.save(measure, pass);
    EXPECT_LE(pass.held_bytes(), measure.size + sizeof(SqueezeModel)) << c.what;
    encode(encoder, between);
    encoder.restore(pass);
    MemoryStream archive;
    EntryHeader header;
    ASSERT_EQ(encoder.write(source, archive, measure, header), EncodeStatus::ok) << c.what;
    EXPECT_EQ(test::contents(archive) == expected, true) << c.what << ", saved and restored";
    EXPECT_EQ(header.size, expected.size()) << c.what;
    EXPECT_EQ(header.length, c.input.size()) << c.what;
    EXPECT_EQ(header.crc, straight.header.crc) << c.what;
  }
}

}  // namespace
}  // namespace keg
