// DOS file-name rules: splitting with fixed field limits, forming a name from defaults, the
// order of names and the pattern match used to pick entries.
#include <cstring>

#include "archive/archive.h"

namespace keg {

namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

// Printable ASCII but the few characters DOS keeps for its own syntax; '*' and '?' are left to
// the callers. Bytes from 0x80 up stand for no character of any DOS code page in a host name.
bool dos_name_character(unsigned char c) {
  return c > ' ' && c < 0x7F && std::strchr("\"+,./:;<=>[\\]|", c) == nullptr;
}

}  // namespace

void split_file_name(const char* name, FileNameParts& parts) {
  parts.drive[0] = parts.directory[0] = parts.base[0] = parts.extension[0] = 0;
  const char* p = name;
  if (p[0] != 0 && p[1] == ':') {
    parts.drive[0] = p[0];
    parts.drive[1] = ':';
    parts.drive[2] = 0;
    p += 2;
  }

  // Each directory component keeps its first 8 characters; the whole keeps at most 63.
  std::size_t dir_length = 0;
  while (std::strpbrk(p, "\\/") != nullptr) {
    int taken = 0;
    while (!is_separator(*p)) {
      if (taken < 8 && dir_length < 62) parts.directory[dir_length++] = *p;
      ++taken;
      ++p;
    }
    if (dir_length < 63) parts.directory[dir_length++] = *p;
    ++p;
  }
  parts.directory[dir_length] = 0;

  std::size_t base_length = 0;
  while (*p != 0 && *p != '.') {
    if (base_length < 8) parts.base[base_length++] = *p;
    ++p;
  }
  parts.base[base_length] = 0;

  std::size_t ext_length = 0;
  while (*p != 0) {
    if (ext_length < 4) parts.extension[ext_length++] = *p;
    ++p;
  }
  parts.extension[ext_length] = 0;
}

char* make_file_name(const char* name, const char* default_name, char* result) {
  FileNameParts given;
  FileNameParts fallback;
  split_file_name(default_name, fallback);
  split_file_name(name, given);
  result[0] = 0;
  std::strcat(result, given.drive[0] ? given.drive : fallback.drive);
  std::strcat(result, given.directory[0] ? given.directory : fallback.directory);
  std::strcat(result, given.base[0] ? given.base : fallback.base);
  std::strcat(result, given.extension[0] ? given.extension : fallback.extension);
  return result;
}

char* upper_case_in_place(char* text) {
  for (char* p = text; *p != 0; ++p) {
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
  }
  return text;
}

char* lower_case_in_place(char* text) {
  for (char* p = text; *p != 0; ++p) {
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
  }
  return text;
}

int compare_names(const char* a, const char* b) {
  // Bytes compare as signed 8-bit numbers, so 0x80..0xFF sort before the terminating 0.
  for (;; ++a, ++b) {
    auto x = static_cast<signed char>(*a);
    auto y = static_cast<signed char>(*b);
    if (x != y) return x > y ? 1 : -1;
    if (x == 0) return 0;
  }
}

bool is_dos_name_word(const char* word) {
  if (word[0] == 0) return false;
  const char* dot = std::strchr(word, '.');
  std::size_t base = dot ? static_cast<std::size_t>(dot - word) : std::strlen(word);
  std::size_t extension = dot ? std::strlen(dot + 1) : 0;
  if (base > 8 || extension > 3 || (base == 0 && extension == 0)) return false;
  for (const char* p = word; *p != 0; ++p) {
    if (p != dot && !dos_name_character(static_cast<unsigned char>(*p))) return false;
  }
  return true;
}

bool is_valid_8_3_name(const char* name) {
  const char* dot = std::strchr(name, '.');
  std::size_t base = dot ? static_cast<std::size_t>(dot - name) : std::strlen(name);
  if (base < 1 || base > 8) return false;
  if (dot != nullptr) {
    std::size_t extension = std::strlen(dot + 1);
    if (extension < 1 || extension > 3) return false;
  }
  for (const char* p = name; *p != 0; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (p != dot && (!dos_name_character(c) || c == '*' || c == '?')) return false;
  }
  return true;
}

int match_name(const char* name, const char* pattern) {
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  const char* n = name;
  const char* p = pattern;
  while (*n != 0 || *p != 0) {
    char pc = upper(*p);
    if (pc == '?' && *n == 0) {
      // A '?' facing the end of the name stands for nothing there, as in a DOS directory
      // search where it matches the padding; the name is never read past its end.
      ++p;
    } else if (pc == upper(*n) || pc == '?') {
      ++p;
      ++n;
    } else if (pc == '*') {
      while (*n != 0 && *n != '.') ++n;
      while (*p != 0 && *p != '.') ++p;
    } else {
      return 0;
    }
  }
  return 1;
}

}  // namespace keg
