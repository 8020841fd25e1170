#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform_test_util.h"

namespace keg {
namespace {

using test::InTempDir;
using test::read_file;
using test::write_file;

// Larger than the stream's buffer, and not a multiple of it.
constexpr int kBig = 200003;

std::string pattern_bytes(std::size_t n, unsigned seed = 0) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed + i / 251) & 0xFF);
  return s;
}

std::string read_all(ByteStream& s) {
  std::string out;
  for (int c; (c = s.get()) >= 0;) out.push_back(static_cast<char>(c));
  return out;
}

class FileStreamTest : public InTempDir {};

TEST_F(FileStreamTest, BytesWrittenOneByOneReadBackAcrossBuffers) {
  std::string data = pattern_bytes(kBig);
  {
    auto out = open_file("DATA.BIN", "wb");
    ASSERT_NE(out, nullptr);
    for (char c : data) ASSERT_EQ(out->put(c), static_cast<unsigned char>(c));
    EXPECT_EQ(out->tell(), kBig);
    EXPECT_EQ(out->file_size(), kBig);  // most of it still buffered
    ASSERT_TRUE(out->close());
  }
  EXPECT_EQ(read_file("DATA.BIN"), data);
  auto in = open_file("DATA.BIN", "rb");
  ASSERT_NE(in, nullptr);
  EXPECT_FALSE(in->at_end());
  EXPECT_EQ(read_all(*in), data);
  EXPECT_TRUE(in->at_end());
  EXPECT_EQ(in->tell(), kBig);
}

TEST_F(FileStreamTest, AtEndDoesNotLoseTheByteItLookedAt) {
  write_file("AB", "ab");
  auto in = open_file("AB", "rb");
  ASSERT_NE(in, nullptr);
  EXPECT_FALSE(in->at_end());
  EXPECT_EQ(in->get(), 'a');
  EXPECT_FALSE(in->at_end());
  EXPECT_EQ(in->get(), 'b');
  EXPECT_TRUE(in->at_end());
  EXPECT_EQ(in->get(), -1);
}

TEST_F(FileStreamTest, SeeksInsideTheReadBufferUseTheBufferedBytes) {
  std::string data = pattern_bytes(5000);
  write_file("SKIP.BIN", data);
  auto in = open_file("SKIP.BIN", "rb");
  ASSERT_NE(in, nullptr);
  ASSERT_EQ(in->get(), static_cast<unsigned char>(data[0]));
  // Change the file behind the stream: a seek that reread it would see the new bytes.
  write_file("SKIP.BIN", std::string(5000, 'x'));
  struct Step {
    std::int64_t offset;
    Whence whence;
    std::int64_t lands;
  };
  const Step steps[] = {{28, Whence::current, 29},  {100, Whence::current, 130},
                        {-50, Whence::current, 81}, {4999, Whence::set, 4999},
                        {0, Whence::set, 0},        {4000, Whence::current, 4001}};
  for (const Step& step : steps) {
    ASSERT_TRUE(in->seek(step.offset, step.whence)) << step.lands;
    EXPECT_EQ(in->tell(), step.lands);
    EXPECT_EQ(in->get(), static_cast<unsigned char>(data[step.lands])) << step.lands;
  }
}

TEST_F(FileStreamTest, SeeksOutsideTheBufferAndPastTheEnd) {
  std::string data = pattern_bytes(kBig);
  write_file("FAR.BIN", data);
  auto in = open_file("FAR.BIN", "rb");
  ASSERT_NE(in, nullptr);
  for (std::int64_t at : {150000, 10, 70000, kBig - 1, 65536, 65535}) {
    ASSERT_TRUE(in->seek(at, Whence::set));
    EXPECT_EQ(in->get(), static_cast<unsigned char>(data[at])) << at;
  }
  ASSERT_TRUE(in->seek(-1, Whence::end));
  EXPECT_EQ(in->get(), static_cast<unsigned char>(data.back()));
  EXPECT_FALSE(in->seek(-1, Whence::set));
  ASSERT_TRUE(in->seek(10, Whence::end));
  EXPECT_TRUE(in->at_end());
  EXPECT_EQ(in->get(), -1);
}

