// The one way a run of KEG ends early.
//
// fatal_error formats its message and throws FatalError; it never returns. The driver catches
// it at the top, writes a new line, "ABORT:- ", the message and a new line on standard error,
// flushes and closes every open stream and ends with status 255. A fuzz target or a test
// catches the same exception, so every failure path stays testable in-process.
// fatal_error_because adds the system's reason, which the driver shows, when asked to, after
// the message on a line of its own ("keg: NAME: reason"), so that the message keeps its words.
// fatal_reader_gone throws a silent FatalError of status 141. ProgramExit ends a run with a given
// status and no message of its own (for example the status 1 after an entry of a newer packing
// method).
#pragma once

#include <string>

namespace keg {

struct FatalError {
  std::string message;
  int status = 255;
  bool silent = false;  // no message: the failure speaks for itself
  // The system's reason (an errno value, 0 when the failure is no system call's) and what it
  // was about, for a run that is to show it (keg --explain).
  int reason = 0;
  std::string about = {};
};

struct ProgramExit {
  int status;
};

[[noreturn]] void fatal_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same, with the system's reason: error, an errno value (0: none known), about what.
[[noreturn]] void fatal_error_because(int error, const std::string& what, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The reader of standard output has gone (a closed pipe): the run ends as after any failure,
// but quietly and with status 141, as a program killed by SIGPIPE would.
[[noreturn]] void fatal_reader_gone();

}  // namespace keg
