// The directory search: which files of the current directory DOS would see, and which match.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include "platform/host_io.h"
#include "platform/platform.h"

namespace keg {

namespace {

constexpr std::size_t kBaseField = 8;
constexpr std::size_t kExtensionField = 3;
constexpr std::size_t kFields = kBaseField + kExtensionField;

// Printable ASCII that DOS accepts in a name. Bytes from 0x80 up are refused: a host name in
// UTF-8 stands for no character of any DOS code page.
bool dos_name_character(unsigned char c) {
  if (c <= ' ' || c >= 0x7F) return false;
  return std::strchr("\"*+,./:;<=>?[\\]|", c) == nullptr;
}

// Lays out an upper-cased name as the 8 + 3 fields of a directory entry; false when it is no
// valid 8.3 name.
bool name_fields(const std::string& name, char fields[kFields]) {
  std::memset(fields, ' ', kFields);
  std::size_t dot = name.find('.');
  std::size_t base = dot == std::string::npos ? name.size() : dot;
  if (base < 1 || base > kBaseField) return false;
  if (dot != std::string::npos) {
    std::size_t extension = name.size() - dot - 1;
    if (extension < 1 || extension > kExtensionField) return false;
  }
  std::size_t field = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if (i == dot) {
      field = kBaseField;
      continue;
    }
    if (!dos_name_character(c)) return false;
    fields[field++] = static_cast<char>(c);
  }
  return true;
}

// The pattern laid out the same way; '*' fills the rest of its field with '?'.
void pattern_fields(const std::string& pattern, char fields[kFields]) {
  std::memset(fields, ' ', kFields);
  std::size_t i = 0;
  auto fill = [&](std::size_t start, std::size_t width) {
    std::size_t used = 0;
    for (; i < pattern.size() && pattern[i] != '.'; ++i) {
      if (pattern[i] == '*') {
        while (used < width) fields[start + used++] = '?';
      } else if (used < width) {
        fields[start + used++] = pattern[i];
      }
    }
  };
  fill(0, kBaseField);
  if (i < pattern.size()) {
    ++i;  // the dot
    for (std::size_t width = 0; i < pattern.size() && width < kExtensionField; ++i) {
      if (pattern[i] == '*') {
        while (width < kExtensionField) fields[kBaseField + width++] = '?';
      } else {
        fields[kBaseField + width++] = pattern[i];
      }
    }
  }
}

bool fields_match(const char pattern[kFields], const char name[kFields]) {
  for (std::size_t i = 0; i < kFields; ++i) {
    if (pattern[i] != '?' && pattern[i] != name[i]) return false;
  }
  return true;
}

bool regular_file(const dirent& entry) {
  if (entry.d_type == DT_REG) return true;
  if (entry.d_type != DT_LNK && entry.d_type != DT_UNKNOWN) return false;
  // A link counts as the file it leads to, as opening it would.
  struct stat st;
  return ::stat(entry.d_name, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::optional<std::vector<std::string>> list_matching_files(const char* pattern, int /*attributes*/,
                                                            bool* read_failed) {
  if (read_failed != nullptr) *read_failed = false;
  char wanted[kFields];
  pattern_fields(host::upper_ascii(pattern), wanted);
  DIR* dir = ::opendir(".");
  if (dir == nullptr) return std::nullopt;
  std::vector<std::string> names;
  bool case_folded = false;
  for (;;) {
    // readdir tells the end of the directory from a failed read only by errno.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno == 0) break;
      ::closedir(dir);
      if (read_failed != nullptr) *read_failed = true;
      return std::nullopt;
    }
    std::string name = host::upper_ascii(entry->d_name);
    char fields[kFields];
    if (!name_fields(name, fields) || !fields_match(wanted, fields) || !regular_file(*entry)) {
      continue;
    }
    case_folded = case_folded || name != entry->d_name;
    names.push_back(std::move(name));
  }
  ::closedir(dir);
  if (case_folded) {
    // Host names that differ only in case are one DOS name: it is listed once, where it first
    // appeared, and stands for the file that opening it finds.
    std::unordered_set<std::string_view> seen;
    std::vector<std::string> unique;
    for (const std::string& name : names) {
      if (seen.insert(name).second) unique.push_back(name);
    }
    return unique;
  }
  return names;
}

}  // namespace keg
