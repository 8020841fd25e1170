// The host: DOS file and process services, and the run-time's streams, on POSIX.
//
// The rest of KEG sees the current directory as a DOS directory: names are matched and opened
// regardless of case (the name as given if it exists, else the entry whose upper-cased name
// equals it), new files are created under the name as given, and directory searches see only
// regular files whose names are valid 8.3 names once upper-cased. Standard output and error are
// DOS text streams (LF goes out as CR LF), written piece by piece on a terminal and otherwise
// buffered, with a write-out at a line end after a pause; standard input turns CR LF into LF
// and ends at Ctrl-Z. Every other file is binary. Nothing here prints except the two stamp
// operations.
#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/byte_stream.h"
#include "platform/abort_cleanup.h"

namespace keg {

// A buffered stream over a file descriptor. A write error, also one that appears only when the
// buffer is written out or the file is closed, is reported by flush, close and write_failed.
class FileStream final : public ByteStream {
 public:
  // offset: where the descriptor stands when the caller knows it (a file just opened), else -1.
  FileStream(int fd, bool readable, bool writable, bool append, std::int64_t offset = -1);
  ~FileStream() override;  // flushes and closes; errors are lost: call close() to see them

  std::size_t read(void* data, std::size_t count) override;
  bool write(const void* data, std::size_t count) override;
  bool seek(std::int64_t offset, Whence whence) override;
  std::int64_t tell() override;
  bool at_end() override;
  bool flush() override;
  // Flushes and closes; false when any write, the flush or the close failed.
  bool close();
  // Writes out the buffer and commits the file to disk (fsync); false on failure.
  bool commit();
  // Writes out the buffer and cuts the file off at the stream's position; false on failure.
  bool truncate_here();
  // Size of the file in bytes (buffered writes included), or -1.
  std::int64_t file_size();
  // From here on the write-back to disk of what leaves the buffer starts at once, a few
  // megabytes at a time, so that the commit at the end waits for little. A failure to start it
  // is a write failure; a file that offers none (a pipe) is written as before.
  void write_back_as_written() { write_back_ = true; }
  // Copies count bytes from source's position to this stream's, both moving on: inside the
  // kernel where the file system copies by itself (copy_file_range), else through memory. Returns
  // the bytes copied, fewer when source ended first or a read of it or a write here failed:
  // source.read_failed() and write_failed() tell which.
  std::uint64_t copy_from(FileStream& source, std::uint64_t count);
  // The descriptor (-1 once closed); its offset is not the stream's position while bytes are
  // buffered.
  int fd() const { return fd_; }
  // The system's reason (an errno value) of the first read or write that failed, or 0.
  int failure_reason() const { return failure_reason_; }

 protected:
  int underflow() override;
  int overflow(int c) override;

