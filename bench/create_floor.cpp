// The floor of extracting many files: the least time that creating them takes, with their bytes
// already in memory, so that no reading, unpacking or checking is in it.
//
//   keg_create_floor [--threads N] [--times FILE] SOURCE TARGET [ORDER]
//
// Reads every file of SOURCE (the names of ORDER, one a line, in that order; without ORDER,
// every regular file of SOURCE in name order) into memory, then times creating each one in
// TARGET, which must be empty: open it new, write its bytes, set its modification time, close
// it, as extraction does. On N threads (default 1) each thread takes the next file in order.
// Prints, and with --times appends to FILE, one line: wall, user and system seconds of the
// creating alone (the reading is not counted).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace {

struct File {
  std::string name;
  std::string bytes;
  timespec modified{};
};

struct Options {
  unsigned threads = 1;
  std::string times_file;
  std::string source, target, order;
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "keg_create_floor: %s\n", what.c_str());
  std::exit(1);
}

[[noreturn]] void fail_errno(const std::string& what) { fail(what + ": " + std::strerror(errno)); }

Options parse(int argc, char** argv) {
  Options o;
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--threads" || a == "--times") && i + 1 < argc) {
      std::string value = argv[++i];
      if (a == "--times") {
        o.times_file = value;
      } else {
        char* end = nullptr;
        unsigned long n = std::strtoul(value.c_str(), &end, 10);
        if (*end != '\0' || n == 0 || n > 1024) fail("--threads wants 1 to 1024, not " + value);
        o.threads = static_cast<unsigned>(n);
      }
    } else {
      words.push_back(a);
    }
  }
  if (words.size() < 2 || words.size() > 3) {
    fail("usage: keg_create_floor [--threads N] [--times FILE] SOURCE TARGET [ORDER]");
  }
  o.source = words[0];
  o.target = words[1];
  if (words.size() == 3) o.order = words[2];
  return o;
}

std::vector<std::string> names_in_order(const Options& o) {
  std::vector<std::string> names;
  if (!o.order.empty()) {
    std::ifstream in(o.order);
    if (!in) fail_errno(o.order);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) names.push_back(line);
    }
    return names;
  }
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(o.source, ec)) {
    if (e.is_regular_file()) names.push_back(e.path().filename().string());
  }
  if (ec) fail(o.source + ": " + ec.message());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<File> load(const Options& o) {
  std::vector<File> files;
  for (std::string& name : names_in_order(o)) {
    std::string path = o.source + "/" + name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) fail_errno(path);
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || bytes.size() != static_cast<std::size_t>(st.st_size)) {
      fail(path + ": cannot be read whole");
    }
    files.push_back({std::move(name), std::move(bytes), st.st_mtim});
  }
  return files;
}

// What extraction must do at least for one file.
void create(int dir, const File& f) {
  int fd =
      ::openat(dir, f.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) fail_errno(f.name);
  const char* p = f.bytes.data();
  std::size_t left = f.bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail_errno(f.name);
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  const timespec stamps[2] = {f.modified, f.modified};
  if (::futimens(fd, stamps) != 0) fail_errno(f.name);
  if (::close(fd) != 0) fail_errno(f.name);
}

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  const std::vector<File> files = load(o);
  int dir = ::open(o.target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) fail_errno(o.target);

  // The threads are started before the clock: they wait for the go, so only creating is timed.
  std::atomic<std::size_t> next{0};
  std::latch go(1);
  std::vector<std::thread> workers;
  for (unsigned t = 1; t < o.threads; ++t) {
    workers.emplace_back([&] {
      go.wait();
      for (std::size_t i; (i = next.fetch_add(1)) < files.size();) create(dir, files[i]);
    });
  }
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  const auto started = std::chrono::steady_clock::now();
  go.count_down();
  for (std::size_t i; (i = next.fetch_add(1)) < files.size();) create(dir, files[i]);
  for (auto& w : workers) w.join();
  const auto ended = std::chrono::steady_clock::now();
  ::getrusage(RUSAGE_SELF, &after);

  const double wall = std::chrono::duration<double>(ended - started).count();
  const double user = seconds(after.ru_utime) - seconds(before.ru_utime);
  const double system = seconds(after.ru_stime) - seconds(before.ru_stime);
  char line[96];
  std::snprintf(line, sizeof line, "%.6f %.6f %.6f\n", wall, user, system);
  std::fputs(line, stdout);
  if (!o.times_file.empty()) {
    FILE* out = std::fopen(o.times_file.c_str(), "a");
    if (out == nullptr || std::fputs(line, out) < 0 || std::fclose(out) != 0) {
      fail_errno(o.times_file);
    }
  }
  return 0;
}
