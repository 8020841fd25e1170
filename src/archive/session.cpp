// The session of one run: its archive and backup names, and the console seen by the engine.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "archive/archive.h"

namespace keg {

namespace {

// A last component that names one DOS file: 1 to 8 characters, an optional extension of at most
// 3 after one dot, no wildcard.
bool is_dos_file_name(const char* leaf) {
  return leaf[0] != '.' && is_dos_name_word(leaf) && std::strpbrk(leaf, "*?") == nullptr;
}

}  // namespace

void Session::form_archive_names(const char* word) {
  // The drive and directory are a host path: kept as typed, since upper-casing or cutting them
  // would name another directory. Only the name inside it may follow the 8.3 rules.
  const char* leaf = word;
  if (word[0] != 0 && word[1] == ':') leaf = word + 2;
  for (const char* p = leaf; *p != 0; ++p) {
    if (*p == '/' || *p == '\\') leaf = p + 1;
  }
  std::size_t prefix = static_cast<std::size_t>(leaf - word);
  if (std::strlen(word) + 4 >= NAME_BUFFER_SIZE)
    fatal_error("Archive name too long: %s", caret_form(word).c_str());

  std::strcpy(archive_name, word);
  if (std::strchr(leaf, '.') == nullptr) std::strcat(archive_name, ".KEG");
  archive_matched_regardless_of_case_ = is_dos_file_name(leaf);
  archive_named_exactly_ = !archive_matched_regardless_of_case_;
  if (archive_matched_regardless_of_case_) {
    // As DOS would, an 8.3 name finds its file whatever the case of the host name, and a
    // change keeps that host name.
    upper_case_in_place(archive_name + prefix);
    auto found = existing_file_name(archive_name);
    if (found && found->size() == std::strlen(archive_name) &&
        found->compare(0, prefix, word, prefix) == 0) {
      std::strcpy(archive_name, found->c_str());
    } else if (auto typed = existing_file_name(word); typed && *typed == word) {
      // Where it finds nothing, a file under exactly the name typed (sub/archive, /dev/stdin)
      // is the archive: a name of its own, looked up no further.
      std::strcpy(archive_name, word);
      archive_matched_regardless_of_case_ = false;
      archive_named_exactly_ = true;
    }
  }
  // A host name's extension is what follows its last dot.
  const char* dot_at = std::strrchr(archive_name + prefix, '.');
  archive_stem_length_ = dot_at != nullptr ? static_cast<std::size_t>(dot_at - archive_name)
                                           : std::strlen(archive_name);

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
  // A path the archive was found at (a link's target) names its file exactly.
  archive_matched_regardless_of_case_ = false;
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

Session::Session(Use use) : exact_names_(use == Use::library) {
  if (use == Use::program) directory_names_ = std::make_unique<DirectorySnapshot>();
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
    message_output().write(local, static_cast<std::size_t>(n));
    return;
  }
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  va_start(args, format);
  std::vsnprintf(big.data(), big.size(), format, args);
  va_end(args);
  message_output().write(big.data(), static_cast<std::size_t>(n));
}

}  // namespace keg
