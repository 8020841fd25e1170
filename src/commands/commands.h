// The commands, one unit per family. Each takes the run's session and the file-name words of the
// command line (words 3 and later, never changed) and works on the archive the session names;
// failures end the run through fatal_error.
#pragma once

#include "archive/archive.h"

namespace keg {

using Words = const char* const*;

void cmd_add(Session& s, int count, Words names, int move);  // a, u (0) and m (1)
void cmd_extract(Session& s, int count, Words names);        // x and e
void cmd_print(Session& s, int count, Words names);          // p
void cmd_list(Session& s, int count, Words names);           // l and v (opt_verbose_list)
void cmd_test(Session& s);                                   // t
void cmd_delete(Session& s, int count, Words names);         // d
void cmd_convert(Session& s, int count, Words names);        // c
void cmd_run(Session& s, int count, Words names);            // r

}  // namespace keg
