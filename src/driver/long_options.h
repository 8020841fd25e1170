// The additions for Linux users: long options (words beginning with "--") before the command
// word. Without them the program runs exactly as it always has; a word beginning with "--" that
// is no long option here stays the command word it always was (as "--a" is the add command).
#pragma once

#include <string>
#include <vector>

namespace keg {

struct LongOptions {
  bool help = false;
  bool version = false;
  std::string directory;        // --directory: where the command runs
  std::string files_from;       // --files-from: the list of names ("-": standard input)
  bool null_separated = false;  // --null: the list's names end with NUL
  bool lowercase = false;       // --lowercase: x and e make lower-case file names
  bool explain = false;         // --explain: a failure's message comes with the system's reason
  bool json = false;            // --json: l, v and t print JSON Lines
  bool raw = false;             // --raw: p writes the entries' bytes alone
};

// Reads the long options at the start of arguments into options; taken: how many arguments
// they were. False, with problem saying why, for an option without its value or one that makes
// no sense alone (--null without --files-from).
bool read_long_options(int count, const char* const* arguments, LongOptions& options, int& taken,
                       std::string& problem);

// The names of the list file (a host path as given, or "-"), one a line (or NUL-ended); empty
// names are passed over, a line's CR before its LF dropped. A list that cannot be read is fatal.
std::vector<std::string> read_name_list(const std::string& path, bool null_separated);

// Makes directory the current one for the rest of the run, and returns the archive word as it
// must then be written to name the same file from there (a relative word is given the way back
// to where the run started). Fatal when the directory cannot be entered.
std::string enter_directory(const std::string& directory, const std::string& archive_word);

}  // namespace keg
