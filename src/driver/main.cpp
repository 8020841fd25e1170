// Process start-up: the program's arguments are its words, as the shell split them.
#include "driver/driver.h"
#include "platform/abort_cleanup.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  // Before any file is opened: a closed standard stream must not lend its number to one.
  keg::hold_closed_standard_descriptors();
  // An interrupted change puts the old archive back before the process ends.
  keg::install_abort_signal_handlers();
  return keg::run_keg_arguments(argc - 1, argv + 1);
}
