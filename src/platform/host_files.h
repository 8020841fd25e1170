// Files named by host paths exactly as given, and descriptors that a caller owns: what libkeg's
// readers and writers open. Nothing here looks a name up regardless of case, and nothing keeps
// state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/platform.h"

namespace keg {

// Opens path to read, never waiting for a pipe's writer or a device; a directory is refused.
// null, with errno, when it cannot be opened.
std::unique_ptr<FileStream> open_host_file(const char* path);
// Creates path where nothing, not even a dangling link, has the name yet, to write (and read
// again: headers are rewritten in place). null, with errno, when it cannot be made.
std::unique_ptr<FileStream> create_host_file(const char* path);
// Removes path itself (a link, not its target). 0, or -1 with errno.
int delete_host_file(const char* path);
// A stream that reads a copy of fd from where fd stands: fd stays the caller's, open. A pipe
// is read as a stream (it cannot seek). null, with errno, when fd cannot be copied.
std::unique_ptr<FileStream> read_descriptor_copy(int fd);
// Writes every byte to fd, retried after a signal and over short writes; false on failure.
bool write_to_descriptor(int fd, const void* data, std::size_t count);
// Reads up to count bytes of fd at offset, the descriptor's own offset untouched: how many, 0 at
// the end, -1 on a failure.
std::ptrdiff_t read_descriptor_at(int fd, void* data, std::size_t count, std::int64_t offset);

}  // namespace keg
