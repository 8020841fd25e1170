// Opening an archive for reading or for a change, and closing it again.
//
// A change never writes into the existing archive: it is renamed to the backup name and read
// from there while the new archive is written under the archive's own name. The new archive is
// on disk, stamped and closed before the backup goes, so a failure at the end never costs the
// old archive.
#include <cstring>

#include "archive/archive.h"

namespace keg {

std::unique_ptr<FileStream> archive_stream;
std::unique_ptr<FileStream> old_stream;

namespace {

// The undoing of the change in progress: the new archive removed, the old one renamed back.
AbortStep new_archive_step = NO_ABORT_STEP;
AbortStep restore_step = NO_ABORT_STEP;

// fresh: there was no archive before, and the name must not exist.
void create_new_archive(bool fresh) {
  AbortSignalsHeld held;
  archive_stream = open_file(archive_name, fresh ? "wbx" : "wb");
  if (!archive_stream) {
    if (fresh) fatal_error("Cannot create archive: %s", archive_name);
    fatal_error("Cannot create new archive: %s", archive_name);
  }
  new_archive_step = on_abort_remove(archive_name);
  if (new_archive_step == NO_ABORT_STEP) {
    archive_stream.reset();
    delete_file(archive_name);
    fatal_error("Read fail: %s", archive_name);
  }
}

// Asks whether the leftover backup may go; returns only on yes. The end of standard input
// answers no, so a run without a user never loops on the question.
void confirm_backup_deletion() {
  print("WARNING: Backup copy %s exists!", backup_name);
  while (true) {
    print("  Delete it (y/n)? ");
    flush_standard_streams();
    char answer[100];
    if (!read_answer_line(answer)) fatal_error("Old backup not deleted");
    char first = answer[0];
    if (first >= 'a' && first <= 'z') first = static_cast<char>(first - 'a' + 'A');
    if (first == 'Y') return;
    if (first == 'N') fatal_error("Old backup not deleted");
  }
}

}  // namespace

void open_archive(int for_change) {
  if (!for_change) {
    archive_stream = open_file(archive_name, "rb");
    if (!archive_stream) fatal_error("Cannot read archive: %s", archive_name);
    return;
  }

  new_archive_step = NO_ABORT_STEP;
  restore_step = NO_ABORT_STEP;

  // With the backup's own name the archive would be offered for deletion as its own backup,
  // and deleted after the change: refuse before anything is touched.
  if (std::strcmp(archive_name, backup_name) == 0) {
    fatal_error("Cannot change a backup file: %s", archive_name);
  }

  if (auto probe = open_file(backup_name, "rb")) {
    probe->close();
    probe.reset();
    confirm_backup_deletion();
    delete_file(backup_name);
  }

  if (auto probe = open_file(archive_name, "rb")) {
    probe->close();
    probe.reset();
    {
      // Until the change is complete, an abort puts the old archive back under its name.
      AbortSignalsHeld held;
      restore_step = on_abort_rename(backup_name, archive_name);
      if (restore_step == NO_ABORT_STEP) fatal_error("Read fail: %s", archive_name);
      if (rename_file(archive_name, backup_name) != 0) {
        // Nothing was renamed: whatever holds the backup's name is not ours to move.
        abort_step_done(restore_step);
        restore_step = NO_ABORT_STEP;
        fatal_error("Cannot rename %s to %s", archive_name, backup_name);
      }
    }
    old_stream = open_file(backup_name, "rb");
    if (!old_stream) fatal_error("Cannot open renamed archive: %s", backup_name);
    create_new_archive(false);
  } else {
    print("Creating new archive: %s\n", archive_name);
    // Created afresh, never appended to: its headers are rewritten in place, and a file that
    // exists but could not be read is left alone ("Cannot create archive").
    create_new_archive(true);
  }
}

void close_archive(int for_change) {
  if (!for_change) {
    if (archive_stream) archive_stream->close();
    archive_stream.reset();
    return;
  }

  if (old_stream) old_stream->close();
  old_stream.reset();

  if (archive_stream) {
    // A failed stamp is reported and the closing goes on; a failed write is fatal, and then
    // the old archive is still there under the backup name.
    // A file left out after it began to be packed may have left bytes beyond the end marker.
    if (!archive_stream->truncate_here()) fatal_error("Write fail (disk full?)");
    set_file_stamp(*archive_stream, newest_date, newest_time);
    if (archive_stream->write_failed() || !archive_stream->commit()) {
      fatal_error("Write fail (disk full?)");
    }
    bool closed = archive_stream->close();
    archive_stream.reset();
    if (!closed) fatal_error("Write fail (disk full?)");
  }

  // The new archive is complete and on disk: from here on an abort keeps it.
  change_complete();
  if (!opt_keep_backup) delete_file(backup_name);
}

void change_complete() {
  abort_step_done(new_archive_step);
  abort_step_done(restore_step);
  new_archive_step = NO_ABORT_STEP;
  restore_step = NO_ABORT_STEP;
}

}  // namespace keg
