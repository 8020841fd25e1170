// The entry header record and the archive walk on in-memory archives.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "archive/archive.h"
#include "support/support.h"

namespace keg {
namespace {

using test::end_marker;
using test::entry_bytes;
using test::hex_bytes;
using test::to_hex;

// Collects what the code under test prints on standard output.
class CapturedOutput {
 public:
  // Both the run-time's stream and stdio are flushed first, so that text printed earlier goes to
  // the real output. The redirection is made on descriptor 1 itself, with the old one kept in
  // saved_.
  CapturedOutput() {
    flush_standard_streams();
    std::fflush(stdout);
    file_ = std::tmpfile();
    saved_ = dup(1);
    dup2(fileno(file_), 1);
  }
  ~CapturedOutput() {
    restore();
    std::fclose(file_);
  }
  // Ends the capture before reading: the restore writes what is still buffered into the file.
  // Anything printed afterwards goes to the real standard output.
  std::string text() {
    restore();
    std::string out;
    std::rewind(file_);
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) out.append(buffer, n);
    return out;
  }

 private:
  // The flush must come while descriptor 1 still leads to the file, or the buffered text would
  // miss it. Setting saved_ to -1 makes a second call do nothing, so the destructor can follow
  // text().
  void restore() {
    if (saved_ < 0) return;
    flush_standard_streams();
    dup2(saved_, 1);
    close(saved_);
    saved_ = -1;
  }
  std::FILE* file_;
  int saved_;
};

class HeaderTest : public ::testing::Test {
 protected:
  // These names are why the expected messages below say DEMO.KEG.
  void SetUp() override { session.form_archive_names("demo"); }
  // Every helper makes a new reader or writer, so between calls only the stream's position and the
  // session carry anything over.
  bool read_header(EntryHeader& h, ByteStream* stream) {
    return ArchiveReader(session, stream).next(h);
  }
  void skip_bytes(ByteStream& stream, std::uint32_t count) {
    ArchiveReader(session, &stream).skip(count);
  }
  void write_header(const EntryHeader& h, ByteStream& out) {
    ArchiveWriter(session, out).write_header(h);
  }
  void copy_bytes(ByteStream& from, ByteStream& to, std::uint32_t count) {
    ArchiveReader reader(session, &from);
    ArchiveWriter(session, to).copy_bytes(reader, count);
  }
  Session session;
};

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // Searching on from at + 1 would also count overlapping matches.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(HeaderRecord, EncodesLittleEndianWithoutGaps) {
  EntryHeader h;
  std::strcpy(h.name, "ABCDEFGH.TXT");
  // Read in the order they are stored, the bytes of the numbers run 01 to 0E, so a swapped,
  // misplaced or big-endian field shows at once in the dump. The record is 13 name bytes, NUL
  // included, then 4 + 2 + 2 + 2 + 4, which makes 27.
  h.size = 0x04030201;
  h.date = 0x0605;
  h.time = 0x0807;
  h.crc = 0x0A09;
  h.length = 0x0E0D0C0B;
  std::uint8_t record[HEADER_RECORD_SIZE];
  encode_header_record(h, record);
  EXPECT_EQ(to_hex(std::string(reinterpret_cast<char*>(record), sizeof record)),
            "41 42 43 44 45 46 47 48 2E 54 58 54 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E");
  EntryHeader back;
  decode_header_record(record, HEADER_RECORD_SIZE, back);
  EXPECT_STREQ(back.name, "ABCDEFGH.TXT");
  EXPECT_EQ(back.size, h.size);
  EXPECT_EQ(back.date, h.date);
  EXPECT_EQ(back.time, h.time);
  EXPECT_EQ(back.crc, h.crc);
  EXPECT_EQ(back.length, h.length);
  // The short record takes its length from the size.
  decode_header_record(record, OLD_HEADER_RECORD_SIZE, back);
  // back.length held 0x0E0D0C0B from the decode before, so this passes only if the short record
  // overwrites it with the size, 0x04030201.
  EXPECT_EQ(back.length, h.size);
}

