// Runs every end-to-end case file (cases/<group>/<name>.case) as one test: its fixture is built
// in a fresh temporary directory, keg runs there with the given input, and the expectations
// that follow each run are checked. The format is described in README.md beside this file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/support.h"

#ifndef KEG_CASES_DIR
#define KEG_CASES_DIR ""
#endif

namespace keg::test {
namespace {

namespace fs = std::filesystem;

// The directory named by KEG_SOURCE_DIR wins when it holds tests/e2e/cases; otherwise the path
// compiled in is used. Both find_cases and source_path start from this result, so fixtures copied
// from the tree follow the same choice.
std::string cases_dir() {
  if (const char* source = std::getenv("KEG_SOURCE_DIR"); source && *source) {
    fs::path p = fs::path(source) / "tests" / "e2e" / "cases";
    if (fs::is_directory(p)) return p.string();
  }
  return KEG_CASES_DIR;
}

struct CaseFile {
  std::string path;     // absolute
  std::string display;  // group/name
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of CaseFile.
void PrintTo(const CaseFile& file, std::ostream* os) { *os << file.display << ".case"; }

// Runs while the parameterized tests are being registered, before any test body. Errors in walking
// the tree go into ec: a root that cannot be opened yields an empty list instead of an exception,
// and CaseFiles.AreFound turns that into a failure.
std::vector<CaseFile> find_cases() {
  std::vector<CaseFile> found;
  std::string root = cases_dir();
  std::error_code ec;
  if (root.empty() || !fs::is_directory(root, ec)) return found;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file() && it->path().extension() == ".case") {
      // The display name is the path below the root without its extension, with forward slashes:
      // <root>/add/new.case becomes add/new. Sorting, test names and failure messages use it.
      found.push_back({it->path().string(),
                       fs::relative(it->path(), root).replace_extension().generic_string()});
    }
  }
  // Directory iteration has no defined order; sorting keeps the order of the tests the same from
  // machine to machine.
  std::sort(found.begin(), found.end(),
            [](const CaseFile& a, const CaseFile& b) { return a.display < b.display; });
  return found;
}

// Shows bytes with line ends and other control characters made visible.
std::string visible(const std::string& bytes) {
  // Each line feed is shown as \n and followed by a real line break, so long output still reads
  // line by line in a failure message. The bytes "a", CR, LF, "b" come out as a\r\n, a break, then
  // b. Bytes from 0x7F up are shown in hex, so UTF-8 text appears byte by byte.
  std::string out;
  for (unsigned char c : bytes) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Splits at spaces first and decodes escapes afterwards, so an escaped space stays inside its
// word: "A\_B  C" gives the two words "A B" and "C". Empty pieces between repeated spaces are
// dropped. A backslash that starts none of the known escapes stays as it is.
std::vector<std::string> split_spaces(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  std::string word;
  while (std::getline(in, word, ' ')) {
    if (word.empty()) continue;
    // A space or tab inside one word (one argument, one file name) is written \_ or \t, any
    // other byte as \x and two hex digits.
    for (std::size_t at = 0; (at = word.find('\\', at)) != std::string::npos; ++at) {
      if (at + 1 < word.size() && (word[at + 1] == '_' || word[at + 1] == 't')) {
        word.replace(at, 2, word[at + 1] == '_' ? " " : "\t");
      } else if (at + 3 < word.size() && word[at + 1] == 'x' &&
                 std::isxdigit(static_cast<unsigned char>(word[at + 2])) &&
                 std::isxdigit(static_cast<unsigned char>(word[at + 3]))) {
        // Four characters shrink to one byte, and the loop then steps past it. A decoded backslash
        // is therefore not read as the start of another escape: \x5C_ ends as a backslash and an
        // underscore, not as a space. The digits were checked above, so stoi cannot throw here.
        word.replace(at, 4, 1, static_cast<char>(std::stoi(word.substr(at + 2, 2), nullptr, 16)));
      }
    }
    words.push_back(word);
  }
  return words;
}

// Repeatable text-like bytes: words of letters with spaces and line ends, from a xorshift
// generator seeded by seed.
std::string big_data(std::size_t size, unsigned long seed) {
  // The lowest bit is forced on because xorshift maps zero to zero: a zero state would give the
  // same letter for ever.
  std::uint32_t state = static_cast<std::uint32_t>(seed * 2654435761u) | 1u;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  // The 26 letters stand roughly from frequent to rare, so a small limit on the index below picks
  // common letters.
  static const char letters[] = "etaoinshrdlucmfwypvbgkjqxz";
  std::string out;
  out.reserve(size);
  std::size_t column = 0;
  while (out.size() < size) {
    std::uint32_t r = next();
    // One draw sets both the length of a word, 1 to 9 letters, and how much of the alphabet it
    // uses, 8 to 26 letters. With r = 20 the word has 1 + 2 = 3 letters, taken from the first 8 +
    // 1 = 9, "etaoinshr". Changing any of these numbers changes the bytes that a bigfile line
    // produces.
    std::size_t word = 1 + r % 9;
    for (std::size_t i = 0; i < word && out.size() < size; ++i) {
      out.push_back(letters[(next() >> 7) % 26 % (8 + r % 19)]);
    }
    column += word + 1;
    // The size is checked again before the separator, so the result has exactly the size asked for
    // even when a word ends on the last byte.
    if (out.size() < size) out.push_back(column > 60 ? '\n' : ' ');
    if (column > 60) column = 0;
  }
  return out;
}

// Parses "YYYY-MM-DD HH:MM:SS" as local time.
std::optional<std::time_t> parse_local_time(const std::string& date, const std::string& time) {
  // The fields are converted to the ranges of struct tm: 2020-01-02 becomes year 120, month 0, day
  // 2. mktime reads them in the zone last given to set_time_zone, and it normalizes out-of-range
  // values instead of rejecting them, so 2021-02-30 means 2 March.
  std::tm tm{};
  if (std::sscanf(date.c_str(), "%d-%d-%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday) != 3 ||
      std::sscanf(time.c_str(), "%d:%d:%d", &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 3) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // A negative value lets mktime work out whether daylight saving time applies on that date.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return t;
}

// The mask can be read only by setting it, so a temporary one is put in and the old one goes
// straight back. The mask belongs to the whole process, so no other thread should be creating
// files meanwhile.
mode_t current_umask() {
  mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

// Interprets one case file. execute loads all lines, then step handles one directive at a time,
// moving at_ past the directive and past any block that belongs to it. Fixture directives act at
// once on the temporary directory; expectations look at that directory or at the result of the
// latest run.
class CaseRun {
 public:
  explicit CaseRun(const CaseFile& file) : file_(file) {}

  ~CaseRun() { ::umask(saved_umask_); }

  void execute() {
    std::ifstream in(file_.path, std::ios::binary);
    ASSERT_TRUE(in) << "cannot read " << file_.path;
    std::string line;
    while (std::getline(in, line)) lines_.push_back(line);
    set_time_zone("UTC");
    env_.push_back({"TZ", "UTC"});
    // Mismatches are reported as non-fatal failures, so one case can show several of them. The
    // skip must be tested here because GTEST_SKIP returns from step alone and the loop would
    // otherwise carry on.
    while (at_ < lines_.size() && !::testing::Test::HasFatalFailure() &&
           !::testing::Test::IsSkipped()) {
      step();
    }
  }

 private:
  // Line indexes start at 0 inside the class and at 1 in messages, to match an editor.
  std::string where(std::size_t line) const {
    return file_.display + ".case:" + std::to_string(line + 1);
  }

  // The lines of a block up to its "end" line.
  std::vector<std::string> block(std::size_t start) {
    // at_ already stands on the first body line; start serves the message alone. The "end" line is
    // consumed but not returned. Without one, the block swallows the rest of the file, and the
    // case stops after this directive.
    std::vector<std::string> body;
    while (at_ < lines_.size() && lines_[at_] != "end") body.push_back(lines_[at_++]);
    if (at_ == lines_.size()) {
      ADD_FAILURE() << where(start) << ": block has no end line";
      return body;
    }
    ++at_;
    return body;
  }

  // Each line with the given line end; a line ending in '\' has none (the '\' is dropped).
  static std::string join(const std::vector<std::string>& body, const std::string& eol) {
    // With CR LF as the line end, the lines "a" and "b\" give "a", CR, LF, "b". Just one backslash
    // is dropped, so a line ending in two keeps one and still has no line end. No other escapes
    // are decoded in a block.
    std::string out;
    for (const std::string& l : body) {
      if (!l.empty() && l.back() == '\\') {
        out += l.substr(0, l.size() - 1);
      } else {
        out += l + eol;
      }
    }
    return out;
  }

  std::string hex_block(std::size_t start) {
    std::string text;
    // The space keeps the last digits of one line apart from the first of the next.
    for (const auto& l : block(start)) text += l + " ";
    try {
      return hex_bytes(text);
    } catch (const std::exception& e) {
      // Catching the exception here ties bad hex to its place in the case file. The caller then
      // goes on with no bytes.
      ADD_FAILURE() << where(start) << ": " << e.what();
      return {};
    }
  }

  std::string in_dir(const std::string& name) const { return dir_.file(name); }

  std::string source_path(const std::string& path) const {
    if (!path.empty() && path[0] == '/') return path;
    std::string root = source_dir();
    // Climbs from <root>/tests/e2e/cases over e2e and tests to <root>, for when source_dir gives
    // no answer.
    if (root.empty()) root = fs::path(cases_dir()).parent_path().parent_path().parent_path();
    return root + "/" + path;
  }

  void set_time_zone(const std::string& zone) {
    // Stamps are set and checked in the same local time as keg sees.
    setenv("TZ", zone.c_str(), 1);
    // Makes the C library take up the new TZ now, before the next conversion to or from local
    // time.
    tzset();
  }

  // Directives with a block call this after reading the block. Returning earlier would leave the
  // body lines to be taken for directives.
  bool need_run(std::size_t line) {
    if (ran_) return true;
    ADD_FAILURE() << where(line) << ": expectation before any run";
    return false;
  }

  void compare_bytes(std::size_t line, const char* what, const std::string& actual,
                     const std::string& expected) {
    if (actual == expected) return;
    ADD_FAILURE() << where(line) << ": " << what << " differs\n--- expected:\n"
                  << visible(expected) << "\n--- actual:\n"
                  << visible(actual) << "\n--- (run: " << last_run_ << ")";
  }

  // rest keeps the text after the directive as written, while words holds it split and decoded.
  // Directives that need exact spacing, such as env and stdout-contains, use rest. Comments and
  // blank lines are skipped here, but inside a block they are content.
  void step() {
    std::size_t line_no = at_;
    std::string line = lines_[at_++];
    if (line.empty() || line[0] == '#') return;
    std::string directive = line.substr(0, line.find(' '));
    std::string rest = line.size() > directive.size() ? line.substr(directive.size() + 1) : "";
    std::vector<std::string> words = split_spaces(rest);

    auto want_words = [&](std::size_t n) {
      // This is a minimum: further words are ignored.
      if (words.size() >= n) return true;
      ADD_FAILURE() << where(line_no) << ": " << directive << " needs " << n << " arguments";
      return false;
    };

    if (directive == "file") {
      if (!want_words(1)) return;
      write_file(in_dir(words[0]), join(block(line_no), "\n"));
    } else if (directive == "hexfile") {
      if (!want_words(1)) return;
      write_file(in_dir(words[0]), hex_block(line_no));
    } else if (directive == "bigfile") {
      if (!want_words(3)) return;
      write_file(in_dir(words[0]), big_data(std::stoul(words[1]), std::stoul(words[2])));
    } else if (directive == "copyfile") {
      if (!want_words(2)) return;
      std::string from = source_path(words[1]);
      if (!file_exists(from)) {
        ADD_FAILURE() << where(line_no) << ": no file " << from;
        return;
      }
      write_file(in_dir(words[0]), read_file(from));
    } else if (directive == "mkdir") {
      if (!want_words(1)) return;
      fs::create_directories(in_dir(words[0]));
    } else if (directive == "symlink" || directive == "hardlink") {
      if (!want_words(2)) return;
      std::error_code ec;
      if (directive == "symlink") {
        // The target text is stored as written, so a relative one is resolved from the directory
        // of the link and may name nothing. A hard link needs an existing file, so both of its
        // names are taken inside the case directory.
        fs::create_symlink(words[1], in_dir(words[0]), ec);
      } else {
        fs::create_hard_link(in_dir(words[1]), in_dir(words[0]), ec);
      }
      if (ec)
        ADD_FAILURE() << where(line_no) << ": cannot link " << words[0] << ": " << ec.message();
    } else if (directive == "remove") {
      if (!want_words(1)) return;
      std::error_code ec;
      // remove also returns false when there was nothing to remove, so a misspelled name fails the
      // case.
      if (!fs::remove(in_dir(words[0]), ec)) {
        ADD_FAILURE() << where(line_no) << ": cannot remove " << words[0];
      }
    } else if (directive == "mkfifo") {
      if (!want_words(1)) return;
      if (::mkfifo(in_dir(words[0]).c_str(), 0600) != 0) {
        ADD_FAILURE() << where(line_no) << ": cannot make the pipe " << words[0];
      }
    } else if (directive == "chmod") {
      if (!want_words(2)) return;
      // The mode is read as octal: 644 is 0644, not decimal 644.
      if (::chmod(in_dir(words[0]).c_str(),
                  static_cast<mode_t>(std::stoul(words[1], nullptr, 8))) != 0) {
        ADD_FAILURE() << where(line_no) << ": cannot chmod " << words[0];
      }
    } else if (directive == "owner") {
      if (!want_words(2)) return;
      // Only root gives a file away: elsewhere the rest of the case cannot be set up.
      if (::geteuid() != 0) GTEST_SKIP() << where(line_no) << ": needs root to give files away";
      auto id = static_cast<uid_t>(std::stoul(words[1]));
      // lchown changes a symbolic link itself rather than its target. The one number serves as
      // both user and group.
      if (::lchown(in_dir(words[0]).c_str(), id, static_cast<gid_t>(id)) != 0) {
        ADD_FAILURE() << where(line_no) << ": cannot give " << words[0] << " away";
      }
    } else if (directive == "umask") {
      if (!want_words(1)) return;
      // Children inherit it; the runner's own is put back when the case ends.
      ::umask(static_cast<mode_t>(std::stoul(words[0], nullptr, 8)));
    } else if (directive == "stamp") {
      if (!want_words(3)) return;
      // The time is read in the zone in force at this line, so an env TZ line has to come before
      // the stamps it is meant for.
      auto t = parse_local_time(words[1], words[2]);
      if (!t || !set_mtime(in_dir(words[0]), *t)) {
        ADD_FAILURE() << where(line_no) << ": cannot stamp " << words[0];
      }
    } else if (directive == "env") {
      if (!want_words(1)) return;
      // Cut from the undecoded text, so spaces within the value survive: "NAME a  b" gives "a  b"
      // with both spaces.
      std::string value = rest.size() > words[0].size() ? rest.substr(words[0].size() + 1) : "";
      // Drops the earlier entry in either form, plain or with a leading "-", so the last env line
      // for a name decides.
      std::erase_if(
          env_, [&](const auto& e) { return e.first == words[0] || e.first == "-" + words[0]; });
      if (words.size() == 1) {
        env_.push_back({"-" + words[0], ""});
      } else {
        env_.push_back({words[0], value});
      }
      // The runner's own zone has to follow the one given to keg, or stamps would be set and
      // compared in different local times. A bare TZ takes the runner back to UTC.
      if (words[0] == "TZ") set_time_zone(words.size() == 1 ? "UTC" : value);
    } else if (directive == "stdin") {
      stdin_ = join(block(line_no), "\n");
    } else if (directive == "stdin-hex") {
      stdin_ = hex_block(line_no);
    } else if (directive == "run") {
      last_run_ = "keg " + rest;
      // The result replaces that of the run before, so each expectation concerns the nearest run
      // above it. Environment entries stay for later runs.
      result_ = run_keg_binary(dir_.path(), words, stdin_, 60, env_);
      stdin_.clear();  // input belongs to one run
      ran_ = true;
    } else if (directive == "status") {
      if (!need_run(line_no) || !want_words(1)) return;
      EXPECT_EQ(result_.status, std::stoi(words[0]))
          << where(line_no) << " (run: " << last_run_ << ")\nstdout:\n"
          << visible(result_.out) << "\nstderr:\n"
          << visible(result_.err);
    } else if (directive == "stdout") {
      std::string expected = join(block(line_no), "\r\n");
      if (need_run(line_no)) compare_bytes(line_no, "standard output", result_.out, expected);
    } else if (directive == "stdout-lf") {
      std::string expected = join(block(line_no), "\n");
      if (need_run(line_no)) compare_bytes(line_no, "standard output", result_.out, expected);
    } else if (directive == "stdout-from-line") {
      std::string expected = join(block(line_no), "\r\n");
      if (!need_run(line_no) || !want_words(1)) return;
      std::size_t from = 0;
      // Skips n - 1 line feeds. For "a", CR, LF, "b" and n = 2, the first line feed is at index 2,
      // so the comparison starts at index 3, with "b". If the output has too few lines, from
      // becomes npos and the expected text is compared with nothing.
      for (int n = std::stoi(words[0]); n > 1 && from != std::string::npos; --n) {
        from = result_.out.find('\n', from);
        if (from != std::string::npos) ++from;
      }
      std::string actual = from == std::string::npos ? "" : result_.out.substr(from);
      compare_bytes(line_no, "standard output (from its line)", actual, expected);
    } else if (directive == "stdout-hex") {
      std::string expected = hex_block(line_no);
      if (need_run(line_no)) compare_bytes(line_no, "standard output", result_.out, expected);
    } else if (directive == "stdout-contains") {
      if (!need_run(line_no)) return;
      EXPECT_NE(result_.out.find(rest), std::string::npos)
          << where(line_no) << ": standard output lacks \"" << rest << "\":\n"
          << visible(result_.out);
    } else if (directive == "stderr") {
      std::string expected = join(block(line_no), "\r\n");
      if (need_run(line_no)) compare_bytes(line_no, "standard error", result_.err, expected);
    } else if (directive == "expect-file" || directive == "expect-hexfile") {
      // The block is read before the word count is checked, so that its lines are consumed even
      // when the file name is missing.
      std::string expected =
          directive == "expect-file" ? join(block(line_no), "\n") : hex_block(line_no);
      if (!want_words(1)) return;
      if (!file_exists(in_dir(words[0]))) {
        ADD_FAILURE() << where(line_no) << ": " << words[0] << " does not exist";
        return;
      }
      std::string actual = read_file(in_dir(words[0]));
      // Binary content is shown as hex on both sides. Equal content falls through to
      // compare_bytes, which returns at once.
      if (directive == "expect-hexfile" && actual != expected) {
        ADD_FAILURE() << where(line_no) << ": " << words[0] << " differs\n--- expected:\n"
                      << to_hex(expected) << "\n--- actual:\n"
                      << to_hex(actual);
      } else {
        compare_bytes(line_no, words[0].c_str(), actual, expected);
      }
    } else if (directive == "expect-same") {
      if (!want_words(2)) return;
      // A file in the case directory takes precedence over one of the same path in the source
      // tree.
      std::string other = file_exists(in_dir(words[1])) ? in_dir(words[1]) : source_path(words[1]);
      EXPECT_TRUE(file_exists(in_dir(words[0]))) << where(line_no) << ": no " << words[0];
      EXPECT_TRUE(read_file(in_dir(words[0])) == read_file(other))
          << where(line_no) << ": " << words[0] << " differs from " << words[1];
    } else if (directive == "expect-missing") {
      if (!want_words(1)) return;
      EXPECT_FALSE(file_exists(in_dir(words[0])))
          << where(line_no) << ": " << words[0] << " exists";
    } else if (directive == "expect-link") {
      if (!want_words(2)) return;
      std::error_code ec;
      // Reads the text of the link without following it, so a dangling link can be checked too.
      fs::path target = fs::read_symlink(in_dir(words[0]), ec);
      EXPECT_EQ(ec ? std::string("(no link)") : target.string(), words[1])
          << where(line_no) << ": " << words[0] << " is not that link";
    } else if (directive == "expect-mode") {
      if (!want_words(2)) return;
      struct stat st;
      std::string mode = "(no file)";
      if (::lstat(in_dir(words[0]).c_str(), &st) == 0) {
        char octal[8];
        // Pads to three digits and adds a fourth only for the set-id and sticky bits: 0644 gives
        // "644", 04755 gives "4755". The comparison is of text, so a case must write 644 and not
        // 0644. lstat reports a link's own mode.
        std::snprintf(octal, sizeof octal, "%03o", static_cast<unsigned>(st.st_mode & 07777));
        mode = octal;
      }
      EXPECT_EQ(mode, words[1]) << where(line_no) << ": permissions of " << words[0];
    } else if (directive == "expect-names") {
      // Lists the top level alone, subdirectories and dot files included. Both sides are sorted,
      // so the case may give the names in any order, but it must give all of them.
      std::vector<std::string> names;
      for (const auto& entry : fs::directory_iterator(dir_.path())) {
        names.push_back(entry.path().filename().string());
      }
      std::sort(names.begin(), names.end());
      std::sort(words.begin(), words.end());
      EXPECT_EQ(names, words) << where(line_no) << ": the directory holds other names";
    } else if (directive == "expect-stamp") {
      if (!want_words(3)) return;
      std::time_t t = get_mtime(in_dir(words[0]));
      // Compared as text, so the date and time in the case need the same zero padding that
      // format_local_time writes.
      EXPECT_EQ(t == -1 ? std::string("(no file)") : format_local_time(t),
                words[1] + " " + words[2])
          << where(line_no) << ": stamp of " << words[0];
    } else {
      // A misspelled directive has to fail, or its expectation would silently go unchecked.
      ADD_FAILURE() << where(line_no) << ": unknown directive \"" << directive << "\"";
    }
  }

  // Held by reference: the CaseFile must outlive this object. The test parameter does.
  const CaseFile& file_;
  // Taken at construction, before any umask directive can run; the destructor puts it back for the
  // cases that follow.
  mode_t saved_umask_ = current_umask();
  TempDir dir_;
  std::vector<std::string> lines_;
  std::size_t at_ = 0;
  std::vector<std::pair<std::string, std::string>> env_;
  std::string stdin_;
  RunResult result_;
  bool ran_ = false;
  std::string last_run_;
};

class Case : public ::testing::TestWithParam<CaseFile> {};

TEST_P(Case, Runs) {
  CaseRun run(GetParam());
  // The work is kept out of the constructor because ASSERT macros return from their function and
  // so need one that returns void.
  run.execute();
}

// GoogleTest accepts only letters, digits and underscores in these names, so add/big-file becomes
// add_big_file. Two cases whose names differ just in such characters would collide, and test names
// must be unique.
INSTANTIATE_TEST_SUITE_P(Files, Case, ::testing::ValuesIn(find_cases()),
                         [](const ::testing::TestParamInfo<CaseFile>& param_info) {
                           std::string name = param_info.param.display;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

// With no case files, no Case test would be registered and the program could pass without checking
// anything. This test makes a wrong directory visible.
TEST(CaseFiles, AreFound) {
  EXPECT_FALSE(find_cases().empty()) << "no case files under " << cases_dir();
}

}  // namespace
}  // namespace keg::test
