#include "engine/squeeze.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <memory>
#include <optional>

#include "engine/unsqueeze.h"
#include "engine_pieces.h"
#include "reference.h"

namespace keg {
namespace {

using test::Bytes;
using test::hex;

// Each test has a model and a tree of its own, on the heap as the engine keeps them.
class Squeeze : public ::testing::Test {
 protected:
  std::unique_ptr<SqueezeModel> model_ = std::make_unique<SqueezeModel>();
  std::unique_ptr<UnsqueezeTree> tree_ = std::make_unique<UnsqueezeTree>();
  SqueezeModel& m = *model_;

  test::Squeezed squeeze(const Bytes& source) { return test::squeeze(m, source); }
  // The NCR-coded bytes a body decodes to; a tree that is no tree fails the test.
  Bytes unsqueeze(const Bytes& body) {
    std::optional<Bytes> symbols = test::unsqueeze(*tree_, body);
    EXPECT_TRUE(symbols.has_value()) << "the tree was refused";
    return symbols.value_or(Bytes{});
  }
  int max_code_length() const {
    return *std::max_element(std::begin(m.squeeze_code_length), std::end(m.squeeze_code_length));
  }
};
using Unsqueeze = Squeeze;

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

TEST_F(Squeeze, WorkedExamples) {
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
    test::Squeezed s = squeeze(test::from_text(c.source));
    EXPECT_EQ(m.squeeze_root, c.root);
    EXPECT_EQ(s.estimate, c.size);
    for (const Code& code : c.codes) {
      EXPECT_EQ(m.squeeze_code_length[code.symbol], code.length) << "symbol " << code.symbol;
      EXPECT_EQ(m.squeeze_code[code.symbol], code.value) << "symbol " << code.symbol;
    }
    EXPECT_EQ(test::to_hex(s.body), test::to_hex(hex(c.body)));
  }
}

TEST_F(Squeeze, TreeShapesOfTheWorkedExamples) {
  squeeze(test::from_text("abc"));
  auto children = [this](int node) {
    return std::pair<int, int>(m.squeeze_nodes[node].left, m.squeeze_nodes[node].right);
  };
  EXPECT_EQ(children(257), std::make_pair(int{'a'}, 256));
  EXPECT_EQ(children(258), std::make_pair(int{'b'}, int{'c'}));
  EXPECT_EQ(children(259), std::make_pair(258, 257));

  // The leaf ties with node 257 on weight and goes first for its lower height.
  squeeze(test::from_text("aab"));
  EXPECT_EQ(children(257), std::make_pair(int{'b'}, 256));
  EXPECT_EQ(m.squeeze_nodes[257].weight, 2);
  EXPECT_EQ(m.squeeze_nodes[257].height, 1);
  EXPECT_EQ(children(258), std::make_pair(int{'a'}, 257));
}

TEST_F(Squeeze, AllByteValuesGive257LeavesAndRoot512) {
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  all.push_back(0x41);  // keeps 0x90 (coded 90 00) from being the only doubled symbol
  test::Squeezed s = squeeze(all);
  EXPECT_EQ(m.squeeze_root, 512);
  EXPECT_EQ(s.estimate, static_cast<std::int32_t>(s.body.size()));
  EXPECT_EQ(s.body[0] | (s.body[1] << 8), 256);
}

TEST_F(Squeeze, FibonacciCountsNeedASecondAttempt) {
  m.squeeze_init();
  std::uint32_t a = 1, b = 1;
  for (int symbol = 0; symbol < 24; ++symbol) {
    for (std::uint32_t k = 0; k < a; ++k) m.squeeze_count(symbol);
    std::uint32_t next = a + b;
    a = b;
    b = next;
  }
  std::int32_t size = m.squeeze_estimate();
  // Two halvings: the largest count, 46368, keeps a weight of a quarter.
  EXPECT_EQ(m.squeeze_nodes[23].weight, 46368 / 4);
  EXPECT_EQ(max_code_length(), 16);
  std::uint64_t bits = 0;
  for (int s = 0; s < SQUEEZE_SYMBOLS; ++s) bits += m.squeeze_code_length[s] * m.squeeze_counts[s];
  EXPECT_EQ(size, static_cast<std::int32_t>((bits + 7) / 8 + 4 * (m.squeeze_root - 256) + 2));
}

TEST_F(Squeeze, FibonacciBodyRoundTripsWithSixteenBitCodes) {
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
  test::Squeezed s = squeeze(source);
  EXPECT_LE(max_code_length(), 16);
  EXPECT_EQ(s.estimate, static_cast<std::int32_t>(s.body.size()));
  EXPECT_EQ(unsqueeze(s.body), source);
}

TEST_F(Squeeze, WeightSaturatesWhileTheCountStaysExact) {
  m.squeeze_init();
  for (int k = 0; k < 70000; ++k) m.squeeze_count('A');
  m.squeeze_count('B');
  EXPECT_EQ(m.squeeze_nodes['A'].weight, 0xFFFF);
  EXPECT_EQ(m.squeeze_counts['A'], 70000u);
  // A gets a 1-bit code, B and the end symbol 2 bits: 70004 bits, 8751 bytes, two inner nodes.
  EXPECT_EQ(m.squeeze_estimate(), 8751 + 4 * 2 + 2);
  EXPECT_EQ(m.squeeze_code_length['A'], 1);
}

TEST_F(Squeeze, EstimateEqualsTheWrittenBodyAndTheBodyDecodes) {
  std::vector<Bytes> sources = {
      test::noise(5000, 1, 2),  test::noise(5000, 2, 17), test::noise(40000, 3),
      test::repeat(0x90, 1000), test::repeat(0x41, 5000),
  };
  Bytes ramp;
  for (int i = 0; i < 3000; ++i) ramp.push_back(static_cast<std::uint8_t>((i * i) % 251));
  sources.push_back(ramp);
  for (const Bytes& source : sources) {
    test::Squeezed s = squeeze(source);
    EXPECT_EQ(s.estimate, static_cast<std::int32_t>(s.body.size()));
    Bytes coded = reference::ncr_encode(source);
    EXPECT_EQ(unsqueeze(s.body), coded);
    EXPECT_EQ(reference::unsqueeze(s.body), coded);
    // The bits are those the plain writer makes from the same codes.
    std::size_t header = 2 + 4 * static_cast<std::size_t>(s.body[0] | (s.body[1] << 8));
    EXPECT_EQ(Bytes(s.body.begin() + static_cast<std::ptrdiff_t>(header), s.body.end()),
              reference::squeeze_bits(m.squeeze_code_length, m.squeeze_code, coded));
  }
}

TEST_F(Squeeze, FailedWriteIsTold) {
  for (std::size_t limit : {0u, 1u, 3u, 6u}) {
    m.squeeze_init();
    m.squeeze_count('a');
    m.squeeze_estimate();
    MemoryStream out;
    out.set_write_limit(limit);
    MemoryStream in = test::stream_of(hex("61"));
    EXPECT_TRUE(squeeze_entry(m, in, out).write_failed) << "limit " << limit;
  }
}

// However the body is cut, the decoder takes the symbols that a walk of one bit at a time
// from the root takes.
TEST_F(Unsqueeze, MatchesABitByBitWalkHoweverTheBodyIsCut) {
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
      Bytes part(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(cut));
      ASSERT_EQ(unsqueeze(part), reference::unsqueeze(part)) << "cut at " << cut;
      // The size the entry states ends the data as the end of the file does.
      ASSERT_EQ(test::unsqueeze(*tree_, body, cut - header), reference::unsqueeze(part))
          << "size " << cut - header;
    }
  }
}

