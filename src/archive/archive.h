// The archive file: the session of one command run, the reader that walks an archive's entries,
// the writer that makes a new archive entry by entry, and the DOS file-name rules.
//
// Nothing here is process-wide: a run's options, names, streams, newest stamp and problems live
// in its Session, and every reader and writer works for one session. Failures a command cannot
// work around end the run through fatal_error; the walk's steps for a reader that counts damage
// instead (t) decide nothing and print nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/engine.h"
#include "engine/fatal.h"
#include "engine/shown_name.h"
#include "platform/platform.h"

namespace keg {

// Room for a host directory path as typed (up to PATH_MAX) and an 8.3 name.
inline constexpr int NAME_BUFFER_SIZE = 4200;

// Formatted output to standard output (messages, notes, warnings).
void print(const char* format, ...) __attribute__((format(printf, 1, 2)));

class Session {
 public:
  // program: a run of keg, which sees the current directory as a DOS directory (names found
  // regardless of case, with a snapshot of the directory's names). library: libkeg's, whose
  // archive names are host paths taken exactly as given, and which keeps nothing of a
  // directory, so that its sessions are independent of each other in every way.
  enum class Use { program, library };
  Session() : Session(Use::program) {}
  explicit Session(Use use);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Closes what is still open (a run ended by a fatal error) without a word, and lets its
  // locks go. Undoing an unfinished change is the abort steps' work.
  ~Session();

  // ---- Options, set by the driver before a command runs ----
  int opt_keep_backup = 0;   // B: the backup of a changed archive stays
  int opt_warnings = 1;      // W clears it: warnings are printed
  int opt_notes = 1;         // N clears it: notes are printed
  int opt_verbose_list = 0;  // V: the long list form
  // --lowercase: x and e make the files of new names under their names in lower case.
  int opt_lowercase_names = 0;
  // --raw: p writes the entries' bytes alone, as they are, and says everything on standard
  // error.
  int opt_raw_print = 0;
  // --json: l, v and t print JSON Lines in place of their text.
  bool opt_json = false;
  // --explain: a failure's message comes with the system's reason (see explain).
  bool opt_explain = false;
  // The threads a command may pack or unpack entries on (KEG_THREADS); 1 is the serial path.
  int threads = 1;

  // ---- Names ----
  char archive_name[NAME_BUFFER_SIZE] = {};
  char backup_name[NAME_BUFFER_SIZE] = {};

  // Forms archive_name and backup_name from the archive word: its directory part is a host path
  // kept exactly as typed, and ".KEG" is supplied when no extension was typed. A last component
  // that is a valid 8.3 name is upper-cased and finds its file regardless of case; any other is
  // the host name exactly as typed, never cut to 8.3 (which could name another file).
  // A word that leaves no room for the name in the buffer is fatal.
  void form_archive_names(const char* word);
  // Makes archive_name the host path given (the file an archive's link leads to) and
  // backup_name the same with its extension replaced by ".BAK"; false, changing nothing, when
  // it does not fit.
  bool retarget_archive_names(const char* path);
  // A changing command changes an archive that is a symbolic link at the file it leads to: the
  // backup, the work file and the new archive stand beside that file, named after it (a link
  // that leads nowhere yet, at the name a new archive is made under). A link to anything but a
  // regular file, or to one that no path names, is fatal. Called by open_archive(1), and by a
  // command that forms names from the archive's before it opens it.
  void follow_archive_link();
  // Writes into result (NAME_BUFFER_SIZE bytes) archive_name with its extension replaced by
  // extension (at most 4 characters, e.g. ".TMP"): the same directory, kept as typed.
  char* form_sibling_name(const char* extension, char* result) const;

  // ---- The archive's streams ----
  std::unique_ptr<FileStream> archive_stream;  // reading: the archive; a change: the new one
  std::unique_ptr<FileStream> old_stream;      // a change: the old archive, when there was one

