// The JSON listing says what the text listing says. For every golden and damaged archive, l, v
// and t run with and without --json; the JSON is read strictly (UTF-8, one object a line, LF
// alone), each object is written back in the text form's words, and the result must be the
// text listing, line for line, with the same status and the same standard error. The summary's
// counts must be those of the objects before it.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "engine/shown_name.h"
#include "support/support.h"

namespace keg::faults {
namespace {

namespace fs = std::filesystem;
using keg::test::run_keg_binary;
using keg::test::source_dir;
using keg::test::TempDir;

// The two roots differ in depth: source_dir() needs "/tests/" put between it and the path, while
// KEG_TESTS_DIR is joined to the path directly.
std::string tree(const std::string& path) {
  if (!source_dir().empty()) return source_dir() + "/tests/" + path;
  return std::string(KEG_TESTS_DIR) + "/" + path;
}

// ---- A reader of the flat objects the listing is made of ----

using Value = std::variant<std::nullptr_t, bool, long long, std::string>;
using Object = std::map<std::string, Value>;

// One cursor, at_, moves forward through the text and is not set back, so a reader serves for a
// single call of object(). No step skips white space, so a blank between two tokens makes the
// object fail. The reader keeps a view, so the text must outlive it; the Object returned owns its
// strings.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  // The object that is the whole text, or nothing when the text is no such object.
  std::optional<Object> object() {
    Object result;
    if (!take('{')) return std::nullopt;
    // The first key is read before a closing brace is looked for, so {} is refused, and so is a
    // comma with no member after it.
    do {
      auto key = string();
      if (!key || !take(':')) return std::nullopt;
      auto value = this->value();
      // A key given twice is refused here, since the assignment below would quietly keep the later
      // value.
      if (!value || result.count(*key) != 0) return std::nullopt;
      result[*key] = *value;
    } while (take(','));
    if (!take('}') || at_ != text_.size()) return std::nullopt;
    return result;
  }

