// The engine's codec pieces run over byte vectors, each on an object of its own: the fast forms
// that production uses, for the tests to hold against worked examples and the reference.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/block_io.h"
#include "engine/crunch.h"
#include "engine/ncr.h"
#include "engine/squeeze.h"
#include "engine/uncrunch.h"
#include "engine/unpack_io.h"
#include "engine/unsqueeze.h"
#include "engine_test_util.h"
#include "reference.h"

namespace keg::test {

struct VectorSink {
  Bytes& bytes;
  bool failed = false;
  void put(int c) { bytes.push_back(static_cast<std::uint8_t>(c)); }
  bool write(const std::uint8_t* data, std::size_t count) {
    bytes.insert(bytes.end(), data, data + count);
    return true;
  }
};

// The block NCR encoder over blocks of the given size.
inline Bytes ncr_blocks(const Bytes& input, std::size_t block = PACK_BLOCK) {
  Bytes out;
  auto emit = [&](int c) { out.push_back(static_cast<std::uint8_t>(c)); };
  NcrRun run;
  for (std::size_t at = 0; at < input.size(); at += block) {
    ncr_encode_block(run, input.data() + at, std::min(block, input.size() - at), emit);
  }
  ncr_encode_finish(run, emit);
  return out;
}

inline Bytes ncr_unblock(const Bytes& coded) {
  Bytes out;
  VectorSink sink{out};
  auto output = std::make_unique<UnpackOutput<VectorSink>>(sink);
  NcrDecoder ncr;
  ncr.block(coded.data(), coded.data() + coded.size(), *output);
  output->flush();
  return out;
}

inline Bytes crunch(Cruncher& c, const Bytes& input, std::int32_t* count = nullptr) {
  Bytes out;
  VectorSink sink{out};
  c.crunch_begin();
  CrunchEncoder<VectorSink> e(c, sink);
  for (std::uint8_t b : input) e.byte(b);
  e.end();
  e.store(c);
  if (count) *count = c.crunch_out_count;
  return out;
}

inline reference::Uncrunched uncrunch(Uncruncher& u, const Bytes& data) {
  MemoryStream in = stream_of(data);
  auto window = std::make_unique<PackedWindow>(in, static_cast<std::uint32_t>(data.size()));
  reference::Uncrunched result;
  result.overflow = !uncrunch_decode(u, *window, [&](const std::uint8_t* p, std::size_t n) {
    result.bytes.insert(result.bytes.end(), p, p + n);
    return true;
  });
  return result;
}

// The measuring pass's counts and estimate, then the body as the output pass writes it.
struct Squeezed {
  std::int32_t estimate;
  Bytes body;
};

inline Squeezed squeeze(SqueezeModel& model, const Bytes& source) {
  model.squeeze_init();
  for (std::uint8_t c : ncr_blocks(source)) model.squeeze_count(c);
  Squeezed result;
  result.estimate = model.squeeze_estimate();
  MemoryStream in = stream_of(source);
  MemoryStream out;
  SqueezeWritten written = squeeze_entry(model, in, out);
  result.body = contents(out);
  EXPECT_EQ(written.size, result.body.size());
  EXPECT_FALSE(written.write_failed);
  return result;
}

// The symbols of a body (its tree read first), or nullopt for a tree that is no tree; packed
// is the size the entry states, the body's own length by default.
inline std::optional<Bytes> unsqueeze(UnsqueezeTree& tree, const Bytes& body,
                                      std::size_t packed = SIZE_MAX) {
  MemoryStream in = stream_of(body);
  if (!tree.unsqueeze_read_tree(in)) return std::nullopt;
  if (packed == SIZE_MAX) packed = body.size();
  auto window = std::make_unique<PackedWindow>(in, static_cast<std::uint32_t>(packed));
  Bytes out;
  unsqueeze_decode(tree, *window, [&](int symbol) {
    out.push_back(static_cast<std::uint8_t>(symbol));
    return true;
  });
  return out;
}

}  // namespace keg::test