 private:
  bool drain();            // writes out pending bytes of the write buffer; leaves the stream idle
  void drop_read_ahead();  // forgets the read buffer; the descriptor follows when next used
  void make_buffer();      // the buffer, unless there is one already
  std::int64_t position() const;  // the logical position of the stream
  bool place_descriptor(std::int64_t offset);
  bool write_through(std::int64_t offset, const std::uint8_t* data, std::size_t count);
  std::uint64_t copy_in_kernel(FileStream& source, std::uint64_t count);
  std::uint64_t copy_through_memory(FileStream& source, std::uint64_t count);
  // Adds the bytes just written at offset to those whose write-back is yet to start, and starts
  // it once they are enough.
  void note_written(std::int64_t offset, std::uint64_t count);
  // Marks the stream failed that way, and keeps the first failure's errno.
  void fail_with_errno(bool& failed) {
    if (failure_reason_ == 0) failure_reason_ = errno != 0 ? errno : EIO;
    failed = true;
  }
  int fd_;
  int failure_reason_ = 0;
  bool readable_;
  bool writable_;
  bool append_;
  std::int64_t buffer_offset_ = 0;  // file offset of buffer_[0]
  std::int64_t fd_offset_ = 0;      // where the descriptor stands, -1 when unknown
  std::size_t dirty_ = 0;           // pending bytes, when a seek moved wpos_ back over some
  bool write_back_ = false;         // start the write-back of written bytes as they go
  int kernel_copy_ = -1;            // copy_file_range worth trying here: 1, 0, -1 not known yet
  std::int64_t unsynced_from_ = 0;  // the range written since the last write-back began
  std::int64_t unsynced_to_ = 0;
  std::unique_ptr<std::uint8_t[]> buffer_;
};

// The system's reason of a stream's first failure when it is a file's, else 0 (none known).
inline int failure_reason_of(const ByteStream& stream) {
  const auto* file = dynamic_cast<const FileStream*>(&stream);
  return file != nullptr ? file->failure_reason() : 0;
}

// Opens name with a mode of the run-time: "rb" read; "wb" create or empty, write; "ab" create
// or append (every write lands at the end); "wbx" create a file where nothing, not even a
// dangling symbolic link, has the name yet, write where the stream stands; "wrb" create or empty,
// read and write; "r" read (text mode on DOS; files are read untranslated here). Returns null
// when the file cannot be opened. Opening to read never waits for a pipe's writer or a device.
std::unique_ptr<FileStream> open_file(const char* name, const char* mode);
// The same, a file created with the given permission bits (before the umask) in place of 0666.
std::unique_ptr<FileStream> open_file(const char* name, const char* mode, unsigned permissions);

// Opens an existing file to read only when what is open is a regular file, whatever its name
// said when it was listed: a pipe, device or directory is never read (and never waited for).
// null when it cannot be opened, with not_regular set when it is there but no regular file.
std::unique_ptr<FileStream> open_regular_file(const char* name, bool& not_regular);

// What a name of the directory stands for, the name itself looked at: a symbolic link is a
// link, whatever it points to or whether that exists. link_target, when given, receives a
// link's contents; leads_to the identity of the file the name leads to (a link's target, when
// there is one). A name that cannot be looked at for another reason than its absence is
// `other`.
struct FileId;
enum class FileKind { missing, regular, link, directory, other };
FileKind file_kind(const char* name, std::string* link_target = nullptr,
                   std::optional<FileId>* leads_to = nullptr);

// While one lives, what this thread prints to standard output is appended to into instead, so
// that a worker's messages can be released later, in their place among the others'.
class OutputCapture {
 public:
  explicit OutputCapture(std::string& into);
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

 private:
  std::unique_ptr<ByteStream> stream_;
  ByteStream* outer_;
};

// A buffered stream that writes a file from offset on with positioned writes, never moving the
// descriptor's offset: several of them, and a FileStream, may write one file at once, each its
// own part. A failed write is kept (write_failed) and reported by flush.
class PositionedWriter final : public ByteStream {
 public:
  PositionedWriter(int fd, std::int64_t offset);
  ~PositionedWriter() override;  // the caller flushes: a write lost here would go unseen
  // As FileStream's: once this writer has written a few megabytes, the write-back of what it
  // writes starts as it goes, the last bytes at the flush; a failure to start it is a write
  // failure.
  void write_back_as_written() { write_back_ = true; }
  bool write(const void* data, std::size_t count) override;
  bool seek(std::int64_t, Whence) override { return false; }
  std::int64_t tell() override;
  bool flush() override;

 protected:
  int underflow() override { return -1; }
  int overflow(int c) override;

