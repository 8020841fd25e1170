// Opening an archive for reading or for a change, and closing it again.
//
// A change never writes into the existing archive: it is renamed to the backup name and read
// from there while the new archive is written under the archive's own name. The new archive is
// on disk, stamped and closed, and then the directory that holds both names, before the backup
// goes: after a power cut at any moment a complete archive stands under one of the two names.
// Until then an abort removes the new archive and renames the old one back. Every message of
// the change is written out before its commit point, so that a failure to write one undoes the
// change too; past that point nothing undoes it, and no signal ends the run with a status that
// would say the archive is as it was.
// A change holds the archive's lock file from before it looks at the archive until the backup
// is gone, and its new archive locked from its making on (see archive_locks.cpp): one change at
// a time. A reader that opened a new archive still being written waits for the change and looks
// again, so no reader ever sees one half done. Once open, the file a reader reads is never
// written by a change (a change writes a new file and only renames and deletes the old one),
// so the reader holds no lock at all: a program that r runs may change the archive itself, and
// nobody who may only read the archive can hold a change up.
#include <cerrno>
#include <chrono>
#include <cstring>

#include "archive/archive.h"
#include "platform/host_files.h"

namespace keg {

// fresh: there was no archive before, and the name must not exist.
void Session::create_new_archive(bool fresh) {
  AbortSignalsHeld held;
  // Every new archive starts private: no other user can open it, and so none can lock it,
  // before this run has; a replacement then gets the old archive's permissions, a fresh one
  // those of any new file, before any data. Exclusive and under the archive's own name, never
  // another found regardless of case: what appeared under the name since it was looked at is
  // not ours to overwrite.
  archive_stream = create_file_as_named(archive_name, 0600);
  if (!archive_stream) {
    const int why = errno;
    const std::string shown = caret_form(archive_name);
    if (fresh) fatal_error_because(why, shown, "Cannot create archive: %s", shown.c_str());
    fatal_error_because(why, shown, "Cannot create new archive: %s", shown.c_str());
  }
  // Committed at the end, before the old archive may go: on its way to the disk meanwhile.
  archive_stream->write_back_as_written();
  new_archive_step_ = on_abort_remove(archive_name);
  if (new_archive_step_ == NO_ABORT_STEP) {
    archive_stream.reset();
    delete_file(archive_name);
    fatal_error("Read fail: %s", caret_form(archive_name).c_str());
  }
}

namespace {

// How long a command waits, in all, for another one's change of the archive to finish.
constexpr int LOCK_WAIT_MS = 10 * 1000;

// The time left of a command's wait for the locks, from its first look at the archive.
class LockWait {
 public:
  LockWait()
      : deadline_(std::chrono::steady_clock::now() + std::chrono::milliseconds(LOCK_WAIT_MS)) {}
  int left_ms() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
  }

