// The directory search: which files of the current directory DOS would see, and which match.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <unordered_map>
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

// '*' any run of characters, '?' exactly one.
bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// pattern: upper-cased, its base and extension parts split at its first dot; name: a host name
// upper-cased, split at its last dot.
bool host_name_matches(const std::string& pattern, const std::string& name) {
  std::string_view p(pattern);
  std::size_t pattern_dot = p.find('.');
  std::string_view base_pattern = p.substr(0, pattern_dot);
  std::string_view extension_pattern =
      pattern_dot == std::string_view::npos ? std::string_view() : p.substr(pattern_dot + 1);
  std::string_view n(name);
  std::size_t name_dot = n.rfind('.');
  std::string_view base = n.substr(0, name_dot);
  std::string_view extension = name_dot == std::string_view::npos ? "" : n.substr(name_dot + 1);
  return glob_match(base_pattern, base) && glob_match(extension_pattern, extension);
}

// failed is set when the entry's status could not be read (a link that leads nowhere, or
// nowhere it may go, is just no regular file).
bool regular_file(const dirent& entry, bool& failed) {
  if (entry.d_type == DT_REG) return true;
  if (entry.d_type != DT_LNK && entry.d_type != DT_UNKNOWN) return false;
  // A link counts as the file it leads to, as opening it would.
  struct stat st;
  if (::stat(entry.d_name, &st) == 0) return S_ISREG(st.st_mode);
  failed = errno != ENOENT && errno != ENOTDIR && errno != ELOOP && errno != EACCES;
  return false;
}

// A directory of its own (".." and "." are the directory itself and its parent, no entries
// of it); a link to a directory counts, as a link to a file counts as that file.
bool is_directory(const dirent& entry) {
  if (std::strcmp(entry.d_name, ".") == 0 || std::strcmp(entry.d_name, "..") == 0) return false;
  if (entry.d_type == DT_DIR) return true;
  if (entry.d_type != DT_LNK && entry.d_type != DT_UNKNOWN) return false;
  struct stat st;
  return ::stat(entry.d_name, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<std::vector<std::string>> list_matching_files(const char* pattern, int /*attributes*/,
                                                            bool* read_failed,
                                                            std::vector<std::string>* left_out,
                                                            std::vector<std::string>* directories) {
  if (read_failed != nullptr) *read_failed = false;
  std::string upper_pattern = host::upper_ascii(pattern);
  char wanted[kFields];
  pattern_fields(upper_pattern, wanted);
  DIR* dir = ::opendir(".");
  if (dir == nullptr) return std::nullopt;
  std::vector<std::string> names;
  std::vector<std::string> host_names;  // kept only when names were folded and are looked at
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
    const bool dos_name = name_fields(name, fields);
    if (directories != nullptr && is_directory(*entry) &&
        (dos_name ? fields_match(wanted, fields) : host_name_matches(upper_pattern, name))) {
      directories->emplace_back(entry->d_name);
      continue;
    }
    if (!dos_name) {
      bool ignored = false;
      if (left_out != nullptr && host_name_matches(upper_pattern, name) &&
          regular_file(*entry, ignored)) {
        left_out->emplace_back(entry->d_name);
      }
      continue;
    }
    if (!fields_match(wanted, fields)) continue;
    bool status_failed = false;
    if (!regular_file(*entry, status_failed)) {
      if (!status_failed) continue;
      // A matching file that cannot be looked at is not one to pass over unseen.
      ::closedir(dir);
      if (read_failed != nullptr) *read_failed = true;
      return std::nullopt;
    }
    case_folded = case_folded || name != entry->d_name;
    if (left_out != nullptr) host_names.emplace_back(entry->d_name);
    names.push_back(std::move(name));
  }
  ::closedir(dir);
  if (case_folded && left_out != nullptr) {
    // Of host names that differ only in case, opening finds the one written in upper case, else
    // the lowest in byte order (as resolve_name does); the others cannot be reached.
    std::unordered_map<std::string_view, std::size_t> found;  // DOS name: its host name
    auto beats = [&](std::size_t a, std::size_t b) {
      if (host_names[a] == names[a]) return true;
      return host_names[b] != names[b] && host_names[a] < host_names[b];
    };
    for (std::size_t i = 0; i < names.size(); ++i) {
      auto [at, fresh] = found.try_emplace(names[i], i);
      if (!fresh && beats(i, at->second)) at->second = i;
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (found[names[i]] != i) left_out->push_back(host_names[i]);
    }
  }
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