TEST_F(HeaderTest, WalksEntriesAndStopsAtTheEndMarker) {
  std::string bytes = entry_bytes(3, "A.TXT", "abc", 1, 2, 3, 10) + entry_bytes(2, "B", "") +
                      end_marker() + "trailing bytes are never read";
  MemoryStream s(bytes.data(), bytes.size());
  EntryHeader h;
  ASSERT_EQ(read_header(h, &s), 1);
  EXPECT_EQ(h.method, METHOD_PACKED);
  EXPECT_STREQ(h.name, "A.TXT");
  EXPECT_EQ(h.size, 3u);
  EXPECT_EQ(h.length, 10u);
  // Two bytes of mark and method plus the 27-byte record: the stream is left at the first byte of
  // the entry's data, which the caller must skip or read before asking for the next header.
  EXPECT_EQ(s.tell(), 29);
  skip_bytes(s, h.size);
  ASSERT_EQ(read_header(h, &s), 1);  // size 0: the next header follows at once
  EXPECT_STREQ(h.name, "B");
  ASSERT_EQ(read_header(h, &s), 0);
  EXPECT_EQ(h.method, METHOD_END);
}

TEST_F(HeaderTest, EmptyStreamOrNoStreamHasNoEntries) {
  MemoryStream empty;
  EntryHeader h;
  EXPECT_EQ(read_header(h, &empty), 0);
  // A null stream is accepted and counts as an archive with no entries.
  EXPECT_EQ(read_header(h, nullptr), 0);
}

TEST_F(HeaderTest, ArchiveWithoutEndMarkerReadsAsComplete) {
  std::string bytes = entry_bytes(2, "A", "xy");
  MemoryStream s(bytes.data(), bytes.size());
  EntryHeader h;
  ASSERT_EQ(read_header(h, &s), 1);
  skip_bytes(s, h.size);
  // The stream ends exactly where a header could begin, which is a normal end; an end inside a
  // header is fatal, as the cases further down show.
  EXPECT_EQ(read_header(h, &s), 0);
}

TEST_F(HeaderTest, OldStoredEntryReadsAsMethodTwo) {
  std::string bytes = entry_bytes(1, "OLD.TXT", "12345") + end_marker();
  MemoryStream s(bytes.data(), bytes.size());
  EntryHeader h;
  ASSERT_EQ(read_header(h, &s), 1);
  EXPECT_EQ(h.method, METHOD_STORED);
  EXPECT_EQ(h.length, 5u);
  // The old header has no length field: 2 + 23 bytes. Its length comes from the size, 5.
  EXPECT_EQ(s.tell(), 25);
  MemoryStream out;
  write_header(h, out);
  // Written back, the entry gets the long form, 2 + 27 bytes, with the stored method in its second
  // byte.
  EXPECT_EQ(out.size(), 29u);
  EXPECT_EQ(out.data()[1], METHOD_STORED);
}

TEST_F(HeaderTest, StrayBytesWarnOncePerByteUpToTen) {
  for (bool warnings : {true, false}) {
    std::string bytes = std::string(10, 'x') + entry_bytes(2, "A", "") + end_marker();
    MemoryStream s(bytes.data(), bytes.size());
    // The option silences only the text: with it off, the ten stray bytes are still passed over
    // and the entry is found.
    session.opt_warnings = warnings;
    EntryHeader h;
    CapturedOutput out;
    EXPECT_EQ(read_header(h, &s), 1);
    std::string text = out.text();
    EXPECT_EQ(count_of(text, "DEMO.KEG is not an archive, or is out of sync\r\n"),
              warnings ? 10u : 0u);
  }
}

TEST_F(HeaderTest, StrayCountStartsAgainAtEveryCall) {
  // Twenty stray bytes in all, ten before each entry. A count kept from one call to the next would
  // make the second call fatal.
  std::string bytes = std::string(10, 'x') + entry_bytes(2, "A", "") + std::string(10, 'y') +
                      entry_bytes(2, "B", "") + end_marker();
  MemoryStream s(bytes.data(), bytes.size());
  session.opt_warnings = 0;
  EntryHeader h;
  EXPECT_EQ(read_header(h, &s), 1);
  EXPECT_EQ(read_header(h, &s), 1);
  EXPECT_STREQ(h.name, "B");
}