 private:
  bool drain();
  bool write_at(const std::uint8_t* data, std::size_t count);
  // Starts the write-back of what was written since the last start, once there is enough of it
  // (or any of it, with all).
  void write_back(bool all);
  int fd_;
  std::int64_t offset_;  // where buffer_[0] goes
  std::unique_ptr<std::uint8_t[]> buffer_;
  bool write_back_ = false;
  std::int64_t unsynced_from_ = -1;  // where the bytes not yet on their way begin; -1: none
  bool wrote_chunk_ = false;         // a chunk's write-back was started
};

// A buffered stream that reads a file from offset on with positioned reads, never moving the
// descriptor's offset: several of them, and a FileStream, may read one file at once.
class PositionedReader final : public ByteStream {
 public:
  PositionedReader(int fd, std::int64_t offset);
  ~PositionedReader() override;
  // Reads from offset on again, as if made anew. expected: how many bytes the reader is likely
  // to be asked for there, so that a small entry's read is not a whole buffer's; it may still
  // read on past them. What the buffer holds from offset on is not read again: the file must
  // not change under the reader.
  void start(std::int64_t offset, std::int64_t expected);
  bool seek(std::int64_t offset, Whence whence) override;  // not from the end
  std::int64_t tell() override;
  bool flush() override { return true; }

 protected:
  int underflow() override;
  int overflow(int) override { return -1; }

 private:
  int fd_;
  std::int64_t offset_;    // where buffer_[0] came from
  std::size_t next_read_;  // the size of the next read
  std::unique_ptr<std::uint8_t[]> buffer_;
};

// The processors this process may run on (at least 1).
int available_processors();
// How many files this process may have open at once (its soft limit), at most INT_MAX.
int open_files_allowed();
// Makes room in the process's table of descriptors for count of them (at most what the process
// may open). To be called while the process has one thread: the kernel grows a table that
// several threads share only once every processor has passed a quiescent state, milliseconds
// each time, and never shrinks one. A hint: when it cannot be done, nothing changes.
void reserve_descriptors(int count);
// Called first thing on a worker thread: the abort signals (and every other one the thread does
// not cause itself) are delivered to the main thread, whose handler undoes the change.
void leave_signals_to_main_thread();

// The worker threads of one pool: each leaves the abort signals to the main thread, then runs
// the work it was started with, made with whatever it needs (a decoder, buffers). A thread that
// the host cannot start, or whose work cannot be made (out of processes, memory or address
// space), is one fewer: the pool goes on with those that run, and no start is tried again once
// one has failed. The first thread's work is made on the starting thread, so that a pool that
// has a thread has one that works; a pool that gets none leaves its work to the command's
// one-thread path. Every later thread makes its own, in parallel with the others, and ends at
// once when it cannot: the pool's work must be taken up by whichever thread is free, never
// given to one. Telling the work to end is the pool's; join() (or the destructor) waits until it
// has, and no thread is started after it.
class WorkerThreads {
 public:
  explicit WorkerThreads(int most) : most_(most > 0 ? static_cast<std::size_t>(most) : 0) {}
  ~WorkerThreads() { join(); }
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;

  using Work = std::function<void()>;
  using MakeWork = std::function<Work()>;

  // Starts one more thread running what make_work gives; false, starting none, when most run
  // already or one could not be started (now or before).
  bool start(const MakeWork& make_work);
  // Starts threads until count of them run (at most most); how many run.
  std::size_t start_up_to(std::size_t count, const MakeWork& make_work);
  std::size_t running() const { return threads_.size(); }
  bool may_start() const { return threads_.size() < most_; }
  void join();

 private:
  std::size_t most_;
  std::vector<std::uint64_t> threads_;  // the host's handles of the threads
};

// The three standard streams (text streams, see above).
ByteStream& standard_output();
ByteStream& standard_error();
ByteStream& standard_input();
// Called first thing in the process: a standard descriptor that is closed stays unusable for
// the run (its number held by /dev/null opened the wrong way round, so that its reads or
// writes fail as on a closed one), so that no file the run opens gets that number and takes
// messages meant for the terminal.
void hold_closed_standard_descriptors();
// The run's progress as one status line on standard error, for a run long enough to want one:
// drawn once the run is past about a second, redrawn at most about 4 times a second, and erased
// before anything else reaches standard output or error (a note line already begun is put back
// after it). Inactive, and silent, when standard error is no terminal or notes are off. The
// command owns it and calls it from the main thread only; each update is a counter and a coarse
// clock read unless a redraw is due.
class ProgressMeter {
 public:
  explicit ProgressMeter(bool notes);
  ~ProgressMeter();
  ProgressMeter(const ProgressMeter&) = delete;
  ProgressMeter& operator=(const ProgressMeter&) = delete;

