#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>

#include "engine/crc.h"
#include "engine/crunch.h"
#include "engine/engine.h"
#include "engine/pack.h"
#include "engine_test_util.h"

namespace keg {
namespace {

using test::Bytes;
using test::hex;

std::uint16_t crc_of(const Bytes& b) {
  std::uint16_t crc = 0;
  for (std::uint8_t c : b) crc = add_crc(crc, c);
  return crc;
}

std::string text(const MemoryStream& s) {
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

EntryHeader header_named(const char* name) {
  EntryHeader h;
  std::strncpy(h.name, name, sizeof h.name);
  return h;
}

struct Packed {
  int method;
  EntryHeader header;
  Bytes data;
};

Packed pack(const Bytes& file, const EngineReport& report = {}) {
  MemoryStream source = test::stream_of(file);
  MemoryStream archive;
  Packed p{0, header_named("FILE.TXT"), {}};
  p.method = encode_entry(source, archive, p.header, report);
  p.data = test::contents(archive);
  return p;
}

Bytes unpack(const Packed& p, int expect_result = 0) {
  // The next entry's header follows the data; the decoder must stop just before it.
  MemoryStream in = test::stream_of(test::concat({p.data, test::from_text("NEXT")}));
  MemoryStream out;
  EXPECT_EQ(decode_entry(in, &out, p.header, p.method, {}), expect_result);
  EXPECT_EQ(in.tell(), static_cast<std::int64_t>(p.data.size())) << "stops at the data's end";
  MemoryStream again = test::stream_of(p.data);
  EXPECT_EQ(decode_entry(again, nullptr, p.header, p.method, {}), expect_result) << "CRC only";
  return test::contents(out);
}

void expect_round_trip(const Bytes& file, const std::string& what) {
  SCOPED_TRACE(what);
  Packed p = pack(file);
  EXPECT_EQ(p.header.length, file.size());
  EXPECT_EQ(p.header.crc, crc_of(file));
  EXPECT_EQ(p.header.size, p.data.size());
  EXPECT_LE(p.header.size, file.size());
  EXPECT_EQ(unpack(p), file);
}

TEST(PackChoose, TieRules) {
  struct Case {
    PackSizes sizes;  // stored, packed, squeezed, crunched
    int method;
  };
  for (Case c : {
           Case{{0, 0, 2, 2}, METHOD_STORED},
           Case{{10, 10, 10, 10}, METHOD_STORED},
           Case{{10, 12, 11, 10}, METHOD_STORED},
           Case{{10, 9, 9, 12}, METHOD_SQUEEZED},
           Case{{10, 9, 12, 9}, METHOD_CRUNCHED},
           Case{{10, 12, 9, 9}, METHOD_CRUNCHED},
           Case{{10, 8, 9, 9}, METHOD_PACKED},
           Case{{10, 9, 8, 9}, METHOD_SQUEEZED},
           Case{{10, 9, 9, 8}, METHOD_CRUNCHED},
       }) {
    EXPECT_EQ(pack_choose(c.sizes), c.method) << c.sizes.stored << " " << c.sizes.packed << " "
                                              << c.sizes.squeezed << " " << c.sizes.crunched;
  }
}

TEST(EncodeEntry, ChoosesEachMethod) {
  Bytes text_data;
  for (int i = 0; i < 200; ++i) {
    for (char ch : std::string("the quick brown fox jumps over the lazy dog; ")) {
      text_data.push_back(static_cast<std::uint8_t>(ch));
    }
  }
  struct Case {
    const char* what;
    Bytes file;
    int method;
  };
  for (const Case& c : std::vector<Case>{
           {"empty", {}, METHOD_STORED},
           {"two bytes", hex("61 62"), METHOD_STORED},
           {"noise", test::noise(5000, 5), METHOD_STORED},
           {"a few long runs", test::concat({test::repeat(1, 600), test::repeat(2, 600)}),
            METHOD_PACKED},
           {"four letters at random", test::noise(4000, 9, 4), METHOD_SQUEEZED},
           {"repeated text", text_data, METHOD_CRUNCHED},
       }) {
    Packed p = pack(c.file);
    EXPECT_EQ(p.method, c.method) << c.what;
    EXPECT_EQ(unpack(p), c.file) << c.what;
  }
}

TEST(EncodeEntry, EmptyFileIsStoredWithItsNotes) {
  MemoryStream console;
  EngineReport report{&console, true, true};
  Packed p = pack({}, report);
  EXPECT_EQ(p.method, METHOD_STORED);
  EXPECT_EQ(p.header.size, 0u);
  EXPECT_EQ(p.header.crc, 0);
  EXPECT_EQ(p.header.length, 0u);
  EXPECT_EQ(text(console), " analyzing, storing, done.\n");
}

TEST(EncodeEntry, NotesNameTheMethodAndOnlyWhenAsked) {
  Bytes runs = test::concat({test::repeat(1, 600), test::repeat(2, 600)});
  MemoryStream console;
  Packed loud = pack(runs, EngineReport{&console, true, false});
  EXPECT_EQ(text(console), " analyzing, packing, done.\n");
  MemoryStream quiet_console;
  Packed quiet = pack(runs, EngineReport{&quiet_console, false, true});
  EXPECT_EQ(quiet_console.size(), 0u);
  EXPECT_EQ(quiet.data, loud.data);
}

TEST(EncodeEntry, RoundTripsGeneratedData) {
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  Bytes mixed;
  for (int i = 0; i < 64; ++i) {
    mixed.insert(mixed.end(), all.begin(), all.end());
    Bytes run = test::repeat(static_cast<std::uint8_t>(i * 5), static_cast<std::size_t>(250 + i));
    mixed.insert(mixed.end(), run.begin(), run.end());
  }
  expect_round_trip(all, "all byte values");
  expect_round_trip(mixed, "all byte values and runs");
  for (std::size_t n : {254u, 255u, 256u, 257u}) {
    expect_round_trip(test::repeat(0x41, n), "run of " + std::to_string(n));
    expect_round_trip(test::concat({hex("90"), test::repeat(0x41, n), hex("90 90")}),
                      "run next to flags " + std::to_string(n));
  }
  Bytes flags = test::noise(30000, 3, 3);
  for (auto& b : flags) b = b == 0 ? 0x90 : b;
  expect_round_trip(flags, "many 0x90 bytes");
  expect_round_trip(test::noise(400000, 21, 16), "budget exhausted");
  expect_round_trip(test::noise(100000, 22), "noise");
}

TEST(EncodeEntry, RoundTripsFilesOfThisMachine) {
  std::vector<std::string> paths = {"/usr/bin/ls", "/bin/sh"};
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/share/common-licenses", ec)) {
    paths.push_back(entry.path().string());
  }
  int gz = 0;
  for (auto it = fs::recursive_directory_iterator("/usr/share/doc", ec);
       it != fs::recursive_directory_iterator() && gz < 3; it.increment(ec)) {
    if (it->path().extension() == ".gz" && it->is_regular_file(ec)) {
      paths.push_back(it->path().string());
      ++gz;
    }
  }
  int tested = 0;
  std::set<int> methods;
  for (const std::string& path : paths) {
    Bytes file = test::read_file(path);
    if (file.empty()) continue;
    expect_round_trip(file, path);
    methods.insert(pack(file).method);
    ++tested;
  }
  EXPECT_GE(tested, 3);
}

TEST(EncodeEntry, FailedWritesAreFatalForEveryMethod) {
  Bytes text_data = test::from_text(std::string(4000, 'x') + "abcabcabcabcabcabcabc");
  struct Case {
    const char* what;
    Bytes file;
  };
  for (const Case& c : std::vector<Case>{
           {"stored", test::noise(100, 4)},
           {"packed", test::concat({test::repeat(1, 600), test::repeat(2, 600)})},
           {"squeezed", test::noise(4000, 9, 4)},
           {"crunched", test::from_text(std::string(2000, 'x') + "the lazy dog the lazy dog")},
       }) {
    MemoryStream source = test::stream_of(c.file);
    MemoryStream archive;
    archive.set_write_limit(5);
    EntryHeader h = header_named("X");
    try {
      encode_entry(source, archive, h, {});
      ADD_FAILURE() << c.what;
    } catch (const FatalError& e) {
      EXPECT_EQ(e.message, "Write fail (disk full?)") << c.what;
    }
  }
}

// A file that changes between the measuring pass and the output pass: the first pass reads
// `before`, every pass after a rewind reads `after`.
class ChangingFile final : public ByteStream {
 public:
  ChangingFile(Bytes before, Bytes after) : before_(std::move(before)), after_(std::move(after)) {
    point_at(before_);
  }
  bool seek(std::int64_t offset, Whence whence) override {
    if (offset != 0 || whence != Whence::set) return false;
    point_at(after_);
    return true;
  }
  std::int64_t tell() override { return rpos_ - current_->data(); }
  bool flush() override { return true; }

