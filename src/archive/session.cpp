// The session of one run: its archive and backup names, and the console seen by the engine.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "archive/archive.h"

namespace keg {

void Session::form_archive_names(const char* word) {
  // The drive and directory are a host path: kept as typed, since upper-casing or cutting them
  // would name another directory. Only the name inside it follows the 8.3 rules.
  const char* leaf = word;
  if (word[0] != 0 && word[1] == ':') leaf = word + 2;
  for (const char* p = leaf; *p != 0; ++p) {
    if (*p == '/' || *p == '\\') leaf = p + 1;
  }
  std::size_t prefix = static_cast<std::size_t>(leaf - word);
  if (prefix + 8 + 4 >= NAME_BUFFER_SIZE)
    fatal_error("Archive name too long: %s", caret_form(word).c_str());

  const char* dot = std::strchr(leaf, '.');
  std::size_t base_length = dot ? static_cast<std::size_t>(dot - leaf) : std::strlen(leaf);
  char base[9] = {};
  std::memcpy(base, leaf, base_length < 8 ? base_length : 8);
  char extension[5] = {};
  if (dot) std::strncpy(extension, dot, 4);
  if (extension[0] == 0) std::strcpy(extension, ".KEG");
  upper_case_in_place(base);
  upper_case_in_place(extension);

  std::memcpy(archive_name, word, prefix);
  archive_name[prefix] = 0;
  std::strcat(std::strcat(archive_name, base), extension);
  archive_stem_length_ = prefix + std::strlen(base);

  // The formed name comes first; as DOS would, it finds its file whatever the case of the
  // host name, and an update keeps that host name. Only where it finds nothing may the name as
  // typed, or with .KEG in any case, reach an archive whose host name is no 8.3 name.
  std::string host;
  if (auto found = existing_file_name(archive_name)) {
    host = *found;
  } else if (std::strlen(word) + 4 < NAME_BUFFER_SIZE) {
    std::string typed(word);
    for (const char* keg : {"", ".KEG", ".keg", ".Keg", ".kEG", ".KeG", ".KEg", ".kEg", ".keG"}) {
      auto exact = existing_file_name((typed + keg).c_str());
      if (exact && *exact == typed + keg) {
        host = *exact;
        break;
      }
    }
  }
  if (!host.empty() && host.size() + 4 < NAME_BUFFER_SIZE &&
      host.compare(0, prefix, word, prefix) == 0) {
    std::strcpy(archive_name, host.c_str());
    // A host name's extension is what follows its last dot.
    const char* dot_at = std::strrchr(archive_name + prefix, '.');
    archive_stem_length_ = dot_at ? static_cast<std::size_t>(dot_at - archive_name) : host.size();
  }

  form_sibling_name(".BAK", backup_name);
  // An archive with the backup's extension, in whatever case, would be its own backup: the
  // two names are made equal, and a change refuses such an archive.
  char upper_extension[NAME_BUFFER_SIZE];
  std::strcpy(upper_extension, archive_name + archive_stem_length_);
  if (std::strcmp(upper_case_in_place(upper_extension), ".BAK") == 0) {
    std::strcpy(backup_name, archive_name);
  }
}

bool Session::retarget_archive_names(const char* path) {
  const char* slash = std::strrchr(path, '/');
  const char* leaf = slash != nullptr ? slash + 1 : path;
  // A host name's extension is what follows its last dot.
  const char* dot = std::strrchr(leaf, '.');
  std::size_t stem = dot != nullptr ? static_cast<std::size_t>(dot - path) : std::strlen(path);
  if (std::strlen(path) >= NAME_BUFFER_SIZE || stem + 4 >= NAME_BUFFER_SIZE) return false;
  std::strcpy(archive_name, path);
  archive_stem_length_ = stem;
  form_sibling_name(".BAK", backup_name);
  char upper_extension[NAME_BUFFER_SIZE];
  std::strcpy(upper_extension, archive_name + archive_stem_length_);
  if (std::strcmp(upper_case_in_place(upper_extension), ".BAK") == 0) {
    std::strcpy(backup_name, archive_name);
  }
  return true;
}

char* Session::form_sibling_name(const char* extension, char* result) const {
  std::memcpy(result, archive_name, archive_stem_length_);
  std::size_t length = std::min<std::size_t>(std::strlen(extension), 4);
  std::memcpy(result + archive_stem_length_, extension, length);
  result[archive_stem_length_ + length] = 0;
  return result;
}

Session::~Session() {
  archive_stream.reset();
  old_stream.reset();
}

void Session::note_stamp(const EntryHeader& header) {
  if (header.date > newest_date || (header.date == newest_date && header.time > newest_time)) {
    newest_date = header.date;
    newest_time = header.time;
  }
}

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

}  // namespace keg
