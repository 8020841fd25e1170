// Command behaviour that needs more than a case file: sparse giant files, the archive reached by
// other paths, a fake command interpreter, names with control characters, and damaged data of
// every method.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/support.h"

namespace keg::test {
namespace {

namespace fs = std::filesystem;

std::string stored(const std::string& name, const std::string& data, unsigned crc) {
  return entry_bytes(2, name, data, dos_date(2020, 1, 2), dos_time(3, 4, 6), crc);
}

// CRC-16 of the archive format (reflected 0xA001, start 0), to build sound entries.
unsigned crc16(const std::string& bytes) {
  unsigned crc = 0;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

std::string sound(int method, const std::string& name, const std::string& data,
                  const std::string& unpacked) {
  return entry_bytes(method, name, data, dos_date(2020, 1, 2), dos_time(3, 4, 6), crc16(unpacked),
                     static_cast<long long>(unpacked.size()));
}

TEST(Add, RefusesAFileTooLargeForTheFormatAndKeepsItsOldEntry) {
  TempDir dir;
  write_file(dir.file("BIG.DAT"), "small at first\n");
  write_file(dir.file("A.TXT"), "alpha\n");
  ASSERT_EQ(run_keg_binary(dir.path(), {"an", "ARCH", "BIG.DAT"}, "").status, 0);
  std::string before = read_file(dir.file("ARCH.KEG"));

  // 2 GiB, sparse: the refusal must come before a single byte is read.
  ASSERT_EQ(truncate(dir.file("BIG.DAT").c_str(), std::int64_t{1} << 31), 0);
  RunResult r = run_keg_binary(dir.path(), {"a", "ARCH", "*.*"}, "", 60);
  ASSERT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.out.find("File too large for an archive: BIG.DAT\r\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Adding new file: A.TXT"), std::string::npos) << r.out;

  std::string after = read_file(dir.file("ARCH.KEG"));
  std::string old_entry = before.substr(0, before.size() - 2);
  EXPECT_NE(after.find(old_entry), std::string::npos) << "the old BIG.DAT entry was lost";

  // With m the refused file is not deleted.
  RunResult m = run_keg_binary(dir.path(), {"mw", "ARCH", "BIG.DAT"}, "", 60);
  EXPECT_EQ(m.status, 2);
  EXPECT_TRUE(file_exists(dir.file("BIG.DAT")));
  EXPECT_EQ(fs::file_size(dir.file("BIG.DAT")), std::uintmax_t{1} << 31);
}

TEST(Add, NeverPacksTheArchiveHoweverItIsNamed) {
  TempDir dir;
  fs::create_directory(dir.file("WORK"));
  write_file(dir.file("WORK/A.TXT"), "alpha\n");
  ASSERT_EQ(run_keg_binary(dir.file("WORK"), {"an", "ARCH", "A.TXT"}, "").status, 0);
  std::string leaf = fs::path(dir.path()).filename().string();

  for (const std::string& word :
       {"../../" + leaf + "/WORK/arch", std::string("./ARCH"), dir.file("WORK/ARCH")}) {
    // Another name of the archive itself; after the run it is the backup (kept with b).
    std::remove(dir.file("WORK/LINK.KEG").c_str());
    ASSERT_EQ(link(dir.file("WORK/ARCH.KEG").c_str(), dir.file("WORK/LINK.KEG").c_str()), 0);
    RunResult r = run_keg_binary(dir.file("WORK"), {"ab", word, "*.*"}, "y\n", 60);
    ASSERT_EQ(r.status, 0) << word << r.out << r.err;
    for (const char* own : {"ARCH.KEG  ", "ARCH.BAK  ", "LINK.KEG  "}) {
      EXPECT_EQ(r.out.find(own), std::string::npos) << word << r.out;
    }
    EXPECT_NE(r.out.find("Updating existing file: A.TXT"), std::string::npos) << word << r.out;
  }
}

// A file planted under a name that would set the window title is named, never obeyed.
TEST(Add, ShowsAFileNameWithControlCharactersInCaretForm) {
  TempDir dir;
  write_file(dir.file("A.TXT"), "a");
  write_file(dir.file("T\x1b]0;X\x07.TXT"), "t");
  RunResult r = run_keg_binary(dir.path(), {"an", "ARCH", "*"}, "");
  ASSERT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_EQ(r.out,
            "Not added (not a DOS file name): T^[]0;X^G.TXT\r\nCreating new archive: ARCH.KEG\r\n");
}

TEST(Extract, RefusesNamesWithControlCharacters) {
  TempDir dir;
  std::string archive = stored(std::string("BAD\x01.TXT"), "x", crc16("x")) +
                        stored(std::string("TAB\t.TXT"), "y", crc16("y")) +
                        stored("GOOD.TXT", "z", crc16("z")) + end_marker();
  write_file(dir.file("ARCH.KEG"), archive);
  RunResult r = run_keg_binary(dir.path(), {"xn", "ARCH"}, "");
  ASSERT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "Cannot create BAD^A.TXT\r\nCannot create TAB^I.TXT\r\n");
  EXPECT_EQ(read_file(dir.file("GOOD.TXT")), "z");
  std::vector<std::string> made;
  for (const auto& e : fs::directory_iterator(dir.path())) made.push_back(e.path().filename());
  EXPECT_EQ(made.size(), 2u);  // the archive and GOOD.TXT
}

// A fake command interpreter: records its arguments, the work files it sees and the program's
// text, then leaves the directory (which must not matter to KEG).
class Run : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir.file("W"));
    interpreter = dir.file("fake-comspec");
    write_file(
        interpreter,
        "#!/bin/sh\n"
        "log=\"" +
            dir.file("log") +
            "\"\n"
            "echo \"args:$#:$1:$2\" >> \"$log\"\n"
            "echo \"cwd:$(basename \"$(pwd)\")\" >> \"$log\"\n"
            "for f in '$KEGTEMP'.*; do echo \"sees:$f\" >> \"$log\"; cat \"$f\" >> \"$log\"; done\n"
            "cd /\n");
    chmod(interpreter.c_str(), 0755);
  }

  RunResult run(const std::vector<std::string>& args) {
    return run_keg_binary(dir.file("W"), args, "", 60, {{"COMSPEC", interpreter}});
  }

  TempDir dir;
  std::string interpreter;
};

