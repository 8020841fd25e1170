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
// A change locks the old archive and the new one (flock on each file, which the renames do not
// change) from before the rename until the backup is gone; a reader waits for such a lock
// before it reads: one change at a time, and no reader ever sees one half done. The directory
// is locked only around the look-ups and renames of names in it, so that a name is never found
// standing for a file whose lock is not taken yet. Once open, the file a reader reads is never
// written by a change (a change writes a new file and only renames and deletes the old one),
// so the reader lets its lock go at once: a program that r runs may change the archive itself.
#include <cerrno>
#include <chrono>
#include <cstring>

#include "archive/archive.h"
#include "platform/host_files.h"

namespace keg {

// fresh: there was no archive before, and the name must not exist.
void Session::create_new_archive(bool fresh) {
  AbortSignalsHeld held;
  // A replacement starts private and gets the old archive's permissions before any data.
  // Exclusive and under the archive's own name, never another found regardless of case: what
  // appeared under the name since it was looked at is not ours to overwrite.
  archive_stream = create_file_as_named(archive_name, fresh ? 0666 : 0600);
  if (!archive_stream) {
    if (fresh) fatal_error("Cannot create archive: %s", archive_name);
    fatal_error("Cannot create new archive: %s", archive_name);
  }
  // Committed at the end, before the old archive may go: on its way to the disk meanwhile.
  archive_stream->write_back_as_written();
  new_archive_step_ = on_abort_remove(archive_name);
  if (new_archive_step_ == NO_ABORT_STEP) {
    archive_stream.reset();
    delete_file(archive_name);
    fatal_error("Read fail: %s", archive_name);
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

// Waits for the change that holds the file open on stream; fatal when the wait is over.
void wait_for_change(const Session& s, const FileStream& stream, bool exclusive,
                     const LockWait& wait) {
  if (wait_for_file_lock(stream, exclusive, wait.left_ms()) == LockResult::busy) {
    fatal_error("Archive %s is in use", s.archive_name);
  }
}

// Asks whether the leftover backup may go; returns only on yes. The end of standard input
// answers no, so a run without a user never loops on the question.
void confirm_backup_deletion(const Session& s) {
  print("WARNING: Backup copy %s exists!", s.backup_name);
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
  if (stream.read_failed()) fatal_error("Read fail: %s", s.archive_name);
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
        s.backup_name, s.archive_name, s.archive_name);
  }
  if (!walks_to_end_marker(s, *archive)) {
    fatal_error(
        "Backup copy %s exists and %s is incomplete: the backup is the archive; "
        "rename it to %s",
        s.backup_name, s.archive_name, s.archive_name);
  }
  confirm_backup_deletion(s);
  // The user said yes to the file that was looked at, not to one written or put there since.
  if (!offered || file_state(s.backup_name) != offered) {
    fatal_error("Backup copy %s changed, not deleted", s.backup_name);
  }
  delete_file(s.backup_name);
}

}  // namespace

void Session::lock_directory(const char* path, bool exclusive, int wait_ms) {
  if (locks_.lock_directory(path, exclusive, wait_ms) == LockResult::busy) {
    fatal_error("Archive %s is in use", archive_name);
  }
}

void Session::follow_archive_link() {
  std::string target;
  switch (follow_link_as_named(archive_name, target)) {
    case LinkEnd::none:
      return;
    case LinkEnd::not_regular:
      fatal_error("%s is not a regular file", archive_name);
    case LinkEnd::unresolved:
      fatal_error("Cannot follow the link %s to a file", archive_name);
    case LinkEnd::file:
    case LinkEnd::new_name:
      break;
  }
  if (!retarget_archive_names(target.c_str())) {
    fatal_error("Archive name too long: %s", target.c_str());
  }
}

