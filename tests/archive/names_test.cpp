// DOS name rules: splitting with its field limits, forming names from defaults, the archive and
// backup names, the order of names and pattern matching.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "archive/archive.h"

namespace keg {
namespace {

// Feeds literal names to the name functions and to Session and compares the exact text or number
// that comes back. The larger sets of cases are tables: a struct describes one row, a TEST_P body
// runs once for each row and reads it with GetParam, and INSTANTIATE_TEST_SUITE_P supplies the
// rows, so a new case needs only a new row. Two other tables are walked by a loop inside a single
// test. Plain tests hold what does not fit a row, such as a buffer that is both input and output,
// a length limit or an exception.
struct SplitCase {
  const char* name;
  const char* drive;
  const char* directory;
  const char* base;
  const char* extension;
};

class SplitFileName : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitFileName, Parts) {
  const SplitCase& c = GetParam();
  FileNameParts parts;
  std::memset(&parts, 'x', sizeof parts);  // every field must be emptied or filled
  split_file_name(c.name, parts);
  EXPECT_STREQ(parts.drive, c.drive);
  EXPECT_STREQ(parts.directory, c.directory);
  EXPECT_STREQ(parts.base, c.base);
  EXPECT_STREQ(parts.extension, c.extension);
}

// The extension starts at the first dot after the directory and holds four characters with that
// dot: A.B.C gives .B.C, and A.TEXT is cut to .TEX. The base and each directory component are cut
// to eight, so LONGDIRNAME becomes LONGDIRN but keeps its separator. A dot inside a directory, as
// in DIR.EXT/F, starts no extension.
INSTANTIATE_TEST_SUITE_P(
    Table, SplitFileName,
    ::testing::Values(SplitCase{"C:\\WORK\\SUB\\FILE.TXT", "C:", "\\WORK\\SUB\\", "FILE", ".TXT"},
                      SplitCase{"WORK/FILE", "", "WORK/", "FILE", ""},
                      SplitCase{"LONGDIRNAME\\X", "", "LONGDIRN\\", "X", ""},
                      SplitCase{"ABCDEFGHIJ", "", "", "ABCDEFGH", ""},
                      SplitCase{"A.TEXT", "", "", "A", ".TEX"},
                      SplitCase{"A.B.C", "", "", "A", ".B.C"}, SplitCase{"A", "", "", "A", ""},
                      SplitCase{"A:", "A:", "", "", ""}, SplitCase{"", "", "", "", ""},
                      SplitCase{".X", "", "", "", ".X"},
                      SplitCase{"DIR.EXT/F", "", "DIR.EXT/", "F", ""},
                      // Mixed separators are each kept as typed.
                      SplitCase{"A\\B/C.D", "", "A\\B/", "C", ".D"}));

// Twelve components of nine characters make a directory of 108. Seven of them fill 7 * 9 = 63, so
// a separator falls exactly on the last place, index 62. The base must still be found behind the
// part that was dropped.
TEST(SplitFileNameLimits, DirectoryStopsAt63Characters) {
  std::string name;
  for (int i = 0; i < 12; ++i) name += "ABCDEFGH/";
  name += "F.C";
  FileNameParts parts;
  split_file_name(name.c_str(), parts);
  EXPECT_EQ(std::strlen(parts.directory), 63u);
  // 62 characters of components, then one separator.
  EXPECT_EQ(parts.directory[62], '/');
  EXPECT_STREQ(parts.base, "F");
}

struct MakeCase {
  const char* name;
  const char* default_name;
  const char* result;
};

class MakeFileName : public ::testing::TestWithParam<MakeCase> {};

TEST_P(MakeFileName, Result) {
  const MakeCase& c = GetParam();
  char result[NAME_BUFFER_SIZE];
  // The function returns the buffer it was given, so a call can stand directly as an argument.
  EXPECT_EQ(make_file_name(c.name, c.default_name, result), result);
  EXPECT_STREQ(result, c.result);
}

// A part missing from the name is taken from the default: .BAK with C:\WORK\DEMO.X takes drive,
// directory and base, and keeps its own extension. A lone trailing dot counts as an extension, so
// DEMO. does not gain .KEG. When neither side has a base, as with .X and .KEG, the result has none
// either.
INSTANTIATE_TEST_SUITE_P(
    Table, MakeFileName,
    ::testing::Values(MakeCase{"DEMO", ".KEG", "DEMO.KEG"}, MakeCase{"DEMO.", ".KEG", "DEMO."},
                      MakeCase{".X", ".KEG", ".X"},
                      MakeCase{".BAK", "C:\\WORK\\DEMO.X", "C:\\WORK\\DEMO.BAK"},
                      MakeCase{"FOO", "*.*", "FOO.*"}, MakeCase{".C", "*.*", "*.C"},
                      MakeCase{"X", "PROG.EXE", "X.EXE"},
                      MakeCase{"$KEGTEMP", "PROG.BAT", "$KEGTEMP.BAT"}));

// The first call overwrites its default and the second its name, so both inputs must be taken
// apart before the first character of the result is written.
TEST(MakeFileNameAliasing, ResultMayBeEitherInput) {
  char buffer[NAME_BUFFER_SIZE] = "C:\\WORK\\DEMO.X";
  make_file_name(".BAK", buffer, buffer);
  EXPECT_STREQ(buffer, "C:\\WORK\\DEMO.BAK");
  char name[NAME_BUFFER_SIZE] = "DEMO";
  make_file_name(name, ".KEG", name);
  EXPECT_STREQ(name, "DEMO.KEG");
}

TEST(UpperCaseInPlace, OnlyAsciiLettersChange) {
  // The characters { and ` stand directly after z and before a in ASCII, so a range that is one
  // too wide on either side shows here. The two high bytes must pass through unchanged whatever
  // the locale.
  char text[] = "abz{`AZ09\xe4\xff.";
  EXPECT_EQ(upper_case_in_place(text), text);
  EXPECT_STREQ(text, "ABZ{`AZ09\xe4\xff.");
}

struct NamesCase {
  const char* word;
  const char* archive;
  const char* backup;
};

class FormArchiveNames : public ::testing::TestWithParam<NamesCase> {};

TEST_P(FormArchiveNames, ArchiveAndBackup) {
  const NamesCase& c = GetParam();
  Session s;
  s.form_archive_names(c.word);
  EXPECT_STREQ(s.archive_name, c.archive);
  EXPECT_STREQ(s.backup_name, c.backup);
  char temp[NAME_BUFFER_SIZE];
  // The sibling shares the backup's stem. The last four characters are cut off and .TMP is put on,
  // so DEMO.BAK gives DEMO.TMP; every backup in the table must therefore end in a dot and three
  // letters.
  std::string expected_temp = std::string(c.backup).substr(0, std::strlen(c.backup) - 4) + ".TMP";
  EXPECT_STREQ(s.form_sibling_name(".TMP", temp), expected_temp.c_str());
}

// Only the last component is upper-cased, and only if it fits 8.3. A missing extension becomes
// .KEG, while a trailing dot is kept as an empty one. The backup replaces what follows the last
// dot, so two.dots.keg gives two.dots.BAK. For demo.bak the archive and the backup come out as the
// same name.
INSTANTIATE_TEST_SUITE_P(
    Table, FormArchiveNames,
    ::testing::Values(
        NamesCase{"demo", "DEMO.KEG", "DEMO.BAK"}, NamesCase{"demo.", "DEMO.", "DEMO.BAK"},
        NamesCase{"demo.x", "DEMO.X", "DEMO.BAK"}, NamesCase{"demo.bak", "DEMO.BAK", "DEMO.BAK"},
        // A word that is no 8.3 name is never cut to one: it is the host name as typed.
        NamesCase{"longername1.text", "longername1.text", "longername1.BAK"},
        NamesCase{"project-backup", "project-backup.KEG", "project-backup.BAK"},
        NamesCase{"two.dots.keg", "two.dots.keg", "two.dots.BAK"},
        NamesCase{"de*", "de*.KEG", "de*.BAK"}, NamesCase{".keg", ".keg", ".BAK"},
        // The directory is a host path: neither upper-cased nor cut.
        NamesCase{"sub/demo", "sub/DEMO.KEG", "sub/DEMO.BAK"},
        NamesCase{"c:\\work\\demo.x", "c:\\work\\DEMO.X", "c:\\work\\DEMO.BAK"},
        NamesCase{"/tmp/a.b/Long_Directory.Name/x", "/tmp/a.b/Long_Directory.Name/X.KEG",
                  "/tmp/a.b/Long_Directory.Name/X.BAK"},
        NamesCase{"../up/arc", "../up/ARC.KEG", "../up/ARC.BAK"}));

TEST(FormArchiveNamesLimits, DirectoryTooLongForTheBufferIsFatal) {
  // The directory alone has as many characters as the buffer has bytes, which leaves no place even
  // for the terminator. The call must throw, not cut the path, since a cut path would name another
  // file.
  std::string word(NAME_BUFFER_SIZE, 'd');
  word += "/demo";
  Session s;
  EXPECT_THROW(s.form_archive_names(word.c_str()), FatalError);
}

// The results are exactly -1, 0 and 1, not just a sign. The order is not that of strcmp, which
// compares bytes as unsigned: here \x80 counts as -128 and \xff as -1, so both sort before the
// terminator, 0, and \xff sorts after \x80.
TEST(CompareNames, SignedByteOrder) {
  EXPECT_EQ(compare_names("ABC", "ABC"), 0);
  EXPECT_EQ(compare_names("ABC", "ABCD"), -1);
  EXPECT_EQ(compare_names("ABD", "ABCD"), 1);
  EXPECT_EQ(compare_names("", ""), 0);
  EXPECT_EQ(compare_names("A", "B"), -1);
  // High bytes are negative: before the terminator and before all of ASCII.
  EXPECT_EQ(compare_names("AB\x80", "AB"), -1);
  EXPECT_EQ(compare_names("AB", "AB\xff"), 1);
  EXPECT_EQ(compare_names("\xe9", "!"), -1);
  EXPECT_EQ(compare_names("\xff", "\x80"), 1);
}

struct MatchCase {
  const char* name;
  const char* pattern;
  int expected;
};

class MatchName : public ::testing::TestWithParam<MatchCase> {};

TEST_P(MatchName, Result) {
  const MatchCase& c = GetParam();
  // strncpy writes no terminator when the name fills the field, so the extra zeroed byte ends the
  // text.
  char name[ENTRY_NAME_SIZE + 1] = {};
  std::strncpy(name, c.name, ENTRY_NAME_SIZE);
  std::string pattern = c.pattern;
  EXPECT_EQ(match_name(name, pattern.data()), c.expected) << c.name << " vs " << c.pattern;
}

// A star runs to the next dot or the end and never over a dot, so * matches README but not
// FILE.TXT, and *.* needs a name with a dot. Pattern characters between a star and the dot are
// passed over: A*B.TXT matches ABC.TXT although its base ends in C. A question mark may stand for
// the dot itself, as A?B does with A.B. Letters match in either case.
INSTANTIATE_TEST_SUITE_P(
    Table, MatchName,
    ::testing::Values(
        MatchCase{"FILE.TXT", "FILE.TXT", 1}, MatchCase{"FILE.TXT", "F?LE.TXT", 1},
        MatchCase{"FILE.TXT", "*.TXT", 1}, MatchCase{"FILE.TXT", "FILE.*", 1},
        MatchCase{"FILE.TXT", "*.*", 1}, MatchCase{"FILE.TXT", "F*.T?T", 1},
        MatchCase{"FILE.TXT", "FILE?.TXT", 0}, MatchCase{"FILE.TXT", "FILE", 0},
        MatchCase{"FILE.TXT", "*", 0}, MatchCase{"README", "*", 1},
        MatchCase{"README", "README", 1}, MatchCase{"README", "*.*", 0},
        MatchCase{"FILE.TXT", "file.txt", 1}, MatchCase{"file.txt", "FILE.TXT", 1},
        MatchCase{"FILE.TXT", "A*B.TXT", 0}, MatchCase{"ABC.TXT", "A*B.TXT", 1},
        MatchCase{"FILE.TXT", "FILE.TX", 0}, MatchCase{"FILE.TX", "FILE.TXT", 0},
        MatchCase{"AB", "A?B", 0}, MatchCase{"A.B", "A?B", 1},
        // '?' facing the end of the name stands for nothing there.
        MatchCase{"FILE.TX", "FILE.TX?", 1}, MatchCase{"A", "A??", 1}, MatchCase{"A", "A?.TXT", 0},
        MatchCase{"README", "READ????", 1},
        // A 12-character name in a full 13-byte field, and one with no terminator at all.
        MatchCase{"ABCDEFGH.TXT", "????????.???", 1}, MatchCase{"ABCDEFGHIJKLM", "*", 1},
        MatchCase{"ABCDEFGHIJKLM", "?????????????????", 1},
        MatchCase{"ABCDEFGHIJKLM", "ABCDEFGHIJKLMN", 0}));

// Words that could only match by being cut to 8.3 or taken apart are no name at all.
TEST(IsDosNameWord, LimitsAndCharacters) {
  struct Case {
    const char* word;
    bool valid;
  };
  // Patterns are allowed, but a star counts towards the length: ABCDEFGH* has nine characters
  // before the dot and fails. One of the two parts may be empty, as in .C and FOO., but not both,
  // so a single dot fails.
  for (const Case& c : {
           Case{"NOTES.TXT", true},
           Case{"notes.txt", true},
           Case{"ABCDEFGH.XYZ", true},
           Case{"*.*", true},
           Case{"????????.???", true},
           Case{"FOO", true},
           Case{".C", true},
           Case{"FOO.", true},
           Case{"$DOLLAR.$$$", true},
           Case{"ABCDEFGHI.TXT", false},
           Case{"A.TEXT", false},
           Case{"ABCDEFGH*", false},
           Case{"verylongname.txt", false},
           Case{"A.B.C", false},
           Case{"my notes.txt", false},
           Case{"X\tY", false},
           Case{"../UP.BAT", false},
           Case{"SUB\\A.C", false},
           Case{"C:A.C", false},
           Case{"A+B.C", false},
           Case{"caf\xC3\xA9", false},
           Case{"", false},
           Case{".", false},
           Case{"..", false},
       }) {
    EXPECT_EQ(is_dos_name_word(c.word), c.valid) << c.word;
  }
}

// The names an entry may be extracted under: exactly those a DOS directory can hold, which the
// punctuation DOS allows is part of, and no pattern.
TEST(IsValid83Name, OnlyNamesADirectoryCanHold) {
  struct Case {
    const char* name;
    bool valid;
  };
  // Stricter than is_dos_name_word: .C and a name with a trailing dot pass there and fail here, as
  // do wildcards. A leading hyphen is accepted, so -RF is a valid name.
  for (const Case& c : {
           Case{"NOTES.TXT", true}, Case{"notes.txt", true},    Case{"ABCDEFGH.XYZ", true},
           Case{"A", true},         Case{"A.B", true},          Case{"-RF", true},
           Case{"~", true},         Case{"$KEG!#%.&'(", true},  Case{"{A}@^_`.~-)", true},
           Case{"", false},         Case{" ", false},           Case{"A B", false},
           Case{".BASHRC", false},  Case{".C", false},          Case{".", false},
           Case{"..", false},       Case{"A.", false},          Case{"A..B", false},
           Case{"A.B.C", false},    Case{"ABCDEFGHI", false},   Case{"ABCDEFGHIJKLM", false},
           Case{"A.TEXT", false},   Case{"*.TXT", false},       Case{"A?.TXT", false},
           Case{"A+B.C", false},    Case{"A;B", false},         Case{"../UP.BAT", false},
           Case{"SUB\\A.C", false}, Case{"C:A.C", false},       Case{"A\x1B.TXT", false},
           Case{"A\x7F", false},    Case{"caf\xC3\xA9", false},
       }) {
    EXPECT_EQ(is_valid_8_3_name(c.name), c.valid) << c.name;
  }
}

// Upper-casing the arguments in place would also give a match here, so the texts are compared
// again after the call.
TEST(MatchName, LeavesBothTextsAsTheyAre) {
  const char name[] = "foo.txt";
  const char pattern[] = "f*.t?t";
  EXPECT_EQ(match_name(name, pattern), 1);
  EXPECT_STREQ(name, "foo.txt");
  EXPECT_STREQ(pattern, "f*.t?t");
}

}  // namespace
}  // namespace keg