TEST_F(Run, EachProgramInItsOwnWorkFileInArchiveOrder) {
  std::string archive = sound(2, "ONE.BAT", "echo one\n", "echo one\n") +
                        sound(2, "NOTE.TXT", "text\n", "text\n") +
                        sound(3, "TWO.COM", std::string("\x41\x90\x05\n", 4), "AAAAA\n") +
                        sound(2, "THREE.EXE", "MZ\n", "MZ\n") + end_marker();
  write_file(dir.file("W/ARCH.KEG"), archive);
  RunResult r = run({"r", "ARCH"});
  ASSERT_EQ(r.status, 2) << r.err;  // NOTE.TXT is not run
  EXPECT_EQ(r.out,
            "Invoking file: ONE.BAT\r\n"
            "File NOTE.TXT is not a .BAT, .COM, or .EXE\r\n"
            "Invoking file: TWO.COM\r\n"
            "Invoking file: THREE.EXE\r\n");
  EXPECT_EQ(read_file(dir.file("log")),
            "args:2:/C:$KEGTEMP\ncwd:W\nsees:$KEGTEMP.BAT\necho one\n"
            "args:2:/C:$KEGTEMP\ncwd:W\nsees:$KEGTEMP.COM\nAAAAA\n"
            "args:2:/C:$KEGTEMP\ncwd:W\nsees:$KEGTEMP.EXE\nMZ\n");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.file("W"))) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"ARCH.KEG"});
}

