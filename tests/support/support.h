// Helpers shared by the test programs: temporary directories, running the built keg as a child
// process with given standard input, and small file and byte helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace keg::test {

// A fresh directory under TMPDIR (or /tmp), removed with everything in it when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const;

 private:
  std::string path_;
};

struct RunResult {
  int status = -1;  // exit status; 128 + signal number when killed by a signal; -1 on timeout
  std::string out;  // standard output, as bytes
  std::string err;  // standard error, as bytes
  bool timed_out = false;
  bool signalled = false;
  int signal = 0;
};

// Where the child's standard output goes: captured, /dev/full, closed, a pipe whose reader
// has gone, or /dev/null (output too large to keep).
enum class Output { captured, full_device, closed, reader_gone, discarded };

// How a run is set up beyond its words and input: its environment, and the faults injected.
struct RunPlan {
  int timeout_seconds = 60;
  // Variables to set for the child; an empty value with the name prefixed by '-' unsets it.
  std::vector<std::pair<std::string, std::string>> env;
  // RLIMIT_FSIZE in bytes for the child, whose SIGXFSZ is left at its default; 0: none.
  std::uint64_t file_size_limit = 0;
  Output output = Output::captured;
  // When set, polled about every millisecond while the child runs: the child is sent
  // kill_signal (once) as soon as it returns true.
  std::function<bool()> kill_when;
  int kill_signal = 9;  // SIGKILL
  // When set, the program and words that start keg: keg's path and its words follow them.
  std::vector<std::string> launcher;
};

// Runs the program named by the environment variable KEG_BINARY (no shell) in directory dir with
// args, standard input fed from stdin_bytes, and both output streams captured. A run that takes
// longer than timeout_seconds is killed and reported with timed_out set (and a test failure).
// env: variables to set for the child; an empty value with the name prefixed by '-' unsets it.
RunResult run_keg_binary(const std::string& dir, const std::vector<std::string>& args,
                         const std::string& stdin_bytes, int timeout_seconds = 60,
                         const std::vector<std::pair<std::string, std::string>>& env = {});
// The same under a plan (see RunPlan).
RunResult run_keg_binary(const std::string& dir, const std::vector<std::string>& args,
                         const std::string& stdin_bytes, const RunPlan& plan);

// The path of the keg program under test (KEG_BINARY), or an empty string.
std::string keg_binary();
// The source tree (KEG_SOURCE_DIR), or an empty string.
std::string source_dir();

// Whole-file helpers, binary. read_file returns an empty string when the file cannot be read;
// file_exists tells the two apart.
void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);

// Sets the modification (and access) time of path from local time fields; false on failure.
bool set_mtime(const std::string& path, int year, int month, int day, int hour, int minute,
               int second);
bool set_mtime(const std::string& path, std::time_t when);
// The modification time of path, or -1.
std::time_t get_mtime(const std::string& path);
// Local time of t as "YYYY-MM-DD HH:MM:SS".
std::string format_local_time(std::time_t t);

// "1A 02 4e" -> the bytes 0x1A 0x02 0x4E. Whitespace (and line breaks) are ignored; any other
// character that is not a hex digit, or an odd number of digits, throws std::invalid_argument.
std::string hex_bytes(const std::string& hex);
// The bytes as upper-case hex pairs separated by spaces, for readable failure messages.
std::string to_hex(const std::string& bytes);

// Builds archive bytes: one entry header (29 bytes, or 25 for method 1) followed by data.
std::string entry_bytes(int method, const std::string& name, const std::string& data,
                        unsigned date = 0, unsigned time = 0, unsigned crc = 0,
                        long long length = -1, long long size = -1);
// The end marker 0x1A 0x00.
std::string end_marker();
// Repeatable pseudo-random bytes of three kinds: any byte values (stored, as nothing packs
// them), letters in rough English proportions (squeezed best), words from a small list
// (crunched best). None of them packs to almost nothing.
enum class Kind { noise, letters, words };
std::string make_bytes(std::size_t size, std::uint32_t seed, Kind kind);

// DOS date and time words.
unsigned dos_date(int year, int month, int day);
unsigned dos_time(int hour, int minute, int second);

}  // namespace keg::test