  void open_archive(int for_change);
  // For a change: the new archive committed to disk with its directory, every message so far
  // written out (a failure of either is fatal, and the change is undone), then the commit
  // point, after which the change stands, and the backup deleted unless it is to stay or has
  // changed since it was renamed.
  void close_archive(int for_change);
  // The change in progress is complete: an abort from here on leaves the new archive in place.
  // close_archive(1) calls it; nothing else needs to.
  void change_complete();
  // True once the change passed its commit point: the run's status must then be 0 or 2.
  bool change_committed() const { return committed_; }
  // A failure after the commit point, which undoes nothing: "WARNING: text" on standard error,
  // and the run ends with status 2.
  void warn_after_commit(const char* text);
  // With opt_explain, after a message that came from a failed system call: "keg: about:
  // reason" on standard error, what standard output holds sent first so the line follows the
  // message. Nothing when the option is off or reason is 0 (no system call's failure).
  void explain(int reason, const std::string& about);

  // ---- The newest stamp of the entries written: the new archive's stamp ----
  std::uint16_t newest_date = 0;
  std::uint16_t newest_time = 0;
  void note_stamp(const EntryHeader& header);

  // ---- The run's outcome ----
  // A command that goes on to its end but did not do all it was asked, or met damaged data,
  // says so here after its warning; the run then ends with status 2 instead of 0, so a script
  // can tell a damaged archive or a skipped file from a clean run even when w hid the warning.
  // A fatal error or a newer packing method keeps its own status.
  void note_problem() { problems_ = true; }
  // The walk of the archive passed over bytes that are no part of an entry (stray bytes, or
  // bytes after the end marker): a change then keeps the old archive as its backup, since the
  // new one lacks them.
  void note_unread_bytes() { unread_bytes_ = true; }
  bool problems_noted() const { return problems_; }

 private:
  void create_new_archive(bool fresh);
  // The locks of a change (fatal when they cannot be had), and their release once it is over.
  void lock_change(int wait_ms);
  void lock_new_archive(int wait_ms);
  void release_change_locks();
  void report_before_commit();
  [[noreturn]] void fail_to_write_archive();
  void delete_backup();
  // A change of an archive whose name was found regardless of case stops when another host
  // name differs from it only in case: either could be the archive the user meant.
  void refuse_case_twins();
  // The old archive of a change, opened under archive_name exactly; null when nothing has the
  // name. Anything but a regular file is fatal.
  std::unique_ptr<FileStream> open_old_archive();
  // A backup to keep, as if b had been given, with a warning that says why.
  bool backup_kept_for_unread_bytes();

  // Length of archive_name up to where its extension begins (its whole length when it has
  // none): the backup and the convert command's work file are this with their own extension.
  std::size_t archive_stem_length_ = 0;
  // The run's view of the directory it makes files in (none for the library).
  std::unique_ptr<DirectorySnapshot> directory_names_;
  bool exact_names_ = false;
  ArchiveLocks locks_;
  bool problems_ = false;
  // How archive_name was formed: an 8.3 word, found regardless of case; or a word that is no
  // 8.3 name, whose host name is exactly as typed.
  bool archive_matched_regardless_of_case_ = false;
  bool archive_named_exactly_ = false;
  bool unread_bytes_ = false;
  // The undoing of the change in progress: the new archive removed, the old one renamed back.
  AbortStep new_archive_step_ = NO_ABORT_STEP;
  AbortStep restore_step_ = NO_ABORT_STEP;
  // The old archive as it stood under the backup name once renamed: only that file is deleted.
  std::optional<FileState> old_state_;
  bool committed_ = false;
};

// Walks the entries of an archive: each header in turn, its data read or passed over by the
// caller. The header's method travels in the header record.
class ArchiveReader {
 public:
  // stream: the archive, or null for an archive that did not exist (it has no entries).
  ArchiveReader(Session& session, ByteStream* stream) : session_(session), stream_(stream) {}

  // One step of the walk as a value, printing nothing and deciding nothing: the program's
  // readers (next) and libkeg's Reader take their answers from the same steps.
  struct Step {
    enum class Kind {
      entry,         // a header was read: the stream stands at its data
      end,           // the end marker, or the end of a file that held no byte more
      newer_method,  // a method this program does not know; name: the entry's name field
      failed,        // the walk cannot go on: message says why, in the program's words
    };
    Kind kind = Kind::end;
    // Stray bytes passed over before this step, each worth a warning: stray_warning.
    int stray_bytes = 0;
    std::string message;  // failed: the fatal message
    std::string name;     // newer_method: the entry's name field, as stored
    // end: the archive a change reads goes on after its end marker (bytes no copy would keep).
    bool bytes_after_end = false;
  };
  // The step is the reader's own, valid until its next step.
  const Step& step(EntryHeader& header);
  // The warning that each stray byte of a step is worth.
  std::string stray_warning() const;
  // The step next took last: how many stray bytes it warned about, for one that counts them.
  const Step& last_step() const { return step_; }
  // True when an entry header was read (the stream at its data), false at the end of the
  // archive. Stray bytes before a header are warned about (ten at most); a header cut short, an
  // invalid method byte or a failed read is fatal; a method newer than this program knows ends
  // the run with status 1. A method-1 header reads as method 2.
  bool next(EntryHeader& header);
  // Moves on by count bytes (an entry's data), never taking the count as negative.
  void skip(std::uint32_t count);
  // Where the stream stands, and back to such a place; failing, the entries from there on
  // could not be read, which is fatal.
  std::int64_t tell() { return stream_->tell(); }
  void return_to(std::int64_t offset);
  ByteStream& stream() { return *stream_; }
  Session& session() { return session_; }