// The archive writer's pattern: a placeholder header, the data, the header rewritten in place,
// then on at the end. Small entries keep the header in the buffer, large ones do not.
TEST_F(FileStreamTest, HeaderRewrittenInPlaceWhileWriting) {
  std::string expected;
  {
    auto out = open_file("NEW.KEG", "wb");
    ASSERT_NE(out, nullptr);
    for (std::size_t size : {10u, 70000u, 0u, 3u, 140000u, 65507u}) {
      std::int64_t header_at = out->tell();
      ASSERT_TRUE(out->write(std::string(29, '?').data(), 29));
      std::string body = pattern_bytes(size, static_cast<unsigned>(size));
      for (char c : body) ASSERT_GE(out->put(c), 0);
      std::int64_t end = out->tell();
      ASSERT_TRUE(out->seek(header_at, Whence::set));
      std::string header(29, static_cast<char>('A' + size % 26));
      ASSERT_TRUE(out->write(header.data(), header.size()));
      ASSERT_TRUE(out->seek(end, Whence::set));
      expected += header + body;
    }
    out->put(0x1A);
    out->put(0);
    expected += std::string("\x1A\0", 2);
    EXPECT_EQ(out->file_size(), static_cast<std::int64_t>(expected.size()));
    ASSERT_TRUE(out->commit());
    ASSERT_TRUE(out->close());
  }
  EXPECT_EQ(read_file("NEW.KEG"), expected);
}

TEST_F(FileStreamTest, ReadWriteFileSwitchesDirectionOnDemand) {
  auto s = open_file("TEMP.$$$", "wrb");
  ASSERT_NE(s, nullptr);
  std::string data = pattern_bytes(kBig);
  ASSERT_TRUE(s->write(data.data(), 1000));
  for (std::size_t i = 1000; i < data.size(); ++i) s->put(data[i]);
  ASSERT_TRUE(s->seek(0, Whence::set));
  EXPECT_EQ(read_all(*s), data);
  // Read part way, then overwrite from there, then read on after the overwritten bytes.
  ASSERT_TRUE(s->seek(100, Whence::set));
  EXPECT_EQ(s->get(), static_cast<unsigned char>(data[100]));
  ASSERT_EQ(s->put('X'), 'X');
  ASSERT_EQ(s->put('Y'), 'Y');
  data[101] = 'X';
  data[102] = 'Y';
  EXPECT_EQ(s->get(), static_cast<unsigned char>(data[103]));
  EXPECT_EQ(s->tell(), 104);
  ASSERT_TRUE(s->seek(-5, Whence::current));
  std::string back(5, '\0');
  ASSERT_EQ(s->read(back.data(), 5), 5u);
  EXPECT_EQ(back, data.substr(99, 5));
  // Appending at the end after reading.
  ASSERT_TRUE(s->seek(0, Whence::end));
  ASSERT_EQ(s->put('Z'), 'Z');
  data += 'Z';
  EXPECT_EQ(s->file_size(), static_cast<std::int64_t>(data.size()));
  ASSERT_TRUE(s->seek(0, Whence::set));
  EXPECT_EQ(read_all(*s), data);
  ASSERT_TRUE(s->close());
  EXPECT_EQ(read_file("TEMP.$$$"), data);
}

TEST_F(FileStreamTest, BlockTransfersMixWithBufferedBytes) {
  std::string data = pattern_bytes(3 * 65536 + 77);
  {
    auto out = open_file("BLOCKS", "wb");
    ASSERT_NE(out, nullptr);
    out->put(data[0]);
    ASSERT_TRUE(out->write(data.data() + 1, 2 * 65536));  // bypasses the buffer
    ASSERT_TRUE(out->write(data.data() + 1 + 2 * 65536, 10));
    ASSERT_TRUE(out->write(data.data() + 11 + 2 * 65536, data.size() - 11 - 2 * 65536));
    EXPECT_EQ(out->tell(), static_cast<std::int64_t>(data.size()));
    ASSERT_TRUE(out->close());
  }
  EXPECT_EQ(read_file("BLOCKS"), data);
  auto in = open_file("BLOCKS", "rb");
  ASSERT_NE(in, nullptr);
  std::string got(data.size() + 10, '\0');
  EXPECT_EQ(in->get(), static_cast<unsigned char>(data[0]));
  EXPECT_EQ(in->read(got.data(), 5), 5u);
  EXPECT_EQ(in->read(got.data() + 5, 2 * 65536), 2u * 65536);
  std::size_t rest = in->read(got.data() + 5 + 2 * 65536, got.size());
  EXPECT_EQ(rest, data.size() - 1 - 5 - 2 * 65536);
  got.resize(data.size() - 1);
  EXPECT_EQ(got, data.substr(1));
  EXPECT_EQ(in->read(got.data(), 1), 0u);
}

