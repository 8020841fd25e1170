#include "engine/crunch.h"

#include <gtest/gtest.h>

#include <memory>

#include "engine/uncrunch.h"
#include "engine_pieces.h"
#include "reference.h"

namespace keg {
namespace {

using test::Bytes;
using test::hex;

// One cruncher and one uncruncher for all the cases of a test, as a run reuses them: what one
// stream leaves in the table must not reach the next.
struct Codecs {
  std::unique_ptr<Cruncher> cruncher = std::make_unique<Cruncher>();
  std::unique_ptr<Uncruncher> uncruncher = std::make_unique<Uncruncher>();

  Bytes crunch(const Bytes& input, std::int32_t* count = nullptr) {
    return test::crunch(*cruncher, input, count);
  }
  // Counting only: the bytes are dropped.
  std::int32_t crunch_count(const Bytes& input) {
    struct Drop {
      void put(int) {}
    } drop;
    cruncher->crunch_begin();
    CrunchEncoder<Drop> e(*cruncher, drop);
    for (std::uint8_t b : input) e.byte(b);
    e.end();
    e.store(*cruncher);
    return cruncher->crunch_out_count;
  }
  reference::Uncrunched uncrunch(const Bytes& data) { return test::uncrunch(*uncruncher, data); }
};

struct CrunchCase {
  const char* what;
  Bytes input;
  Bytes output;
};

TEST(Crunch, WorkedExamples) {
  Codecs codecs;
  std::vector<CrunchCase> cases = {
      {"A", hex("41"), hex("0A 50")},
      {"AB", hex("41 42"), hex("0A 50 82")},
      {"ABABABA", hex("41 42 41 42 41 42 41"), hex("0A 50 82 D6 69 8B")},
      {"seven A", test::repeat(0x41, 7), hex("0A 5D 1F B9 00 A5")},
      {"empty: one code 0 and its half byte", {}, hex("00 00")},
  };
  for (const CrunchCase& c : cases) {
    std::int32_t count = 0;
    EXPECT_EQ(test::to_hex(codecs.crunch(c.input, &count)), test::to_hex(c.output)) << c.what;
    EXPECT_EQ(count, static_cast<std::int32_t>(c.output.size())) << c.what;
    EXPECT_EQ(codecs.crunch_count(c.input), count) << c.what;
    if (!c.input.empty()) {
      EXPECT_EQ(test::to_hex(reference::crunch(c.input)), test::to_hex(c.output)) << c.what;
    }
  }
}

TEST(Crunch, WorkedExampleTableEntries) {
  Codecs codecs;
  codecs.crunch(hex("41 42 41 42 41 42 41"));
  const LzwStrings& s = codecs.cruncher->strings;
  EXPECT_EQ(s.lzw_lookup(165, 0x42), 3430);
  EXPECT_EQ(s.lzw_lookup(130, 0x41), 887);
  EXPECT_EQ(s.lzw_lookup(3430, 0x41), 2443);
  EXPECT_EQ(s.lzw_room, LZW_MAX_ADDED - 3);
}

TEST(Uncrunch, WorkedExamples) {
  struct Case {
    const char* what;
    const char* data;
    Bytes output;
  };
  Codecs codecs;
  for (const Case& c : std::vector<Case>{
           {"one code", "0A 50", hex("41")},
           {"ABABABA", "0A 50 82 D6 69 8B", hex("41 42 41 42 41 42 41")},
           {"codes made in the step that emits them", "0A 5D 1F B9 00 A5", test::repeat(0x41, 7)},
           {"empty", "", {}},
           {"a lone byte", "0A", {}},
           {"a stray last byte", "0A 50 82 D6 69 8B 77", hex("41 42 41 42 41 42 41")},
           {"a code cut short", "0A 50 82 D6", hex("41 42")},
       }) {
    reference::Uncrunched got = codecs.uncrunch(hex(c.data));
    EXPECT_EQ(test::to_hex(got.bytes), test::to_hex(c.output)) << c.what;
    EXPECT_FALSE(got.overflow) << c.what;
    EXPECT_EQ(test::to_hex(reference::uncrunch(hex(c.data)).bytes), test::to_hex(c.output))
        << c.what;
  }
}

TEST(Crunch, ExhaustedBudgetStillRoundTrips) {
  Codecs codecs;
  std::vector<Bytes> inputs = {test::noise(300000, 11), test::noise(200000, 12, 4),
                               test::noise(100000, 13, 40)};
  for (const Bytes& input : inputs) {
    std::int32_t count = 0;
    Bytes data = codecs.crunch(input, &count);
    EXPECT_EQ(codecs.cruncher->strings.lzw_room, 0);
    EXPECT_EQ(codecs.crunch_count(input), count);
    EXPECT_EQ(data, reference::crunch(input));
    EXPECT_EQ(codecs.uncrunch(data).bytes, input);
    EXPECT_EQ(codecs.uncruncher->strings.lzw_room, 0);
  }
}

TEST(Uncrunch, LoopingLinksOverflowTheStack) {
  // Codes 165, 300, 300, 300, 300, 165. Code 300 keeps arriving unused, so the decoder adds
  // (300, 0x01): its home slot 199 is taken, and 101 slots on is slot 300 itself, a string whose
  // prefix is itself.
  Codecs codecs;
  Bytes data = hex("0A 51 2C 12 C1 2C 12 C0 A5");
  reference::Uncrunched got = codecs.uncrunch(data);
  EXPECT_TRUE(got.overflow);
  reference::Uncrunched expected = reference::uncrunch(data);
  EXPECT_TRUE(expected.overflow);
  EXPECT_EQ(got.bytes, expected.bytes);
}

// Any bytes at all end, in the bytes the plain decoder gives and with its verdict on the stack;
// among so many, some must make links that loop.
TEST(Uncrunch, AnyBytesDecodeAsThePlainDecoder) {
  Codecs codecs;
  int overflows = 0;
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    Bytes data = test::noise(seed * 37 % 3000, seed);
    reference::Uncrunched got = codecs.uncrunch(data);
    reference::Uncrunched expected = reference::uncrunch(data);
    ASSERT_EQ(got.overflow, expected.overflow) << "seed " << seed;
    ASSERT_EQ(got.bytes, expected.bytes) << "seed " << seed;
    if (got.overflow) ++overflows;
  }
  EXPECT_GT(overflows, 0);
}

}  // namespace
}  // namespace keg
