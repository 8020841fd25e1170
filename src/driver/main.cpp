// Process start-up: the command tail is the program's arguments joined by single spaces.
#include <string>

#include "driver/driver.h"

int main(int argc, char** argv) {
  std::string tail;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) tail += ' ';
    tail += argv[i];
  }
  return keg::run_keg(tail.c_str());
}
