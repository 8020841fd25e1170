/*
 * Checks NCR coding in both directions. One table of source and coded pairs drives the encode and
 * decode tests, so a change to a pair alters what both directions must do. Coded input that the
 * encoder has no way to produce gets a decoder test of its own. The last test needs no expected
 * bytes, since it decodes what was just encoded and compares that with the source.
 */
#include "engine/ncr.h"

#include <gtest/gtest.h>

#include "engine_pieces.h"
#include "reference.h"

namespace keg {
namespace {

using test::Bytes;
using test::concat;
using test::hex;
using test::repeat;

struct NcrCase {
  const char* what;
  Bytes source;
  Bytes coded;
};

// A run of three or more becomes the byte, 0x90 and the run's full length, at most 255. So 300
// bytes of 0x41 split into 255 (FF) and 45 (2D), with the byte written again between them. Each
// 0x90 in the source becomes 90 00, even within a run.
std::vector<NcrCase> worked_examples() {
  return {
      {"empty", {}, {}},
      {"one byte", hex("41"), hex("41")},
      {"run of two", hex("41 41 42"), hex("41 41 42")},
      {"run of three", hex("41 41 41 42"), hex("41 90 03 42")},
      {"run of four", hex("41 41 41 41 42"), hex("41 90 04 42")},
      {"flag byte", hex("90"), hex("90 00")},
      {"flag run", hex("90 90 90 90"), hex("90 00 90 00 90 00 90 00")},
      {"flags between", hex("58 90 90 90 59"), hex("58 90 00 90 00 90 00 59")},
      {"255", repeat(0x41, 255), hex("41 90 FF")},
      {"256", repeat(0x41, 256), hex("41 90 FF 41")},
      {"257", repeat(0x41, 257), hex("41 90 FF 41 41")},
      {"300", repeat(0x41, 300), hex("41 90 FF 41 90 2D")},
      {"zeros round a flag", concat({repeat(0, 10), hex("90"), repeat(0, 3)}),
       hex("00 90 0A 90 00 00 90 03")},
      {"ends inside a run", hex("42 41 41 41"), hex("42 41 90 03")},
      {"ends on a run of two", hex("42 41 41"), hex("42 41 41")},
      {"ends with the flag", hex("41 90"), hex("41 90 00")},
      {"run after a flag", hex("90 41 41 41"), hex("90 00 41 90 03")},
  };
}

// The engine's block forms and the plain reference both give the worked examples.
TEST(Ncr, WorkedExamplesEncode) {
  for (const NcrCase& c : worked_examples()) {
    EXPECT_EQ(test::to_hex(test::ncr_blocks(c.source)), test::to_hex(c.coded)) << c.what;
    EXPECT_EQ(test::to_hex(reference::ncr_encode(c.source)), test::to_hex(c.coded)) << c.what;
  }
}

TEST(Ncr, WorkedExamplesDecode) {
  for (const NcrCase& c : worked_examples()) {
    EXPECT_EQ(test::to_hex(test::ncr_unblock(c.coded)), test::to_hex(c.source)) << c.what;
    EXPECT_EQ(test::to_hex(reference::ncr_decode(c.coded)), test::to_hex(c.source)) << c.what;
  }
}

TEST(Ncr, DecoderRepeatCodesTheEncoderNeverWrites) {
  // The count includes the literal already written, so 01 adds nothing and 02 adds one copy.
  EXPECT_EQ(test::ncr_unblock(hex("41 90 01")), hex("41"));
  EXPECT_EQ(test::ncr_unblock(hex("41 90 02")), hex("41 41"));
  // A literal 0x90 does not become the byte that repeat codes repeat.
  EXPECT_EQ(test::ncr_unblock(hex("41 90 00 90 03")), hex("41 90 41 41"));
  // A flag as the last byte writes nothing.
  EXPECT_EQ(test::ncr_unblock(hex("41 90")), hex("41"));
  // A repeat before any literal repeats a 0 byte.
  EXPECT_EQ(test::ncr_unblock(hex("90 03 41")), hex("00 00 41"));
}

TEST(Ncr, RoundTripsRunsAroundTheFlagAndTheRunLimit) {
  std::vector<Bytes> sources;
  // 255 and 510 fill one and two repeat codes exactly; 256 and 511 leave a single byte over.
  for (std::size_t n : {1u, 2u, 3u, 254u, 255u, 256u, 257u, 510u, 511u, 1000u}) {
    sources.push_back(repeat(0x41, n));
    sources.push_back(repeat(0x90, n));
    sources.push_back(concat({repeat(0x90, 2), repeat(0x41, n), repeat(0x90, 1), repeat(0, n)}));
  }
  sources.push_back(test::noise(20000, 7, 3));
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  sources.push_back(all);
  for (const Bytes& s : sources) {
    Bytes coded = test::ncr_blocks(s);
    // The worst case is a source of flags alone, which doubles exactly; a three-byte repeat code
    // replaces at least three bytes.
    EXPECT_LE(coded.size(), 2 * s.size());
    EXPECT_EQ(test::ncr_unblock(coded), s) << "size " << s.size();
  }
}

}  // namespace
}  // namespace keg
