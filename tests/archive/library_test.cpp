// libkeg through its public header alone: the golden archive read entry by entry and written
// again entry by entry gives the same bytes, from memory and from descriptors; failures come
// back as results with codes; the library walks as keg walks (the damaged archives give the
// same entries and the same last word as keg l); what it writes is what keg would write and
// can update; its objects are independent of each other in every order.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <keg/keg.h>

#include <algorithm>
#include <array>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "support/support.h"

namespace {

using keg::lib::Code;
using keg::test::read_file;

std::string golden(const std::string& name) { return std::string(KEG_TESTS_DIR) + "/" + name; }

struct Unpacked {
  keg::lib::Entry entry;
  std::string bytes;
  keg::lib::Result result;  // of the unpacking
};

struct Walk {
  std::vector<Unpacked> entries;
  keg::lib::Result last;  // of the next() that gave no entry
  int warnings = 0;
};

Walk walk(keg::lib::Reader& reader) {
  Walk all;
  for (;;) {
    keg::lib::Next next = reader.next();
    if (next.result.code == Code::warning) ++all.warnings;
    if (!next) {
      all.last = next.result;
      return all;
    }
    Unpacked one;
    one.entry = *next.entry;
    keg::lib::StringSink sink;
    one.result = reader.unpack(sink);
    one.bytes = sink.bytes;
    all.entries.push_back(one);
  }
}

Walk walk(const std::string& path) {
  auto reader = keg::lib::Reader::open(path);
  EXPECT_TRUE(reader) << reader.result().message;
  if (!reader) return Walk{};
  return walk(*reader);
}

TEST(Library, RewritesTheGoldenArchiveByteForByte) {
  Walk read = walk(golden("golden/ALL.KEG"));
  ASSERT_EQ(read.entries.size(), 6u);
  EXPECT_EQ(read.last.code, Code::ok);
  keg::test::TempDir dir;
  // From memory, and from a descriptor read twice.
  for (bool from_descriptor : {false, true}) {
    const std::string path = dir.file(from_descriptor ? "FD.KEG" : "MEM.KEG");
    auto writer = keg::lib::Writer::create(path);
    ASSERT_TRUE(writer) << writer.result().message;
    for (const Unpacked& one : read.entries) {
      ASSERT_TRUE(one.result) << one.entry.name << ": " << one.result.message;
      EXPECT_EQ(one.bytes, read_file(golden("golden/files/" + one.entry.name)));
      EXPECT_EQ(one.bytes.size(), one.entry.length);
      keg::lib::Result added;
      if (from_descriptor) {
        const std::string file = dir.file("source");
        keg::test::write_file(file, one.bytes);
        int fd = ::open(file.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        keg::lib::DescriptorSource source(fd);
        added = writer->add(one.entry.name, one.entry.date, one.entry.time, source);
        ::close(fd);
      } else {
        added = writer->add(one.entry.name, one.entry.date, one.entry.time, one.bytes.data(),
                            one.bytes.size());
      }
      ASSERT_TRUE(added) << added.message;
    }
    ASSERT_TRUE(writer->finish());
    EXPECT_TRUE(read_file(path) == read_file(golden("golden/ALL.KEG"))) << path;
  }
}

TEST(Library, FailuresAreResultsWithCodes) {
  keg::test::TempDir dir;
  auto missing = keg::lib::Reader::open(dir.file("NONE.KEG"));
  EXPECT_FALSE(missing);
  EXPECT_EQ(missing.result().code, Code::io_failure);
  EXPECT_EQ(missing.result().message, "Cannot read archive: " + dir.file("NONE.KEG"));

  Walk damaged = walk(golden("damaged/CRC.KEG"));
  ASSERT_EQ(damaged.entries.size(), 6u);
  EXPECT_TRUE(damaged.entries[4].result);
  EXPECT_EQ(damaged.entries[5].result.code, Code::entry_damaged);
  EXPECT_EQ(damaged.entries[5].result.message, "File WORDS.TXT fails CRC check");

  auto reader = keg::lib::Reader::open(golden("golden/ALL.KEG"));
  ASSERT_TRUE(reader);
  keg::lib::StringSink sink;
  EXPECT_EQ(reader->unpack(sink).code, Code::invalid_argument);  // no entry yet

  // Never over a file that is there; an archive left unfinished is removed.
  keg::test::write_file(dir.file("TAKEN.KEG"), "mine");
  auto taken = keg::lib::Writer::create(dir.file("TAKEN.KEG"));
  EXPECT_FALSE(taken);
  EXPECT_EQ(taken.result().code, Code::io_failure);
  EXPECT_EQ(read_file(dir.file("TAKEN.KEG")), "mine");
  {
    auto writer = keg::lib::Writer::create(dir.file("HALF.KEG"));
    ASSERT_TRUE(writer);
    EXPECT_TRUE(writer->add("A.TXT", 0, 0, "x", 1));
  }
  EXPECT_FALSE(keg::test::file_exists(dir.file("HALF.KEG")));
}

// A source that cannot be read, or that changes between the two passes, leaves nothing of its
// entry: the archive holds the entries before and after it, as keg would write them. The
// changing one is longer than a packing keeps in memory, so that its second pass reads it.
TEST(Library, AnEntryThatCannotBeReadWholeLeavesNothing) {
  class Failing final : public keg::lib::Source {
   public:
    explicit Failing(bool changes) : changes_(changes) {}
    std::ptrdiff_t read(void* data, std::size_t count) override {
      if (!changes_) return -1;
      const std::size_t n = std::min(count, length_ - at_);
      // Bytes no method packs much: the entry is stored, read again from its source.
      auto* out = static_cast<unsigned char*>(data);
      for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<unsigned char>(((at_ + i) * 2654435761u >> 24) + round_);
      }
      at_ += n;
      return static_cast<std::ptrdiff_t>(n);
    }
    bool rewind() override {
      at_ = 0;
      ++round_;
      return true;
    }

   private:
    const std::size_t length_ = 4 << 20;
    bool changes_;
    std::size_t at_ = 0;
    int round_ = 0;
  };
  keg::test::TempDir dir;
  for (bool changes : {false, true}) {
    const std::string path = dir.file(changes ? "CHANGED.KEG" : "FAILED.KEG");
    auto writer = keg::lib::Writer::create(path);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->add("A.TXT", 0x1234, 0x5678, "first", 5));
    Failing source(changes);
    keg::lib::Result bad = writer->add("B.TXT", 0x3000, 0, source);
    EXPECT_EQ(bad.code, Code::io_failure);
    EXPECT_EQ(bad.message, changes ? "File changed while being added: B.TXT" : "Read fail: B.TXT");
    ASSERT_TRUE(writer->add("C.TXT", 0x1234, 0x5678, "third", 5));
    ASSERT_TRUE(writer->finish());
    Walk read = walk(path);
    ASSERT_EQ(read.entries.size(), 2u);
    EXPECT_EQ(read.entries[1].entry.name, "C.TXT");
    EXPECT_EQ(read.entries[1].bytes, "third");
  }
}

