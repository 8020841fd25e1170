// Process-wide session state: options, names, and the console seen by the engine.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "archive/archive.h"

namespace keg {

int opt_keep_backup = 0;
int opt_warnings = 1;
int opt_notes = 1;
int opt_verbose_list = 0;
char archive_name[NAME_BUFFER_SIZE] = {};
char backup_name[NAME_BUFFER_SIZE] = {};

void print(const char* format, ...) {
  char local[512];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(local, sizeof local, format, args);
  va_end(args);
  if (n < 0) return;
  if (static_cast<std::size_t>(n) < sizeof local) {
    standard_output().write(local, static_cast<std::size_t>(n));
    return;
  }
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  va_start(args, format);
  std::vsnprintf(big.data(), big.size(), format, args);
  va_end(args);
  standard_output().write(big.data(), static_cast<std::size_t>(n));
}

EngineReport engine_report() {
  return EngineReport{&standard_output(), opt_notes != 0, opt_warnings != 0};
}

}  // namespace keg