TEST_F(FileStreamTest, WriteErrorsAreSeenAtPutFlushAndClose) {
  {
    // Small enough to stay buffered: the error appears only when the buffer is written out.
    auto out = open_file("/dev/full", "wb");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->put('x'), 'x');
    EXPECT_FALSE(out->write_failed());
    EXPECT_FALSE(out->flush());
    EXPECT_TRUE(out->write_failed());
    EXPECT_EQ(out->put('y'), -1);
    EXPECT_FALSE(out->close());
  }
  {
    auto out = open_file("/dev/full", "wb");
    ASSERT_NE(out, nullptr);
    out->put('x');
    EXPECT_FALSE(out->close());
  }
  {
    auto out = open_file("/dev/full", "wb");
    ASSERT_NE(out, nullptr);
    int last = 0;
    for (int i = 0; i < kBig && last >= 0; ++i) last = out->put(i);
    EXPECT_EQ(last, -1);
    EXPECT_TRUE(out->write_failed());
    EXPECT_FALSE(out->commit());
  }
  {
    auto out = open_file("/dev/full", "wb");
    ASSERT_NE(out, nullptr);
    std::string block(kBig, 'b');
    EXPECT_FALSE(out->write(block.data(), block.size()));
    EXPECT_FALSE(out->close());
  }
}

TEST_F(FileStreamTest, WritesToAReadOnlyStreamFail) {
  write_file("RO", "abc");
  auto in = open_file("RO", "rb");
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->put('x'), -1);
  EXPECT_TRUE(in->write_failed());
  EXPECT_EQ(read_file("RO"), "abc");
}

TEST_F(FileStreamTest, ClosedStreamRefusesEverything) {
  auto s = open_file("GONE", "wrb");
  ASSERT_NE(s, nullptr);
  s->put('a');
  ASSERT_TRUE(s->close());
  EXPECT_EQ(s->get(), -1);
  EXPECT_EQ(s->put('b'), -1);
  EXPECT_FALSE(s->seek(0, Whence::set));
  EXPECT_EQ(s->tell(), -1);
  EXPECT_EQ(read_file("GONE"), "a");
}

TEST_F(FileStreamTest, DestructorWritesOutTheBuffer) {
  { open_file("KEPT", "wb")->write("kept", 4); }
  EXPECT_EQ(read_file("KEPT"), "kept");
}

TEST_F(FileStreamTest, ModesOfOpenFile) {
  struct Case {
    const char* mode;
    const char* before;  // nullptr: no such file
    const char* written;
    bool opens;
    const char* after;  // nullptr: no such file
    const char* read;   // what the stream reads from the start after writing
  };
  const Case cases[] = {
      {"rb", "old", "", true, "old", "old"},
      {"r", "a\r\nb", "", true, "a\r\nb", "a\r\nb"},  // untranslated on this host
      {"rb", nullptr, "", false, nullptr, ""},
      {"wb", "old contents", "new", true, "new", ""},
      {"wb", nullptr, "new", true, "new", ""},
      {"ab", "old", "+new", true, "old+new", ""},
      {"ab", nullptr, "new", true, "new", ""},
      {"wrb", "old contents", "new", true, "new", "new"},
      {"wrb", nullptr, "new", true, "new", "new"},
      {"rw", "old", "", false, "old", ""},
      {"", "old", "", false, "old", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.before ? " existing" : " missing"));
    unlink("F.TXT");
    if (c.before) write_file("F.TXT", c.before);
    auto s = open_file("F.TXT", c.mode);
    ASSERT_EQ(s != nullptr, c.opens);
    if (s) {
      ASSERT_TRUE(s->write(c.written, std::strlen(c.written)));
      ASSERT_TRUE(s->seek(0, Whence::set));
      EXPECT_EQ(read_all(*s), c.read);
      ASSERT_TRUE(s->close());
    }
    EXPECT_EQ(test::file_exists("F.TXT"), c.after != nullptr);
    if (c.after) {
      EXPECT_EQ(read_file("F.TXT"), c.after);
    }
  }
}