// keg keeps entries in ascending name order and finds them by it: a writer takes only what keg
// itself would write, upper-casing as keg does.
TEST(Library, WriterTakesOnlyNamesKegWouldStore) {
  struct Case {
    std::vector<std::string> names;
    Code last;  // of the last add
    const char* message;
  };
  const Case cases[] = {
      {{"lower.txt"}, Code::ok, ""},
      {{"ZED.TXT", "ALPHA.TXT"},
       Code::invalid_argument,
       "Entry ALPHA.TXT does not come after ZED.TXT"},
      {{"ALPHA.TXT", "alpha.txt"},
       Code::invalid_argument,
       "Entry ALPHA.TXT does not come after ALPHA.TXT"},
      {{"TOOLONGNAME.TXT"}, Code::invalid_argument, "Not a DOS file name: TOOLONGNAME.TXT"},
      {{"A*.TXT"}, Code::invalid_argument, "Not a DOS file name: A*.TXT"},
      {{""}, Code::invalid_argument, "Not a DOS file name: "},
      {{"A B.TXT"}, Code::invalid_argument, "Not a DOS file name: A B.TXT"},
      {{std::string("A\x1b.TXT")}, Code::invalid_argument, "Not a DOS file name: A^[.TXT"},
  };
  keg::test::TempDir dir;
  int n = 0;
  for (const Case& c : cases) {
    std::string path = dir.file("W");
    path += std::to_string(n++);
    path += ".KEG";
    auto writer = keg::lib::Writer::create(path);
    ASSERT_TRUE(writer);
    keg::lib::Result last;
    for (const std::string& name : c.names) last = writer->add(name, 0, 0, "x", 1);
    EXPECT_EQ(last.code, c.last) << c.names.back();
    EXPECT_EQ(last.message, c.message) << c.names.back();
  }
}

