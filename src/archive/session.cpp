// Process-wide session state: options, names, and the console seen by the engine.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "archive/archive.h"

namespace keg {

int opt_keep_backup = 0;
int opt_warnings = 1;
int opt_notes = 1;
int opt_verbose_list = 0;
char archive_name[NAME_BUFFER_SIZE] = {};
char backup_name[NAME_BUFFER_SIZE] = {};

namespace {

// Length of the drive and directory part of archive_name, the host path as typed.
std::size_t archive_prefix_length = 0;

bool run_had_problems = false;

}  // namespace

void form_archive_names(const char* word) {
  // The drive and directory are a host path: kept as typed, since upper-casing or cutting them
  // would name another directory. Only the name inside it follows the 8.3 rules.
  const char* leaf = word;
  if (word[0] != 0 && word[1] == ':') leaf = word + 2;
  for (const char* p = leaf; *p != 0; ++p) {
    if (*p == '/' || *p == '\\') leaf = p + 1;
  }
  std::size_t prefix = static_cast<std::size_t>(leaf - word);
  if (prefix + 8 + 4 >= NAME_BUFFER_SIZE) fatal_error("Archive name too long: %s", word);

  const char* dot = std::strchr(leaf, '.');
  std::size_t base_length = dot ? static_cast<std::size_t>(dot - leaf) : std::strlen(leaf);
  char base[9] = {};
  std::memcpy(base, leaf, base_length < 8 ? base_length : 8);
  char extension[5] = {};
  if (dot) std::strncpy(extension, dot, 4);
  if (extension[0] == 0) std::strcpy(extension, ".KEG");
  upper_case_in_place(base);
  upper_case_in_place(extension);

  archive_prefix_length = prefix;
  std::memcpy(archive_name, word, prefix);
  archive_name[prefix] = 0;
  std::strcat(std::strcat(archive_name, base), extension);
  std::memcpy(backup_name, word, prefix);
  backup_name[prefix] = 0;
  std::strcat(std::strcat(backup_name, base), ".BAK");
}

bool retarget_archive_names(const char* path) {
  const char* slash = std::strrchr(path, '/');
  const char* leaf = slash != nullptr ? slash + 1 : path;
  const char* dot = std::strchr(leaf, '.');
  std::size_t keep = dot != nullptr ? static_cast<std::size_t>(dot - path) : std::strlen(path);
  if (std::strlen(path) >= NAME_BUFFER_SIZE || keep + 4 >= NAME_BUFFER_SIZE) return false;
  std::strcpy(archive_name, path);
  std::memcpy(backup_name, path, keep);
  std::strcpy(backup_name + keep, ".BAK");
  archive_prefix_length = static_cast<std::size_t>(leaf - path);
  return true;
}

char* form_sibling_name(const char* extension, char* result) {
  std::size_t length = std::strlen(archive_name);
  const char* dot = std::strchr(archive_name + archive_prefix_length, '.');
  std::size_t keep = dot ? static_cast<std::size_t>(dot - archive_name) : length;
  std::memcpy(result, archive_name, keep);
  result[keep] = 0;
  std::strncat(result, extension, 4);
  return result;
}

void reset_session() {
  opt_keep_backup = 0;
  opt_warnings = 1;
  opt_notes = 1;
  opt_verbose_list = 0;
  archive_name[0] = 0;
  backup_name[0] = 0;
  archive_prefix_length = 0;
  run_had_problems = false;
  archive_stream.reset();
  old_stream.reset();
  entry_method = 0;
  newest_date = 0;
  newest_time = 0;
}

void note_problem() { run_had_problems = true; }

bool problems_noted() { return run_had_problems; }

void print(const char* format, ...) {
  char local[512];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(local, sizeof local, format, args);
  va_end(args);
  if (n < 0) return;
  if (static_cast<std::size_t>(n) < sizeof local) {
    standard_output().write(local, static_cast<std::size_t>(n));
    return;
  }
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  va_start(args, format);
  std::vsnprintf(big.data(), big.size(), format, args);
  va_end(args);
  standard_output().write(big.data(), static_cast<std::size_t>(n));
}

EngineReport engine_report() {
  return EngineReport{&standard_output(), opt_notes != 0, opt_warnings != 0};
}

}  // namespace keg
