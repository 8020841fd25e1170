#include "engine/squeeze.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/fatal.h"
#include "engine/ncr.h"
#include "engine/unsqueeze.h"
#include "engine_test_util.h"

namespace keg {
namespace {

using test::Bytes;
using test::hex;

// The analysis and output passes as the packing driver runs them, squeeze only.
struct Squeezed {
  std::int32_t estimate;
  Bytes body;
};

Squeezed squeeze(const Bytes& source) {
  MemoryStream in = test::stream_of(source);
  squeeze_init();
  ncr_encode_state = 0;
  for (int c; (c = ncr_encode_next(in)) != -1;) squeeze_count(c);
  Squeezed result;
  result.estimate = squeeze_estimate();
  in.seek(0, Whence::set);
  ncr_encode_state = 0;
  MemoryStream out;
  std::int32_t written = squeeze_entry(in, out);
  result.body = test::contents(out);
  EXPECT_EQ(written, static_cast<std::int32_t>(result.body.size()));
  return result;
}

// Decodes a body back to the NCR-coded bytes.
Bytes unsqueeze(const Bytes& body, std::size_t* stopped_at = nullptr) {
  MemoryStream in = test::stream_of(body);
  unpack_remaining = static_cast<std::uint32_t>(body.size());
  unsqueeze_read_tree(in);
  Bytes out;
  for (int c; (c = unsqueeze_next(in)) != -1;) out.push_back(static_cast<std::uint8_t>(c));
  if (stopped_at) *stopped_at = static_cast<std::size_t>(in.tell());
  return out;
}

int max_code_length() {
  return *std::max_element(std::begin(squeeze_code_length), std::end(squeeze_code_length));
}

struct Code {
  int symbol;
  int length;
  int value;
};

struct WorkedCase {
  const char* source;
  int root;
  std::int32_t size;
  std::vector<Code> codes;
  const char* body;
};

TEST(Squeeze, WorkedExamples) {
  std::vector<WorkedCase> cases = {
      {"", 256, 2, {{256, 0, 0}}, "00 00"},
      {"a", 257, 7, {{'a', 1, 0}, {256, 1, 1}}, "01 00 9E FF FF FE 02"},
      {"aab", 258, 11, {{'a', 1, 0}, {'b', 2, 1}, {256, 2, 3}}, "02 00 9E FF 01 00 9D FF FF FE 34"},
      {"abc",
       259,
       15,
       {{'b', 2, 0}, {'a', 2, 1}, {'c', 2, 2}, {256, 2, 3}},
       "03 00 01 00 02 00 9D FF 9C FF 9E FF FF FE E1"},
  };
  for (const WorkedCase& c : cases) {
    SCOPED_TRACE(c.source);
    Squeezed s = squeeze(test::from_text(c.source));
    EXPECT_EQ(squeeze_root, c.root);
    EXPECT_EQ(s.estimate, c.size);
    for (const Code& code : c.codes) {
      EXPECT_EQ(squeeze_code_length[code.symbol], code.length) << "symbol " << code.symbol;
      EXPECT_EQ(squeeze_code[code.symbol], code.value) << "symbol " << code.symbol;
    }
    EXPECT_EQ(test::to_hex(s.body), test::to_hex(hex(c.body)));
  }
}

TEST(Squeeze, TreeShapesOfTheWorkedExamples) {
  squeeze(test::from_text("abc"));
  auto children = [](int node) {
    return std::pair<int, int>(squeeze_nodes[node].left, squeeze_nodes[node].right);
  };
  EXPECT_EQ(children(257), std::make_pair(int{'a'}, 256));
  EXPECT_EQ(children(258), std::make_pair(int{'b'}, int{'c'}));
  EXPECT_EQ(children(259), std::make_pair(258, 257));

  // The leaf ties with node 257 on weight and goes first for its lower height.
  squeeze(test::from_text("aab"));
  EXPECT_EQ(children(257), std::make_pair(int{'b'}, 256));
  EXPECT_EQ(squeeze_nodes[257].weight, 2);
  EXPECT_EQ(squeeze_nodes[257].height, 1);
  EXPECT_EQ(children(258), std::make_pair(int{'a'}, 257));
}

TEST(Squeeze, AllByteValuesGive257LeavesAndRoot512) {
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  all.push_back(0x41);  // keeps 0x90 (coded 90 00) from being the only doubled symbol
  Squeezed s = squeeze(all);
  EXPECT_EQ(squeeze_root, 512);
  EXPECT_EQ(s.estimate, static_cast<std::int32_t>(s.body.size()));
  EXPECT_EQ(s.body[0] | (s.body[1] << 8), 256);
}

TEST(Squeeze, FibonacciCountsNeedASecondAttempt) {
  squeeze_init();
  std::uint32_t a = 1, b = 1;
  for (int symbol = 0; symbol < 24; ++symbol) {
    for (std::uint32_t k = 0; k < a; ++k) squeeze_count(symbol);
    std::uint32_t next = a + b;
    a = b;
    b = next;
  }
  std::int32_t size = squeeze_estimate();
  // Two halvings: the largest count, 46368, keeps a weight of a quarter.
  EXPECT_EQ(squeeze_nodes[23].weight, 46368 / 4);
  EXPECT_EQ(max_code_length(), 16);
  std::uint64_t bits = 0;
  for (int s = 0; s < SQUEEZE_SYMBOLS; ++s) bits += squeeze_code_length[s] * squeeze_counts[s];
  EXPECT_EQ(size, static_cast<std::int32_t>((bits + 7) / 8 + 4 * (squeeze_root - 256) + 2));
}

TEST(Squeeze, FibonacciBodyRoundTripsWithSixteenBitCodes) {
  Bytes source;
  std::uint32_t a = 1, b = 1;
  for (int symbol = 0; symbol < 24; ++symbol) {
    // Alternating symbols, so that NCR leaves the counts alone (no runs of three).
    for (std::uint32_t k = 0; k < a; ++k) {
      source.push_back(static_cast<std::uint8_t>(0x20 + symbol));
      source.push_back(static_cast<std::uint8_t>(0xA0 + (k & 1)));
    }
    std::uint32_t next = a + b;
    a = b;
    b = next;
  }
  Squeezed s = squeeze(source);
  EXPECT_LE(max_code_length(), 16);
  EXPECT_EQ(s.estimate, static_cast<std::int32_t>(s.body.size()));
  EXPECT_EQ(unsqueeze(s.body), source);
}

TEST(Squeeze, WeightSaturatesWhileTheCountStaysExact) {
  squeeze_init();
  for (int k = 0; k < 70000; ++k) squeeze_count('A');
  squeeze_count('B');
  EXPECT_EQ(squeeze_nodes['A'].weight, 0xFFFF);
  EXPECT_EQ(squeeze_counts['A'], 70000u);
  // A gets a 1-bit code, B and the end symbol 2 bits: 70004 bits, 8751 bytes, two inner nodes.
  EXPECT_EQ(squeeze_estimate(), 8751 + 4 * 2 + 2);
  EXPECT_EQ(squeeze_code_length['A'], 1);
}

TEST(Squeeze, EstimateEqualsTheWrittenBodyAndTheBodyDecodes) {
  std::vector<Bytes> sources = {
      test::noise(5000, 1, 2),  test::noise(5000, 2, 17), test::noise(40000, 3),
      test::repeat(0x90, 1000), test::repeat(0x41, 5000),
  };
  Bytes ramp;
  for (int i = 0; i < 3000; ++i) ramp.push_back(static_cast<std::uint8_t>((i * i) % 251));
  sources.push_back(ramp);
  for (const Bytes& source : sources) {
    Squeezed s = squeeze(source);
    EXPECT_EQ(s.estimate, static_cast<std::int32_t>(s.body.size()));
    MemoryStream in = test::stream_of(source);
    ncr_encode_state = 0;
    Bytes coded;
    for (int c; (c = ncr_encode_next(in)) != -1;) coded.push_back(static_cast<std::uint8_t>(c));
    std::size_t stopped = 0;
    EXPECT_EQ(unsqueeze(s.body, &stopped), coded);
    EXPECT_EQ(stopped, s.body.size()) << "the end code leaves the stream at the body's end";
  }
}

TEST(Squeeze, FailedHeaderWriteIsFatal) {
  for (std::size_t limit : {0u, 1u, 3u}) {
    squeeze_init();
    squeeze_count('a');
    squeeze_estimate();
    MemoryStream out;
    out.set_write_limit(limit);
    MemoryStream in = test::stream_of(hex("61"));
    ncr_encode_state = 0;
    try {
      squeeze_entry(in, out);
      FAIL() << "limit " << limit;
    } catch (const FatalError& e) {
      EXPECT_EQ(e.message, "Write fail (disk full?)");
    }
  }
}

// One bit at a time from the root, over the tree as read: what the decoder must match, symbol
// for symbol and in where it leaves the stream, however the body is cut.
struct BitWalk {
  Bytes symbols;
  std::int64_t stopped_at;
};

BitWalk walk_bits(const Bytes& body, std::size_t cut) {
  MemoryStream in(body.data(), cut);
  unpack_remaining = static_cast<std::uint32_t>(body.size());
  unsqueeze_read_tree(in);
  BitWalk result;
  int bit_pos = 99, byte = 0;
  for (bool done = unsqueeze_node_count == 0; !done;) {
    int value = 0;
    while (value >= 0) {
      if (++bit_pos > 7) {
        byte = unpack_read_byte(in);
        if (byte < 0) break;
        bit_pos = 0;
      } else {
        byte >>= 1;
      }
      value = unsqueeze_tree[value][byte & 1];
    }
    if (byte < 0 || value == -257) break;
    result.symbols.push_back(static_cast<std::uint8_t>(-(value + 1)));
  }
  result.stopped_at = in.tell();
  return result;
}

TEST(Unsqueeze, MatchesABitByBitWalkHoweverTheBodyIsCut) {
  Bytes fibonacci;
  std::uint32_t a = 1, b = 1;
  for (int symbol = 0; symbol < 20; ++symbol) {
    for (std::uint32_t k = 0; k < a; ++k) {
      fibonacci.push_back(static_cast<std::uint8_t>(0x20 + symbol));
      fibonacci.push_back(static_cast<std::uint8_t>(0xA0 + (k & 1)));
    }
    std::uint32_t next = a + b;
    a = b;
    b = next;
  }
  fibonacci.resize(3000);
  std::vector<Bytes> sources = {fibonacci, test::noise(2000, 4, 5), test::noise(2000, 5)};
  for (const Bytes& source : sources) {
    Bytes body = squeeze(source).body;
    if (&source == &sources[0]) {
      EXPECT_GT(max_code_length(), 8) << "codes past one look-up";
    }
    std::size_t header = 2 + 4 * static_cast<std::size_t>(body[0] | (body[1] << 8));
    for (std::size_t cut = header; cut <= body.size(); ++cut) {
      BitWalk expected = walk_bits(body, cut);
      MemoryStream in(body.data(), cut);
      unpack_remaining = static_cast<std::uint32_t>(body.size());
      unsqueeze_read_tree(in);
      Bytes got;
      for (int c; (c = unsqueeze_next(in)) != -1;) got.push_back(static_cast<std::uint8_t>(c));
      ASSERT_EQ(got, expected.symbols) << "cut at " << cut;
      ASSERT_EQ(in.tell(), expected.stopped_at) << "cut at " << cut;
    }
  }
}

TEST(Unsqueeze, WorkedBodiesDecodeToTheirNcrBytes) {
  EXPECT_EQ(unsqueeze(hex("01 00 9E FF FF FE 02")), hex("61"));
  EXPECT_EQ(unsqueeze(hex("02 00 9E FF 01 00 9D FF FF FE 34")), hex("61 61 62"));
  EXPECT_EQ(unsqueeze(hex("03 00 01 00 02 00 9D FF 9C FF 9E FF FF FE E1")), hex("61 62 63"));
}

TEST(Unsqueeze, BadTreesAreReported) {
  struct Case {
    const char* what;
    const char* body;
  };
  for (Case c : {
           Case{"count 257", "01 01"},
           Case{"count 0x8000", "00 80"},
           Case{"count -1", "FF FF"},
           Case{"no count", ""},
           Case{"half a count", "01"},
           Case{"entries cut short", "02 00 9E FF 01 00 9D FF"},
           Case{"child not read in", "01 00 01 00 FF FE 00"},
           Case{"child far past the table", "01 00 FF 7F FF FE 00"},
           Case{"symbol above the end", "01 00 FE FE FF FE 00"},
       }) {
    try {
      unsqueeze(hex(c.body));
      ADD_FAILURE() << c.what << ": no error";
    } catch (const FatalError& e) {
      EXPECT_EQ(e.message, "File has an invalid decode tree") << c.what;
    }
  }
}

TEST(Unsqueeze, CountOf256IsAccepted) {
  // Every entry: bit 0 goes to the next entry, bit 1 to symbol 'x'; the last ends.
  Bytes body = hex("00 01");
  for (int j = 0; j < 256; ++j) {
    int left = j < 255 ? j + 1 : -257;
    int right = -('x' + 1);
    for (int v : {left, right}) {
      body.push_back(static_cast<std::uint8_t>(v & 0xFF));
      body.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
    }
  }
  body.push_back(0x01);  // bit 1 at the root: 'x'; then seven 0 bits walk on, then the data end
  EXPECT_EQ(unsqueeze(body), hex("78"));
}

TEST(Unsqueeze, CountZeroDecodesNothingAndReadsNoFurther) {
  std::size_t stopped = 0;
  MemoryStream in = test::stream_of(hex("00 00 55 66"));
  unpack_remaining = 2;
  unsqueeze_read_tree(in);
  EXPECT_EQ(unsqueeze_next(in), -1);
  stopped = static_cast<std::size_t>(in.tell());
  EXPECT_EQ(stopped, 2u);
}

TEST(Unsqueeze, BodyCutShortDecodesWhatIsComplete) {
  Bytes source = test::from_text("the quick brown fox jumps over the lazy dog");
  Squeezed s = squeeze(source);
  Bytes cut(s.body.begin(), s.body.end() - 3);
  Bytes decoded = unsqueeze(cut);
  EXPECT_LT(decoded.size(), source.size());
  EXPECT_TRUE(std::equal(decoded.begin(), decoded.end(), source.begin()));
}

}  // namespace
}  // namespace keg