TEST_F(Unsqueeze, WorkedBodiesDecodeToTheirNcrBytes) {
  EXPECT_EQ(unsqueeze(hex("01 00 9E FF FF FE 02")), hex("61"));
  EXPECT_EQ(unsqueeze(hex("02 00 9E FF 01 00 9D FF FF FE 34")), hex("61 61 62"));
  EXPECT_EQ(unsqueeze(hex("03 00 01 00 02 00 9D FF 9C FF 9E FF FF FE E1")), hex("61 62 63"));
}

TEST_F(Unsqueeze, BadTreesAreReported) {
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
    EXPECT_FALSE(test::unsqueeze(*tree_, hex(c.body)).has_value()) << c.what;
  }
}

TEST_F(Unsqueeze, CountOf256IsAccepted) {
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

TEST_F(Unsqueeze, CountZeroDecodesNothingAndReadsNoFurther) {
  MemoryStream in = test::stream_of(hex("00 00 55 66"));
  ASSERT_TRUE(tree_->unsqueeze_read_tree(in));
  auto window = std::make_unique<PackedWindow>(in, 2);
  int symbols = 0;
  unsqueeze_decode(*tree_, *window, [&](int) { return ++symbols, true; });
  EXPECT_EQ(symbols, 0);
  EXPECT_EQ(in.tell(), 2);
}

TEST_F(Unsqueeze, BodyCutShortDecodesWhatIsComplete) {
  Bytes source = test::from_text("the quick brown fox jumps over the lazy dog");
  test::Squeezed s = squeeze(source);
  Bytes cut(s.body.begin(), s.body.end() - 3);
  Bytes decoded = unsqueeze(cut);
  EXPECT_LT(decoded.size(), source.size());
  EXPECT_TRUE(std::equal(decoded.begin(), decoded.end(), source.begin()));
}

}  // namespace
}  // namespace keg