TEST_F(FileStreamTest, AppendGoesToTheEndWhereverTheStreamWasMoved) {
  write_file("LOG", "0123456789");
  auto s = open_file("LOG", "ab");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->tell(), 10);
  ASSERT_TRUE(s->seek(2, Whence::set));
  s->put('a');
  ASSERT_TRUE(s->close());
  EXPECT_EQ(read_file("LOG"), "0123456789a");
}

TEST_F(FileStreamTest, NamesAreFoundRegardlessOfCase) {
  ASSERT_EQ(mkdir("sub", 0755), 0);
  write_file("notes.txt", "lower");
  write_file("sub/Demo.Keg", "archive");
  struct Case {
    const char* name;
    const char* reads;  // nullptr: cannot be opened
  };
  const Case cases[] = {
      {"notes.txt", "lower"},
      {"NOTES.TXT", "lower"},
      {"Notes.Txt", "lower"},
      {"sub/DEMO.KEG", "archive"},
      {"sub/demo.keg", "archive"},
      {"SUB/DEMO.KEG", nullptr},  // only the last component is looked up regardless of case
      {"NOTES.TX", nullptr},
      {"sub", nullptr},  // a directory is no file
      {"SUB", nullptr},
  };
  for (const Case& c : cases) {
    auto s = open_file(c.name, "rb");
    ASSERT_EQ(s != nullptr, c.reads != nullptr) << c.name;
    if (s) {
      EXPECT_EQ(read_all(*s), c.reads) << c.name;
    }
  }
  // Writing reuses the existing file; a new one is created under the name as given.
  ASSERT_NE(open_file("NOTES.TXT", "wb"), nullptr);
  EXPECT_EQ(read_file("notes.txt"), "");
  EXPECT_NE(access("NOTES.TXT", F_OK), 0);
  { open_file("New.Txt", "wb")->write("n", 1); }
  EXPECT_EQ(read_file("New.Txt"), "n");
  EXPECT_NE(open_file("NEW.TXT", "rb"), nullptr);
  EXPECT_EQ(open_file("sub", "wb"), nullptr);
}

TEST_F(FileStreamTest, NamesDifferingOnlyInCaseResolveToTheLowestInByteOrder) {
  write_file("dup.c", "lower");
  write_file("Dup.c", "mixed");
  auto s = open_file("DUP.C", "rb");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(read_all(*s), "mixed");
  write_file("DUP.C", "upper");  // the name as given exists: it is taken as it is
  EXPECT_EQ(read_all(*open_file("DUP.C", "rb")), "upper");
}

TEST_F(FileStreamTest, FileIdTellsOneFileUnderItsNames) {
  write_file("one.txt", "1");
  write_file("TWO.TXT", "2");
  ASSERT_EQ(link("one.txt", "alias"), 0);
  auto one = file_id("ONE.TXT");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one, file_id("one.txt"));
  EXPECT_EQ(one, file_id("alias"));
  EXPECT_NE(one, file_id("TWO.TXT"));
  auto stream = open_file("One.Txt", "rb");
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(file_id(*stream), one);
  EXPECT_FALSE(file_id("MISSING").has_value());
  stream->close();
  EXPECT_FALSE(file_id(*stream).has_value());
}

