// The add, update and move commands (a, u, m): the files named by the words are merged, in name
// order, into the archive's entries, each packed by the best method.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "commands/entry_selection.h"
#include "commands/entry_writing.h"

namespace keg {
namespace {

// The files this run reads or writes as the archive itself: the archive, its backup and the
// convert command's work file beside it, however the archive word spells them; and the run
// command's work files of this directory. None of them is the user's data: packing them would
// put the archive into itself, or keep the leftovers of a broken run.
class OwnFiles {
 public:
  explicit OwnFiles(const Session& s) {
    char temp_name[NAME_BUFFER_SIZE];
    s.form_sibling_name(".TMP", temp_name);
    for (const char* name :
         {static_cast<const char*>(s.archive_name), static_cast<const char*>(s.backup_name),
          static_cast<const char*>(temp_name)}) {
      names_.emplace_back(name);
      if (auto stream = open_file(name, "rb")) remember(*stream);
    }
    for (const char* name : {"$KEGTEMP.BAT", "$KEGTEMP.COM", "$KEGTEMP.EXE"}) {
      names_.emplace_back(name);
    }
  }

  void remember(const FileStream& stream) {
    if (auto id = file_id(stream)) ids_.push_back(*id);
  }

  bool holds(const FileStream& stream) const { return known(file_id(stream)); }

  // A listed name of the current directory that is one of these files.
  bool holds(const std::string& name) const {
    for (const auto& own : names_) {
      if (compare_names(own.c_str(), name.c_str()) == 0) return true;
    }
    return known(file_id(name.c_str()));
  }

 private:
  bool known(const std::optional<FileId>& id) const {
    return id && std::find(ids_.begin(), ids_.end(), *id) != ids_.end();
  }

  std::vector<std::string> names_;
  std::vector<FileId> ids_;
};

// The search pattern of a file-name word: its base name and extension alone, a missing one
// taken from "*.*"; any drive or directory is dropped, as files are only taken from here.
std::string search_pattern(const char* word) {
  char filled[NAME_BUFFER_SIZE];
  char rooted[NAME_BUFFER_SIZE];
  make_file_name(word, "*.*", filled);
  make_file_name("X:\\", filled, rooted);
  return std::string(rooted + 3);
}

// The word without its drive or directory: the part that names files here.
const char* name_part(const char* word) {
  const char* leaf = word[0] != 0 && word[1] == ':' ? word + 2 : word;
  for (const char* p = leaf; *p != 0; ++p) {
    if (*p == '/' || *p == '\\') leaf = p + 1;
  }
  return leaf;
}

// Files a word found that cannot become entries are named, each once, so that a wildcard
// that took 12 of 23 files does not pass for one that took them all.
void report_left_out(Session& s, std::vector<std::string>& left_out, const OwnFiles& own) {
  std::sort(left_out.begin(), left_out.end());
  left_out.erase(std::unique(left_out.begin(), left_out.end()), left_out.end());
  for (const std::string& name : left_out) {
    if (own.holds(name)) continue;
    // Anyone who may write here can choose the name: it must not drive the terminal.
    if (s.opt_warnings) print("Not added (not a DOS file name): %s\n", caret_form(name).c_str());
    s.note_problem();
  }
}

std::vector<std::string> gather_names(Session& s, int count, Words words, const OwnFiles& own) {
  std::vector<std::string> names;
  std::vector<std::string> left_out;
  for (int i = 0; i < count; ++i) {
    // Cut to 8.3, a long word would name another file (verylongname.txt, verylong.txt).
    if (!is_dos_name_word(name_part(words[i]))) {
      if (s.opt_warnings) print("No files match: %s\n", words[i]);
      s.note_problem();
      continue;
    }
    std::string pattern = search_pattern(words[i]);
    bool read_failed = false;
    auto found = list_matching_files(pattern.c_str(), 0, &read_failed, &left_out);
    if (read_failed) {
      auto here = get_current_dir("");
      fatal_error("Read fail: %s", here ? here->c_str() : ".");
    }
    if (!found || found->empty()) {
      if (s.opt_warnings) print("No files match: %s\n", pattern.c_str());
      s.note_problem();
      continue;
    }
    names.insert(names.end(), found->begin(), found->end());
  }
  report_left_out(s, left_out, own);
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return compare_names(a.c_str(), b.c_str()) < 0;
  });
  names.erase(std::unique(names.begin(), names.end(),
                          [](const std::string& a, const std::string& b) {
                            return compare_names(a.c_str(), b.c_str()) == 0;
                          }),
              names.end());
  std::erase_if(names, [&](const std::string& name) { return own.holds(name); });
  return names;
}