 private:
  bool take(char c) {
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  // Matches a prefix and does not look at what follows: in "nullx" the word null is taken, and the
  // x then fails in object(), which wants a comma or a brace. The caller must have at_ within the
  // text, because substr throws when it starts past the end.
  bool take_word(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  std::optional<Value> value() {
    if (at_ >= text_.size()) return std::nullopt;
    if (text_[at_] == '"') {
      auto text = string();
      if (!text) return std::nullopt;
      return Value(*text);
    }
    if (take_word("null")) return Value(nullptr);
    if (take_word("true")) return Value(true);
    if (take_word("false")) return Value(false);
    // What is left must be a whole number. A nested object or array gives no digits and is
    // refused; in 1.5 the reading stops at the point, and object() then refuses the rest. A number
    // too large for long long makes stoll throw, which ends the test as failed.
    std::size_t start = at_;
    take('-');
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    std::string digits(text_.substr(start, at_ - start));
    if (digits.empty() || digits == "-") return std::nullopt;
    return Value(std::stoll(digits));
  }

  // A string, its escapes undone; its characters as UTF-8.
  std::optional<std::string> string() {
    if (!take('"')) return std::nullopt;
    std::string out;
    while (at_ < text_.size() && text_[at_] != '"') {
      auto c = static_cast<unsigned char>(text_[at_]);
      if (c < 0x20) return std::nullopt;  // a control must be escaped
      // Bytes of 0x80 and above are copied as they stand; whether they form valid UTF-8 is settled
      // for the whole output in read_json_lines.
      if (c != '\\') {
        out += static_cast<char>(c);
        ++at_;
        continue;
      }
      if (++at_ >= text_.size()) return std::nullopt;
      char e = text_[at_++];
      if (e == '"' || e == '\\' || e == '/') {
        out += e;
      } else if (e == 'n' || e == 't' || e == 'r' || e == 'b' || e == 'f') {
        out += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e == 'b' ? '\b' : '\f';
      } else if (e == 'u' && at_ + 4 <= text_.size()) {
        // The branch is entered with four characters still to come, so the loop reads them without
        // checking the end again.
        unsigned code = 0;
        for (int k = 0; k < 4; ++k) {
          char h = text_[at_++];
          int digit = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : -1;
          if (digit < 0) return std::nullopt;  // written in lower case, four digits
          code = code * 16 + static_cast<unsigned>(digit);
        }
        // With the surrogates refused, four digits name one whole character below 0x10000, so the
        // three forms that follow cover each case that remains.
        if (code >= 0xD800 && code < 0xE000) return std::nullopt;  // none is written
        if (code < 0x80) {
          out += static_cast<char>(code);
        } else if (code < 0x800) {
          // U+00E9 goes this way: 0xE9 >> 6 is 3, giving C3, and the low six bits are 0x29, giving
          // A9.
          out += static_cast<char>(0xC0 | (code >> 6));
          out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
          // U+20AC goes this way: its top four bits, 2, give E2, the middle six, 2, give 82, and
          // the low six, 0x2C, give AC.
          out += static_cast<char>(0xE0 | (code >> 12));
          out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (code & 0x3F));
        }
      } else {
        return std::nullopt;
      }
    }
    // The loop also stops at the end of the text, so a string without its closing quote fails
    // here.
    if (!take('"')) return std::nullopt;
    return out;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

bool is_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    // Advancing by the whole sequence keeps i on the first byte of a character; a length of 0
    // marks bytes that form no valid sequence.
    std::size_t length = shown_name_detail::utf8_sequence_length(p + i, text.size() - i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// The objects of a JSON listing; a failure for anything that is not one object a line.
std::vector<Object> read_json_lines(const std::string& out) {
  std::vector<Object> objects;
  // The checks are EXPECT, not ASSERT, because ASSERT cannot be used in a function that returns a
  // value; the lines are still read after a failure, so each bad one is reported.
  EXPECT_TRUE(is_utf8(out)) << "not UTF-8";
  EXPECT_TRUE(out.empty() || out.back() == '\n') << "the last line has no end";
  EXPECT_EQ(out.find('\r'), std::string::npos) << "a CR in JSON Lines";
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t end = out.find('\n', at);
    // An unended last line is still read as an object. An empty line is handed to the reader too,
    // and is reported because it has no opening brace.
    if (end == std::string::npos) end = out.size();
    std::string_view line(out.data() + at, end - at);
    auto object = JsonReader(line).object();
    EXPECT_TRUE(object.has_value()) << "no JSON object: " << line;
    if (object) objects.push_back(*object);
    at = end + 1;
  }
  return objects;
}

// ---- The objects in the text form's words ----

const std::string& text_of(const Object& o, const std::string& key) {
  static const std::string none = "(missing)";
  auto at = o.find(key);
  if (at == o.end() || !std::holds_alternative<std::string>(at->second)) {
    ADD_FAILURE() << key << " is no string";
    return none;
  }
  return std::get<std::string>(at->second);
}

// A missing or mistyped number is recorded as a failure and read as 0, so the rest of the listing
// is still compared.
long long number_of(const Object& o, const std::string& key) {
  auto at = o.find(key);
  if (at == o.end() || !std::holds_alternative<long long>(at->second)) {
    ADD_FAILURE() << key << " is no number";
    return 0;
  }
  return std::get<long long>(at->second);
}

// The arguments go through to snprintf, so strings must be passed as c_str(). A result longer than
// 511 characters is cut there.
template <typename... Args>
std::string format(const char* pattern, Args... args) {
  char line[512];
  std::snprintf(line, sizeof line, pattern, args...);
  return line;
}

// The entry's name as the text form shows it: name_bytes, when there, is the name.
std::string shown_name(const Object& entry) {
  std::string name = text_of(entry, "name");
  if (entry.count("name_bytes") != 0) {
    std::string hex = text_of(entry, "name_bytes");
    name.clear();
    // Two hex digits make one byte: "0a41" becomes the bytes 0A and 41. The bytes replace what
    // "name" held, before the shared caret_form step.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      name += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
  }
  return caret_form(name);
}

// The fields may hold values no calendar has, since they can come straight from the DOS words.
// Seconds are left out because the text listing shows none.
struct Stamp {
  int year, month, day, hours, minutes;
};

// From the ISO form when the entry has one, which must then name the DOS words' moment; the
// DOS words alone when it has none.
Stamp stamp_of(const Object& entry) {
  const auto date = static_cast<unsigned>(number_of(entry, "dos_date"));
  const auto time = static_cast<unsigned>(number_of(entry, "dos_time"));
  // The date word holds the years since 1980 in its top seven bits, then four bits of month and
  // five of day: 0x5821 gives 44, 1 and 1, which is 1 January 2024. The time word holds five bits
  // of hours, six of minutes and five of seconds: 28064 gives 13:45.
  Stamp stamp{static_cast<int>(1980 + (date >> 9)), static_cast<int>((date >> 5) & 15),
              static_cast<int>(date & 31), static_cast<int>(time >> 11),
              static_cast<int>((time >> 5) & 63)};
  // With a null datetime the fields go back unchecked: the month can be 0 or 13 to 15, the hours
  // up to 31 and the minutes up to 63. list_line has to cope with these.
  if (std::holds_alternative<std::nullptr_t>(entry.at("datetime"))) return stamp;
  int year, month, day, hours, minutes, seconds;
  const std::string& iso = text_of(entry, "datetime");
  EXPECT_EQ(std::sscanf(iso.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &year, &month, &day, &hours,
                        &minutes, &seconds),
            6)
      << iso;
  // The widths in the pattern are upper limits and sscanf ignores what follows the seconds, so the
  // length is what rules out missing zeros and trailing text.
  EXPECT_EQ(iso.size(), 19u) << iso;
  EXPECT_EQ(static_cast<unsigned>(((year - 1980) << 9) | (month << 5) | day), date) << iso;
  // DOS time counts in steps of two seconds, so the seconds are halved before comparing: 10 and 11
  // both match a stored 5.
  EXPECT_EQ(static_cast<unsigned>((hours << 11) | (minutes << 5) | (seconds / 2)), time) << iso;
  return {year, month, day, hours, minutes};
}

std::string list_line(const Object& entry, bool verbose) {
  static const char* const MONTHS[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  static const std::map<std::string, std::string> STOWAGE = {{"stored", "   --   "},
                                                             {"packed", " Packed "},
                                                             {"squeezed", "Squeezed"},
                                                             {"crunched", "Crunched"},
                                                             {"unknown", "Unknown!"}};
  Stamp stamp = stamp_of(entry);
  std::string line =
      format("%-12s  %8lld  ", shown_name(entry).c_str(), number_of(entry, "length"));
  if (verbose) {
    // A method outside the table gives words that no listing column holds, so the comparison with
    // the text fails and shows the line.
    auto stowage = STOWAGE.find(text_of(entry, "method"));
    line += stowage == STOWAGE.end() ? "(no such method)" : stowage->second;
    line += format("  %3lld%%  %8lld  ", number_of(entry, "savings"), number_of(entry, "size"));
  }
  line += format("%2d %3s %02d", stamp.day,
                 stamp.month >= 1 && stamp.month <= 12 ? MONTHS[stamp.month - 1] : "???",
                 stamp.year % 100);
  if (verbose) {
    // Twelve-hour clock: 0 becomes 12a, 12 becomes 12p and 13 becomes 1p. Hours past 23 from a raw
    // time word fold the same way, so 24 shows as 12p.
    int hours = stamp.hours % 12 == 0 ? 12 : stamp.hours % 12;
    line += format("  %2d:%02d%c  %s", hours, stamp.minutes, stamp.hours >= 12 ? 'p' : 'a',
                   text_of(entry, "crc").c_str());
  }
  return line + "\n";
}

std::string test_lines(const Object& entry) {
  const std::string name = shown_name(entry);
  // The test listing shows no date; the call is made for the checks inside stamp_of, so that t's
  // objects are held to them as well.
  stamp_of(entry);
  // A missing or non-boolean "passed" throws here, and the test framework reports that as a
  // failure.
  if (std::get<bool>(entry.at("passed"))) {
    EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(entry.at("problem")));
    return "File " + name + " is okay\n";
  }
  const std::string& problem = text_of(entry, "problem");
  const std::string warning = "WARNING: File " + name;
  if (problem == "crc") return warning + " fails CRC check\n";
  if (problem == "length") return warning + " fails length check\n";
  // One object stands for two lines of text, yet as_text counts it as one error.
  if (problem == "crc_and_length")
    return warning + " fails CRC check\n" + warning + " fails length check\n";
  if (problem == "invalid_tree") return warning + " cannot be unpacked (invalid decode tree)\n";
  if (problem == "looping_links") return warning + " cannot be unpacked (string links loop)\n";
  if (problem == "unknown_method")
    return "I don't know how to unpack file " + name +
           "\nI think you need a newer version of KEG\n";
  ADD_FAILURE() << "no such problem: " << problem;
  return {};
}

std::string test_summary(long long errors) {
  // Twenty is still given as a number, "20 errors detected"; the wording changes at 21. One error
  // reads "1 errors detected", with no singular form.
  if (errors > 20) return "More than twenty errors detected\n";
  if (errors == 0) return "No errors detected\n";
  return format("%lld errors detected\n", errors);
}

// The JSON listing of command in the text form's words; the summary's counts checked against
// the objects before it.
std::string as_text(const std::vector<Object>& objects, char command) {
  std::string text;
  if (command != 't') {
    const bool verbose = command == 'v';
    text += verbose ? "Name          Length    Stowage    SF   Size now  Date       Time    CRC\n"
                    : "Name          Length    Date     \n";
    text += verbose ? "============  ========  ========  ====  ========  =========  ======  ====\n"
                    : "============  ========  =========\n";
  }
  // Tallied from the objects as they pass, so the summary is compared with what was really listed
  // and not with itself.
  long long entries = 0, length = 0, size = 0, damage = 0;
  bool summary = false;
  for (const Object& o : objects) {
    const std::string& kind = text_of(o, "kind");
    // Checked before the kind is looked at, so a second summary fails as well.
    EXPECT_FALSE(summary) << "an object after the summary";
    if (kind == "entry") {
      text += command == 't' ? test_lines(o) : list_line(o, command == 'v');
      ++entries;
      length += number_of(o, "length");
      size += number_of(o, "size");
      // For l and v just the warning and error objects count as damage; for t an entry that did
      // not pass adds one too.
      if (command == 't' && !std::get<bool>(o.at("passed"))) ++damage;
    } else if (kind == "warning" || kind == "error") {
      text += text_of(o, "message") + "\n";
      ++damage;
    } else if (kind == "summary") {
      summary = true;
      EXPECT_EQ(number_of(o, "entries"), entries);
      EXPECT_EQ(number_of(o, "length"), length);
      EXPECT_EQ(number_of(o, "size"), size);
      EXPECT_EQ(number_of(o, "errors"), damage);
      if (command == 't') text += test_summary(number_of(o, "errors"));
    } else {
      ADD_FAILURE() << "no such kind: " << kind;
    }
  }
  return text;
}

// The text listing's CRs are dropped because the rebuilt text ends its lines with LF alone.
// Standard error does not go through here and is compared byte for byte.
std::string without_cr(std::string text) {
  std::erase(text, '\r');
  return text;
}

std::vector<std::string> archives() {
  std::vector<std::string> paths;
  for (const char* folder : {"golden", "damaged"}) {
    // This runs while the tests are being registered. With the error code a folder that cannot be
    // opened gives no entries instead of throwing at that point.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(tree(folder), error)) {
      if (entry.path().extension() == ".KEG")
        paths.push_back(std::string(folder) + "/" + entry.path().filename().string());
    }
  }
  // Directory order is unspecified; sorting keeps the order of the tests the same from run to run.
  std::sort(paths.begin(), paths.end());
  return paths;
}

class JsonListing : public ::testing::TestWithParam<std::string> {};

TEST_P(JsonListing, SaysWhatTheTextSays) {
  TempDir dir;
  // The copy gives each archive the same name, DEMO, in the output and keeps the commands away
  // from the originals. The twelve runs below share it, as l, v and t only read.
  fs::copy(tree(GetParam()), dir.file("DEMO.KEG"));
  for (const char* threads : {"1", "8"}) {
    for (char command : {'l', 'v', 't'}) {
      SCOPED_TRACE(std::string(1, command) + " on " + threads + " threads");
      const std::vector<std::pair<std::string, std::string>> env = {{"KEG_THREADS", threads}};
      auto text = run_keg_binary(dir.path(), {std::string(1, command), "DEMO"}, "", 60, env);
      auto json =
          run_keg_binary(dir.path(), {"--json", std::string(1, command), "DEMO"}, "", 60, env);
      EXPECT_EQ(json.status, text.status);
      EXPECT_EQ(json.err, text.err);
      // A run that ended early gave no summary; one that went to its end gave one.
      auto objects = read_json_lines(json.out);
      // The emptiness check must come first, since back() on an empty vector is undefined.
      const bool ended = !objects.empty() && text_of(objects.back(), "kind") == "summary";
      EXPECT_EQ(ended, text.status == 0 || text.status == 2) << json.out;
      // For a run that ended early, the lines before the stop are still compared; with no summary
      // object, as_text adds no closing line and checks no counts.
      EXPECT_EQ(as_text(objects, command), without_cr(text.out)) << json.out;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Archives, JsonListing, ::testing::ValuesIn(archives()),
                         [](const auto& param_info) {
                           // Test names may not hold a slash or a dot: "golden/DEMO.KEG" becomes
                           // "golden_DEMO". The cut is at the first dot, so archives in one folder
                           // must differ before it, as the names have to be unique.
                           std::string name = param_info.param;
                           std::replace(name.begin(), name.end(), '/', '_');
                           return name.substr(0, name.find('.'));
                         });

}  // namespace
}  // namespace keg::faults