// A reader started again elsewhere reads on from there whatever it was told to expect: past
// the expected bytes, across buffers, up to the end of the file.
TEST_F(FileStreamTest, PositionedReaderStartedAgainReadsOnFromItsNewPlace) {
  std::string data = pattern_bytes(kBig);
  write_file("DATA.BIN", data);
  int fd = ::open("DATA.BIN", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  PositionedReader in(fd, 0);
  struct Case {
    std::int64_t offset;
    std::int64_t expected;
  };
  const Case cases[] = {
      {0, 0}, {1, 1}, {5000, 10}, {70000, 100000}, {kBig - 3, 1}, {123, 64 * 1024 + 1}, {kBig, 5},
  };
  for (const Case& c : cases) {
    in.start(c.offset, c.expected);
    EXPECT_EQ(in.tell(), c.offset);
    EXPECT_EQ(read_all(in), data.substr(static_cast<std::size_t>(c.offset)))
        << "from " << c.offset << ", expecting " << c.expected;
    EXPECT_FALSE(in.read_failed());
  }
  ::close(fd);
}

// Positioned writers of one file, each its own part, start the write-back of what they write
// as it goes without a byte of the file changing: in blocks and byte by byte, in parts larger
// and smaller than a write-back's chunk; where the file offers no write-back, nothing fails.
TEST_F(FileStreamTest, PositionedWritersWrittenBackAsTheyGo) {
  struct Case {
    const char* path;
    std::vector<std::size_t> parts;  // the bytes of each writer, one after the other
    bool one_by_one;
  };
  const Case cases[] = {
      {"DATA.BIN", {5 * 1024 * 1024 + 17, 100, 9 * 1024 * 1024 + 5}, false},
      {"DATA.BIN", {4 * 1024 * 1024 + 1, 3}, true},
      {"/dev/null", {5 * 1024 * 1024}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    int fd = ::open(c.path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::string expected;
    std::vector<std::unique_ptr<PositionedWriter>> writers;
    std::vector<std::string> parts;
    for (std::size_t size : c.parts) {
      writers.push_back(
          std::make_unique<PositionedWriter>(fd, static_cast<std::int64_t>(expected.size())));
      writers.back()->write_back_as_written();
      parts.push_back(pattern_bytes(size, static_cast<unsigned>(parts.size())));
      expected += parts.back();
    }
    // The writers take turns, the last part first, a piece at a time.
    const std::size_t piece = 300000;
    for (std::size_t done = 0; done < expected.size(); done += piece) {
      for (std::size_t w = writers.size(); w-- > 0;) {
        if (done >= parts[w].size()) continue;
        std::size_t n = std::min(piece, parts[w].size() - done);
        if (c.one_by_one) {
          for (std::size_t i = 0; i < n; ++i) writers[w]->put(parts[w][done + i]);
        } else {
          ASSERT_TRUE(writers[w]->write(parts[w].data() + done, n));
        }
      }
    }
    for (auto& writer : writers) {
      EXPECT_TRUE(writer->flush());
      EXPECT_FALSE(writer->write_failed());
    }
    ::close(fd);
    if (std::string(c.path) != "/dev/null") {
      EXPECT_TRUE(read_file(c.path) == expected);
    }
  }
}

// A copy from one file stream to another takes up what the source read ahead, goes on from
// there, and leaves both streams where the copied bytes end: reading and writing go on there.
TEST_F(FileStreamTest, CopyFromLeavesBothStreamsAfterTheCopiedBytes) {
  const std::string source_bytes = pattern_bytes(6 * 1024 * 1024 + 17, 3);
  write_file("SOURCE", source_bytes);
  struct Case {
    std::size_t skip;   // bytes read one by one first (the rest of a block is read ahead)
    std::size_t count;  // bytes to copy
    bool write_back;
  };
  const Case cases[] = {
      {10, 100, false},                   // inside the read-ahead
      {10, kBig, false},                  // past it, through memory
      {70000, 5 * 1024 * 1024, true},     // written back as it goes
      {100, source_bytes.size(), false},  // past the end: short, and no failure
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    auto in = open_file("SOURCE", "rb");
    auto out = open_file("COPY", "wb");
    ASSERT_TRUE(in && out);
    if (c.write_back) out->write_back_as_written();
    for (std::size_t i = 0; i < c.skip; ++i) in->get();
    out->write("head", 4);
    const std::size_t available = std::min(c.count, source_bytes.size() - c.skip);
    EXPECT_EQ(out->copy_from(*in, c.count), available);
    EXPECT_FALSE(in->read_failed());
    EXPECT_FALSE(out->write_failed());
    EXPECT_EQ(in->tell(), static_cast<std::int64_t>(c.skip + available));
    int next = in->get();
    if (c.skip + available < source_bytes.size()) {
      EXPECT_EQ(next, static_cast<unsigned char>(source_bytes[c.skip + available]));
    } else {
      EXPECT_EQ(next, -1);
    }
    out->write("tail", 4);
    ASSERT_TRUE(out->close());
    EXPECT_TRUE(read_file("COPY") == "head" + source_bytes.substr(c.skip, available) + "tail");
  }
}

TEST_F(FileStreamTest, CopyFromReportsAWriteThatFails) {
  write_file("SOURCE", pattern_bytes(kBig));
  auto in = open_file("SOURCE", "rb");
  auto out = open_file("/dev/full", "wb");
  ASSERT_TRUE(in && out);
  EXPECT_LT(out->copy_from(*in, kBig), static_cast<std::uint64_t>(kBig));
  EXPECT_TRUE(out->write_failed());
  EXPECT_FALSE(in->read_failed());
}

}  // namespace
}  // namespace keg