 private:
  std::chrono::steady_clock::time_point deadline_;
};

// The fatal end of a lock that could not be had (busy or failed); returns on anything else.
void check_lock(const Session& s, const LockOutcome& got) {
  if (got.result == LockResult::busy)
    fatal_error("Archive %s is in use", caret_form(s.archive_name).c_str());
  if (got.result == LockResult::failed) {
    fatal_error("Cannot lock archive %s: %s", caret_form(s.archive_name).c_str(),
                got.cause.c_str());
  }
}

// Asks whether the leftover backup may go; returns only on yes. The end of standard input
// answers no, so a run without a user never loops on the question.
void confirm_backup_deletion(const Session& s) {
  print("WARNING: Backup copy %s exists!", caret_form(s.backup_name).c_str());
  while (true) {
    print("  Delete it (y/n)? ");
    flush_standard_streams();
    char answer[100];
    if (!read_answer_line(answer)) {
      if (standard_input().read_failed()) fatal_error("Read fail: standard input");
      fatal_error("Old backup not deleted");
    }
    char first = answer[0];
    if (first >= 'a' && first <= 'z') first = static_cast<char>(first - 'a' + 'A');
    if (first == 'Y') return;
    if (first == 'N') fatal_error("Old backup not deleted");
  }
}

void check_read(const Session& s, const FileStream& stream) {
  if (stream.read_failed()) {
    const std::string shown = caret_form(s.archive_name);
    fatal_error_because(stream.failure_reason(), shown, "Read fail: %s", shown.c_str());
  }
}

// True when the archive is whole: entry after entry, each header complete and its data all
// there, up to the end marker, with no stray byte and no method this program cannot read.
bool walks_to_end_marker(Session& s, FileStream& archive) {
  const std::int64_t size = archive.file_size();
  ArchiveReader walk(s, &archive);
  for (;;) {
    EntryHeader header;
    ArchiveReader::Mark mark = walk.read_mark(header);
    if (mark == ArchiveReader::Mark::end_marker) return true;
    if (mark != ArchiveReader::Mark::entry || header.method > METHOD_CRUNCHED) return false;
    if (!walk.read_record(header)) return false;
    std::int64_t next = archive.tell() + static_cast<std::int64_t>(header.size);
    if (size < 0 || next > size || !archive.seek(next, Whence::set)) return false;
  }
}

// The beginning of an archive: the mark and a method byte below 128 (the end marker among
// them). A reader passes over a few stray bytes first, but a change would drop them: a text
// that merely holds a mark near its start is no archive to rewrite. An empty file has none.
bool begins_like_an_archive(const Session& s, FileStream& file) {
  int c = file.get();
  int method = c == ENTRY_MARK ? file.get() : -1;
  check_read(s, file);
  return c == ENTRY_MARK && method >= 0 && method < 128;
}

// Before the change: the backup of an earlier run is offered for deletion only beside an
// archive that is whole, for then the backup is an older copy. Beside none, or beside one cut
// short, the backup is the only good copy of the archive.
void deal_with_old_backup(Session& s, FileStream* archive) {
  auto probe = open_file(s.backup_name, "rb");
  if (!probe) return;
  const std::optional<FileState> offered = file_state(*probe);
  probe->close();
  probe.reset();
  if (archive == nullptr) {
    fatal_error(
        "Backup copy %s exists but %s does not: the backup is the archive; "
        "rename it to %s",
        caret_form(s.backup_name).c_str(), caret_form(s.archive_name).c_str(),
        caret_form(s.archive_name).c_str());
  }
  if (!walks_to_end_marker(s, *archive)) {
    fatal_error(
        "Backup copy %s exists and %s is incomplete: the backup is the archive; "
        "rename it to %s",
        caret_form(s.backup_name).c_str(), caret_form(s.archive_name).c_str(),
        caret_form(s.archive_name).c_str());
  }
  confirm_backup_deletion(s);
  // The user said yes to the file that was looked at, not to one written or put there since.
  if (!offered || file_state(s.backup_name) != offered) {
    fatal_error("Backup copy %s changed, not deleted", caret_form(s.backup_name).c_str());
  }
  delete_file(s.backup_name);
}

}  // namespace

void Session::lock_change(int wait_ms) {
  check_lock(*this, locks_.lock_change(archive_name, wait_ms));
}

void Session::lock_new_archive(int wait_ms) {
  check_lock(*this, locks_.lock_new_archive(*archive_stream, wait_ms));
}

void Session::release_change_locks() {
  const std::string lock_file = locks_.lock_file_name();
  if (!locks_.release()) {
    const int why = errno;
    if (opt_warnings) print("Cannot unsave %s\n", caret_form(lock_file).c_str());
    if (opt_warnings) explain(why, caret_form(lock_file));
    note_problem();
  }
}

void Session::follow_archive_link() {
  std::string target;
  switch (follow_link_as_named(archive_name, target)) {
    case LinkEnd::none:
      return;
    case LinkEnd::not_regular:
      fatal_error("%s is not a regular file", caret_form(archive_name).c_str());
    case LinkEnd::unresolved:
      fatal_error("Cannot follow the link %s to a file", caret_form(archive_name).c_str());
    case LinkEnd::file:
    case LinkEnd::new_name:
      break;
  }
  if (!retarget_archive_names(target.c_str())) {
    fatal_error("Archive name too long: %s", caret_form(target).c_str());
  }
}

void Session::refuse_case_twins() {
  if (!archive_matched_regardless_of_case_) return;
  auto names = names_regardless_of_case(archive_name);
  if (!names) {
    const std::string shown = caret_form(archive_name);
    fatal_error_because(errno, shown, "Read fail: %s", shown.c_str());
  }
  if (names->size() > 1) {
    fatal_error("%s and %s differ only in case: either could be the archive",
                caret_form((*names)[0]).c_str(), caret_form((*names)[1]).c_str());
  }
  // The one name there is, in whatever case: what the look-up found, or a link that leads
  // nowhere yet, which the look-up passed over.
  if (names->size() == 1 && (*names)[0].size() == std::strlen(archive_name)) {
    std::strcpy(archive_name, (*names)[0].c_str());
  }
}

std::unique_ptr<FileStream> Session::open_old_archive() {
  FileKind kind;
  auto existing = open_regular_as_named(archive_name, kind);
  if (existing || kind == FileKind::missing) return existing;
  if (kind == FileKind::regular) {
    const int why = errno;
    const std::string shown = caret_form(archive_name);
    fatal_error_because(why, shown, "Cannot read archive: %s", shown.c_str());
  }
  // Nothing is renamed or replaced: a pipe, a device or a directory is not ours to turn into
  // a file.
  fatal_error("%s is not a regular file", caret_form(archive_name).c_str());
}

