// Process start-up: the command tail is the program's arguments joined by single spaces.
#include <string>

#include "driver/driver.h"
#include "platform/abort_cleanup.h"

int main(int argc, char** argv) {
  std::string tail;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) tail += ' ';
    tail += argv[i];
  }
  // An interrupted change puts the old archive back before the process ends.
  keg::install_abort_signal_handlers();
  return keg::run_keg(tail.c_str());
}