  bool active() const { return active_; }
  // entries < 0: not known, only the entries done are shown.
  void set_totals(std::int64_t entries, std::int64_t bytes);
  // An entry is done; bytes: its share of the byte total.
  void entry_done(std::int64_t bytes);
  // Bytes of the entry in hand done so far.
  void set_partial(std::int64_t bytes);
  // The bytes done of the whole run, where the run knows them as a position.
  void set_bytes_done(std::int64_t bytes);

 private:
  void update();
  void draw(std::int64_t now);

  bool active_;
  std::int64_t started_;
  std::int64_t next_draw_;
  std::int64_t entries_total_ = -1;
  std::int64_t bytes_total_ = 0;
  std::int64_t entries_done_ = 0;
  std::int64_t bytes_done_ = 0;  // of the entries done
  std::int64_t partial_ = 0;
};

// Writes out both output streams; false when any write to either has failed.
bool flush_standard_streams();
// The system's reason (errno) of the first write to standard output that failed, or 0.
int standard_output_failure_reason();
// True once a write to standard output or error found that no reader is left (EPIPE).
bool standard_stream_reader_gone();
// While on, printing to a stream whose reader is gone ends the run through
// fatal_reader_gone(); flush never does, so it stays safe where the run is already ending.
void end_run_on_reader_gone(bool on);
// While on, standard output writes LF as it is, not as CR LF: for output read by programs,
// such as JSON Lines. Set by a command before it prints; the run's end turns it off.
void keep_standard_output_line_ends(bool on);
// Where messages go (warnings, notes, questions): standard output, or standard error for a run
// whose standard output carries data alone; a thread's capture takes them as it takes output.
ByteStream& message_output();
void send_messages_to_standard_error(bool on);

// The DOS date and time words of the open file (local time, seconds halved, clamped to
// 1980-01-01 00:00:00 .. 2107-12-31 23:59:58). On failure prints "Get timestamp fail (%d)".
// Returns 0, or -1 on failure.
int get_file_stamp(FileStream& stream, std::uint16_t& date, std::uint16_t& time);
// Writes out the stream's buffer, then sets the file's modification and access times from the
// words (as local time; impossible values taken as the nearest real time). On failure prints
// "Set timestamp fail (%d)". Returns 0, or -1 on failure. The stream stays open.
int set_file_stamp(FileStream& stream, std::uint16_t date, std::uint16_t time);
// The same, printing nothing and keeping nothing between calls (for libkeg); errno tells why.
int set_file_stamp_quietly(FileStream& stream, std::uint16_t date, std::uint16_t time);

// The regular files of the current directory whose upper-cased names are valid 8.3 names and
// match pattern as DOS's directory search does, upper-cased, in directory order. attributes is
// 0 (ordinary files only). nullopt when the directory cannot be opened, or when a read of it
// failed after it was opened (then *read_failed, when given, is set: no list is the whole list).
// left_out, when given, receives the host names (as they are) of the regular files that pattern
// matches by their host name but that the list cannot hold: names that are no valid 8.3 name,
// and each name but the one that opening finds of names that differ only in case. A host name
// is matched with its last dot between base name and extension, '*' standing for any run of
// characters and '?' for one.
// directories, when given, receives the host names of the directories that pattern matches
// (as an 8.3 name when theirs is one, else by their host name), which are no files to list.
std::optional<std::vector<std::string>> list_matching_files(
    const char* pattern, int attributes, bool* read_failed = nullptr,
    std::vector<std::string>* left_out = nullptr, std::vector<std::string>* directories = nullptr);

// The host name of the file that name finds (as opening it would: regardless of case), or
// nullopt when it finds none or only a directory.
std::optional<std::string> existing_file_name(const char* name);
int rename_file(const char* old_name, const char* new_name);  // 0, or -1
int delete_file(const char* name);                            // 0, or -1
int change_dir(const char* path);                             // 0, or -1
// The current directory, or nullopt. A drive letter in the argument means nothing on this host.
std::optional<std::string> get_current_dir(const char* drive);
// The absolute path of the directory or file path names, every link and "." or ".." in it
// resolved; nullopt when it cannot be found.
std::optional<std::string> physical_path(const char* path);
// Starts the program COMSPEC names, directly (never through a shell), with the arguments "/C"
// and command, in the current directory, and waits for it. 0 when it ran, -1 when the command
// is over 123 characters, COMSPEC is unset or the program cannot be started.
int run_command(const char* command);
// Reads one answer line (up to and including a LF, at most 99 characters) into buffer, ended by
// a NUL. Returns false at the end of standard input (buffer then holds "").
// A failed read also gives false; standard_input().read_failed() then tells it from the end.
bool read_answer_line(char buffer[100]);

// The locks that keep one change of an archive at a time and readers away from a change in
// progress (see archive_locks.cpp), made so that a user who may only read the archive or its
// directory cannot hold them. A wait lasts at most wait_ms. busy: another process held the lock
// all that time; failed: the lock could not be taken or checked, and cause says why (the
// caller must not go on); not_writable: the archive's directory takes no new file, so no change
// can be made there at all (the change's own steps will fail and say so), and nothing is held.
enum class LockResult { locked, busy, failed, not_writable };
struct LockOutcome {
  LockResult result = LockResult::locked;
  std::string cause;  // failed: the system's words for it, e.g. "No locks available"
};

// The locks of one change, held by the run that makes it until release or the object goes.
class ArchiveLocks {
 public:
  ArchiveLocks() = default;
  ~ArchiveLocks();
  ArchiveLocks(const ArchiveLocks&) = delete;
  ArchiveLocks& operator=(const ArchiveLocks&) = delete;

