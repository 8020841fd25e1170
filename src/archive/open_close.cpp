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
    if (rename_file(archive_name, backup_name) != 0) {
      fatal_error("Cannot rename %s to %s", archive_name, backup_name);
    }
    old_stream = open_file(backup_name, "rb");
    if (!old_stream) fatal_error("Cannot open renamed archive: %s", backup_name);
    archive_stream = open_file(archive_name, "wb");
    if (!archive_stream) fatal_error("Cannot create new archive: %s", archive_name);
  } else {
    print("Creating new archive: %s\n", archive_name);
    // Created afresh, never appended to: its headers are rewritten in place, and a file that
    // exists but could not be read is left alone ("Cannot create archive").
    archive_stream = open_file(archive_name, "wbx");
    if (!archive_stream) fatal_error("Cannot create archive: %s", archive_name);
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
    set_file_stamp(*archive_stream, newest_date, newest_time);
    if (archive_stream->write_failed() || !archive_stream->commit()) {
      fatal_error("Write fail (disk full?)");
    }
    bool closed = archive_stream->close();
    archive_stream.reset();
    if (!closed) fatal_error("Write fail (disk full?)");
  }

  if (!opt_keep_backup) delete_file(backup_name);
}

}  // namespace keg
