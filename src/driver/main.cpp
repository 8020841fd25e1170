// Process start-up: the program's arguments are its words, as the shell split them.
#include "driver/driver.h"

int main(int argc, char** argv) { return keg::run_keg_arguments(argc - 1, argv + 1); }