// A hostile archive's names reach the caller as stored in Entry::name, and escaped in every
// message, the archive's own path among them, as keg shows them; shown_name is the same form
// for the caller's own printing.
TEST(Library, NamesInMessagesAreEscaped) {
  keg::test::TempDir dir;
  const std::string title = "\x1b]2;owned\x07";
  const std::string path = dir.file("\x1b[2J.KEG");
  const std::string shown_path = dir.file("^[[2J.KEG");
  // A stray byte, an entry that fails its CRC, then one of a newer method.
  // Built up in steps: gcc 12 at -O3 takes the chain of + for an overlapping copy.
  std::string bytes = "Z";
  bytes += keg::test::entry_bytes(2, title, "x", 0, 0, 0x1234);
  bytes += keg::test::hex_bytes("1A 09 9B 58 00");
  keg::test::write_file(path, bytes);
  auto reader = keg::lib::Reader::open(path);
  ASSERT_TRUE(reader) << reader.result().message;
  keg::lib::Next next = reader->next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next.result.message, shown_path + " is not an archive, or is out of sync");
  EXPECT_EQ(next.entry->name, title);
  keg::lib::StringSink sink;
  EXPECT_EQ(reader->unpack(sink).message, "File ^[]2;owned^G fails CRC check");
  next = reader->next();
  EXPECT_FALSE(next);
  EXPECT_EQ(next.result.message, "I don't know how to handle file \\x9BX in archive " + shown_path);

  EXPECT_EQ(keg::lib::Reader::open(dir.file("\x9b.KEG")).result().message,
            "Cannot read archive: " + dir.file("\\x9B.KEG"));
  EXPECT_EQ(keg::lib::shown_name(title), "^[]2;owned^G");
  EXPECT_EQ(keg::lib::shown_name(std::string("\x9b") + "2J"), "\\x9B2J");
  EXPECT_EQ(keg::lib::shown_name("\xc2\x9d\xc3\xa9"), "\\xC2\\x9D\xc3\xa9");
}

// What the library writes, keg reads, updates and tests as its own.
TEST(Library, KegUpdatesWhatTheLibraryWrote) {
  if (keg::test::keg_binary().empty()) GTEST_SKIP() << "no keg program";
  keg::test::TempDir dir;
  auto writer = keg::lib::Writer::create(dir.file("W1.KEG"));
  ASSERT_TRUE(writer);
  for (const char* name : {"alpha.txt", "mid.txt", "zed.txt"}) {
    const std::string text = std::string(name) + " from the library\n";
    ASSERT_TRUE(
        writer->add(name, keg::lib::dos_date({1999, 5, 6, 0, 0, 0}), 0, text.data(), text.size()));
  }
  ASSERT_TRUE(writer->finish());
  keg::test::write_file(dir.file("alpha.txt"), "alpha from keg\n");
  auto added = keg::test::run_keg_binary(dir.path(), {"a", "W1", "alpha.txt"}, "");
  EXPECT_EQ(added.status, 0) << added.out;
  EXPECT_NE(added.out.find("Updating existing file: ALPHA.TXT"), std::string::npos) << added.out;
  auto deleted = keg::test::run_keg_binary(dir.path(), {"d", "W1", "MID.TXT"}, "");
  EXPECT_EQ(deleted.status, 0) << deleted.out;
  auto tested = keg::test::run_keg_binary(dir.path(), {"t", "W1"}, "");
  EXPECT_EQ(tested.status, 0) << tested.out;
  Walk read = walk(dir.file("W1.KEG"));
  ASSERT_EQ(read.entries.size(), 2u);
  EXPECT_EQ(read.entries[0].bytes, "alpha from keg\n");
  EXPECT_EQ(read.entries[1].entry.name, "ZED.TXT");
  EXPECT_EQ(read.entries[1].entry.stamp().year, 1999);
}

