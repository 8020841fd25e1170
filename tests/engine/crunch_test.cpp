#include "engine/crunch.h"

#include <gtest/gtest.h>

#include "engine/fatal.h"
#include "engine/uncrunch.h"
#include "engine_test_util.h"

namespace keg {
namespace {

using test::Bytes;
using test::hex;

Bytes crunch(const Bytes& input, std::int32_t* count = nullptr) {
  MemoryStream out;
  crunch_begin();
  for (std::uint8_t b : input) crunch_byte(b, &out);
  crunch_end(&out);
  if (count) *count = crunch_out_count;
  return test::contents(out);
}

std::int32_t crunch_count(const Bytes& input) {
  crunch_begin();
  for (std::uint8_t b : input) crunch_byte(b, nullptr);
  crunch_end(nullptr);
  return crunch_out_count;
}

Bytes uncrunch(const Bytes& data) {
  MemoryStream in = test::stream_of(data);
  unpack_remaining = static_cast<std::uint32_t>(data.size());
  uncrunch_begin();
  Bytes out;
  for (int c; (c = uncrunch_next_byte(in)) != -1;) out.push_back(static_cast<std::uint8_t>(c));
  EXPECT_EQ(uncrunch_next_byte(in), -1);
  return out;
}

struct CrunchCase {
  const char* what;
  Bytes input;
  Bytes output;
};

TEST(Crunch, WorkedExamples) {
  std::vector<CrunchCase> cases = {
      {"A", hex("41"), hex("0A 50")},
      {"AB", hex("41 42"), hex("0A 50 82")},
      {"ABABABA", hex("41 42 41 42 41 42 41"), hex("0A 50 82 D6 69 8B")},
      {"seven A", test::repeat(0x41, 7), hex("0A 5D 1F B9 00 A5")},
      {"empty: one code 0 and its half byte", {}, hex("00 00")},
  };
  for (const CrunchCase& c : cases) {
    std::int32_t count = 0;
    EXPECT_EQ(test::to_hex(crunch(c.input, &count)), test::to_hex(c.output)) << c.what;
    EXPECT_EQ(count, static_cast<std::int32_t>(c.output.size())) << c.what;
    EXPECT_EQ(crunch_count(c.input), count) << c.what;
  }
}

TEST(Crunch, WorkedExampleTableEntries) {
  crunch(hex("41 42 41 42 41 42 41"));
  EXPECT_EQ(lzw_lookup(165, 0x42), 3430);
  EXPECT_EQ(lzw_lookup(130, 0x41), 887);
  EXPECT_EQ(lzw_lookup(3430, 0x41), 2443);
  EXPECT_EQ(lzw_room, LZW_MAX_ADDED - 3);
}

TEST(Uncrunch, WorkedExamples) {
  struct Case {
    const char* what;
    const char* data;
    Bytes output;
  };
  for (const Case& c : std::vector<Case>{
           {"one code", "0A 50", hex("41")},
           {"ABABABA", "0A 50 82 D6 69 8B", hex("41 42 41 42 41 42 41")},
           {"codes made in the step that emits them", "0A 5D 1F B9 00 A5", test::repeat(0x41, 7)},
           {"empty", "", {}},
           {"a lone byte", "0A", {}},
           {"a stray last byte", "0A 50 82 D6 69 8B 77", hex("41 42 41 42 41 42 41")},
           {"a code cut short", "0A 50 82 D6", hex("41 42")},
       }) {
    EXPECT_EQ(test::to_hex(uncrunch(hex(c.data))), test::to_hex(c.output)) << c.what;
  }
}

TEST(Crunch, ExhaustedBudgetStillRoundTrips) {
  std::vector<Bytes> inputs = {test::noise(300000, 11), test::noise(200000, 12, 4),
                               test::noise(100000, 13, 40)};
  for (const Bytes& input : inputs) {
    std::int32_t count = 0;
    Bytes data = crunch(input, &count);
    EXPECT_EQ(lzw_room, 0);
    EXPECT_EQ(crunch_count(input), count);
    EXPECT_EQ(uncrunch(data), input);
    EXPECT_EQ(lzw_room, 0);
  }
}

TEST(Crunch, FailedWriteIsFatal) {
  MemoryStream out;
  out.set_write_limit(2);
  crunch_begin();
  try {
    for (std::uint8_t b : test::noise(100, 1)) crunch_byte(b, &out);
    crunch_end(&out);
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_EQ(e.message, "Write fail (disk full?)");
  }
}

TEST(Uncrunch, LoopingLinksEndInStackOverflow) {
  // Codes 165, 300, 300, 300, 300, 165. Code 300 keeps arriving unused, so the decoder adds
  // (300, 0x01): its home slot 199 is taken, and 101 slots on is slot 300 itself, a string whose
  // prefix is itself.
  try {
    uncrunch(hex("0A 51 2C 12 C1 2C 12 C0 A5"));
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_EQ(e.message, "Stack overflow\n");
  }
}

TEST(Uncrunch, AnyBytesTerminate) {
  int overflows = 0;
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    Bytes data = test::noise(seed * 37 % 3000, seed);
    try {
      uncrunch(data);
    } catch (const FatalError& e) {
      EXPECT_EQ(e.message, "Stack overflow\n");
      ++overflows;
    }
  }
  SUCCEED() << overflows << " overflows";
}

}  // namespace
}  // namespace keg
