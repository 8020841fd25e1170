/*
 * Gives the tests their temporary directories, a runner for the keg binary, file and time helpers,
 * and builders for archive bytes and repeatable data. The runner forks, wires the child's streams
 * to pipes or to a chosen faulty output, then feeds input and collects output in a single poll
 * loop until the child has ended or the deadline passes. Setup problems in the parent and timeouts
 * are reported as test failures, while problems in the child before exec show up as exit status
 * 126 or 127. The runner leaves SIGPIPE ignored in the test process.
 */
#include "support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace keg::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the directory would be made in the root.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/keg-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable buffer with its own
  // terminator.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
  }
  path_ = buffer.data();
}

TempDir::~TempDir() {
  // Errors are collected and dropped, because an exception must not leave a destructor. Each
  // directory gets its permissions before the increment that descends into it.
  std::error_code ignored;
  // Tests may leave read-only files or directories behind; make them removable first.
  for (auto it = fs::recursive_directory_iterator(path_, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::remove_all(path_, ignored);
}

std::string TempDir::file(const std::string& name) const { return path_ + "/" + name; }

std::string keg_binary() {
  const char* p = std::getenv("KEG_BINARY");
  return p ? p : "";
}

std::string source_dir() {
  const char* p = std::getenv("KEG_SOURCE_DIR");
  return p ? p : "";
}

namespace {

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Signal 9 becomes 137, which a plain exit(137) would give as well; RunResult::signalled tells
// them apart.
int decode_status(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

}  // namespace

RunResult run_keg_binary(const std::string& dir, const std::vector<std::string>& args,
                         const std::string& stdin_bytes, int timeout_seconds,
                         const std::vector<std::pair<std::string, std::string>>& env) {
  // The other plan fields keep their defaults: output captured, no file size limit, no kill
  // condition, no launcher.
  RunPlan plan;
  plan.timeout_seconds = timeout_seconds;
  plan.env = env;
  return run_keg_binary(dir, args, stdin_bytes, plan);
}

RunResult run_keg_binary(const std::string& dir, const std::vector<std::string>& args,
                         const std::string& stdin_bytes, const RunPlan& plan) {
  RunResult result;
  std::string program = keg_binary();
  if (program.empty()) {
    ADD_FAILURE() << "KEG_BINARY is not set";
    return result;
  }
  // The child runs in dir: a relative program path must not change its meaning there.
  program = fs::absolute(program).string();
  // A child that exits before reading all of its input must not kill the test with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);

  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec drops the child's spare pipe ends. If the child kept the write end of its own
  // input, it would never see the end of it. The copies made by dup2 do not carry the flag and
  // stay open.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
      pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed: " << std::strerror(errno);
    return result;
  }

  std::vector<std::string> argv_strings = plan.launcher;
  // execv does not search PATH, so the first launcher word must be a path, and a relative one is
  // resolved in dir.
  const std::string started = plan.launcher.empty() ? program : plan.launcher.front();
  argv_strings.push_back(program);
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  // These pointers lead into argv_strings, which must not change from here until execv.
  std::vector<char*> argv;
  for (auto& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed: " << std::strerror(errno);
    return result;
  }
  if (pid == 0) {
    // Child: only async-signal-safe work plus setenv, which is fine in a fresh child.
    dup2(in_pipe[0], 0);
    // In every case but captured, the child's last copy of the pipe's write end goes away at exec,
    // so the parent reads an immediate end and result.out stays empty.
    switch (plan.output) {
      case Output::captured:
        dup2(out_pipe[1], 1);
        break;
      case Output::full_device: {
        int full = open("/dev/full", O_WRONLY);
        if (full < 0 || dup2(full, 1) < 0) _exit(126);
        close(full);
        break;
      }
      case Output::closed:
        // Descriptor 1 is then free, and a file opened later by the program can be given that
        // number.
        close(1);
        break;
      case Output::discarded: {
        int null = open("/dev/null", O_WRONLY);
        if (null < 0 || dup2(null, 1) < 0) _exit(126);
        close(null);
        break;
      }
      case Output::reader_gone: {
        int gone[2];
        if (pipe(gone) != 0 || dup2(gone[1], 1) < 0) _exit(126);
        // This pipe is not close-on-exec, so its read end must be closed by hand; while it was
        // open, writes would still succeed. SIGPIPE is still ignored across exec, so a write fails
        // with EPIPE unless the started program changes that.
        close(gone[0]);
        close(gone[1]);
        break;
      }
    }
    dup2(err_pipe[1], 2);
    if (chdir(dir.c_str()) != 0) _exit(126);
    for (const auto& [name, value] : plan.env) {
      if (!name.empty() && name[0] == '-') {
        // The name "-HOME" unsets HOME; the value is not looked at.
        unsetenv(name.c_str() + 1);
      } else {
        setenv(name.c_str(), value.c_str(), 1);
      }
    }
    // A test run in the background may have these ignored; keg is to see them as a user would.
    for (int n : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXFSZ}) signal(n, SIG_DFL);
    if (plan.file_size_limit > 0) {
      // Soft and hard limit are both set, so an unprivileged child cannot raise it again.
      rlimit limit{plan.file_size_limit, plan.file_size_limit};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    }
    execv(started.c_str(), argv.data());
    // Reached only when execv fails. _exit leaves the parent's copied stdio buffers unflushed and
    // its exit handlers unrun.
    _exit(127);
  }

  // While the parent held the write ends of the output pipes, it would never read their end and
  // the loop below would run into the deadline.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  int in_fd = in_pipe[1], out_fd = out_pipe[0], err_fd = err_pipe[0];
  // A blocking write of more input than the pipe can hold would stall the parent, while the child
  // might itself be waiting for its output to be read.
  set_nonblocking(in_fd);
  set_nonblocking(out_fd);
  set_nonblocking(err_fd);
  std::size_t written = 0;
  if (stdin_bytes.empty()) {
    close(in_fd);
    in_fd = -1;
  }

  // Until the child has ended and both outputs are at their end (a grandchild may hold them
  // open a little longer), never past the deadline.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(plan.timeout_seconds);
  char buffer[65536];
  int wstatus = 0;
  bool ended = false;
  bool sent = false;
  // Unsent input does not keep the loop going, as a child may end without reading it all.
  while (!ended || out_fd >= 0 || err_fd >= 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      result.timed_out = true;
      break;
    }
    pollfd fds[3];
    int n = 0;
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    // A kill condition is looked at about every millisecond; otherwise the pipes wake us.
    int r = poll(fds, static_cast<nfds_t>(n), plan.kill_when || n == 0 ? 1 : 20);
    if (r < 0 && errno != EINTR) break;
    for (int i = 0; r > 0 && i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_fd) {
        // A write may take only part of the input; the rest follows from this offset in later
        // rounds.
        ssize_t w = write(in_fd, stdin_bytes.data() + written, stdin_bytes.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // After a real error such as EPIPE the input counts as sent, so the pipe is closed below
        // and no longer polled.
        if (w < 0 && errno != EAGAIN && errno != EINTR) written = stdin_bytes.size();
        if (written == stdin_bytes.size()) {
          close(in_fd);
          in_fd = -1;
        }
      } else {
        int& fd = fds[i].fd == out_fd ? out_fd : err_fd;
        std::string& sink = fds[i].fd == out_fd ? result.out : result.err;
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got > 0) {
          // One read per round is enough: poll reports the descriptor again while data or the end
          // is pending.
          sink.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
          close(fd);
          fd = -1;
        }
      }
    }
    if (plan.kill_when && !sent && !ended && plan.kill_when()) {
      // The child has not been waited for yet, so pid cannot have passed to another process.
      kill(pid, plan.kill_signal);
      sent = true;
    }
    if (!ended && waitpid(pid, &wstatus, WNOHANG) == pid) ended = true;
  }
  if (in_fd >= 0) close(in_fd);
  if (out_fd >= 0) close(out_fd);
  if (err_fd >= 0) close(err_fd);

  if (result.timed_out) {
    // The child may have ended already, with a grandchild holding the outputs open; then there is
    // nothing left to kill or reap here.
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
    }
    result.status = -1;
    ADD_FAILURE() << "keg did not finish within " << plan.timeout_seconds << " seconds";
    return result;
  }
  if (WIFSIGNALED(wstatus)) {
    result.signalled = true;
    result.signal = WTERMSIG(wstatus);
  }
  result.status = decode_status(wstatus);
  return result;
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot create " + path);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  // For an empty file this sets the fail bit of s, but the string is still correctly empty.
  s << in.rdbuf();
  return s.str();
}