// The names keg l lists of an archive, and its last word: the message of its fatal error, or
// the first line of the newer-method notice.
struct KegList {
  std::vector<std::string> names;
  int warnings = 0;
  std::string last;
  int status = 0;
};

KegList keg_list(const std::string& archive) {
  KegList list;
  auto run = keg::test::run_keg_binary(".", {"l", archive}, "");
  list.status = run.status;
  std::istringstream out(run.out);
  std::string line;
  bool entries = false;
  while (std::getline(out, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("====", 0) == 0) {
      entries = true;
    } else if (line.find("is not an archive, or is out of sync") != std::string::npos) {
      ++list.warnings;
    } else if (line.rfind("I don't know how to handle", 0) == 0) {
      list.last = line;
    } else if (entries && !line.empty() && line.find("  ") != std::string::npos &&
               line.rfind("====", 0) != 0 && line.rfind("Total", 0) != 0) {
      list.names.push_back(line.substr(0, line.find(' ')));
    }
  }
  const std::string abort = "ABORT:- ";
  if (auto at = run.err.find(abort); at != std::string::npos) {
    list.last = run.err.substr(at + abort.size());
    list.last = list.last.substr(0, list.last.find_first_of("\r\n"));
  }
  return list;
}

TEST(Library, WalksDamagedArchivesAsKegDoes) {
  if (keg::test::keg_binary().empty()) GTEST_SKIP() << "no keg program";
  for (const char* name : {"CODES", "CRC", "CUTDATA", "CUTHEAD", "METHOD", "NCR", "NEWER", "SIZE",
                           "STRAY", "TREE", "TREELOOP", "TREERANGE"}) {
    const std::string path = golden(std::string("damaged/") + name + ".KEG");
    KegList expected = keg_list(path);
    auto reader = keg::lib::Reader::open(path);
    ASSERT_TRUE(reader) << name;
    Walk read = walk(*reader);
    std::vector<std::string> names;
    for (const Unpacked& one : read.entries) names.push_back(one.entry.name);
    EXPECT_EQ(names, expected.names) << name;
    EXPECT_EQ(read.warnings > 0, expected.warnings > 0) << name;
    EXPECT_EQ(read.last.message, expected.last) << name;
    const Code code = expected.status == 1     ? Code::newer_method
                      : expected.status == 255 ? Code::not_an_archive
                                               : Code::ok;
    EXPECT_EQ(read.last.code, code) << name;
  }
}

// The path as given: no other file is found for it regardless of case.
TEST(Library, OpensTheHostPathAsGiven) {
  keg::test::TempDir dir;
  keg::test::write_file(dir.file("LIB.KEG"), read_file(golden("golden/ALL.KEG")));
  auto folded = keg::lib::Reader::open(dir.file("lib.keg"));
  EXPECT_FALSE(folded);
  EXPECT_EQ(folded.result().code, Code::io_failure);
  EXPECT_TRUE(keg::lib::Reader::open(dir.file("LIB.KEG")));
}

