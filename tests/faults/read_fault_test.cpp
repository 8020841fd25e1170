// A read that fails is never taken for the end of a file. A preloaded shim makes one read of a
// named file fail (or one directory read), or makes a file grow while it is being packed; each
// case says where, and what must then hold: a changing command ends with "Read fail: %s" and
// puts the old archive back byte for byte, a moved file stays; a reading command stops with the
// same message instead of calling a cut-short archive complete.
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fault_run.h"
#include "support/support.h"

namespace keg::faults {
namespace {

using keg::test::entry_bytes;
using keg::test::RunResult;
using Env = std::vector<std::pair<std::string, std::string>>;

// A run of keg with the shim preloaded and set by the given variables.
RunResult run_shimmed(const TempDir& dir, const std::vector<std::string>& args, Env env,
                      const std::string& answers = "") {
  env.emplace_back("LD_PRELOAD", KEG_IO_SHIM);
  // A sanitized keg wants its runtime first among the libraries; the shim comes before it.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.emplace_back("ASAN_OPTIONS",
                   std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0");
  return run_keg_binary(dir.path(), args, answers, 60, env);
}

// The archive of every case: a first entry larger than one read, then two small ones, so that
// the second read of the archive falls inside the first entry's data.
const std::string BIG = make_bytes(100000, 11, Kind::noise);
const std::string B_TEXT = "bravo bravo bravo\n";
const std::string C_TEXT = "charlie\n";
const std::string DELTA = make_bytes(600000, 13, Kind::noise);

void make_archive(const TempDir& dir) {
  write_file(dir.file("A.DAT"), BIG);
  write_file(dir.file("B.TXT"), B_TEXT);
  write_file(dir.file("C.TXT"), C_TEXT);
  auto made = run_keg_binary(dir.path(), {"a", "DEMO", "A.DAT", "B.TXT", "C.TXT"}, "");
  ASSERT_EQ(made.status, 0) << made.err;
  for (const char* name : {"A.DAT", "B.TXT", "C.TXT"}) std::remove(dir.file(name).c_str());
}

struct ReadFailCase {
  const char* name;
  std::vector<std::string> args;
  Env shim;
  const char* failing;  // the name the message gives; "" for the current directory
};

void PrintTo(const ReadFailCase& c, std::ostream* os) { *os << c.name; }

class ReadFail : public ::testing::TestWithParam<ReadFailCase> {};

TEST_P(ReadFail, IsFatalAndLosesNothing) {
  const ReadFailCase& c = GetParam();
  TempDir dir;
  make_archive(dir);
  const std::string archive = read_file(dir.file("DEMO.KEG"));
  // Sources for a, u, m; the first two replace entries, E.BIN is new. D.TXT is longer than a
  // packing keeps in memory: its output pass reads it again, in reads of 64 KiB from the twelfth.
  write_file(dir.file("B.TXT"), "bravo, new\n");
  write_file(dir.file("D.TXT"), DELTA);
  write_file(dir.file("E.BIN"), "echo\n");

  auto run = run_shimmed(dir, c.args, c.shim);
  EXPECT_EQ(run.status, 255) << run.out << run.err;
  std::string expected = "ABORT:- Read fail: ";
  expected += *c.failing ? c.failing : "";
  EXPECT_NE(run.err.find(expected), std::string::npos) << run.err;
  EXPECT_TRUE(read_file(dir.file("DEMO.KEG")) == archive) << "the archive changed";
  EXPECT_FALSE(file_exists(dir.file("DEMO.BAK")));
  EXPECT_FALSE(file_exists(dir.file("DEMO.TMP")));
  for (const char* name : {"B.TXT", "D.TXT", "E.BIN"}) {
    EXPECT_TRUE(file_exists(dir.file(name))) << name << " was deleted";
  }
}

Env fail_read(const char* file, int n) {
  return {{"KEG_SHIM_FILE", file}, {"KEG_SHIM_READ_FAIL", std::to_string(n)}};
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ReadFail,
    ::testing::Values(
        // The old archive, read on under its backup name while the new one is written (its first
        // block was read before the rename).
        ReadFailCase{"DeleteCopyingOldArchive",
                     {"d", "DEMO", "B.TXT"},
                     fail_read("DEMO.BAK", 1),
                     "DEMO.KEG"},
        ReadFailCase{
            "ConvertReadingOldArchive", {"c", "DEMO"}, fail_read("DEMO.BAK", 1), "DEMO.KEG"},
        ReadFailCase{
            "AddCopyingOldArchive", {"a", "DEMO", "E.BIN"}, fail_read("DEMO.BAK", 1), "DEMO.KEG"},
        // A source file, in its measuring pass and in its output pass.
        ReadFailCase{"MoveMeasuringSource",
                     {"m", "DEMO", "B.TXT", "D.TXT", "E.BIN"},
                     fail_read("B.TXT", 1),
                     "B.TXT"},
        ReadFailCase{
            "AddOutputPassOfSource", {"a", "DEMO", "D.TXT"}, fail_read("D.TXT", 13), "D.TXT"},
        // The directory listing of the files to add.
        ReadFailCase{"UpdateListingDirectory",
                     {"u", "DEMO", "*.TXT"},
                     {{"KEG_SHIM_READDIR_FAIL", "-1"}},
                     ""},
        // The archive read in place.
        ReadFailCase{"Extract", {"e", "DEMO", "C.TXT"}, fail_read("DEMO.KEG", 2), "DEMO.KEG"},
        ReadFailCase{"Print", {"p", "DEMO"}, fail_read("DEMO.KEG", 2), "DEMO.KEG"},
        ReadFailCase{"Test", {"t", "DEMO"}, fail_read("DEMO.KEG", 2), "DEMO.KEG"},
        ReadFailCase{"List", {"l", "DEMO"}, fail_read("DEMO.KEG", 2), "DEMO.KEG"},
        ReadFailCase{"VerboseListFirstRead", {"v", "DEMO"}, fail_read("DEMO.KEG", 1), "DEMO.KEG"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// On a file system that copies by itself, entries are copied without passing through keg: a
// failed copy is a failed read of the old archive like any other, and a copy that works gives
// the archive a copy through memory gives.
TEST(ReadFail, OfAKernelCopyIsFatalAndLosesNothing) {
  TempDir dir;
  const std::string large = make_bytes(600000, 5, Kind::noise);
  write_file(dir.file("A.DAT"), large);
  write_file(dir.file("B.TXT"), B_TEXT);
  write_file(dir.file("C.DAT"), large);
  auto made = run_keg_binary(dir.path(), {"a", "DEMO", "A.DAT", "B.TXT", "C.DAT"}, "");
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string archive = read_file(dir.file("DEMO.KEG"));

  auto failed = run_shimmed(
      dir, {"d", "DEMO", "B.TXT"},
      {{"KEG_SHIM_REMOTE_FS", "1"}, {"KEG_SHIM_FILE", "DEMO.BAK"}, {"KEG_SHIM_READ_FAIL", "1"}});
  EXPECT_EQ(failed.status, 255) << failed.out << failed.err;
  EXPECT_NE(failed.err.find("ABORT:- Read fail: DEMO.KEG"), std::string::npos) << failed.err;
  EXPECT_TRUE(read_file(dir.file("DEMO.KEG")) == archive) << "the archive changed";
  EXPECT_FALSE(file_exists(dir.file("DEMO.BAK")));

  auto copied = run_shimmed(dir, {"d", "DEMO", "B.TXT"}, {{"KEG_SHIM_REMOTE_FS", "1"}});
  ASSERT_EQ(copied.status, 0) << copied.out << copied.err;
  auto plain = run_keg_binary(dir.path(), {"a", "PLAIN", "A.DAT", "C.DAT"}, "");
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_TRUE(read_file(dir.file("DEMO.KEG")) == read_file(dir.file("PLAIN.KEG")));
}

// A file that grows between the measuring pass and the output pass is never written with the
// CRC and length of the first. One longer than a packing keeps in memory is read again by its
// output pass: packed again from the start it is true to what was read; when it keeps changing
// it is left out, its old entry kept, and a move leaves it where it is. A shorter one is read
// once: its entry is the file as measured, and a move, finding the file changed since, leaves
// it where it is.
TEST(ChangingSource, PackedAgainOnceOrLeftOut) {
  enum Outcome {
    packed_again,   // the entry is the file as it is now
    left_out,       // the old entry stays; the file is told of and stays
    packed_once,    // the entry is the file as first read
    moved_changed,  // the same, and the moved file stays, told of as changed
  };
  struct Case {
    const char* name;
    const char* command;
    std::size_t size;
    int grows;  // how many times the file grows when a read reaches its end
    Outcome outcome;
  };
  const std::size_t read_twice = 600000, read_once = 3000;
  for (const Case& c : {Case{"grows once", "a", read_twice, 1, packed_again},
                        Case{"keeps growing", "a", read_twice, 1000, left_out},
                        Case{"keeps growing, moved", "m", read_twice, 1000, left_out},
                        Case{"short, grows once", "a", read_once, 1, packed_once},
                        Case{"short, keeps growing, moved", "m", read_once, 1000, moved_changed}}) {
    TempDir dir;
    make_archive(dir);
    // Stored: its output pass, when there is one, reads the file again.
    const std::string first = make_bytes(c.size, 5, Kind::noise);
    write_file(dir.file("B.TXT"), first);
    auto run =
        run_shimmed(dir, {c.command, "DEMO", "B.TXT"},
                    {{"KEG_SHIM_FILE", "B.TXT"}, {"KEG_SHIM_GROW", std::to_string(c.grows)}});
    const std::string now = read_file(dir.file("B.TXT"));
    auto test = run_keg_binary(dir.path(), {"t", "DEMO"}, "");
    EXPECT_EQ(test.status, 0) << c.name << ": " << test.out;
    const char* told = nullptr;
    if (c.outcome == left_out) told = "\r\nFile changed while being added: B.TXT\r\n";
    if (c.outcome == moved_changed)
      told = "\r\nFile changed after it was added, not deleted: B.TXT\r\n";
    if (told == nullptr) {
      EXPECT_EQ(run.status, 0) << c.name << ": " << run.out << run.err;
    } else {
      EXPECT_EQ(run.status, 2) << c.name << ": " << run.out << run.err;
      EXPECT_NE(run.out.find(told), std::string::npos) << c.name << ": " << run.out;
      EXPECT_TRUE(file_exists(dir.file("B.TXT"))) << c.name << ": a changed file was deleted";
    }
    std::remove(dir.file("B.TXT").c_str());
    auto extracted = run_keg_binary(dir.path(), {"x", "DEMO", "B.TXT"}, "");
    EXPECT_EQ(extracted.status, 0) << extracted.out;
    const std::string& entry = c.outcome == packed_again ? now
                               : c.outcome == left_out   ? B_TEXT
                                                         : first;
    EXPECT_TRUE(read_file(dir.file("B.TXT")) == entry) << c.name << ": not the entry expected";
  }
}

// A moved file that another program changes after it was packed, while the new archive is
// being committed (grown, or a new version of it renamed over it, its size and modification
// time kept), is not deleted: what the archive holds is not what the file holds now. The run
// says so and ends with status 2; the other moved file goes, the entry holds the file as packed.
TEST(ChangingSource, AfterPackingIsNotDeleted) {
  const std::string log = make_bytes(20000, 12, Kind::words);
  for (const char* how : {"grow", "replace"}) {
    for (const char* threads : {"1", "4"}) {
      const std::string label = std::string(how) + ", threads " + threads;
      TempDir dir;
      make_archive(dir);
      write_file(dir.file("LOG.TXT"), log);
      write_file(dir.file("OTHER.TXT"), "other\n");
      auto run = run_shimmed(
          dir, {"m", "DEMO", "LOG.TXT", "OTHER.TXT"},
          {{"KEG_SHIM_FILE", "LOG.TXT"}, {"KEG_SHIM_ON_COMMIT", how}, {"KEG_THREADS", threads}});
      EXPECT_EQ(run.status, 2) << label << ": " << run.out << run.err;
      EXPECT_NE(run.out.find("\r\nFile changed after it was added, not deleted: LOG.TXT\r\n"),
                std::string::npos)
          << label << ": " << run.out;
      ASSERT_TRUE(file_exists(dir.file("LOG.TXT"))) << label << ": the changed file was deleted";
      EXPECT_NE(read_file(dir.file("LOG.TXT")), log) << label << ": the file did not change";
      EXPECT_FALSE(file_exists(dir.file("OTHER.TXT"))) << label;
      EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"DEMO.KEG", "LOG.TXT"}))
          << label << ": a file was left aside";
      TempDir out;
      write_file(out.file("DEMO.KEG"), read_file(dir.file("DEMO.KEG")));
      EXPECT_EQ(run_keg_binary(out.path(), {"x", "DEMO", "LOG.TXT"}, "").status, 0) << label;
      EXPECT_TRUE(read_file(out.file("LOG.TXT")) == log) << label << ": not the file as packed";
    }
  }
}

// A failed read of an answer is no answer: neither the overwrite question nor the backup
// question takes it for the end of the input (a no), and nothing is touched.
TEST(ReadFail, OfAnAnswerIsNoEndOfTheInput) {
  TempDir dir;
  make_archive(dir);
  const std::string archive = read_file(dir.file("DEMO.KEG"));
  write_file(dir.file("C.TXT"), "mine\n");
  write_file(dir.file("DEMO.BAK"), "an older copy\n");
  const Env failing{{"KEG_SHIM_FD", "0"}, {"KEG_SHIM_READ_FAIL", "1"}};
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"x", "DEMO", "C.TXT"}, {"d", "DEMO", "B.TXT"}}) {
    auto run = run_shimmed(dir, args, failing, "y\n");
    EXPECT_EQ(run.status, 255) << args[0] << ": " << run.out << run.err;
    EXPECT_NE(run.err.find("ABORT:- Read fail: standard input"), std::string::npos) << run.err;
    EXPECT_EQ(read_file(dir.file("C.TXT")), "mine\n") << args[0];
    EXPECT_EQ(read_file(dir.file("DEMO.BAK")), "an older copy\n") << args[0];
    EXPECT_TRUE(read_file(dir.file("DEMO.KEG")) == archive) << args[0];
  }
}

}  // namespace
}  // namespace keg::faults
