// The archive file: the process-wide session state, the entry header walk, opening and closing
// an archive with its backup, and the DOS file-name rules.
//
// All state here is process-wide and lives for one run, as the archive format's commands expect;
// reset_session() puts every piece back to its start value so that tests and fuzz targets can
// run one command after another in one process.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/engine.h"
#include "engine/fatal.h"
#include "platform/platform.h"

namespace keg {

// ---- Options and names, set once by the driver before a command runs ----
extern int opt_keep_backup;   // B: the backup of a changed archive stays
extern int opt_warnings;      // W clears it: warnings are printed
extern int opt_notes;         // N clears it: notes are printed
extern int opt_verbose_list;  // V: the long list form

// Room for a host directory path as typed (up to PATH_MAX) and an 8.3 name.
inline constexpr int NAME_BUFFER_SIZE = 4200;
extern char archive_name[NAME_BUFFER_SIZE];
extern char backup_name[NAME_BUFFER_SIZE];

// Forms archive_name and backup_name from the archive word: its directory part is a host path
// kept exactly as typed; only the base name and extension are cut to 8.3 and upper-cased, and
// ".KEG" is supplied when no extension was typed.
// A word whose directory part leaves no room for the name in the buffer is fatal.
void form_archive_names(const char* word);
// Makes archive_name the host path given (the file an archive's link leads to) and backup_name
// the same with its extension replaced by ".BAK"; false, changing nothing, when it does not fit.
bool retarget_archive_names(const char* path);
// A changing command changes an archive that is a symbolic link at the file it leads to: the
// backup, the work file and the new archive stand beside that file, named after it. Called by
// open_archive(1), and by a command that forms names from the archive's before it opens it.
void follow_archive_link();
// Writes into result (NAME_BUFFER_SIZE bytes) archive_name with its extension replaced by
// extension (at most 4 characters, e.g. ".TMP"): the same directory, kept as typed.
char* form_sibling_name(const char* extension, char* result);

// Puts every option, name, stream and the header state back to its start value.
void reset_session();

// ---- The run's outcome ----
// A command that goes on to its end but did not do all it was asked, or met damaged data, says
// so here after its warning; the run then ends with status 2 instead of 0, so a script can tell
// a damaged archive or a skipped file from a clean run even when w hid the warning. A fatal
// error or a newer packing method keeps its own status.
void note_problem();
bool problems_noted();

// Formatted output to standard output (messages, notes, warnings).
void print(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- Entry header and archive walk ----
extern std::int8_t entry_method;  // method byte of the header last read or about to be written
extern std::uint16_t newest_date;
extern std::uint16_t newest_time;

// 1 when an entry header was read (stream at its data), 0 at the end of the archive.
int read_header(EntryHeader& header, ByteStream* stream);
// Writes a header of method entry_method (the end marker alone for METHOD_END).
void write_header(const EntryHeader& header, ByteStream& stream);
// Copies count bytes; when from ends first the change is fatal ("Archive truncated in data").
void copy_bytes(ByteStream& from, ByteStream& to, std::uint32_t count);
// Moves stream forward by count bytes from its position (count is never taken as negative).
void skip_bytes(ByteStream& stream, std::uint32_t count);

// The 27 (or, for method 1, 23) record bytes of a header, little-endian.
void encode_header_record(const EntryHeader& header, std::uint8_t out[HEADER_RECORD_SIZE]);
void decode_header_record(const std::uint8_t* in, int count, EntryHeader& header);

// ---- Opening and closing ----
extern std::unique_ptr<FileStream> archive_stream;
extern std::unique_ptr<FileStream> old_stream;

void open_archive(int for_change);
void close_archive(int for_change);
// The change in progress is complete: an abort from here on leaves the new archive in place.
// close_archive(1) calls it; nothing else needs to.
void change_complete();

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
int compare_names(const char* a, const char* b);
int match_name(char* name, char* pattern);
// True when word (no drive or directory) can stand for DOS names: a base name of at most 8
// characters and an optional extension of at most 3 after one dot, of characters a DOS name may
// hold, '?' and '*' among them. A word that is not would only ever match by being cut or taken
// apart into another name, so it matches nothing.
bool is_dos_name_word(const char* word);

}  // namespace keg
