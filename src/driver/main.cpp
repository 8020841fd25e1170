// Process start-up: the program's arguments are its words, as the shell split them.
#include "driver/driver.h"
#include "platform/abort_cleanup.h"

int main(int argc, char** argv) {
  // An interrupted change puts the old archive back before the process ends.
  keg::install_abort_signal_handlers();
  return keg::run_keg_arguments(argc - 1, argv + 1);
}