// Copies the old entries that sort before name; true when the next old entry has that name, in
// which case its data have been passed over (its header stands at mark). Otherwise the old
// archive is left at the header that sorts after name (or the end marker), to be looked at
// again for the next file.
bool merge_up_to(ArchiveReader& old_archive, ArchiveWriter& writer, const char* name,
                 std::int64_t& mark) {
  EntryHeader old;
  for (;;) {
    mark = old_archive.tell();
    if (!old_archive.next(old)) {
      old_archive.return_to(mark);
      return false;
    }
    int order = compare_names(EntryName(old).c_str(), name);
    if (order == 0) {
      old_archive.skip(old.size);
      return true;
    }
    if (order > 0) {
      old_archive.return_to(mark);
      return false;
    }
    writer.copy_entry(old_archive, old);
  }
}

// Adds one file of the current directory; true when its entry was written.
bool add_file(Encoder& encoder, ArchiveReader& old_archive, ArchiveWriter& writer,
              const std::string& name, const OwnFiles& own) {
  Session& s = writer.session();
  // Listed as a regular file, but it may have been swapped since: a pipe or device is never
  // waited for nor read.
  bool not_regular = false;
  auto file = open_regular_file(name.c_str(), not_regular);
  if (!file) {
    if (s.opt_warnings) {
      print(not_regular ? "Not a regular file: %s\n" : "Cannot read file: %s\n", name.c_str());
    }
    s.note_problem();
    return false;
  }
  if (own.holds(*file)) return false;
  // The file is open: what cannot be learnt of it now is a failed read, not a file to pass over.
  std::int64_t size = file->file_size();
  if (size < 0) fatal_error("Read fail: %s", name.c_str());
  if (size > MAX_ENTRY_BYTES) {
    if (s.opt_warnings) print("File too large for an archive: %s\n", name.c_str());
    s.note_problem();
    return false;
  }

  EntryHeader header;
  // The whole field is written, so the name is followed by 0 bytes to its end.
  name.copy(header.name, ENTRY_NAME_SIZE - 1);
  if (get_file_stamp(*file, header.date, header.time) != 0) {
    fatal_error("Read fail: %s", name.c_str());
  }

  std::int64_t old_entry = 0;
  bool replaces = s.old_stream && merge_up_to(old_archive, writer, name.c_str(), old_entry);
  if (s.opt_notes) {
    print(replaces ? "Updating existing file: %s  " : "Adding new file: %s  ", name.c_str());
  }

  if (!write_packed_entry(encoder, writer, *file, header, name.c_str())) {
    report_changed_file(s, name.c_str());
    // The old entry of that name stays: it is copied like any other.
    if (replaces) old_archive.return_to(old_entry);
    return false;
  }
  return true;
}

}  // namespace

void cmd_add(Session& s, int count, Words names, int move) {
  OwnFiles own(s);
  std::vector<std::string> add_list = gather_names(s, count, names, own);
  if (add_list.empty()) fatal_error("I have no work to do!");

  s.open_archive(1);
  ArchiveReader old_archive(s, s.old_stream.get());
  ArchiveWriter writer(s, *s.archive_stream);
  own.remember(*s.archive_stream);
  if (s.old_stream) own.remember(*s.old_stream);

  std::vector<const std::string*> moved;
  Encoder encoder;
  for (const auto& name : add_list) {
    if (add_file(encoder, old_archive, writer, name, own) && move) moved.push_back(&name);
  }

  EntryHeader header;
  while (old_archive.next(header)) writer.copy_entry(old_archive, header);
  writer.finish();

  // Only now is every moved file safe in an archive that has been written out and closed.
  for (const std::string* name : moved) {
    if (delete_file(name->c_str()) != 0) {
      if (s.opt_warnings) print("Cannot unsave %s\n", name->c_str());
      s.note_problem();
    }
  }
}

}  // namespace keg
