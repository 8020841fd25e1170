// Placeholder until the command driver lands.
#include "driver/driver.h"
namespace keg {
int run_keg(const char*) { return 1; }
}  // namespace keg
