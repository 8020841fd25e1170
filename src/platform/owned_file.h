// Files this run makes and owns until it is done with them: an extracted file, the file that
// replaces an existing one, the convert and run commands' work files.
//
// An owned file is always created exclusively: never through a symbolic link, dangling or not,
// and never over a file that is there, so a planted link or a user's file of the same name is
// never written through, emptied or deleted. Until it is kept or put in place the run owns it:
// dropping it (a failure, a fatal error unwinding the commands) removes it, and only while its
// name still is the file that was made, so a file put there meanwhile by someone else stays.
// While owned it is also an abort step: a run interrupted by a signal removes it, so no file
// cut short is left behind.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/platform.h"

namespace keg {

// The names that work files beside a file are tried under, NAME.keg-XXXXXXXX: a sequence
// seeded once from the process and the clock, so that runs at once in one directory try names of
// their own. Owned by whoever makes the work files, one per run or per maker.
class WorkFileNames {
 public:
  // The next name to try beside host_name.
  std::string next(const std::string& host_name);

 private:
  std::uint64_t seed_ = 0;
  std::uint64_t sequence_ = 0;
};

class OwnedFile {
 public:
  enum class Access { write, read_write };

  // Creates name (resolved as open_file does). null when it cannot be made; name_taken then
  // says that something already has the name. private_to_user: mode 0600 instead of 0666 less
  // the umask, for work files that hold another file's data.
  static std::unique_ptr<OwnedFile> create(const char* name, Access access, bool private_to_user,
                                           bool& name_taken);
  // Creates a work file beside name, under a name of the form NAME.keg-XXXXXXXX that no entry
  // name (13 bytes at most) and no 8.3 name can be, so it is never mistaken for either. Mode
  // 0666 less the umask: it is to become name (resolved now), by put_in_place. null when none
  // can be made. names: the caller's sequence of names to try.
  static std::unique_ptr<OwnedFile> create_beside(const char* name, WorkFileNames& names);

  OwnedFile(const OwnedFile&) = delete;
  OwnedFile& operator=(const OwnedFile&) = delete;
  ~OwnedFile();  // removes the file unless it was kept or put in place

  FileStream& stream() { return *stream_; }

  // Flushes and closes the stream (a work file made to replace a name is committed to disk
  // first); false when a write, the flush, the commit or the close failed. With
  // hold_identity, a descriptor that only reads stays open until the file is removed: while
  // the file is open its identity cannot pass to another file, so one that a program puts in
  // its place (just as the system reuses the number) is still told apart, and not removed.
  bool close(bool hold_identity = false);
  // Why close last failed (an errno value: its stream's first failure, else the commit's or
  // the close's), or 0.
  int close_failure_reason() const { return close_failure_; }
  // The file stays where it is, and is no longer the run's to remove.
  void keep();
  // Closes the work file if still open and renames it over the name it was made beside, which
  // replaces whatever that name was, a link itself rather than its target, a file's one name
  // rather than its content under its other names. Then kept. false when the close or the
  // rename failed; the file is then still owned.
  bool put_in_place();
  // Closes the file if still open and removes it, when its name still is this file. 0, or -1
  // when it could not be removed or is no longer there.
  int remove();

 private:
  OwnedFile(std::unique_ptr<FileStream> stream, std::string host_name, FileId id);
  // Made by the caller inside an AbortSignalsHeld scope, so that no signal falls between the
  // file's creation and its abort step. null (the file removed again) when there is no room
  // for the step.
  static std::unique_ptr<OwnedFile> adopt(int fd, bool readable, std::string host_name);
  void disown();

  std::unique_ptr<FileStream> stream_;
  std::string host_name_;
  std::string replaces_;  // for a work file: the host name it is to be put in place of
  FileId id_{};
  int held_fd_ = -1;  // see close(true)
  int close_failure_ = 0;
  bool owned_ = true;
  AbortStep abort_step_ = NO_ABORT_STEP;
};

// Work files that have no name at all, in the directory of a given name: each private to the
// user (mode 0600) and gone with its last descriptor, so nothing of it is left however the run
// ends, and no name of the directory, a link or a user's file, is ever touched. Where the file
// system makes no unnamed files, each is made under a name of the form NAME.keg-XXXXXXXX
// (exclusively, never through a link) and unlinked at once.
class UnnamedFiles {
 public:
  // name: resolved now, on the thread that makes the files.
  explicit UnnamedFiles(const char* name);
  // A new file open to read and write at its start; null when none can be made.
  std::unique_ptr<FileStream> make();

 private:
  std::unique_ptr<FileStream> make_named();
  std::string host_name_;  // empty when name could not be resolved
  std::string directory_;
  bool unnamed_offered_ = true;
  WorkFileNames names_;
};

}  // namespace keg
