/*
 * Formats a message of any length into a string and throws it in a FatalError, with an errno value
 * and its subject when the caller has them.
 */
#include "fatal.h"

#include <cstdarg>
#include <cstdio>

namespace keg {

namespace {

// The message of a format and its arguments, whatever its length.
std::string formatted(const char* format, va_list args) {
  va_list again;
  // The measuring vsnprintf uses up args, so the second pass needs its own copy, taken beforehand.
  // A negative n, a formatting error, gives an empty message.
  va_copy(again, args);
  int n = std::vsnprintf(nullptr, 0, format, args);
  std::string message(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(message.data(), message.size() + 1, format, again);
  va_end(again);
  return message;
}

}  // namespace

void fatal_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = formatted(format, args);
  va_end(args);
  throw FatalError{std::move(message)};
}

void fatal_error_because(int error, const std::string& what, const char* format, ...) {
  va_list args;
  va_start(args, format);
  FatalError failure{formatted(format, args)};
  va_end(args);
  failure.reason = error;
  failure.about = what;
  throw failure;
}

void fatal_reader_gone() { throw FatalError{"", 141, true}; }

}  // namespace keg
