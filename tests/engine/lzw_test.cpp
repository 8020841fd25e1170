#include "engine/lzw.h"

#include <gtest/gtest.h>

#include <set>

#include <memory>

namespace keg {
namespace {

// A fresh table of its own for each test.
std::unique_ptr<LzwStrings> fresh() {
  auto s = std::make_unique<LzwStrings>(lzw_initial);
  s->lzw_init();
  return s;
}

TEST(LzwHash, WorkedValues) {
  struct Case {
    int pred;
    int byte;
    int hash;
  };
  for (Case c : {Case{-1, 0x00, 2048}, Case{-1, 0x01, 0}, Case{-1, 0x02, 64}, Case{-1, 0x41, 64},
                 Case{165, 0x42, 3329}}) {
    EXPECT_EQ(lzw_hash(c.pred, c.byte), c.hash) << c.pred << "," << c.byte;
  }
}

TEST(LzwInit, SingleByteCodes) {
  auto s = fresh();
  struct Case {
    int byte;
    int code;
  };
  // The eight bytes that find their home slot taken, then a few that do not.
  for (Case c :
       {Case{0x41, 165}, Case{0x62, 2360}, Case{0x81, 357}, Case{0x84, 561}, Case{0xB4, 3865},
        Case{0xD8, 2295}, Case{0xF2, 48}, Case{0xFC, 765}, Case{0x00, 2048}, Case{0x01, 0},
        Case{0x02, 64}, Case{0x42, 130}, Case{0x61, 2192}, Case{0x20, 1999}}) {
    EXPECT_EQ(s->lzw_lookup(-1, c.byte), c.code) << "byte " << c.byte;
  }
  int probed = 0;
  std::set<int> codes;
  for (int b = 0; b < 256; ++b) {
    int code = s->lzw_lookup(-1, b);
    ASSERT_GE(code, 0);
    EXPECT_EQ(s->lzw_table[code].follower, b);
    EXPECT_EQ(s->lzw_table[code].pred, -1);
    EXPECT_TRUE(s->lzw_table[code].used);
    codes.insert(code);
    if (code != lzw_hash(-1, b)) ++probed;
  }
  EXPECT_EQ(codes.size(), 256u);
  EXPECT_EQ(probed, 8);
  EXPECT_EQ(s->lzw_table[64].next, 165);  // byte 0x02's slot links on to byte 0x41
}

TEST(LzwAdd, ProbesPastTheChainEnd) {
  auto s = fresh();
  EXPECT_EQ(s->lzw_add(165, 0x42), 3430);
  EXPECT_EQ(s->lzw_table[3329].next, 3430);
  EXPECT_EQ(s->lzw_lookup(165, 0x42), 3430);
  EXPECT_EQ(s->lzw_chain_end(3329), 3430);
}

TEST(LzwLookup, UnusedHomeSlotIsAbsent) {
  auto s = fresh();
  int pred = 0;
  while (s->lzw_table[lzw_hash(pred, 0x33)].used) ++pred;
  EXPECT_EQ(s->lzw_lookup(pred, 0x33), -1);
  // A pair whose home slot is used but that is not on the chain.
  EXPECT_EQ(s->lzw_lookup(165, 0x42), -1);
}

TEST(LzwAdd, BudgetFillsEverySlotWrappingPast4095) {
  auto s = fresh();
  std::set<int> codes;
  int wraps = 0;
  for (int i = 0; i < LZW_MAX_ADDED; ++i) {
    int pred = i % 4096, byte = (i * 7) & 0xFF;
    int home = lzw_hash(pred, byte);
    int start =
        s->lzw_table[home].used ? (s->lzw_chain_end(home) + LZW_PROBE_OFFSET) & 0xFFF : home;
    int code = s->lzw_add(pred, byte);
    ASSERT_GE(code, 0);
    ASSERT_LT(code, LZW_TABLE_SIZE);
    if (code < start) ++wraps;
    EXPECT_TRUE(codes.insert(code).second) << "slot handed out twice: " << code;
  }
  for (const LzwEntry& e : s->lzw_table) ASSERT_TRUE(e.used);
  EXPECT_GT(wraps, 0);
  // Past the budget there is no slot; the guard ends the process instead of probing for ever.
  EXPECT_DEATH(s->lzw_add(5, 5), "");
}

}  // namespace
}  // namespace keg