  // The lock between the changers of archive_path (the file itself, a link already followed):
  // its lock file, made or taken over from a run that was killed, and locked. While held, an
  // abort removes the lock file.
  LockOutcome lock_change(const char* archive_path, int wait_ms);
  // The new archive open on stream, exclusively, from its creation on; held on a descriptor of
  // its own, so that it outlives the stream's closing.
  LockOutcome lock_new_archive(const FileStream& stream, int wait_ms);
  // Lets the new archive go, then removes the lock file and lets it go: false when the lock
  // file could not be removed (the next change takes it over).
  bool release();
  // The lock file's name, while it is held.
  const std::string& lock_file_name() const { return lock_name_; }

 private:
  int lock_fd_ = -1;
  std::string lock_name_;
  std::uint64_t lock_device_ = 0;
  std::uint64_t lock_inode_ = 0;
  AbortStep lock_step_ = NO_ABORT_STEP;
  int new_archive_fd_ = -1;
};

// What a reader that has opened an archive (stream; null when there was none to open) must do
// about a change of it: none, read what it has; over, a change was in progress and has ended
// (or the archive was missing while one went on), open it again; busy, a change still held it
// after wait_ms; failed, the lock could not be tried (cause). The reader holds no lock after.
enum class ChangeSeen { none, over, busy, failed };
ChangeSeen wait_for_change(const FileStream* stream, const char* archive_path, int wait_ms,
                           std::string& cause);

// The file a symbolic link finally leads to, as an absolute path; nullopt when name is no
// symbolic link (or leads nowhere).
std::optional<std::string> link_target(const char* name);
// Gives the file open on to the permission bits of the file open on from, exactly, and its
// owner and group when the process may; false when the bits could not be set (a file system
// that keeps no permissions at all is no failure: create the file private).
bool carry_permissions(const FileStream& from, const FileStream& to);
// Gives the file open on file the permission bits a file made anew gets (0666 less the umask),
// for a file made private until it was locked; false when the bits could not be set.
bool open_as_new_files_are(const FileStream& file);

namespace host {
std::string resolve_name(const char* name, bool likely_new);
void note_name(const std::string& host_name, bool made);
}  // namespace host

// The names of the directory that the look-ups of host names last had to read, kept while one
// of these lives (one per run; the thread's newest one is used) and updated by the run's own
// creates, renames and deletes, so that making thousands of new files there does not read the
// directory for each. Only the creation of a new file trusts it, and creation is exclusive: a name
// that another program made since in another case may go unseen, but no file is ever overwritten.
class DirectorySnapshot {
 public:
  DirectorySnapshot();
  ~DirectorySnapshot();
  DirectorySnapshot(const DirectorySnapshot&) = delete;
  DirectorySnapshot& operator=(const DirectorySnapshot&) = delete;