TEST_F(HeaderTest, EleventhStrayByteIsFatalBeforeItsWarning) {
  std::string bytes = std::string(11, 'x') + entry_bytes(2, "A", "") + end_marker();
  MemoryStream s(bytes.data(), bytes.size());
  EntryHeader h;
  CapturedOutput out;
  try {
    read_header(h, &s);
    FAIL() << "no fatal error";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.message, "DEMO.KEG is not an archive");
  }
  // Ten warnings for eleven stray bytes: the last one throws before it prints. The capture is read
  // after the catch, since it must outlive the throw.
  EXPECT_EQ(count_of(out.text(), "out of sync"), 10u);
}

struct FatalCase {
  // Only labels the case in failure messages; bytes is the whole archive.
  const char* what;
  std::string bytes;
  const char* message;
};

class ReadHeaderFatal : public HeaderTest, public ::testing::WithParamInterface<FatalCase> {};

TEST_P(ReadHeaderFatal, Message) {
  const FatalCase& c = GetParam();
  MemoryStream s(c.bytes.data(), c.bytes.size());
  session.opt_warnings = 0;
  EntryHeader h;
  try {
    read_header(h, &s);
    FAIL() << c.what << ": no fatal error";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.message, c.message) << c.what;
  }
}

// The invalid method is judged before the record is read: 1A FF has no record at all, yet gives
// the invalid header message, while 1A 02 gives the truncated one. The two cut headers each lack
// just their last byte, 28 of 29 and 24 of 25. Three stray bytes stay under the limit of ten, so
// that case reaches the end of the file instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadHeaderFatal,
    ::testing::Values(FatalCase{"stray bytes to the end", "xyz", "Archive length error"},
                      FatalCase{"method 0x80", hex_bytes("1A 80") + std::string(27, '\0'),
                                "Invalid header in archive DEMO.KEG"},
                      FatalCase{"method 0xFF", hex_bytes("1A FF"),
                                "Invalid header in archive DEMO.KEG"},
                      FatalCase{"file ends after the mark", hex_bytes("1A"),
                                "Invalid header in archive DEMO.KEG"},
                      FatalCase{"long header cut short", entry_bytes(2, "A", "").substr(0, 28),
                                "Archive truncated in header: DEMO.KEG"},
                      FatalCase{"short header cut short", entry_bytes(1, "A", "").substr(0, 24),
                                "Archive truncated in header: DEMO.KEG"},
                      FatalCase{"method byte only", hex_bytes("1A 02"),
                                "Archive truncated in header: DEMO.KEG"}));

TEST_F(HeaderTest, NewerMethodEndsWithStatusOneAndTwoLines) {
  // 127 is the highest method still taken for a newer one; 0x80 is already an invalid header. Both
  // lines are printed although warnings and notes are off.
  for (int method : {7, 127}) {
    std::string bytes = entry_bytes(method, "NEW.TXT", "") + end_marker();
    MemoryStream s(bytes.data(), bytes.size());
    session.opt_warnings = 0;
    session.opt_notes = 0;
    EntryHeader h;
    CapturedOutput out;
    try {
      read_header(h, &s);
      FAIL() << "method " << method << " was read";
    } catch (const ProgramExit& e) {
      EXPECT_EQ(e.status, 1);
    }
    EXPECT_EQ(out.text(),
              "I don't know how to handle file NEW.TXT in archive DEMO.KEG\r\n"
              "I think you need a newer version of KEG.\r\n");
  }
}

TEST_F(HeaderTest, NewerMethodNameIsNeverReadPastItsField) {
  // The name field has no NUL within its 13 bytes, so the message must stop at M by itself.
  std::string bytes = hex_bytes("1A 09") + "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  MemoryStream s(bytes.data(), bytes.size());
  EntryHeader h;
  CapturedOutput out;
  EXPECT_THROW(read_header(h, &s), ProgramExit);
  // 46 characters are the 32 before the name, the 13 of the field and the space after it.
  EXPECT_EQ(out.text().substr(0, 46), "I don't know how to handle file ABCDEFGHIJKLM ");
}

