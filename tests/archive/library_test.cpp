// libkeg through its public header alone: the golden archive read entry by entry and written
// again entry by entry gives the same bytes; failures come back as results.
#include <gtest/gtest.h>
#include <keg/keg.h>

#include <string>
#include <thread>
#include <vector>

#include "support/support.h"

namespace {

using keg::test::read_file;

std::string golden(const std::string& name) { return std::string(KEG_TESTS_DIR) + "/" + name; }

class StringSink final : public keg::lib::Sink {
 public:
  bool write(const void* data, std::size_t count) override {
    bytes.append(static_cast<const char*>(data), count);
    return true;
  }
  std::string bytes;
};

struct Unpacked {
  keg::lib::Entry entry;
  std::string bytes;
  keg::lib::Result result;
};

std::vector<Unpacked> unpack_all(const std::string& path) {
  std::vector<Unpacked> all;
  std::unique_ptr<keg::lib::Reader> reader;
  keg::lib::Result opened = keg::lib::Reader::open(path, reader);
  EXPECT_TRUE(opened.ok) << opened.message;
  if (!opened) return all;
  for (;;) {
    Unpacked one;
    bool at_end = false;
    keg::lib::Result next = reader->next(one.entry, at_end);
    EXPECT_TRUE(next.ok) << next.message;
    if (!next || at_end) return all;
    StringSink sink;
    one.result = reader->unpack(sink);
    one.bytes = sink.bytes;
    all.push_back(one);
  }
}

TEST(Library, RewritesTheGoldenArchiveByteForByte) {
  std::vector<Unpacked> entries = unpack_all(golden("golden/ALL.KEG"));
  ASSERT_EQ(entries.size(), 6u);
  keg::test::TempDir dir;
  std::unique_ptr<keg::lib::Writer> writer;
  ASSERT_TRUE(keg::lib::Writer::create(dir.file("NEW.KEG"), writer).ok);
  for (const Unpacked& one : entries) {
    ASSERT_TRUE(one.result.ok) << one.entry.name << ": " << one.result.message;
    EXPECT_EQ(one.bytes, read_file(golden("golden/files/" + one.entry.name))) << one.entry.name;
    EXPECT_EQ(one.bytes.size(), one.entry.length);
    keg::lib::Result added = writer->add(one.entry.name, one.entry.date, one.entry.time,
                                         one.bytes.data(), one.bytes.size());
    ASSERT_TRUE(added.ok) << added.message;
  }
  ASSERT_TRUE(writer->finish().ok);
  EXPECT_TRUE(read_file(dir.file("NEW.KEG")) == read_file(golden("golden/ALL.KEG")));
}

TEST(Library, FailuresAreResults) {
  keg::test::TempDir dir;
  std::unique_ptr<keg::lib::Reader> reader;
  keg::lib::Result missing = keg::lib::Reader::open(dir.file("NONE.KEG"), reader);
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.message, "Cannot read archive: " + dir.file("NONE.KEG"));

  std::vector<Unpacked> damaged = unpack_all(golden("damaged/CRC.KEG"));
  ASSERT_EQ(damaged.size(), 6u);
  EXPECT_TRUE(damaged[4].result.ok);
  EXPECT_FALSE(damaged[5].result.ok);
  EXPECT_EQ(damaged[5].result.message, "File WORDS.TXT fails CRC check");

  // Never over a file that is there; an archive left unfinished is removed.
  keg::test::write_file(dir.file("TAKEN.KEG"), "mine");
  std::unique_ptr<keg::lib::Writer> writer;
  EXPECT_FALSE(keg::lib::Writer::create(dir.file("TAKEN.KEG"), writer).ok);
  EXPECT_EQ(read_file(dir.file("TAKEN.KEG")), "mine");
  ASSERT_TRUE(keg::lib::Writer::create(dir.file("HALF.KEG"), writer).ok);
  EXPECT_FALSE(writer->add("not an 8.3 name", 0, 0, "x", 1).ok);
  EXPECT_TRUE(writer->add("A.TXT", 0, 0, "x", 1).ok);
  writer.reset();
  EXPECT_FALSE(keg::test::file_exists(dir.file("HALF.KEG")));
}

// A hostile archive's names reach the caller as stored in Entry::name, and escaped in every
// message, as keg shows them; shown_name is the same escaping for the caller's own printing.
TEST(Library, NamesInMessagesAreEscaped) {
  keg::test::TempDir dir;
  const std::string title = "\x1b]2;owned\x07";
  keg::test::write_file(
      dir.file("HOSTILE.KEG"),
      keg::test::entry_bytes(2, title, "x", 0, 0, 0x1234) + keg::test::end_marker());
  std::unique_ptr<keg::lib::Reader> reader;
  ASSERT_TRUE(keg::lib::Reader::open(dir.file("HOSTILE.KEG"), reader).ok);
  keg::lib::Entry entry;
  bool at_end = true;
  ASSERT_TRUE(reader->next(entry, at_end).ok);
  ASSERT_FALSE(at_end);
  EXPECT_EQ(entry.name, title);
  StringSink sink;
  EXPECT_EQ(reader->unpack(sink).message, "File ^[]2;owned^G fails CRC check");
  EXPECT_EQ(keg::lib::shown_name(entry.name), "^[]2;owned^G");
  EXPECT_EQ(keg::lib::shown_name("\x9b"
                                 "2J\xc2\x9d"),
            "\\x9B2J\\xC2\\x9D");

  const std::string typed = dir.file("\x1b[2J.KEG");
  EXPECT_EQ(keg::lib::Reader::open(typed, reader).message,
            "Cannot read archive: " + dir.file("^[[2J.KEG"));
  std::unique_ptr<keg::lib::Writer> writer;
  ASSERT_TRUE(keg::lib::Writer::create(dir.file("NEW.KEG"), writer).ok);
  EXPECT_EQ(writer->add("A\x9b.TXT", 0, 0, "x", 1).message, "Not a DOS file name: A\\x9B.TXT");
}

// Two threads, each with a reader and a writer of its own, copy the golden archive at once.
TEST(Library, TwoThreadsCopyArchivesAtOnce) {
  keg::test::TempDir dir;
  const std::string golden_bytes = read_file(golden("golden/ALL.KEG"));
  auto copy = [&](const std::string& name, bool& same) {
    same = true;
    for (int round = 0; round < 10 && same; ++round) {
      std::vector<Unpacked> entries = unpack_all(golden("golden/ALL.KEG"));
      const std::string path = dir.file(name + std::to_string(round) + ".KEG");
      std::unique_ptr<keg::lib::Writer> writer;
      if (!keg::lib::Writer::create(path, writer)) return void(same = false);
      for (const Unpacked& one : entries) {
        if (!writer->add(one.entry.name, one.entry.date, one.entry.time, one.bytes.data(),
                         one.bytes.size())) {
          return void(same = false);
        }
      }
      same = writer->finish().ok && read_file(path) == golden_bytes;
    }
  };
  bool first = false;
  bool second = false;
  std::thread a(copy, "A", std::ref(first));
  std::thread b(copy, "B", std::ref(second));
  a.join();
  b.join();
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
}

}  // namespace
