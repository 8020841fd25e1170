// The command driver: splits the command tail, reads the command word and dispatches to one
// command. run_keg is the whole program short of process start-up; it returns the exit status
// (0, 2 for a command completed with problems, 1 for the usage screen or a newer packing method,
// 130 for too many words, 255 after a fatal error) with every stream flushed and closed, so tests
// and fuzz targets can call it.
#pragma once

#include <vector>

namespace keg {

// Cuts tail in place into its words (spaces and tabs separate; no quoting). False when there
// are more than 30 words, the most a command line may hold.
bool split_command_tail(char* tail, std::vector<char*>& words);

// tail: a command tail, split into words by split_command_tail.
int run_keg(const char* tail);
// The program's arguments (argv without the program's name), each one word as the shell gave
// it; more than 30 end the run with "TOO MANY ARGS" as a long tail does.
int run_keg_arguments(int count, const char* const* arguments);

}  // namespace keg