// A pipe is read as a stream: entries unpacked or passed over, in order, the descriptor left
// to its owner.
TEST(Library, ReadsAnArchiveFromAPipe) {
  const std::string bytes = read_file(golden("golden/ALL.KEG"));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread feeder([&] {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fds[1], bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  auto reader = keg::lib::Reader::open_descriptor(fds[0]);
  ASSERT_TRUE(reader);
  std::vector<std::string> names;
  int n = 0;
  for (keg::lib::Next next = reader->next(); next; next = reader->next(), ++n) {
    names.push_back(next.entry->name);
    if (n % 2 == 1) continue;  // every other entry passed over unread
    keg::lib::StringSink sink;
    EXPECT_TRUE(reader->unpack(sink)) << next.entry->name;
    EXPECT_EQ(sink.bytes, read_file(golden("golden/files/" + next.entry->name)));
  }
  feeder.join();
  EXPECT_EQ(names.size(), 6u);
  EXPECT_NE(::fcntl(fds[0], F_GETFD), -1);  // still the caller's
  ::close(fds[0]);
}

// Any number of readers and writers, destroyed in any order: a writer, a reader and another
// writer made in turn and let go of in each of the six orders.
TEST(Library, ObjectsOutliveEachOtherInAnyOrder) {
  keg::test::TempDir dir;
  std::array<int, 3> order = {0, 1, 2};
  int round = 0;
  do {
    using Object = std::variant<std::monostate, keg::lib::Writer, keg::lib::Reader>;
    std::array<Object, 3> objects;
    std::string prefix = dir.file("R");
    prefix += std::to_string(round++);
    auto w0 = keg::lib::Writer::create(prefix + "A.KEG");
    ASSERT_TRUE(w0);
    objects[0] = std::move(*w0);
    auto r1 = keg::lib::Reader::open(golden("golden/ALL.KEG"));
    ASSERT_TRUE(r1);
    objects[1] = std::move(*r1);
    auto w2 = keg::lib::Writer::create(prefix + "B.KEG");
    ASSERT_TRUE(w2);
    objects[2] = std::move(*w2);
    EXPECT_TRUE(std::get<keg::lib::Writer>(objects[0]).add("A.TXT", 0, 0, "a", 1));
    EXPECT_TRUE(std::get<keg::lib::Reader>(objects[1]).next());
    EXPECT_TRUE(std::get<keg::lib::Writer>(objects[2]).add("B.TXT", 0, 0, "b", 1));
    for (int i : order) objects[static_cast<std::size_t>(i)] = std::monostate{};
    EXPECT_FALSE(keg::test::file_exists(prefix + "A.KEG"));
    EXPECT_FALSE(keg::test::file_exists(prefix + "B.KEG"));
  } while (std::next_permutation(order.begin(), order.end()));
}

// Two threads, each with a reader and a writer of its own, copy the golden archive at once.
TEST(Library, TwoThreadsCopyArchivesAtOnce) {
  keg::test::TempDir dir;
  const std::string golden_bytes = read_file(golden("golden/ALL.KEG"));
  auto copy = [&](const std::string& name, bool& same) {
    same = true;
    for (int round = 0; round < 10 && same; ++round) {
      Walk read = walk(golden("golden/ALL.KEG"));
      const std::string path = dir.file(name + std::to_string(round) + ".KEG");
      auto writer = keg::lib::Writer::create(path);
      if (!writer) return void(same = false);
      for (const Unpacked& one : read.entries) {
        if (!writer->add(one.entry.name, one.entry.date, one.entry.time, one.bytes.data(),
                         one.bytes.size())) {
          return void(same = false);
        }
      }
      same = writer->finish() && read_file(path) == golden_bytes;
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

TEST(Library, CalendarTimesAndDosWords) {
  const keg::lib::CalendarTime when{2026, 12, 29, 15, 4, 58};
  const keg::lib::CalendarTime back =
      keg::lib::calendar_time(keg::lib::dos_date(when), keg::lib::dos_time(when));
  EXPECT_EQ(back.year, 2026);
  EXPECT_EQ(back.month, 12);
  EXPECT_EQ(back.day, 29);
  EXPECT_EQ(back.hour, 15);
  EXPECT_EQ(back.minute, 4);
  EXPECT_EQ(back.second, 58);
  EXPECT_EQ(keg::lib::calendar_time(keg::lib::dos_date({1970, 1, 1, 0, 0, 0}), 0).year, 1980);
  EXPECT_EQ(keg::lib::calendar_time(keg::lib::dos_date({2200, 1, 1, 0, 0, 0}), 0).year, 2107);
  EXPECT_STREQ(keg::lib::method_name(keg::lib::Method::crunched), "crunched");
}

TEST(Library, VersionMacrosAreTheProjectVersion) {
  EXPECT_STREQ(KEG_VERSION_STRING, KEG_PROJECT_VERSION);
  EXPECT_EQ(std::to_string(KEG_VERSION_MAJOR) + "." + std::to_string(KEG_VERSION_MINOR) + "." +
                std::to_string(KEG_VERSION_PATCH),
            KEG_PROJECT_VERSION);
}

}  // namespace
