// Two entries packed and unpacked at once from two threads, each with its own encoder and
// decoder, give the bytes that one after the other gives: the engine keeps nothing of a run
// outside its objects. Run under ThreadSanitizer (scripts/test-tsan), a shared byte anywhere in
// the engine is a report.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine_test_util.h"

namespace keg {
namespace {

using test::Bytes;

struct Entry {
  EntryHeader header;
  int method = -1;
  Bytes packed;
  Bytes unpacked;
  DecodeStatus unpack_status = DecodeStatus::write_failed;
};

// Packs each input and unpacks what was packed, with one encoder and one decoder for all.
std::vector<Entry> pack_and_unpack(const std::vector<Bytes>& inputs) {
  Encoder encoder;
  Decoder decoder;
  std::vector<Entry> entries(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    Entry& e = entries[i];
    e.header.name[0] = static_cast<char>('A' + i);  // names need only differ
    MemoryStream source = test::stream_of(inputs[i]);
    MemoryStream archive;
    EncodeResult result = encode_entry(encoder, source, archive, e.header);
    if (result.status != EncodeStatus::ok) continue;
    e.method = result.method;
    e.packed = test::contents(archive);
    MemoryStream in = test::stream_of(e.packed);
    MemoryStream out;
    e.unpack_status = decode_entry(decoder, in, &out, e.header, e.method).status;
    e.unpacked = test::contents(out);
  }
  return entries;
}

// Text made of a small vocabulary: crunched, its crunch larger than the measuring pass keeps.
Bytes wordy(std::size_t size, std::uint32_t seed) {
  Bytes out;
  Bytes pick = test::noise(size, seed);
  static const char* const words[] = {"entry ", "archive ", "packed ", "the ", "of ", "bytes "};
  for (std::size_t i = 0; out.size() < size; ++i) {
    for (const char* p = words[pick[i % pick.size()] % 6]; *p; ++p) {
      out.push_back(static_cast<std::uint8_t>(*p ^ (i >> 12)));
    }
  }
  out.resize(size);
  return out;
}

TEST(Threads, TwoRunsAtOnceGiveTheBytesOfOneAfterTheOther) {
  // Every method on each side, in another order, so that the two threads work on different
  // methods at the same moments.
  std::vector<Bytes> left = {wordy(900000, 1), test::noise(200000, 2, 4),
                             test::concat({test::repeat(1, 600), test::repeat(2, 600)}),
                             test::noise(50000, 3), Bytes{}};
  std::vector<Bytes> right = {test::noise(300000, 4, 5), test::noise(40000, 5), wordy(50000, 6),
                              test::concat({test::repeat(7, 900), test::repeat(8, 900)})};

  std::vector<Entry> serial_left = pack_and_unpack(left);
  std::vector<Entry> serial_right = pack_and_unpack(right);

  std::vector<Entry> at_once_left, at_once_right;
  std::thread a([&] { at_once_left = pack_and_unpack(left); });
  std::thread b([&] { at_once_right = pack_and_unpack(right); });
  a.join();
  b.join();

  std::vector<int> methods;
  auto compare = [&](const std::vector<Bytes>& inputs, const std::vector<Entry>& serial,
                     const std::vector<Entry>& at_once) {
    ASSERT_EQ(at_once.size(), serial.size());
    for (std::size_t i = 0; i < serial.size(); ++i) {
      SCOPED_TRACE(serial[i].header.name);
      EXPECT_EQ(at_once[i].method, serial[i].method);
      EXPECT_EQ(at_once[i].header.size, serial[i].header.size);
      EXPECT_EQ(at_once[i].header.crc, serial[i].header.crc);
      EXPECT_TRUE(at_once[i].packed == serial[i].packed);
      EXPECT_EQ(at_once[i].unpack_status, DecodeStatus::ok);
      EXPECT_TRUE(at_once[i].unpacked == inputs[i]);
      methods.push_back(serial[i].method);
    }
  };
  compare(left, serial_left, at_once_left);
  compare(right, serial_right, at_once_right);
  for (int method : {METHOD_STORED, METHOD_PACKED, METHOD_SQUEEZED, METHOD_CRUNCHED}) {
    EXPECT_NE(std::count(methods.begin(), methods.end(), method), 0) << "method " << method;
  }
}

}  // namespace
}  // namespace keg