bool Session::backup_kept_for_unread_bytes() {
  if (!unread_bytes_) return false;
  if (opt_warnings)
    print("Backup %s kept: the old archive held bytes outside its entries\n",
          caret_form(backup_name).c_str());
  note_problem();
  return true;
}

void Session::open_archive(int for_change) {
  LockWait wait;
  if (!for_change) {
    // A word that is no 8.3 name names its host file exactly, never one found regardless of case.
    if (archive_named_exactly_ && !file_id_as_named(archive_name)) {
      const int why = errno;
      const std::string shown = caret_form(archive_name);
      fatal_error_because(why, shown, "Cannot read archive: %s", shown.c_str());
    }
    // A change's lock file stands beside the file a link leads to.
    auto target = link_target(archive_name);
    int why = 0;
    for (;;) {
      archive_stream = exact_names_ ? open_host_file(archive_name) : open_file(archive_name, "rb");
      why = archive_stream ? 0 : errno;
      std::string cause;
      ChangeSeen seen = wait_for_change(
          archive_stream.get(), target ? target->c_str() : archive_name, wait.left_ms(), cause);
      if (seen == ChangeSeen::none || (seen == ChangeSeen::busy && !archive_stream)) break;
      if (seen == ChangeSeen::busy)
        fatal_error("Archive %s is in use", caret_form(archive_name).c_str());
      if (seen == ChangeSeen::failed) {
        fatal_error("Cannot lock archive %s: %s", caret_form(archive_name).c_str(), cause.c_str());
      }
      archive_stream.reset();
    }
    if (!archive_stream) {
      const std::string shown = caret_form(archive_name);
      fatal_error_because(why, shown, "Cannot read archive: %s", shown.c_str());
    }
    return;
  }

  new_archive_step_ = NO_ABORT_STEP;
  restore_step_ = NO_ABORT_STEP;
  refuse_case_twins();
  follow_archive_link();

  // With the backup's own name the archive would be offered for deletion as its own backup,
  // and deleted after the change: refuse before anything is touched.
  if (std::strcmp(archive_name, backup_name) == 0) {
    fatal_error("Cannot change a backup file: %s", caret_form(archive_name).c_str());
  }

  // Before anything is looked at: another change may be about to rename or replace it.
  lock_change(wait.left_ms());
  for (;;) {
    auto existing = open_old_archive();
    if (!existing) {
      deal_with_old_backup(*this, nullptr);
      print("Creating new archive: %s\n", caret_form(archive_name).c_str());
      // Created afresh, never appended to: its headers are rewritten in place, and a file that
      // exists but could not be read is left alone ("Cannot create archive").
      create_new_archive(true);
      lock_new_archive(wait.left_ms());
      if (!open_as_new_files_are(*archive_stream)) {
        fatal_error("Cannot create archive: %s", caret_form(archive_name).c_str());
      }
      return;
    }
    // Before the backup question: a refused change deletes nothing.
    if (is_read_only(*existing, archive_name))
      fatal_error("%s is read-only", caret_form(archive_name).c_str());
    deal_with_old_backup(*this, existing.get());
    // Only an archive is renamed: a file given by mistake stays as it is.
    if (!existing->seek(0, Whence::set) || !begins_like_an_archive(*this, *existing)) {
      check_read(*this, *existing);
      fatal_error("%s is not an archive", caret_form(archive_name).c_str());
    }

    auto named = file_id_as_named(archive_name);
    auto opened = file_id(*existing);
    if (!named || !opened) fatal_error("Read fail: %s", caret_form(archive_name).c_str());
    if (*named != *opened) {
      // Renamed or replaced by something other than a change of ours meanwhile.
      if (wait.left_ms() == 0)
        fatal_error("Archive %s is in use", caret_form(archive_name).c_str());
      continue;
    }
    {
      // Until the change is complete, an abort puts the old archive back under its name.
      AbortSignalsHeld held;
      restore_step_ = on_abort_rename(backup_name, archive_name);
      if (restore_step_ == NO_ABORT_STEP)
        fatal_error("Read fail: %s", caret_form(archive_name).c_str());
      if (rename_file(archive_name, backup_name) != 0) {
        const int why = errno;
        // Nothing was renamed: whatever holds the backup's name is not ours to move.
        abort_step_done(restore_step_);
        restore_step_ = NO_ABORT_STEP;
        fatal_error_because(why, caret_form(backup_name), "Cannot rename %s to %s",
                            caret_form(archive_name).c_str(), caret_form(backup_name).c_str());
      }
    }
    // Read from its start under the backup name: the same file, open all along.
    old_stream = std::move(existing);
    old_state_ = file_state(*old_stream);
    if (!old_state_) fatal_error("Read fail: %s", caret_form(archive_name).c_str());
    if (!old_stream->seek(0, Whence::set)) {
      fatal_error("Cannot open renamed archive: %s", caret_form(backup_name).c_str());
    }
    create_new_archive(false);
    lock_new_archive(wait.left_ms());
    // The new archive is as private as the old one before a byte of it is written.
    if (!carry_permissions(*old_stream, *archive_stream)) {
      const std::string shown = caret_form(archive_name);
      fatal_error_because(errno, shown, "Cannot create new archive: %s", shown.c_str());
    }
    return;
  }
}

