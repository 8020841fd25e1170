/*
 * Packs byte strings with encode_entry into memory streams and unpacks them with decode_entry,
 * checking the method picked, the header filled in, the bytes and the status returned. Encoding
 * takes two passes: a measuring pass that settles method, size and CRC and rewinds the source,
 * then an output pass that writes what was measured. The helpers pack and unpack carry an entry
 * through both directions, and most tests keep one Engine for several entries, so state left by
 * one entry shows up as a failure in the next. Small stream classes that refuse to rewind, fail a
 * read or change content drive the error paths.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>

#include "engine/crc.h"
#include "engine/crunch.h"
#include "engine/engine.h"
#include "engine/pack.h"
#include "engine_pieces.h"
#include "engine_test_util.h"

namespace keg {
namespace {

using test::Bytes;
using test::hex;

// Folds the bytes one at a time into a CRC that starts at 0, so empty input gives 0, the value
// EmptyFileIsStored expects in the header. It stands apart from the encoder's and decoder's own
// passes and serves as the independent figure for both.
std::uint16_t crc_of(const Bytes& b) {
  std::uint16_t crc = 0;
  for (std::uint8_t c : b) crc = add_crc(crc, c);
  return crc;
}

// strncpy pads a short name with zeros up to the field's end but adds no terminator to a name that
// fills it, so test names must stay shorter than the field. Size, CRC and length keep whatever
// EntryHeader starts with until a test or encode_entry sets them.
EntryHeader header_named(const char* name) {
  EntryHeader h;
  std::strncpy(h.name, name, sizeof h.name);
  return h;
}

// One entry as the tests hold it: the method stands beside the header because decode_entry takes
// it as a separate argument, and data holds the packed bytes alone, with no header in front.
struct Packed {
  int method;
  EntryHeader header;
  Bytes data;
};

// The encoder and decoder that a test's entries share, as a run's do.
struct Engine {
  Encoder encoder;
  Decoder decoder;
};

// encode_entry fills size, CRC and length into p.header while it writes the archive. A failed
// encode is only a non-fatal EXPECT here, so the caller still gets an entry back and its later
// checks may fail as a consequence.
Packed pack(Engine& engine, const Bytes& file) {
  MemoryStream source = test::stream_of(file);
  MemoryStream archive;
  Packed p{0, header_named("FILE.TXT"), {}};
  EncodeResult result = encode_entry(engine.encoder, source, archive, p.header);
  EXPECT_EQ(result.status, EncodeStatus::ok);
  p.method = result.method;
  p.data = test::contents(archive);
  return p;
}

DecodeResult decode(Engine& engine, const Packed& p, ByteStream* out) {
  MemoryStream in = test::stream_of(p.data);
  return decode_entry(engine.decoder, in, out, p.header, p.method);
}

// Decodes the entry twice, once into a stream and once with no output, and wants the same status
// from both; the bytes returned are those of the first run. With an expected status other than ok,
// they are what reached the output before or despite the failure.
Bytes unpack(Engine& engine, const Packed& p, DecodeStatus expected = DecodeStatus::ok) {
  // The next entry's header follows the data; the decoder must not read into it, save for a
  // squeezed entry's tree, which its size does not count.
  MemoryStream in = test::stream_of(test::concat({p.data, test::from_text("NEXT")}));
  MemoryStream out;
  EXPECT_EQ(decode_entry(engine.decoder, in, &out, p.header, p.method).status, expected);
  if (p.method != METHOD_SQUEEZED) {
    EXPECT_LE(in.tell(), static_cast<std::int64_t>(p.data.size())) << "stops at the data's end";
  }
  // This second run gets a stream that ends with the data, without the trailing NEXT, so it also
  // shows that the status does not hang on what follows the entry.
  EXPECT_EQ(decode(engine, p, nullptr).status, expected) << "CRC only";
  return test::contents(out);
}

// Checks the header against figures worked out from the file itself, then unpacks. Any change to
// the methods must keep all five checks true for whatever file is passed in.
void expect_round_trip(Engine& engine, const Bytes& file, const std::string& what) {
  SCOPED_TRACE(what);
  Packed p = pack(engine, file);
  EXPECT_EQ(p.header.length, file.size());
  EXPECT_EQ(p.header.crc, crc_of(file));
  EXPECT_EQ(p.header.size, p.data.size());
  // Storing costs exactly the file's length, so a chosen method that gives more than that means
  // the choice went wrong.
  EXPECT_LE(p.header.size, file.size());
  EXPECT_EQ(unpack(engine, p), file);
}

// Pins the choice between equal sizes. Stored wins a tie with any method, then crunched beats
// squeezed and packed, and squeezed beats packed. With 10, 9, 9, 12 packed and squeezed tie at 9
// and squeezed is taken; with 10, 12, 11, 10 crunching saves nothing and the file stays stored.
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

// Each input is shaped so that one method wins. Two long runs shrink to a few bytes by run coding
// alone, leaving nothing to pay for a tree; four values in random order gain from short codes but
// offer few repeated strings; the sentence repeated 200 times is rich in them.
TEST(EncodeEntry, ChoosesEachMethod) {
  Engine engine;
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
    Packed p = pack(engine, c.file);
    EXPECT_EQ(p.method, c.method) << c.what;
    EXPECT_EQ(unpack(engine, p), c.file) << c.what;
  }
}

TEST(EncodeEntry, EmptyFileIsStored) {
  Engine engine;
  Packed p = pack(engine, {});
  EXPECT_EQ(p.method, METHOD_STORED);
  EXPECT_EQ(p.header.size, 0u);
  EXPECT_EQ(p.header.crc, 0);
  EXPECT_EQ(p.header.length, 0u);
}

// The measuring pass alone tells the method and the exact entry that the output pass writes,
// before a byte is written: what a caller needs to place entries before writing them.
TEST(EncodeEntry, MeasureForetellsTheEntryWritten) {
  Engine engine;
  for (const Bytes& file :
       {Bytes{}, test::noise(5000, 5), test::concat({test::repeat(1, 600), test::repeat(2, 600)}),
        test::noise(4000, 9, 4), test::from_text(std::string(9000, 'w')),
        test::noise(700000, 3, 16)}) {
    // The order matters: measure reads the source to its end and rewinds it, and write then starts
    // from offset 0 with the same encoder, which may still hold data kept from the first pass.
    MemoryStream source = test::stream_of(file);
    PackMeasure measure;
    ASSERT_EQ(engine.encoder.measure(source, measure), EncodeStatus::ok);
    EXPECT_EQ(source.tell(), 0) << "rewound";
    MemoryStream archive;
    EntryHeader h = header_named("F");
    ASSERT_EQ(engine.encoder.write(source, archive, measure, h), EncodeStatus::ok);
    EXPECT_EQ(h.size, measure.size);
    EXPECT_EQ(archive.size(), measure.size);
    EXPECT_EQ(h.crc, measure.crc);
    EXPECT_EQ(h.crc, crc_of(file));
    EXPECT_EQ(h.length, file.size());
  }
}

// A measure taken out of the encoder and given back later writes the entry it foretold, whatever
// the encoder measured in between: the same bytes as both passes at once, for every method
// (a crunch larger than the measure keeps among them), and a source that changed since its own
// measure is still told.
TEST(EncodeEntry, SavedMeasureWritesAfterOthersWereMeasured) {
  const std::vector<Bytes> files = {
      {},
      test::noise(5000, 5),
      test::concat({test::repeat(1, 600), test::repeat(2, 600)}),
      test::noise(4000, 9, 4),
      test::from_text(std::string(9000, 'w')),
      test::noise(700000, 3, 16),
      test::noise(PACK_KEPT_SIZE + 1000, 9, 6),
  };
  // Two engines keep the comparison honest: whole runs both passes of a file back to back and
  // gives the expected bytes, while engine measures the full list before it writes a single entry.
  Engine whole;
  Engine engine;
  // The sources stay open across both loops, because write reads a file again when it was too long
  // for the encoder to keep.
  std::vector<std::unique_ptr<MemoryStream>> sources;
  std::vector<PackMeasure> measures(files.size());
  std::vector<MeasuredPass> passes(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    sources.push_back(std::make_unique<MemoryStream>(files[i].data(), files[i].size()));
    ASSERT_EQ(engine.encoder.measure(*sources[i], measures[i]), EncodeStatus::ok);
    engine.encoder.save(measures[i], passes[i]);
  }
  std::set<int> methods;
  // Testing i before lowering it makes the body see the last index down to 0, and an unsigned
  // index never has to go below zero. Writing in reverse means that restore cannot lean on the
  // order in which the files were measured.
  for (std::size_t i = files.size(); i-- > 0;) {
    SCOPED_TRACE(i);
    Packed expected = pack(whole, files[i]);
    methods.insert(expected.method);
    // The PackMeasure alone is not enough to write from: the encoder's state for this file must be
    // put back first, since it was replaced by the files measured after it.
    engine.encoder.restore(passes[i]);
    MemoryStream archive;
    EntryHeader h = header_named("FILE.TXT");
    ASSERT_EQ(engine.encoder.write(*sources[i], archive, measures[i], h), EncodeStatus::ok);
    EXPECT_EQ(measures[i].method, expected.method);
    EXPECT_EQ(test::contents(archive), expected.data);
    EXPECT_EQ(h.size, expected.header.size);
    EXPECT_EQ(h.crc, expected.header.crc);
    EXPECT_EQ(h.length, expected.header.length);
  }
  EXPECT_EQ(methods.size(), 4u) << "every method written";

  // The squeezed file too long to keep: its measure, given back for another file of the same
  // length, writes that file by the code of the first and tells of the change.
  const std::size_t squeezed = 6;
  ASSERT_EQ(measures[squeezed].method, METHOD_SQUEEZED);
  // Measuring the empty file puts a different measure into the encoder, so the restore below has
  // real work to do. It is also the second restore of the same saved pass, which therefore has to
  // survive its first use.
  ASSERT_EQ(engine.encoder.measure(*sources[0], measures[0]), EncodeStatus::ok);
  engine.encoder.restore(passes[squeezed]);
  // The other file has the same length and number of byte kinds and differs only by seed, so
  // comparing lengths cannot reveal the change; the content has to be checked.
  MemoryStream other = test::stream_of(test::noise(files[squeezed].size(), 10, 6));
  MemoryStream archive;
  EntryHeader h = header_named("FILE.TXT");
  EXPECT_EQ(engine.encoder.write(other, archive, measures[squeezed], h),
            EncodeStatus::source_changed);
}

TEST(EncodeEntry, RoundTripsGeneratedData) {
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  // Puts the 256 byte values and a run in turn, 64 times. Run lengths go from 250 to 313 and so
  // cross 255, the most one count byte can hold, and the run's value wraps past 255: i = 52 gives
  // 260, which becomes 4.
  Bytes mixed;
  for (int i = 0; i < 64; ++i) {
    mixed.insert(mixed.end(), all.begin(), all.end());
    Bytes run = test::repeat(static_cast<std::uint8_t>(i * 5), static_cast<std::size_t>(250 + i));
    mixed.insert(mixed.end(), run.begin(), run.end());
  }
  Engine engine;
  expect_round_trip(engine, all, "all byte values");
  expect_round_trip(engine, mixed, "all byte values and runs");
  // Lengths on both sides of 255 and 256 catch an off-by-one where a run has to be split. The
  // second call sets the same run directly between 0x90 bytes, which the run coding uses as its
  // flag, so literal flags and a real run meet.
  for (std::size_t n : {254u, 255u, 256u, 257u}) {
    expect_round_trip(engine, test::repeat(0x41, n), "run of " + std::to_string(n));
    expect_round_trip(engine, test::concat({hex("90"), test::repeat(0x41, n), hex("90 90")}),
                      "run next to flags " + std::to_string(n));
  }
  Bytes flags = test::noise(30000, 3, 3);
  // Turning the 0 bytes into 0x90 gives a file dense in literal flag bytes, alone and side by
  // side, which the run coding must mark as data rather than as the start of a run.
  for (auto& b : flags) b = b == 0 ? 0x90 : b;
  expect_round_trip(engine, flags, "many 0x90 bytes");
  expect_round_trip(engine, test::noise(400000, 21, 16), "budget exhausted");
  expect_round_trip(engine, test::noise(100000, 22), "noise");
}

// Files of the project itself, the same on every machine, and larger made-up ones beside them:
// together they give every method, and every one comes back.
TEST(EncodeEntry, RoundTripsRealFilesByEveryMethod) {
  const char* root = KEG_PROJECT_DIR;
  namespace fs = std::filesystem;
  std::vector<fs::path> paths;
  for (const char* dir : {"src/engine", "tests/golden", "docs"}) {
    // The walk does not enter subdirectories, and this form of directory_iterator throws when a
    // directory is missing, so moving one of the three fails the test instead of quietly shrinking
    // it.
    for (const auto& entry : fs::directory_iterator(fs::path(root) / dir)) {
      if (entry.is_regular_file()) paths.push_back(entry.path());
    }
  }
  // A directory is listed in no fixed order. Sorting makes the files pass through the shared
  // engine in the same sequence on each run, so a failure caused by left-over state can be
  // repeated.
  std::sort(paths.begin(), paths.end());
  std::vector<std::pair<std::string, Bytes>> files;
  for (const fs::path& path : paths) files.emplace_back(path.string(), test::read_file(path));
  files.emplace_back("a few long runs", test::concat({test::repeat(1, 600), test::repeat(2, 600)}));
  files.emplace_back("skewed bytes", test::noise(300000, 9, 4));
  Engine engine;
  std::set<int> methods;
  for (const auto& [what, file] : files) {
    expect_round_trip(engine, file, what);
    methods.insert(pack(engine, file).method);
  }
  // Two of the files are made up, so this asks for at least eight real ones and guards against
  // directories that exist but are nearly empty.
  EXPECT_GE(files.size(), 10u);
  EXPECT_EQ(methods,
            (std::set<int>{METHOD_STORED, METHOD_PACKED, METHOD_SQUEEZED, METHOD_CRUNCHED}));
}

TEST(EncodeEntry, FailedWritesAreToldForEveryMethod) {
  Engine engine;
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
    // The limit only has an effect while each entry packs to more than 5 bytes. The two-run case
    // is the one to watch when inputs change, as it packs to the least.
    archive.set_write_limit(5);
    EntryHeader h = header_named("X");
    EXPECT_EQ(encode_entry(engine.encoder, source, archive, h).status, EncodeStatus::write_failed)
        << c.what;
  }
}

// A file that changes between the measuring pass and the output pass: the first pass reads
// `before`, every pass after a rewind reads `after`.
class ChangingFile final : public ByteStream {
 public:
  // The contents are moved into the members first and the read pointers are set afterwards,
  // because they point into before_ and not into the arguments.
  ChangingFile(Bytes before, Bytes after) : before_(std::move(before)), after_(std::move(after)) {
    point_at(before_);
  }
  // Accepts nothing but a return to the start, and that call is what swaps the contents. An
  // encoder that rewinds but writes from its kept copy never sees the new bytes.
  bool seek(std::int64_t offset, Whence whence) override {
    if (offset != 0 || whence != Whence::set) return false;
    point_at(after_);
    return true;
  }
  std::int64_t tell() override { return rpos_ - current_->data(); }
  bool flush() override { return true; }

 protected:
  // The whole content already lies between rpos_ and rend_, so running out of it is the true end.
  // read_failed_ stays unset, which is what tells this -1 from a failed read.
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

// A source too long to keep is read again by the output pass, and a change is told; one that
// is kept is read once, and its entry is the first pass's data, true to its CRC, however the
// file changes.
TEST(EncodeEntry, FileChangingBetweenPassesIsToldOrNotReadAgain) {
  // Just past the size the encoder keeps, so the output pass has to go back to the source. The
  // cases with small files stay below it and expect ok although the file has changed.
  const std::size_t over = PACK_KEPT_SIZE + 1000;
  Bytes runs = test::noise(over, 2);
  // Lays a run of 255 equal bytes into the noise every 4001 bytes, so that run coding saves
  // something while the rest stays too random for the other methods. The condition keeps the last
  // byte written, at + 254, inside the vector.
  for (std::size_t at = 0; at + 255 < runs.size(); at += 4001) {
    std::fill_n(runs.begin() + at, 255, 0x41);
  }
  const Bytes text = test::vocabulary_text(3 * PACK_KEPT_SIZE, 3, 4000);
  struct Case {
    const char* what;
    int method;
    Bytes before, after;
    EncodeStatus status;
  };
  // The crunched, grown case differs from its first content only by one byte added at the very
  // end, so the change is found only if the output pass reads through to the end of the source.
  for (const Case& c : std::vector<Case>{
           {"stored, grown", METHOD_STORED, test::noise(over, 1), test::noise(over + 50, 1),
            EncodeStatus::source_changed},
           {"packed, shrunk", METHOD_PACKED, runs, test::repeat(1, 300),
            EncodeStatus::source_changed},
           {"squeezed, grown", METHOD_SQUEEZED, test::noise(over, 9, 6),
            test::noise(over + 2000, 10, 6), EncodeStatus::source_changed},
           {"crunched, grown", METHOD_CRUNCHED, text, test::concat({text, {1}}),
            EncodeStatus::source_changed},
           {"stored, kept", METHOD_STORED, test::noise(100, 1), test::noise(150, 1),
            EncodeStatus::ok},
           {"squeezed, kept", METHOD_SQUEEZED, test::noise(4000, 9, 4), test::repeat(7, 10),
            EncodeStatus::ok},
           {"crunched, kept", METHOD_CRUNCHED, test::vocabulary_text(100000, 4, 300),
            test::repeat(7, 10), EncodeStatus::ok},
       }) {
    Engine engine;
    ChangingFile file(c.before, c.after);
    MemoryStream archive;
    EntryHeader h = header_named("MOVING.TXT");
    // The measuring pass's CRC and length with the output pass's data would be an untrue entry.
    EncodeResult result = encode_entry(engine.encoder, file, archive, h);
    EXPECT_EQ(result.method, c.method) << c.what;
    ASSERT_EQ(result.status, c.status) << c.what;
    // An entry written from a changed source has no content to compare with, so only the cases
    // that end in ok are unpacked.
    if (c.status != EncodeStatus::ok) continue;
    MemoryStream out;
    MemoryStream in = test::stream_of(test::contents(archive));
    EXPECT_EQ(decode_entry(engine.decoder, in, &out, h, result.method).status, DecodeStatus::ok)
        << c.what;
    EXPECT_EQ(test::contents(out) == c.before, true) << c.what;
  }
}

// A read that fails is no end of the data, in either direction.
TEST(Drivers, FailedReadIsToldApartFromTheEnd) {
  // Supplies good_ bytes, the letters a to g in a cycle, and then fails. Each byte comes through
  // underflow, as no buffer is set up, and seek moves at_ so that a second pass would read the
  // same bytes again.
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
      // The return value is -1 both at the end and on failure, so this flag is the only thing that
      // sets the two apart. Code that looks at the -1 alone would take the file as complete.
      read_failed_ = true;
      return -1;
    }
    int overflow(int) override { return -1; }

   private:
    std::size_t good_;
    std::size_t at_ = 0;
  };
  Engine engine;
  // The failure falls on the very first read, after one byte, and well into the file; with 0 good
  // bytes the source must not pass for an empty file.
  for (std::size_t good : {0u, 1u, 5000u}) {
    FailingRead file(good);
    MemoryStream archive;
    EntryHeader h = header_named("SICK.TXT");
    EXPECT_EQ(encode_entry(engine.encoder, file, archive, h).status, EncodeStatus::read_failed)
        << good;
  }
  Bytes data = test::from_text("some stored bytes");
  EntryHeader h = header_named("A");
  // The header promises 100 bytes while the stream fails after 17, so the decoder is bound to run
  // into the failure. The letters it gets do not match the CRC set here, yet read_failed has to be
  // reported rather than a failed check.
  h.size = 100;
  h.crc = crc_of(data);
  h.length = 100;
  for (int method : {METHOD_STORED, METHOD_PACKED, METHOD_CRUNCHED}) {
    FailingRead in(data.size());
    EXPECT_EQ(decode_entry(engine.decoder, in, nullptr, h, method).status,
              DecodeStatus::read_failed)
        << method;
  }
}

// The source is empty and reads end normally, so seek returning false is the only thing that can
// go wrong. Even with nothing to read again, the refused rewind must be reported.
TEST(EncodeEntry, SourceThatCannotRewindIsTold) {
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
  Engine engine;
  EXPECT_EQ(encode_entry(engine.encoder, file, archive, h).status, EncodeStatus::rewind_failed);
}

TEST(DecodeEntry, StoredMethodsUnpackAlike) {
  Engine engine;
  // The three 0x90 bytes would be taken for run flags if a stored entry went through the
  // run-decoding stage. The space after the last one also ends the hex escape; a letter from a to
  // f there would become part of it.
  Bytes file = test::from_text("plain bytes \x90\x90\x90 stay as they are");
  Packed p{METHOD_STORED, header_named("A"), file};
  p.header.size = static_cast<std::uint32_t>(file.size());
  p.header.crc = crc_of(file);
  p.header.length = static_cast<std::uint32_t>(file.size());
  EXPECT_EQ(unpack(engine, p), file);
  p.method = METHOD_STORED_OLD;
  EXPECT_EQ(unpack(engine, p), file);
}

TEST(DecodeEntry, EmptyStoredEntry) {
  Engine engine;
  // Size, CRC and length are left as the header starts out, and the ok status depends on those
  // values describing an entry of no bytes.
  Packed p{METHOD_STORED, header_named("A"), {}};
  EXPECT_EQ(unpack(engine, p), Bytes{});
}

TEST(DecodeEntry, PlainCrunchSkipsTheNcrStage) {
  Engine engine;
  // Holds 0x90 bytes followed by other values, which a run-decoding stage would expand or drop.
  // The data are crunched directly, without run coding first, so they come back intact only if the
  // decoder leaves that stage out for this method.
  Bytes file = test::concat({hex("90 90 90 41 90 03"), test::from_text("abcabcabc")});
  Packed p{METHOD_CRUNCHED_PLAIN, header_named("A"), reference::crunch(file)};
  p.header.size = static_cast<std::uint32_t>(p.data.size());
  p.header.crc = crc_of(file);
  p.header.length = static_cast<std::uint32_t>(file.size());
  EXPECT_EQ(unpack(engine, p), file);
}

// A header whose CRC or length (or both) the data do not match: the bytes reach the output up
// to the header's length, and the result says which check failed. Data cut off at the length
// are checked as the bytes kept, so the CRC of the whole data fails there.
TEST(DecodeEntry, ChecksTellWhichFails) {
  Engine engine;
  Packed p = pack(engine, test::from_text(std::string(3000, 'q') + "tail tail tail tail"));
  struct Case {
    std::uint16_t crc_flip;
    std::int64_t length_change;
    bool crc_differs;
  };
  // The file has 3019 bytes. A header length of 3018 keeps one byte too few, so the CRC of the
  // kept bytes fails as well; 3020 lets the whole file through, so its CRC matches and only the
  // length differs. The last case spoils both fields at once.
  for (Case c : {Case{1, 0, true}, Case{0, -1, true}, Case{0, 1, false}, Case{0x8000, 5, true}}) {
    Packed bad = p;
    bad.header.crc = static_cast<std::uint16_t>(bad.header.crc ^ c.crc_flip);
    // Adding a signed 64-bit change to the unsigned length is done in 64 bits, so -1 lowers it by
    // one before the result is narrowed again.
    bad.header.length = static_cast<std::uint32_t>(bad.header.length + c.length_change);
    EXPECT_EQ(unpack(engine, bad, DecodeStatus::check_failed).size(),
              std::min(p.header.length, bad.header.length));
    DecodeResult r = decode(engine, bad, nullptr);
    EXPECT_EQ(r.crc_differs, c.crc_differs) << c.crc_flip << " " << c.length_change;
    EXPECT_EQ(r.length_differs, c.length_change != 0) << c.crc_flip << " " << c.length_change;
  }
  // A length of 0 under data that are not empty.
  Packed empty = p;
  empty.header.length = 0;
  EXPECT_TRUE(decode(engine, empty, nullptr).length_differs);
}

// However much an entry's data unpack to, at most the header's length of bytes reaches the
// output, by every method and without output too, and the unpacking stops there instead of
// decoding the rest for nothing. The bytes kept are checked as they are: here they match the
// CRC, and the entry fails its length check alone.
TEST(DecodeEntry, DataPastTheLengthAreCutOff) {
  Engine engine;
  const Bytes noise = test::noise(400000, 21);
  const Bytes few_kinds = test::noise(400000, 22, 16);
  const Bytes runs = test::repeat('A', 3000000);
  Packed squeezed = pack(engine, few_kinds);
  ASSERT_EQ(squeezed.method, METHOD_SQUEEZED);
  struct Case {
    const char* what;
    Packed packed;
    const Bytes& file;
  };
  // Most entries are put together by hand because the encoder would simply store the noise; the
  // squeezed one comes from pack, as its data need a tree. The file member is a reference, so
  // noise, few_kinds and runs have to outlive this array.
  const Case cases[] = {
      {"stored", Packed{METHOD_STORED, header_named("A"), noise}, noise},
      {"packed", Packed{METHOD_PACKED, header_named("A"), test::ncr_blocks(noise)}, noise},
      {"squeezed", squeezed, few_kinds},
      {"crunched plain", Packed{METHOD_CRUNCHED_PLAIN, header_named("A"), reference::crunch(noise)},
       noise},
      {"crunched",
       Packed{METHOD_CRUNCHED, header_named("A"), reference::crunch(test::ncr_blocks(noise))},
       noise},
      {"crunched runs, a bomb",
       Packed{METHOD_CRUNCHED, header_named("A"), reference::crunch(test::ncr_blocks(runs))}, runs},
  };
  for (const Case& c : cases) {
    // The cuts run from keeping nothing to losing only the last byte, where a limit that is off by
    // one would let the whole file through and hide the length error.
    for (std::uint32_t length :
         {0u, 1000u, 20000u, static_cast<std::uint32_t>(c.file.size() - 1)}) {
      Packed p = c.packed;
      p.header.size = static_cast<std::uint32_t>(p.data.size());
      p.header.length = length;
      const Bytes kept(c.file.begin(), c.file.begin() + length);
      p.header.crc = crc_of(kept);
      for (bool to_output : {true, false}) {
        MemoryStream in = test::stream_of(p.data);
        MemoryStream out;
        DecodeResult r =
            decode_entry(engine.decoder, in, to_output ? &out : nullptr, p.header, p.method);
        EXPECT_EQ(r.status, DecodeStatus::check_failed) << c.what << " " << length;
        EXPECT_TRUE(r.length_differs) << c.what << " " << length;
        EXPECT_FALSE(r.crc_differs) << c.what << " " << length;
        if (to_output) {
          EXPECT_TRUE(test::contents(out) == kept) << c.what << " " << length;
        }
        // The read position says something only when the packed data are much longer than the
        // bound, so short entries such as the crunched runs are left out. For 20000 bytes of
        // output, 100000 bytes of input leave ample room for reading ahead in blocks.
        if (length <= 20000 && p.data.size() > 200000) {
          EXPECT_LT(in.tell(), 100000) << c.what << " " << length << " stops at the length";
        }
      }
    }
  }
}

TEST(DecodeEntry, DataPastDecodingAreOneEntrysResult) {
  struct Case {
    const char* what;
    int method;
    Bytes data;
    DecodeStatus status;
  };
  Engine engine;
  // The looping data make code 300 a string whose prefix is itself, so following its prefixes
  // would go on for ever; the decoder must give up with a status of its own. The same bytes under
  // the run-decoding stage must report the same cause.
  for (const Case& c : {
           Case{"tree node past the count", METHOD_SQUEEZED, hex("01 00 01 00 FF FE 00"),
                DecodeStatus::invalid_tree},
           Case{"tree cut short", METHOD_SQUEEZED, hex("02 00 9E FF"), DecodeStatus::invalid_tree},
           Case{"links that loop", METHOD_CRUNCHED_PLAIN, hex("0A 51 2C 12 C1 2C 12 C0 A5"),
                DecodeStatus::looping_links},
           Case{"links that loop under NCR", METHOD_CRUNCHED, hex("0A 51 2C 12 C1 2C 12 C0 A5"),
                DecodeStatus::looping_links},
       }) {
    EntryHeader h = header_named("FILE.TXT");
    // Only the size is set, so CRC and length do not describe the data either. The status must
    // still name the decoding fault and not a failed check.
    h.size = static_cast<std::uint32_t>(c.data.size());
    MemoryStream in = test::stream_of(c.data);
    MemoryStream out;
    DecodeResult r = decode_entry(engine.decoder, in, &out, h, c.method);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_TRUE(r.damaged()) << c.what;
  }
}

TEST(DecodeEntry, UnusableMethodReadsNothing) {
  Engine engine;
  for (int method : {0, 7, 100, 255}) {
    Bytes archive = test::concat({test::repeat(0x55, 1000), test::from_text("NEXT")});
    MemoryStream in = test::stream_of(archive);
    MemoryStream out;
    EntryHeader h = header_named("NEWER.DAT");
    h.size = 1000;
    EXPECT_EQ(decode_entry(engine.decoder, in, &out, h, method).status,
              DecodeStatus::unknown_method);
    // The position has to stay at 0 although the header gives a size of 1000: skipping the entry
    // is left to the caller, who can work from an unmoved stream.
    EXPECT_EQ(in.tell(), 0) << method;
    EXPECT_EQ(out.size(), 0u) << method;
  }
}

// A failed write stops the entry, whatever the method, and is told as such.
TEST(DecodeEntry, FailedWriteIsTold) {
  Engine engine;
  Bytes text_data;
  for (int i = 0; i < 3000; ++i) text_data.push_back(static_cast<std::uint8_t>("abcab"[i % 5]));
  for (const Packed& p :
       {pack(engine, test::noise(70000, 5)),
        pack(engine, test::concat({test::repeat(1, 60000), test::repeat(2, 60000)})),
        pack(engine, test::noise(70000, 9, 4)), pack(engine, text_data)}) {
    MemoryStream in = test::stream_of(p.data);
    MemoryStream out;
    // The limit lies far below the unpacked size of each entry, the shortest being 3000 bytes, so
    // the write fails while data remain to be decoded.
    out.set_write_limit(100);
    EXPECT_EQ(decode_entry(engine.decoder, in, &out, p.header, p.method).status,
              DecodeStatus::write_failed)
        << p.method;
  }
}

TEST(DecodeEntry, DamagedDataEndsInAResult) {
  int unreadable = 0;
  Bytes text_data;
  for (int i = 0; i < 300; ++i) {
    for (char ch : std::string("damage to one entry never runs wild; ")) {
      // Flipping the two low bits by i & 3 gives four variants of the line in turn, so the text is
      // less uniform but still repetitive enough to be crunched.
      text_data.push_back(static_cast<std::uint8_t>(ch ^ (i & 3)));
    }
  }
  Engine engine;
  std::vector<Packed> entries = {
      pack(engine, text_data), pack(engine, test::noise(4000, 9, 4)),
      pack(engine, test::concat({test::repeat(1, 600), test::repeat(2, 600)}))};
  // These stop the test if the encoder picks other methods, since the damage below would then no
  // longer reach the three decoders it is meant for.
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
      // Damages one to four places per round. The generator's multiplication wraps modulo 2^32,
      // which is defined for unsigned values, and seed carries on across rounds and entries, so
      // the whole sequence is the same on each run.
      for (int k = 0; k <= round % 4; ++k) {
        seed = seed * 1664525u + 1013904223u;
        // The mask lies between 1 and 255 and is never 0, so each hit changes its byte; only a
        // second hit on the same place could undo it. The remainder needs data that are not empty,
        // which holds for the six entries.
        p.data[(seed >> 8) % p.data.size()] ^= static_cast<std::uint8_t>(1 + (seed >> 24) % 255);
      }
      // Out of 60 rounds, 12 halve the data and 9 overstate the size; rounds 0 and 35 do both,
      // giving a header that claims far more than the stream can supply.
      if (round % 5 == 0) p.data.resize(p.data.size() / 2);  // the archive ends early
      if (round % 7 == 0) p.header.size += 100;              // a size past the data
      MemoryStream in = test::stream_of(p.data);
      DecodeResult result = decode_entry(engine.decoder, in, nullptr, p.header, p.method);
      // Damage may go unnoticed by the decoder and show only in the checks, so three outcomes are
      // allowed. Others, such as read_failed or unknown_method, would blame the wrong cause, as
      // the stream works and the method is valid.
      EXPECT_TRUE(result.status == DecodeStatus::ok ||
                  result.status == DecodeStatus::check_failed || result.damaged());
      if (result.damaged()) ++unreadable;
      EXPECT_LE(in.tell(), static_cast<std::int64_t>(p.data.size()));
    }
  }
  // Without at least one entry that could not be decoded, the loop would have passed without
  // reaching the decoders' own damage paths.
  EXPECT_GT(unreadable, 0);
}

}  // namespace
}  // namespace keg