void Session::refuse_case_twins() {
  if (!archive_matched_regardless_of_case_) return;
  auto names = names_regardless_of_case(archive_name);
  if (!names) fatal_error("Read fail: %s", archive_name);
  if (names->size() > 1) {
    fatal_error("%s and %s differ only in case: either could be the archive", (*names)[0].c_str(),
                (*names)[1].c_str());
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
  if (kind == FileKind::regular) fatal_error("Cannot read archive: %s", archive_name);
  // Nothing is renamed or replaced: a pipe, a device or a directory is not ours to turn into
  // a file.
  fatal_error("%s is not a regular file", archive_name);
}

bool Session::backup_kept_for_unread_bytes() {
  if (!unread_bytes_) return false;
  if (opt_warnings)
    print("Backup %s kept: the old archive held bytes outside its entries\n", backup_name);
  note_problem();
  return true;
}

void Session::open_archive(int for_change) {
  LockWait wait;
  if (!for_change) {
    // A word that is no 8.3 name names its host file exactly, never one found regardless of case.
    if (archive_named_exactly_ && !file_id_as_named(archive_name)) {
      fatal_error("Cannot read archive: %s", archive_name);
    }
    // Locked where a change would lock it: beside the file a link leads to.
    auto target = link_target(archive_name);
    for (;;) {
      lock_directory(target ? target->c_str() : archive_name, false, wait.left_ms());
      archive_stream = exact_names_ ? open_host_file(archive_name) : open_file(archive_name, "rb");
      locks_.unlock_directory();
      if (!archive_stream) fatal_error("Cannot read archive: %s", archive_name);
      // A change holds the file under the name from before it is renamed or written.
      if (locks_.lock_file(*archive_stream, false) != LockResult::busy) break;
      wait_for_change(*this, *archive_stream, false, wait);
      archive_stream.reset();
    }
    // Once open, the file is never written by a change (a change writes a new file and only
    // renames and deletes the old one), so the lock can go at once.
    locks_.release_files();
    return;
  }

  new_archive_step_ = NO_ABORT_STEP;
  restore_step_ = NO_ABORT_STEP;
  refuse_case_twins();
  follow_archive_link();

  // With the backup's own name the archive would be offered for deletion as its own backup,
  // and deleted after the change: refuse before anything is touched.
  if (std::strcmp(archive_name, backup_name) == 0) {
    fatal_error("Cannot change a backup file: %s", archive_name);
  }

  for (;;) {
    lock_directory(archive_name, true, wait.left_ms());
    auto existing = open_old_archive();
    if (!existing) {
      deal_with_old_backup(*this, nullptr);
      print("Creating new archive: %s\n", archive_name);
      // Created afresh, never appended to: its headers are rewritten in place, and a file that
      // exists but could not be read is left alone ("Cannot create archive").
      create_new_archive(true);
      locks_.lock_file(*archive_stream, true);
      locks_.unlock_directory();
      return;
    }
    if (locks_.lock_file(*existing, true) == LockResult::busy) {
      // Another change of this archive is in progress: once it is over, the name may stand
      // for another file, and everything is looked at afresh.
      locks_.unlock_directory();
      wait_for_change(*this, *existing, true, wait);
      continue;
    }
    // The archive is ours: the directory is free for others while the backup is looked at
    // (and the user perhaps asked about it).
    locks_.unlock_directory();
    // Before the backup question: a refused change deletes nothing.
    if (is_read_only(*existing, archive_name)) fatal_error("%s is read-only", archive_name);
    deal_with_old_backup(*this, existing.get());
    // Only an archive is renamed: a file given by mistake stays as it is.
    if (!existing->seek(0, Whence::set) || !begins_like_an_archive(*this, *existing)) {
      check_read(*this, *existing);
      fatal_error("%s is not an archive", archive_name);
    }

    lock_directory(archive_name, true, wait.left_ms());
    auto named = file_id_as_named(archive_name);
    auto locked = file_id(*existing);
    if (!named || !locked) fatal_error("Read fail: %s", archive_name);
    if (*named != *locked) {
      // Renamed or replaced by something other than a change of ours meanwhile.
      locks_.unlock_directory();
      locks_.release_files();
      if (wait.left_ms() == 0) fatal_error("Archive %s is in use", archive_name);
      continue;
    }
    {
      // Until the change is complete, an abort puts the old archive back under its name.
      AbortSignalsHeld held;
      restore_step_ = on_abort_rename(backup_name, archive_name);
      if (restore_step_ == NO_ABORT_STEP) fatal_error("Read fail: %s", archive_name);
      if (rename_file(archive_name, backup_name) != 0) {
        // Nothing was renamed: whatever holds the backup's name is not ours to move.
        abort_step_done(restore_step_);
        restore_step_ = NO_ABORT_STEP;
        fatal_error("Cannot rename %s to %s", archive_name, backup_name);
      }
    }
    // Read from its start under the backup name: the same file, open and locked all along.
    old_stream = std::move(existing);
    old_state_ = file_state(*old_stream);
    if (!old_state_) fatal_error("Read fail: %s", archive_name);
    if (!old_stream->seek(0, Whence::set)) {
      fatal_error("Cannot open renamed archive: %s", backup_name);
    }
    create_new_archive(false);
    // Locked before the directory is let go: no one finds the new name unlocked.
    locks_.lock_file(*archive_stream, true);
    locks_.unlock_directory();
    // The new archive is as private as the old one before a byte of it is written.
    if (!carry_permissions(*old_stream, *archive_stream)) {
      fatal_error("Cannot create new archive: %s", archive_name);
    }
    return;
  }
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
    if (!archive_stream->truncate_here()) fatal_error("Write fail (disk full?)");
    set_file_stamp(*archive_stream, newest_date, newest_time);
    if (archive_stream->write_failed() || !archive_stream->commit()) {
      fatal_error("Write fail (disk full?)");
    }
    bool closed = archive_stream->close();
    archive_stream.reset();
    if (!closed) fatal_error("Write fail (disk full?)");
  }
  // The new archive's name and the old one's backup name (beside it) reach the disk before
  // the old archive may go; until they have, the renames and the delete could arrive first.
  if (sync_directory_of(archive_name) != 0) fatal_error("Write fail (disk full?)");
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
  locks_.release_files();
}

// A message that cannot be written is a failure of the change, while it can still be undone:
// 141 when the reader went away, else the write failure.
void Session::report_before_commit() {
  if (standard_output().flush() && !standard_stream_reader_gone()) return;
  if (standard_stream_reader_gone()) fatal_reader_gone();
  fatal_error("Write fail (disk full?)");
}

// The old archive goes only while its backup name still holds it as it was renamed: a file
// put there or written meanwhile is someone's, and stays.
void Session::delete_backup() {
  if (!old_state_) return;
  auto now = file_state(backup_name);
  if (!now && errno == ENOENT) return;
  if (now && *now != *old_state_) {
    if (opt_warnings) print("Backup copy changed, not deleted: %s\n", backup_name);
    note_problem();
    return;
  }
  if (!now || (delete_file(backup_name) != 0 && errno != ENOENT)) {
    if (opt_warnings) print("Cannot unsave %s\n", backup_name);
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

void Session::change_complete() {
  abort_step_done(new_archive_step_);
  abort_step_done(restore_step_);
  new_archive_step_ = NO_ABORT_STEP;
  restore_step_ = NO_ABORT_STEP;
}

}  // namespace keg