bool file_exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a link leading nowhere counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

bool set_mtime(const std::string& path, std::time_t when) {
  timespec times[2];
  // Entry 0 is the access time, entry 1 the modification time.
  times[0].tv_sec = when;
  times[0].tv_nsec = 0;
  times[1] = times[0];
  return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

bool set_mtime(const std::string& path, int year, int month, int day, int hour, int minute,
               int second) {
  std::tm tm{};
  // tm counts years from 1900 and months from 0: March 1995 is 95 and 2.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value lets mktime work out whether daylight saving time applies on that date.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return false;
  return set_mtime(path, t);
}

std::time_t get_mtime(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  return st.st_mtime;
}

std::string format_local_time(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

std::string hex_bytes(const std::string& hex) {
  std::string out;
  // Holds the first digit of a pair, or -1 between pairs. For "4e", high becomes 4, then 4 * 16 +
  // 14 = 78 is added. Whitespace may also split a pair: "1 A" is one byte.
  int high = -1;
  for (char c : hex) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      throw std::invalid_argument("not a hex digit in: " + hex);
    }
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits in: " + hex);
  return out;
}

std::string to_hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.push_back(' ');
    // A plain char may be negative, which would give a negative index into digits.
    auto b = static_cast<unsigned char>(bytes[i]);
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

namespace {

// Low byte first: 0x1234 becomes 34 12. Higher bits are dropped.
void put16(std::string& s, unsigned v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}

void put32(std::string& s, unsigned long long v) {
  put16(s, static_cast<unsigned>(v & 0xFFFF));
  put16(s, static_cast<unsigned>((v >> 16) & 0xFFFF));
}

}  // namespace

// The fixed part is 2 + 13 + 4 + 2 + 2 + 2 = 25 bytes; methods other than 1 add the 4 bytes of
// length. A negative size or length means the size of data, while any other value is written as
// given, so a test can build headers that disagree with their data.
std::string entry_bytes(int method, const std::string& name, const std::string& data, unsigned date,
                        unsigned time, unsigned crc, long long length, long long size) {
  std::string s;
  s.push_back(0x1A);
  s.push_back(static_cast<char>(method));
  // Longer names are cut and shorter ones padded with zeros; a name of 13 or more characters gets
  // no terminating zero.
  std::string field = name.substr(0, 13);
  field.resize(13, '\0');
  s += field;
  put32(s, static_cast<unsigned long long>(size < 0 ? static_cast<long long>(data.size()) : size));
  put16(s, date);
  put16(s, time);
  put16(s, crc);
  if (method != 1) {
    put32(s, static_cast<unsigned long long>(length < 0 ? static_cast<long long>(data.size())
                                                        : length));
  }
  s += data;
  return s;
}

// The explicit count keeps the zero byte, at which a plain C string would end.
std::string end_marker() { return std::string("\x1A\0", 2); }

unsigned dos_date(int year, int month, int day) {
  // The day takes the low 5 bits, the month the next 4, and the years since 1980 the rest: 15
  // March 1995 is 15 * 512 + 3 * 32 + 15 = 0x1E6F. The fields are not range-checked.
  return static_cast<unsigned>(((year - 1980) << 9) | (month << 5) | day);
}

unsigned dos_time(int hour, int minute, int second) {
  // Seconds are stored in steps of two, so an odd one is rounded down: 13:45:31 gives 0x6DAF,
  // which reads back as 13:45:30.
  return static_cast<unsigned>((hour << 11) | (minute << 5) | (second / 2));
}

std::string make_bytes(std::size_t size, std::uint32_t seed, Kind kind) {
  static const char letters[] = "eeeeetttaaaooiinnsshhrrdlucmfwypvbgk     \n";
  static const char* const words[] = {
      "archive ", "entry ",  "header ", "method ", "packed ", "stored ", "squeezed ", "crunched ",
      "table ",   "string ", "code ",   "file ",   "name ",   "date ",   "time ",     "length ",
      "size ",    "check ",  "backup ", "copy ",   "write ",  "read ",   "disk ",     "full ",
      "the ",     "of ",     "and ",    "to ",     "in ",     "is ",     "a ",        "\n",
      "one ",     "two ",    "three ",  "four ",   "five ",   "six ",    "seven ",    "eight ",
      "nine ",    "ten ",    "old ",    "new "};
  std::string out;
  // The last word can overshoot size by up to 8 characters; the spare room covers that and the
  // resize below cuts it off.
  out.reserve(size + 16);
  while (out.size() < size) {
    // Unsigned arithmetic wraps at 32 bits, so the same seed and kind give the same bytes
    // everywhere, and a shorter result is the beginning of a longer one. The choices below use the
    // upper bits because the lowest bits of such a generator repeat after a short period.
    seed = seed * 1664525u + 1013904223u;
    switch (kind) {
      case Kind::noise:
        out += static_cast<char>(seed >> 24);
        break;
      case Kind::letters:
        // The - 1 leaves out the string's terminating zero. Repeated letters in the table come up
        // more often.
        out += letters[(seed >> 16) % (sizeof letters - 1)];
        break;
      case Kind::words:
        out += words[(seed >> 16) % (sizeof words / sizeof words[0])];
        break;
    }
  }
  out.resize(size);
  return out;
}

}  // namespace keg::test
