// The file-name words of a command that picks entries by them (x e p r d l v c).
//
// Every word is tried on every entry, so that each word knows whether it matched any entry,
// whatever the other words match. A word that is no DOS name pattern (is_dos_name_word) matches
// nothing: cut to 8.3 or taken apart, it would pick entries the user did not name.
#pragma once

#include <string>
#include <vector>

#include "archive/archive.h"
#include "commands/entry_selection.h"

namespace keg {

class NameWords {
 public:
  // words: count words of the command line; the matching upper-cases them in place.
  NameWords(int count, char** words) : words_(words, words + (count > 0 ? count : 0)) {
    for (char* word : words_) {
      typed_.emplace_back(word);
      valid_.push_back(is_dos_name_word(word));
    }
    matched_.assign(words_.size(), false);
  }

  // True when there are no words, or when one of them matches name. name is upper-cased in
  // place by the matching.
  bool select(char* name) {
    if (words_.empty()) return true;
    bool selected = false;
    for (std::size_t i = 0; i < words_.size(); ++i) {
      if (valid_[i] && match_name(name, words_[i])) selected = matched_[i] = true;
    }
    return selected;
  }

  // As select, on a copy of the entry's name: the header's name field stays as it is.
  bool select(const EntryHeader& header) {
    EntryName name(header);
    return select(name.text);
  }

  // For the commands that were asked for entries by name: one warning per word that matched
  // no entry, in the order given and as typed, each a problem of the run.
  void report_unmatched() const {
    for (std::size_t i = 0; i < words_.size(); ++i) {
      if (matched_[i]) continue;
      if (opt_warnings) print("No entries match: %s\n", typed_[i].c_str());
      note_problem();
    }
  }

 private:
  std::vector<char*> words_;
  std::vector<std::string> typed_;
  std::vector<bool> valid_;
  std::vector<bool> matched_;
};

}  // namespace keg