 private:
  friend std::string host::resolve_name(const char* name, bool likely_new);
  friend void host::note_name(const std::string& host_name, bool made);
  struct Names;
  std::unique_ptr<Names> names_;
  DirectorySnapshot* outer_;
};

// Identity of a file (device and inode), to recognise one file under different names.
struct FileId {
  std::uint64_t device;
  std::uint64_t inode;
  bool operator==(const FileId&) const = default;
};
std::optional<FileId> file_id(const char* name);
std::optional<FileId> file_id(const FileStream& stream);

// A file as it is now: its identity, and the size and times that any write, truncation or
// change of its attributes moves on. A file that is deleted for the user (one moved into an
// archive) must still be in the state it was in when it was read: otherwise what is deleted is
// not what was kept.
struct FileState {
  FileId id;
  std::int64_t size;
  std::int64_t modified_ns;  // modification time
  std::int64_t changed_ns;   // change time: moves on with every write and attribute change
  bool operator==(const FileState&) const = default;
};
// Of the file the name finds (as opening it would); nullopt when none can be looked at.
std::optional<FileState> file_state(const char* name);
std::optional<FileState> file_state(const FileStream& stream);

// Deletes the file that name finds (as delete_file does) only while it is in the state expected,
// as it was when it was read: looked at just before the delete, it is left as it is when it
// changed. A change in the moment between that look and the delete cannot be told from one
// just after it; setting the file aside by a rename first would cost a journalled rename per file.
enum class Unsaved { deleted, changed, failed };
Unsaved delete_unchanged_file(const char* name, const FileState& expected);

// Commits the directory that holds path to disk (fsync of the directory): the names made,
// renamed and removed in it are there after a power cut, as a file's commit keeps its data.
// A file system that has no such commit is no failure. 0, or -1.
int sync_directory_of(const char* path);

// ---- The archive of a change, named exactly: no look-up regardless of case ----
// The host names of name's directory that name finds regardless of case, in byte order (the name
// itself among them when it exists); nullopt, with errno, when the directory could not be read
// whole.
std::optional<std::vector<std::string>> names_regardless_of_case(const char* name);
// Where the symbolic link name (as named) leads: `none` when name is no link; `file` a regular
// file, path its real path; `new_name` nowhere yet, path the absent name at the end of its chain
// in a directory that exists; `not_regular` a directory, pipe, device or socket; `unresolved`
// what no path names (a /proc link to a pipe or a deleted file), or a chain that cannot be read.
enum class LinkEnd { none, file, new_name, not_regular, unresolved };
LinkEnd follow_link_as_named(const char* name, std::string& path);
// Opens path to read, exactly as named, never through a link and never waiting; only a regular
// file is opened. kind receives what the name stands for (`missing` when nothing has it).
std::unique_ptr<FileStream> open_regular_as_named(const char* path, FileKind& kind);
// Creates path exactly as named, where nothing has the name yet (not even a dangling link).
std::unique_ptr<FileStream> create_file_as_named(const char* path, unsigned permissions);
// The identity of what path itself is (a link's own), no other name looked for.
std::optional<FileId> file_id_as_named(const char* path);
// True when the file open on stream (named path) is not to be written by this user: its owner
// has no write bit (which root heeds too), or the effective user may not write it.
bool is_read_only(const FileStream& stream, const char* path);

}  // namespace keg
