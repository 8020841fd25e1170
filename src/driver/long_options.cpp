// Long options before the command word (see long_options.h).
#include "driver/long_options.h"

#include <cstring>
#include <memory>

#include "archive/archive.h"
#include "engine/shown_name.h"
#include "platform/host_files.h"

namespace keg {

namespace {

// "--name=value" or "--name" "value"; nullptr when the option has no value.
const char* option_value(const char* word, std::size_t name_length, int count,
                         const char* const* arguments, int& at) {
  if (word[name_length] == '=') return word + name_length + 1;
  if (at + 1 >= count) return nullptr;
  return arguments[++at];
}

// The name of the option a word is, when it is one: "--name" alone or "--name=".
bool is_option(const char* word, const char* name) {
  std::size_t length = std::strlen(name);
  return std::strncmp(word, name, length) == 0 && (word[length] == 0 || word[length] == '=');
}

// The path from the directory `from` to the directory `to`, both absolute and physical: as many
// ".." as from is deeper than what the two share, then the rest of to.
std::string relative_path(const std::string& from, const std::string& to) {
  auto parts = [](const std::string& path) {
    std::vector<std::string> all;
    std::size_t at = 0;
    while (at < path.size()) {
      std::size_t slash = path.find('/', at);
      if (slash == std::string::npos) slash = path.size();
      if (slash > at) all.push_back(path.substr(at, slash - at));
      at = slash + 1;
    }
    return all;
  };
  std::vector<std::string> a = parts(from);
  std::vector<std::string> b = parts(to);
  std::size_t shared = 0;
  while (shared < a.size() && shared < b.size() && a[shared] == b[shared]) ++shared;
  std::string path;
  for (std::size_t i = shared; i < a.size(); ++i) path += "../";
  for (std::size_t i = shared; i < b.size(); ++i) path += b[i] + "/";
  return path;
}

}  // namespace

bool read_long_options(int count, const char* const* arguments, LongOptions& options, int& taken,
                       std::string& problem) {
  int at = 0;
  for (; at < count; ++at) {
    const char* word = arguments[at];
    if (std::strncmp(word, "--", 2) != 0) break;
    if (std::strcmp(word, "--help") == 0) {
      options.help = true;
    } else if (std::strcmp(word, "--version") == 0) {
      options.version = true;
    } else if (std::strcmp(word, "--null") == 0) {
      options.null_separated = true;
    } else if (std::strcmp(word, "--lowercase") == 0) {
      options.lowercase = true;
    } else if (std::strcmp(word, "--explain") == 0) {
      options.explain = true;
    } else if (std::strcmp(word, "--json") == 0) {
      options.json = true;
    } else if (std::strcmp(word, "--raw") == 0) {
      options.raw = true;
    } else if (is_option(word, "--directory") || is_option(word, "--files-from")) {
      const bool directory = is_option(word, "--directory");
      const std::size_t length = std::strlen(directory ? "--directory" : "--files-from");
      const char* value = option_value(word, length, count, arguments, at);
      if (value == nullptr || *value == 0) {
        problem = std::string(word, length) + " needs a value";
        return false;
      }
      (directory ? options.directory : options.files_from) = value;
    } else {
      break;  // a command word, as "--a" always was
    }
  }
  if (options.null_separated && options.files_from.empty()) {
    problem = "--null goes with --files-from";
    return false;
  }
  taken = at;
  return true;
}

std::vector<std::string> read_name_list(const std::string& path, bool null_separated) {
  const bool from_input = path == "-";
  std::unique_ptr<FileStream> file;
  if (!from_input) {
    file = open_host_file(path.c_str());
    if (!file) fatal_error("Cannot read file list: %s", caret_form(path).c_str());
  }
  ByteStream& list = from_input ? standard_input() : *file;
  const int end = null_separated ? 0 : '\n';
  std::vector<std::string> names;
  std::string name;
  for (int c = list.get();; c = list.get()) {
    if (c < 0 || c == end) {
      if (!null_separated && !name.empty() && name.back() == '\r') name.pop_back();
      if (!name.empty()) names.push_back(std::move(name));
      name.clear();
      if (c < 0) break;
      continue;
    }
    name.push_back(static_cast<char>(c));
  }
  if (list.read_failed())
    fatal_error("Read fail: %s", from_input ? "standard input" : caret_form(path).c_str());
  return names;
}

std::string enter_directory(const std::string& directory, const std::string& archive_word) {
  auto start = physical_path(".");
  auto target = physical_path(directory.c_str());
  if (!start || !target || change_dir(target->c_str()) != 0) {
    fatal_error("Cannot change to directory: %s", caret_form(directory).c_str());
  }
  // A word with its own root, or with a drive (which means nothing here), names the same file
  // from anywhere.
  if (archive_word.empty() || archive_word[0] == '/' ||
      (archive_word.size() > 1 && archive_word[1] == ':')) {
    return archive_word;
  }
  return relative_path(*target, *start) + archive_word;
}

}  // namespace keg
