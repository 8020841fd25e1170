// The file-name words of a command that picks entries by them (x e p r d l v c).
//
// Every word is tried on every entry, so that each word knows whether it matched any entry,
// whatever the other words match. A word that is no DOS name pattern (is_dos_name_word) matches
// nothing: cut to 8.3 or taken apart, it would pick entries the user did not name.
#pragma once

#include <vector>

#include "archive/archive.h"
#include "commands/entry_selection.h"

namespace keg {

class NameWords {
 public:
  // words: count words of the command line.
  NameWords(int count, const char* const* words) : words_(words, words + (count > 0 ? count : 0)) {
    for (const char* word : words_) valid_.push_back(is_dos_name_word(word));
    matched_.assign(words_.size(), false);
  }

  bool empty() const { return words_.empty(); }

  // True when there are no words, or when one of them matches name.
  bool select(const char* name) {
    if (words_.empty()) return true;
    bool selected = false;
    for (std::size_t i = 0; i < words_.size(); ++i) {
      if (valid_[i] && match_name(name, words_[i])) selected = matched_[i] = true;
    }
    return selected;
  }

  bool select(const EntryHeader& header) { return select(EntryName(header).c_str()); }

  // For the commands that were asked for entries by name: one warning per word that matched
  // no entry, in the order given and as typed, each a problem of the run.
  void report_unmatched(Session& s) const {
    for (std::size_t i = 0; i < words_.size(); ++i) {
      if (matched_[i]) continue;
      if (s.opt_warnings) print("No entries match: %s\n", caret_form(words_[i]).c_str());
      s.note_problem();
    }
  }

 private:
  std::vector<const char*> words_;
  std::vector<bool> valid_;
  std::vector<bool> matched_;
};

}  // namespace keg