// The new archive could not be written to its end: what the system said goes with the message.
void Session::fail_to_write_archive() {
  const int why = archive_stream ? archive_stream->failure_reason() : 0;
  fatal_error_because(why, caret_form(archive_name), "Write fail (disk full?)");
}

void Session::close_archive(int for_change) {
  if (!for_change) {
    if (archive_stream) archive_stream->close();
    archive_stream.reset();
    return;
  }

  if (old_stream) old_stream->close();
  old_stream.reset();

  if (archive_stream) {
    // A failed stamp is reported and the closing goes on; a failed write is fatal, and then
    // the old archive is put back. A file left out after it began to be packed may have left
    // bytes beyond the end marker.
    if (!archive_stream->truncate_here()) fail_to_write_archive();
    // The library prints nothing: a stamp it cannot set leaves the archive as it is.
    if (exact_names_) {
      set_file_stamp_quietly(*archive_stream, newest_date, newest_time);
    } else {
      set_file_stamp(*archive_stream, newest_date, newest_time);
    }
    if (archive_stream->write_failed() || !archive_stream->commit()) fail_to_write_archive();
    if (!archive_stream->close()) fail_to_write_archive();
    archive_stream.reset();
  }
  // The new archive's name and the old one's backup name (beside it) reach the disk before
  // the old archive may go; until they have, the renames and the delete could arrive first.
  if (sync_directory_of(archive_name) != 0) {
    const int why = errno;
    fatal_error_because(why, caret_form(archive_name), "Write fail (disk full?)");
  }
  // Said before the commit point, as every message of the change is.
  const bool keep_backup = opt_keep_backup || backup_kept_for_unread_bytes();
  // A library's session prints nothing, and the console is not its program's to touch.
  if (!exact_names_) report_before_commit();

  // The commit point. A signal from here on waits for the end of the run, which it no longer
  // changes: the backup, and for m the moved files, are deleted all the same.
  hold_abort_signals_to_the_end();
  {
    AbortSignalsHeld held;
    change_complete();
    committed_ = true;
    // Nothing is undone any more: a reader gone is told at the end, and the deletes go on.
    end_run_on_reader_gone(false);
    if (!keep_backup) delete_backup();
  }
  release_change_locks();
}

// A message that cannot be written is a failure of the change, while it can still be undone:
// 141 when the reader went away, else the write failure.
void Session::report_before_commit() {
  if (standard_output().flush() && !standard_stream_reader_gone()) return;
  if (standard_stream_reader_gone()) fatal_reader_gone();
  fatal_error_because(standard_output_failure_reason(), "standard output",
                      "Write fail (disk full?)");
}

// The old archive goes only while its backup name still holds it as it was renamed: a file
// put there or written meanwhile is someone's, and stays.
void Session::delete_backup() {
  if (!old_state_) return;
  auto now = file_state(backup_name);
  if (!now && errno == ENOENT) return;
  if (now && *now != *old_state_) {
    if (opt_warnings)
      print("Backup copy changed, not deleted: %s\n", caret_form(backup_name).c_str());
    note_problem();
    return;
  }
  if (!now || (delete_file(backup_name) != 0 && errno != ENOENT)) {
    const int why = errno;
    if (opt_warnings) print("Cannot unsave %s\n", caret_form(backup_name).c_str());
    if (opt_warnings) explain(why, caret_form(backup_name));
    note_problem();
  }
}

void Session::warn_after_commit(const char* text) {
  ByteStream& err = standard_error();
  static constexpr char kWarning[] = "\nWARNING: ";
  err.write(kWarning, sizeof kWarning - 1);
  err.write(text, std::strlen(text));
  err.write("\n", 1);
  note_problem();
}

void Session::explain(int reason, const std::string& about) {
  if (!opt_explain || reason == 0) return;
  standard_output().flush();
  const std::string line = "keg: " + about + ": " + std::strerror(reason) + "\n";
  standard_error().write(line.data(), line.size());
}

void Session::change_complete() {
  abort_step_done(new_archive_step_);
  abort_step_done(restore_step_);
  new_archive_step_ = NO_ABORT_STEP;
  restore_step_ = NO_ABORT_STEP;
}

}  // namespace keg
