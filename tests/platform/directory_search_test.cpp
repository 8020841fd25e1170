/*
 * Fills a directory with files and checks which names list_matching_files returns for DOS
 * patterns, and which it reports as matching but impossible to list. Files are made and searched
 * by relative name, so the tests need the fixture to make a fresh directory the current one; a
 * stray file there would upset the exact comparisons. Most comparisons sort first, because the
 * listing follows the order of the directory, which a test of its own checks.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform_test_util.h"

namespace keg {
namespace {

using Names = std::vector<std::string>;

class DirectorySearch : public test::InTempDir {
 protected:
  void make(const Names& files) {
    for (const std::string& name : files) test::write_file(name, name);
  }
  // Returns the listed names sorted. A search that fails outright is recorded as a test failure
  // and yields an empty list, so the caller can go on to its next pattern.
  Names found(const char* pattern) {
    auto names = list_matching_files(pattern, 0);
    EXPECT_TRUE(names.has_value()) << pattern;
    if (!names) return {};
    std::sort(names->begin(), names->end());
    return *names;
  }
};

TEST_F(DirectorySearch, MatchesAsDosDoesOnPaddedFields) {
  make({"FOO", "FOO.C", "FOOD.C", "FO", "README", "NOTES.TXT", "A.B", "ABCDEFGH.XYZ", "F1.TXT"});
  struct Case {
    const char* pattern;
    Names names;
  };
  // Names compare as 8 plus 3 characters filled up with blanks. "FO?" finds FO because '?' accepts
  // the blank in third place, but not FOOD.C, whose fourth character meets a blank in the pattern.
  // "*.TX" finds nothing here because the third extension character would have to be blank.
  const Case cases[] = {
      {"FOO.*", {"FOO", "FOO.C"}},
      {"*.*",
       {"A.B", "ABCDEFGH.XYZ", "F1.TXT", "FO", "FOO", "FOO.C", "FOOD.C", "NOTES.TXT", "README"}},
      {"*", {"FO", "FOO", "README"}},  // no extension field given: only names without one
      {"*.C", {"FOO.C", "FOOD.C"}},
      {"FOO", {"FOO"}},
      {"FO?", {"FO", "FOO"}},  // '?' matches the padding
      {"FOO?.C", {"FOO.C", "FOOD.C"}},
      {"?O?.*", {"FO", "FOO", "FOO.C"}},
      {"F*X.*", {"F1.TXT", "FO", "FOO", "FOO.C", "FOOD.C"}},  // after '*' the field is done
      {"*.T?T", {"F1.TXT", "NOTES.TXT"}},
      {"*.TX", {}},
      {"notes.txt", {"NOTES.TXT"}},
      {"NoTeS.*", {"NOTES.TXT"}},
      {"ABCDEFGHIJ.XYZ", {"ABCDEFGH.XYZ"}},  // cut to the field, as DOS does
      {"????????.???",
       {"A.B", "ABCDEFGH.XYZ", "F1.TXT", "FO", "FOO", "FOO.C", "FOOD.C", "NOTES.TXT", "README"}},
      {"NOMATCH.*", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(found(c.pattern), c.names) << c.pattern;
}

TEST_F(DirectorySearch, SeesOnlyRegularFilesWithValidDosNames) {
  // 12345678.123 fills both fields exactly and is listed; 123456789.C and A.1234 are each one
  // character too long.
  make({"ok.c",          "Mixed.Txt", "12345678.123", "123456789.C", "A.1234",    "A.B.C",
        ".hidden",       "dot.",      "sp ace.c",     "tab\t.c",     "plus+.c",   "comma,.c",
        "semi;.c",       "eq=.c",     "lt<.c",        "gt>.c",       "br[.c",     "br].c",
        "bar|.c",        "quote\".c", "colon:.c",     "back\\.c",    "ctl\x01.c", "del\x7F.c",
        "caf\xC3\xA9.c", "~tilde.c",  "$dollar.$$$",  "a-b_c!.#@&"});
  ASSERT_EQ(mkdir("dir.c", 0755), 0);
  ASSERT_EQ(mkdir("SUBDIR", 0755), 0);
  // A link counts as what it points to: link.c is listed as a regular file, while the dangling
  // link and the link to a directory are not.
  ASSERT_EQ(symlink("ok.c", "link.c"), 0);
  ASSERT_EQ(symlink("nowhere", "dangling.c"), 0);
  ASSERT_EQ(symlink("SUBDIR", "dirlink"), 0);
  EXPECT_EQ(found("*.*"), (Names{"$DOLLAR.$$$", "12345678.123", "A-B_C!.#@&", "LINK.C", "MIXED.TXT",
                                 "OK.C", "~TILDE.C"}));
  // SUBDIR and dirlink have no extension, so they would turn up here if directories were let
  // through.
  EXPECT_EQ(found("*"), Names{});
}

TEST_F(DirectorySearch, NamesDifferingOnlyInCaseAreListedOnce) {
  // The three spellings become the single name DUP.C, which with OTHER.C makes two.
  make({"dup.c", "DUP.C", "Dup.C", "other.c"});
  auto names = list_matching_files("*.C", 0);
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(std::count(names->begin(), names->end(), "DUP.C"), 1);
  EXPECT_EQ(names->size(), 2u);
}

// What a pattern finds by host name but cannot list: names that are no 8.3 name, and of names
// that differ only in case all but the one that opening finds (upper case, else the lowest).
TEST_F(DirectorySearch, NamesTheFilesItCannotList) {
  // The pairs that differ in case exist side by side only on a case-sensitive file system.
  make({"ok.txt", "long-name.txt", "two.dots.txt", ".hidden", "sp ace.txt", "caf\xC3\xA9.txt",
        "Dup.txt", "dup.TXT", "UP.TXT", "up.txt", "other.doc", "noext"});
  ASSERT_EQ(mkdir("dir name.txt", 0755), 0);
  struct Case {
    const char* pattern;
    Names left_out;
  };
  // UP.TXT is all upper case and wins over up.txt. Neither Dup.txt nor dup.TXT is, so the lower in
  // byte order, Dup.txt ('D' is 0x44, 'd' 0x64), is listed and dup.TXT left out. The directory
  // "dir name.txt" is not reported, though its name matches.
  const Case cases[] = {
      {"*.TXT",
       {"caf\xC3\xA9.txt", "dup.TXT", "long-name.txt", "sp ace.txt", "two.dots.txt", "up.txt"}},
      {"*.*",
       {".hidden", "caf\xC3\xA9.txt", "dup.TXT", "long-name.txt", "sp ace.txt", "two.dots.txt",
        "up.txt"}},
      {"T*.TXT", {"two.dots.txt"}},
      {"DUP.TXT", {"dup.TXT"}},
      {"*.DOC", {}},
  };
  for (const Case& c : cases) {
    Names left_out;
    // Names left out keep their host spelling, unlike the listed ones, which come in upper case.
    ASSERT_TRUE(list_matching_files(c.pattern, 0, nullptr, &left_out).has_value());
    std::sort(left_out.begin(), left_out.end());
    EXPECT_EQ(left_out, c.left_out) << c.pattern;
  }
}

TEST_F(DirectorySearch, KeepsTheDirectoryOrder) {
  // These names are already in upper case, so they can be compared directly with what readdir
  // gives.
  make({"B.TXT", "A.TXT", "C.TXT", "D.TXT"});
  auto names = list_matching_files("*.TXT", 0);
  ASSERT_TRUE(names.has_value());
  Names expected;
  // The order is up to the file system and need not be that of creation, so the expected list is
  // read from the directory itself.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("."), closedir);
  while (const dirent* entry = readdir(dir.get())) {
    // Skips the entries "." and "..".
    if (entry->d_name[0] != '.') expected.push_back(entry->d_name);
  }
  EXPECT_EQ(*names, expected);
}

TEST_F(DirectorySearch, EmptyDirectoryGivesAnEmptyList) {
  auto names = list_matching_files("*.*", 0);
  // Finding nothing is a success with an empty list, distinct from the missing value of a failed
  // search.
  ASSERT_TRUE(names.has_value());
  EXPECT_TRUE(names->empty());
}

}  // namespace
}  // namespace keg