TEST_F(HeaderTest, WriteHeaderKeepsTheNewestStamp) {
  struct Stamp {
    std::uint16_t date, time;
  };
  // Same day 10:00 then 17:00; an older date afterwards changes nothing; year 65 beats 63.
  const Stamp stamps[] = {{0x1000, 10 << 11},  {0x1000, 17 << 11},  {0x0F00, 0xFFFF},
                          {63 << 9 | 0x21, 0}, {65 << 9 | 0x21, 1}, {64 << 9 | 0x21, 0xFFFF}};
  // Entry i is the newest stamp after headers 0 to i, all written in one session. Dates are
  // compared first and times only break a tie, so 0x0F00 loses even with time 0xFFFF. Both
  // comparisons must be unsigned: 65 << 9 | 0x21 is 0x8221 and 17 << 11 is 0x8800, negative as
  // signed 16-bit values.
  const Stamp newest[] = {{0x1000, 10 << 11},  {0x1000, 17 << 11},  {0x1000, 17 << 11},
                          {63 << 9 | 0x21, 0}, {65 << 9 | 0x21, 1}, {65 << 9 | 0x21, 1}};
  MemoryStream out;
  for (std::size_t i = 0; i < std::size(stamps); ++i) {
    EntryHeader h;
    h.date = stamps[i].date;
    h.time = stamps[i].time;
    h.method = METHOD_STORED;
    write_header(h, out);
    EXPECT_EQ(session.newest_date, newest[i].date) << i;
    EXPECT_EQ(session.newest_time, newest[i].time) << i;
  }
}

TEST_F(HeaderTest, EndMarkerIsTwoBytesAndLeavesTheStamp) {
  MemoryStream out;
  EntryHeader h;
  // This date would beat any other, so a newest_date still at 0 shows that the end marker takes no
  // part in the stamp.
  h.date = 0xFFFF;
  h.method = METHOD_END;
  write_header(h, out);
  EXPECT_EQ(to_hex(std::string(reinterpret_cast<const char*>(out.data()), out.size())), "1A 00");
  EXPECT_EQ(session.newest_date, 0);
}

TEST_F(HeaderTest, CopyBytesStopsWhereTheOldArchiveEnds) {
  // A size field that runs past the end of the archive must not turn into gigabytes of filler.
  MemoryStream from("abc", 3);
  MemoryStream to;
  try {
    copy_bytes(from, to, 0xFFFFFFF0u);
    FAIL() << "no fatal error";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.message, "Archive truncated in data: DEMO.KEG");
  }
  // The copy may have written something before it failed, but nowhere near the nearly 4 GB asked
  // for.
  EXPECT_LT(to.size(), 1u << 20);
  MemoryStream nothing;
  // The source is used up by now, yet a count of 0 asks nothing of it and is no error.
  copy_bytes(from, nothing, 0);
  EXPECT_EQ(nothing.size(), 0u);
}

TEST_F(HeaderTest, CopyBytesWriteFailureIsFatal) {
  std::string data(100000, 'z');
  MemoryStream from(data.data(), data.size());
  MemoryStream to;
  // The source holds all 100000 bytes asked for, so the failure can only come from the output,
  // which takes no more than 1000.
  to.set_write_limit(1000);
  try {
    copy_bytes(from, to, static_cast<std::uint32_t>(data.size()));
    FAIL() << "no fatal error";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.message, "Write fail (disk full?)");
  }
}

TEST_F(HeaderTest, SkipTakesHugeSizesAsUnsigned) {
  // A size of 0xFFFFFFF0 moves forward, past the end: the walk ends instead of looping.
  std::string bytes = entry_bytes(2, "A", "", 0, 0, 0, 0, 0xFFFFFFF0) + end_marker();
  MemoryStream s(bytes.data(), bytes.size());
  EntryHeader h;
  ASSERT_EQ(read_header(h, &s), 1);
  skip_bytes(s, h.size);
  EXPECT_GT(s.tell(), 29);
  // The skip also passed over the end marker, so this 0 comes from the end of the stream.
  EXPECT_EQ(read_header(h, &s), 0);
}

}  // namespace
}  // namespace keg