// A program that puts its own file in place of its work file keeps it: keg deletes only what
// it made.
TEST_F(Run, NeverDeletesAFilePutInPlaceOfItsWorkFile) {
  std::string replacer = dir.file("replacing-comspec");
  write_file(replacer,
             "#!/bin/sh\nrm -f '$KEGTEMP.BAT'\necho \"the program's own\" > '$KEGTEMP.BAT'\n");
  chmod(replacer.c_str(), 0755);
  write_file(dir.file("W/ARCH.KEG"), sound(2, "GO.BAT", "go\n", "go\n") + end_marker());
  RunResult r = run_keg_binary(dir.file("W"), {"r", "ARCH"}, "", 60, {{"COMSPEC", replacer}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Invoking file: GO.BAT\r\nCannot unsave $KEGTEMP.BAT\r\n");
  EXPECT_EQ(read_file(dir.file("W/$KEGTEMP.BAT")), "the program's own\n");
}

TEST_F(Run, SelectsByPatternAndRefusesNamesThatLeaveTheDirectory) {
  std::string archive =
      sound(2, "../UP.BAT", "up\n", "up\n") + sound(2, "\x01.BAT", "ctl\n", "ctl\n") +
      sound(2, "GO.BAT", "go\n", "go\n") + sound(2, "GONE.BAT", "gone\n", "gone\n") + end_marker();
  write_file(dir.file("W/ARCH.KEG"), archive);
  RunResult r = run({"rn", "ARCH", "GO.*", "../UP.BAT", "?.BAT"});
  ASSERT_EQ(r.status, 2) << r.err;
  // A word with a directory in it is no DOS name: it matches no entry, not even ../UP.BAT.
  EXPECT_EQ(r.out, "Cannot create ^A.BAT\r\nNo entries match: ../UP.BAT\r\n");
  EXPECT_EQ(read_file(dir.file("log")), "args:2:/C:$KEGTEMP\ncwd:W\nsees:$KEGTEMP.BAT\ngo\n");
  EXPECT_FALSE(file_exists(dir.file("W/$KEGTEMP.BAT")));
}

// Sound entries of every method, their data changed one byte at a time. Every change must end
// in a clean result: a warning that names the damaged entry, or, rarely, data that still check
// out; never a fatal error, a crash or a hang, and the next entry is always still reached.
TEST(Damage, EveryByteOfEveryMethodChangedGivesACleanResult) {
  struct Sample {
    int method;
    std::string data;
    std::string unpacked;
  };
  const std::vector<Sample> samples = {
      {1, "stored old\n", "stored old\n"},
      {2, "stored\n", "stored\n"},
      {3, std::string("\x41\x90\x07\x90\x00\x42", 6),
       std::string("AAAAAAA\x90"
                   "B",
                   9)},
      {4, hex_bytes("03 00 01 00 02 00 9D FF 9C FF 9E FF FF FE E1"), "abc"},
      {5, hex_bytes("0A 5D 1F B9 00 A5"), "AAAAAAA"},
      {6, hex_bytes("0A 50 82 D6 69 8B"), "ABABABA"},
  };
  TempDir dir;
  int warned = 0;
  for (const auto& s : samples) {
    for (std::size_t at = 0; at < s.data.size(); ++at) {
      for (int flip : {0x01, 0x80, 0xFF}) {
        std::string data = s.data;
        data[at] = static_cast<char>(data[at] ^ flip);
        std::string archive = sound(s.method, "X.DAT", data, s.unpacked) +
                              sound(2, "NEXT.TXT", "next\n", "next\n") + end_marker();
        write_file(dir.file("ARCH.KEG"), archive);
        std::string what = "method " + std::to_string(s.method) + " byte " + std::to_string(at) +
                           " ^ " + std::to_string(flip);
        RunResult t = run_keg_binary(dir.path(), {"t", "ARCH"}, "", 20);
        ASSERT_FALSE(t.timed_out) << what;
        ASSERT_TRUE(t.status == 0 || t.status == 2) << what << " status " << t.status;
        EXPECT_NE(t.out.find("File NEXT.TXT is okay"), std::string::npos) << what << t.out;
        if (t.out.find("WARNING: File X.DAT fails CRC check") != std::string::npos) ++warned;
        // Extraction goes on with the next entry where the damaged one's size says it begins.
        std::remove(dir.file("NEXT.TXT").c_str());
        RunResult x = run_keg_binary(dir.path(), {"xw", "ARCH"}, "", 20);
        ASSERT_FALSE(x.timed_out) << what;
        ASSERT_TRUE(x.status == 0 || x.status == 2) << what << " status " << x.status;
        EXPECT_EQ(read_file(dir.file("NEXT.TXT")), "next\n") << what;
      }
    }
  }
  EXPECT_GT(warned, 50);
}

}  // namespace
}  // namespace keg::test