  // The walk's steps, for a reader that counts damage instead of stopping at it. read_mark
  // reads one byte (stray: not the mark) or the mark and the method byte (header.method: the
  // method, -1 when the file ends after the mark); read_record then reads the rest of the
  // header, false when the file ends inside it (header then holds what arrived). A failed read
  // is fatal in both.
  enum class Mark { entry, end_marker, stray, end_of_file };
  Mark read_mark(EntryHeader& header);
  bool read_record(EntryHeader& header);
  // Fatal when the last read failed: that is never the end of the archive.
  void check_read() const;

 private:
  Session& session_;
  ByteStream* stream_;
  Step step_;
};

// Writes an archive entry by entry: headers, entries copied from an old archive, and at the end
// the end marker, after which the new archive is committed in place of the old one.
class ArchiveWriter {
 public:
  ArchiveWriter(Session& session, ByteStream& stream) : session_(session), stream_(stream) {}

  // A header of header.method (the end marker alone for METHOD_END); it keeps the newest stamp.
  // A failed write stays on the stream and is caught when the archive is closed.
  void write_header(const EntryHeader& header);
  // Copies count bytes from the reader's stream; when it ends first the change is fatal
  // ("Archive truncated in data").
  void copy_bytes(ArchiveReader& from, std::uint32_t count);
  // An entry whose header from has just read, header and data unchanged.
  void copy_entry(ArchiveReader& from, const EntryHeader& header);
  // The end marker, then the session's change is closed and committed (close_archive(1)).
  void finish();

  ByteStream& stream() { return stream_; }
  Session& session() { return session_; }

 private:
  Session& session_;
  ByteStream& stream_;
};

// A header's bytes (mark, method, record; the mark and method alone for METHOD_END) on stream,
// for a writer of part of an archive that notes the stamp itself.
void put_header(ByteStream& stream, const EntryHeader& header);
// The bytes put_header writes for an entry of a method other than 1.
inline constexpr int ENTRY_HEADER_BYTES = 2 + HEADER_RECORD_SIZE;

// The 27 (or, for method 1, 23) record bytes of a header, little-endian.
void encode_header_record(const EntryHeader& header, std::uint8_t out[HEADER_RECORD_SIZE]);
void decode_header_record(const std::uint8_t* in, int count, EntryHeader& header);

// ---- File names and patterns ----
struct FileNameParts {
  char drive[3];
  char directory[64];
  char base[9];
  char extension[5];
};

void split_file_name(const char* name, FileNameParts& parts);
char* make_file_name(const char* name, const char* default_name, char* result);
char* upper_case_in_place(char* text);
char* lower_case_in_place(char* text);  // A to Z to a to z, nothing else changed
int compare_names(const char* a, const char* b);
// 1 when name matches pattern, both taken as upper case; neither is changed.
int match_name(const char* name, const char* pattern);
// True when word (no drive or directory) can stand for DOS names: a base name of at most 8
// characters and an optional extension of at most 3 after one dot, of characters a DOS name may
// hold, '?' and '*' among them. A word that is not would only ever match by being cut or taken
// apart into another name, so it matches nothing.
bool is_dos_name_word(const char* word);
// True when name is one a DOS file can have: a base name of 1 to 8 characters, and when there is
// a dot, an extension of 1 to 3 after it, of characters a DOS name may hold (no wildcard, space,
// second dot or control character), in either case. Only such a name is made into a file here.
bool is_valid_8_3_name(const char* name);

}  // namespace keg
