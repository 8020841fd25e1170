// Helpers shared by the host layer's units; not part of its interface.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/abort_cleanup.h"

namespace keg::host {

// read(2) and write(2) retried after a signal; write_all loops over short writes.
ssize_t read_some(int fd, void* data, std::size_t count);
bool write_all(int fd, const std::uint8_t* data, std::size_t count);

// Starts the write-back to disk of length bytes of fd from offset on (sync_file_range), retried
// after a signal. 1: started; 0: the file or the system offers none (a pipe, say); -1: it
// failed, and the bytes may not reach the disk.
int start_write_back(int fd, std::int64_t offset, std::int64_t length);
// Bytes written before their write-back is started.
inline constexpr std::uint64_t WRITE_BACK_CHUNK = 4 * 1024 * 1024;

// a to z turned into A to Z; every other byte unchanged.
std::string upper_ascii(const char* text);

// The host name that a DOS name stands for: the name as given when it exists, else the entry
// of its directory whose upper-cased name equals the upper-cased last component, else the name
// as given (a new file is created under it). likely_new says the caller is about to create the
// file exclusively: then the thread's DirectorySnapshot, when there is one, is asked before the
// name itself, which spares a look-up per new file. An empty string when the directory could
// not be read to the end.
std::string resolve_name(const char* name, bool likely_new = false);
// The run made host_name (or renamed a file to it), or removed it (or renamed it away): the
// snapshot learns it.
void note_name(const std::string& host_name, bool made);

// Opens host_name (no look-up) to read without waiting: a pipe without a writer or a device
// would hold the open for ever. Once open the descriptor blocks again, as every read expects.
// Directories are refused; with regular_only, so is everything else but a regular file
// (not_regular then says so). The descriptor, or -1 with errno.
int open_to_read(const std::string& host_name, bool regular_only, bool& not_regular);

// on_abort_remove for a name already resolved to the host's name: no look-up.
AbortStep on_abort_remove_host_name(const std::string& host_name);

// Makes sure SIGPIPE is ignored (a write to a closed pipe must be an error, not the end of the
// process) and tells whether it was already ignored before, so children get what we got.
bool ignore_broken_pipe_signal();

// Makes sure SIGXFSZ is ignored (a write over the file-size limit must fail with EFBIG, to be
// undone as any failed write is, not end the process) and tells whether it was already ignored
// before, so children get what we got.
bool ignore_file_size_signal();

}  // namespace keg::host
