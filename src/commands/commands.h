// The commands, one unit per family. Each takes the file-name words of the command line (words
// 3 and later) and works on the archive named by archive_name; failures end the run through
// fatal_error. The name words may be upper-cased in place by the matching.
#pragma once

namespace keg {

void cmd_add(int count, char** names, int move);            // a, u (move 0) and m (move 1)
void cmd_extract(int count, char** names, int print_mode);  // x, e (0) and p (1)
void cmd_list(int count, char** names);                     // l and v (opt_verbose_list)
void cmd_test();                                            // t
void cmd_delete(int count, char** names);                   // d
void cmd_convert(int count, char** names);                  // c
void cmd_run(int count, char** names);                      // r

}  // namespace keg