 protected:
  int underflow() override { return -1; }
  int overflow(int) override { return -1; }

 private:
  void point_at(Bytes& data) {
    current_ = &data;
    rpos_ = data.data();
    rend_ = data.data() + data.size();
  }
  Bytes before_, after_;
  Bytes* current_ = nullptr;
};

TEST(EncodeEntry, FileChangingBetweenPassesIsTold) {
  Bytes text_data;
  for (int i = 0; i < 100; ++i) {
    for (char ch : std::string("words and more words, ")) {
      text_data.push_back(static_cast<std::uint8_t>(ch));
    }
  }
  Bytes runs = test::concat({test::repeat(1, 600), test::repeat(2, 600)});
  struct Case {
    const char* what;
    Bytes before, after;
  };
  for (const Case& c : std::vector<Case>{
           {"stored, grown", test::noise(100, 1), test::noise(150, 1)},
           {"packed, shrunk", runs, test::repeat(1, 300)},
           {"squeezed, grown", test::noise(4000, 9, 4), test::noise(6000, 10, 4)},
           {"crunched, grown", test::concat({text_data, test::noise(40000, 3, 16)}),
            test::concat({text_data, test::noise(40001, 3, 16)})},
       }) {
    ChangingFile file(c.before, c.after);
    MemoryStream archive;
    EntryHeader h = header_named("MOVING.TXT");
    // The measuring pass's CRC and length with the output pass's data would be an untrue entry.
    EXPECT_EQ(encode_entry(file, archive, h, {}), ENCODE_SOURCE_CHANGED) << c.what;
  }
  // A crunched body short enough to be kept from the measuring pass is written without a
  // second read: it is the first pass's data, true to its CRC, however the file changes.
  ChangingFile file(text_data, test::repeat(7, 10));
  MemoryStream archive;
  EntryHeader h = header_named("MOVING.TXT");
  int method = encode_entry(file, archive, h, {});
  ASSERT_EQ(method, METHOD_CRUNCHED);
  MemoryStream out;
  MemoryStream in = test::stream_of(test::contents(archive));
  EXPECT_EQ(decode_entry(in, &out, h, method, {}), 0);
  EXPECT_EQ(out.size(), text_data.size());
}

// A read that fails is no end of the data, in either direction.
TEST(Drivers, FailedReadIsToldApartFromTheEnd) {
  class FailingRead final : public ByteStream {
   public:
    explicit FailingRead(std::size_t good) : good_(good) {}
    bool seek(std::int64_t offset, Whence) override {
      at_ = static_cast<std::size_t>(offset);
      return true;
    }
    std::int64_t tell() override { return static_cast<std::int64_t>(at_); }
    bool flush() override { return true; }

   protected:
    int underflow() override {
      if (at_ < good_) return static_cast<int>('a' + at_++ % 7);
      read_failed_ = true;
      return -1;
    }
    int overflow(int) override { return -1; }

   private:
    std::size_t good_;
    std::size_t at_ = 0;
  };
  for (std::size_t good : {0u, 1u, 5000u}) {
    FailingRead file(good);
    MemoryStream archive;
    EntryHeader h = header_named("SICK.TXT");
    EXPECT_EQ(encode_entry(file, archive, h, {}), ENCODE_READ_FAILED) << good;
  }
  Bytes data = test::from_text("some stored bytes");
  EntryHeader h = header_named("A");
  h.size = 100;
  h.crc = crc_of(data);
  h.length = 100;
  FailingRead in(data.size());
  MemoryStream console;
  EXPECT_EQ(decode_entry(in, nullptr, h, METHOD_STORED, {&console, true, true}),
            DECODE_READ_FAILED);
  EXPECT_EQ(console.size(), 0u) << "no word about the entry's CRC";
}

TEST(EncodeEntry, SourceThatCannotRewindIsFatal) {
  class OnePass final : public ByteStream {
   public:
    bool seek(std::int64_t, Whence) override { return false; }
    std::int64_t tell() override { return 0; }
    bool flush() override { return true; }

   protected:
    int underflow() override { return -1; }
    int overflow(int) override { return -1; }
  } file;
  MemoryStream archive;
  EntryHeader h = header_named("PIPE");
  try {
    encode_entry(file, archive, h, {});
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_EQ(e.message, "Can't rewind file PIPE");
  }
}

TEST(DecodeEntry, StoredMethodsUnpackAlike) {
  Bytes file = test::from_text("plain bytes \x90\x90\x90 stay as they are");
  Packed p{METHOD_STORED, header_named("A"), file};
  p.header.size = static_cast<std::uint32_t>(file.size());
  p.header.crc = crc_of(file);
  p.header.length = static_cast<std::uint32_t>(file.size());
  EXPECT_EQ(unpack(p), file);
  p.method = METHOD_STORED_OLD;
  EXPECT_EQ(unpack(p), file);
}

TEST(DecodeEntry, EmptyStoredEntry) {
  Packed p{METHOD_STORED, header_named("A"), {}};
  EXPECT_EQ(unpack(p), Bytes{});
}

TEST(DecodeEntry, PlainCrunchSkipsTheNcrStage) {
  Bytes file = test::concat({hex("90 90 90 41 90 03"), test::from_text("abcabcabc")});
  MemoryStream data;
  crunch_begin();
  for (std::uint8_t b : file) crunch_byte(b, &data);
  crunch_end(&data);
  Packed p{METHOD_CRUNCHED_PLAIN, header_named("A"), test::contents(data)};
  p.header.size = static_cast<std::uint32_t>(p.data.size());
  p.header.crc = crc_of(file);
  p.header.length = static_cast<std::uint32_t>(file.size());
  EXPECT_EQ(unpack(p), file);
}

TEST(DecodeEntry, CrcMismatchWarnsOnlyWhenAsked) {
  Packed p = pack(test::from_text(std::string(3000, 'q') + "tail tail tail tail"));
  p.header.crc = static_cast<std::uint16_t>(p.header.crc ^ 1);
  EXPECT_EQ(unpack(p, 1).size(), p.header.length) << "the bytes still reach the output";

  for (bool warnings : {true, false}) {
    MemoryStream in = test::stream_of(p.data);
    MemoryStream console;
    EXPECT_EQ(decode_entry(in, nullptr, p.header, p.method, {&console, true, warnings}), 1);
    EXPECT_EQ(text(console), warnings ? "WARNING: File FILE.TXT fails CRC check\n" : "");
  }
}

// The same packed data under a header that states another length: the CRC still matches, yet
// the entry is not what its header says.
TEST(DecodeEntry, LengthOtherThanTheHeaderSaysFailsTheCheck) {
  Packed p = pack(test::from_text(std::string(3000, 'q') + "tail"));
  for (std::uint32_t length : {p.header.length - 1, p.header.length + 1, 0u}) {
    EntryHeader h = p.header;
    h.length = length;
    MemoryStream in = test::stream_of(p.data);
    MemoryStream console;
    EXPECT_EQ(decode_entry(in, nullptr, h, p.method, {&console, true, true}), DECODE_BAD_CHECK);
    EXPECT_EQ(text(console), "WARNING: File FILE.TXT fails length check\n") << length;
  }
}

TEST(DecodeEntry, DataPastDecodingAreOneEntrysResult) {
  struct Case {
    const char* what;
    int method;
    Bytes data;
    const char* warning;
  };
  for (const Case& c : {
           Case{"tree node past the count", METHOD_SQUEEZED, hex("01 00 01 00 FF FE 00"),
                "WARNING: File FILE.TXT cannot be unpacked (invalid decode tree)\n"},
           Case{"links that loop", METHOD_CRUNCHED_PLAIN, hex("0A 51 2C 12 C1 2C 12 C0 A5"),
                "WARNING: File FILE.TXT cannot be unpacked (string links loop)\n"},
       }) {
    for (bool warnings : {true, false}) {
      EntryHeader h = header_named("FILE.TXT");
      h.size = static_cast<std::uint32_t>(c.data.size());
      MemoryStream in = test::stream_of(c.data);
      MemoryStream out;
      MemoryStream console;
      EXPECT_EQ(decode_entry(in, &out, h, c.method, {&console, true, warnings}),
                DECODE_CANNOT_UNPACK)
          << c.what;
      EXPECT_EQ(text(console), warnings ? c.warning : "") << c.what;
    }
  }
}

TEST(DecodeEntry, UnusableMethodSkipsExactlyThePackedData) {
  for (int method : {0, 7, 100, 255}) {
    for (bool warnings : {true, false}) {
      Bytes archive = test::concat({test::repeat(0x55, 1000), test::from_text("NEXT")});
      MemoryStream in = test::stream_of(archive);
      MemoryStream console;
      EntryHeader h = header_named("NEWER.DAT");
      h.size = 1000;
      EXPECT_EQ(decode_entry(in, nullptr, h, method, {&console, true, warnings}), 1);
      EXPECT_EQ(in.get(), 'N') << method;
      EXPECT_EQ(text(console), warnings ? "I don't know how to unpack file NEWER.DAT\n"
                                          "I think you need a newer version of KEG\n"
                                        : "");
    }
  }
  // The size is an unsigned 32-bit count, however large.
  MemoryStream in = test::stream_of(hex("00"));
  EntryHeader h = header_named("BIG");
  h.size = 0xFFFFFFF0u;
  EXPECT_EQ(decode_entry(in, nullptr, h, 9, {}), 1);
  EXPECT_EQ(in.tell(), 0xFFFFFFF0ll);
}

TEST(DecodeEntry, NamesNeverReadPastTheField) {
  EntryHeader h;
  std::memset(h.name, 'N', sizeof h.name);  // no 0 byte at all
  MemoryStream in;
  MemoryStream console;
  decode_entry(in, nullptr, h, 42, {&console, true, true});
  EXPECT_EQ(text(console).substr(0, 46), "I don't know how to unpack file NNNNNNNNNNNNN\n");
}

TEST(DecodeEntry, SqueezedEntryLeavesTheStreamAfterItsBody) {
  Packed p = pack(test::noise(4000, 9, 4));
  ASSERT_EQ(p.method, METHOD_SQUEEZED);
  Bytes archive = test::concat({p.data, test::from_text("NEXT")});
  MemoryStream in = test::stream_of(archive);
  EXPECT_EQ(decode_entry(in, nullptr, p.header, p.method, {}), 0);
  EXPECT_EQ(in.get(), 'N');
}

TEST(DecodeEntry, DamagedDataEndsInAResult) {
  int unreadable = 0;
  Bytes text_data;
  for (int i = 0; i < 300; ++i) {
    for (char ch : std::string("damage to one entry never runs wild; ")) {
      text_data.push_back(static_cast<std::uint8_t>(ch ^ (i & 3)));
    }
  }
  std::vector<Packed> entries = {pack(text_data), pack(test::noise(4000, 9, 4)),
                                 pack(test::concat({test::repeat(1, 600), test::repeat(2, 600)}))};
  ASSERT_EQ(entries[0].method, METHOD_CRUNCHED);
  ASSERT_EQ(entries[1].method, METHOD_SQUEEZED);
  ASSERT_EQ(entries[2].method, METHOD_PACKED);
  Bytes noise = test::noise(5000, 99);
  entries.push_back(Packed{METHOD_CRUNCHED_PLAIN, header_named("N"), noise});
  entries.push_back(Packed{METHOD_SQUEEZED, header_named("N"), noise});
  entries.push_back(Packed{METHOD_CRUNCHED, header_named("N"), noise});
  std::uint32_t seed = 1;
  for (const Packed& original : entries) {
    for (int round = 0; round < 60; ++round) {
      Packed p = original;
      for (int k = 0; k <= round % 4; ++k) {
        seed = seed * 1664525u + 1013904223u;
        p.data[(seed >> 8) % p.data.size()] ^= static_cast<std::uint8_t>(1 + (seed >> 24) % 255);
      }
      if (round % 5 == 0) p.data.resize(p.data.size() / 2);  // the archive ends early
      if (round % 7 == 0) p.header.size += 100;              // a size past the data
      MemoryStream in = test::stream_of(p.data);
      int result = decode_entry(in, nullptr, p.header, p.method, {});
      EXPECT_TRUE(result == DECODE_OK || result == DECODE_BAD_CHECK ||
                  result == DECODE_CANNOT_UNPACK);
      if (result == DECODE_CANNOT_UNPACK) ++unreadable;
      EXPECT_LE(in.tell(), static_cast<std::int64_t>(p.data.size()));
    }
  }
  EXPECT_GT(unreadable, 0);
}

}  // namespace
}  // namespace keg
