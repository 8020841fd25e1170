// A private directory for fuzz targets that run whole commands through run_keg.
//
// The archive is written as FUZZ.KEG in the top directory; the commands run one level below it,
// in work/, and name the archive as ../FUZZ, so anything an entry name manages to write outside
// the current directory shows up next to the archive. Standard input is empty (every question
// is answered by its end), standard output goes nowhere. Run with -close_fd_mask=2 to silence
// the program's fatal messages while keeping the fuzzer's reports, and with an absolute
// -artifact_prefix: a crash inside a run happens in work/.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "fuzz_common.h"

namespace keg_fuzz {

class Sandbox {
 public:
  // Once, from LLVMFuzzerInitialize.
  void create() {
    // -close_fd_mask=2 points standard error at /dev/null after this; the checks keep a copy.
    report_fd = dup(2);
    char pattern[] = "/tmp/keg-fuzz.XXXXXX";
    if (mkdtemp(pattern) == nullptr) fail("cannot make the fuzz directory");
    top_ = pattern;
    work_ = top_ + "/work";
    home_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (home_ < 0 || mkdir(work_.c_str(), 0700) != 0) fail("cannot make the fuzz directory");
    redirect(0, "/dev/null", O_RDONLY);
    redirect(1, "/dev/null", O_WRONLY);
    instance() = this;
    std::atexit([] { instance()->remove(); });
  }

  std::string top_file(const char* name) const { return top_ + "/" + name; }
  const std::string& work_dir() const { return work_; }
  const std::string& top_dir() const { return top_; }

  // Writes the archive and enters work/.
  void begin(const std::uint8_t* data, std::size_t size) {
    write_file(top_file("FUZZ.KEG"), data, size);
    if (chdir(work_.c_str()) != 0) fail("cannot enter the fuzz directory");
  }

  // Leaves work/ for the fuzzer's own directory.
  void end() {
    if (fchdir(home_) != 0) fail("cannot go back to the fuzzer's directory");
  }

  // One command; any status but 0, 1, 2 and 255, or an exception, is a finding.
  static int run(const char* tail) {
    int status = -1;
    try {
      status = keg::run_keg(tail);
    } catch (...) {
      fail("an exception escaped run_keg");
    }
    if (status != 0 && status != 1 && status != 2 && status != 255) {
      dprintf(report_fd, "\nrun_keg(\"%s\") returned %d\n", tail, status);
      fail("an exit status other than 0, 1, 2 or 255");
    }
    return status;
  }

  // The names in dir (no "." or ".."); each is removed when `remove` is set.
  static std::vector<std::string> list(const std::string& dir, bool remove) {
    std::vector<std::string> names;
    DIR* handle = opendir(dir.c_str());
    if (handle == nullptr) fail("cannot read a fuzz directory");
    while (dirent* entry = readdir(handle)) {
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      std::string path = dir + "/" + name;
      struct stat info;
      if (lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        if (name != "work") fail("a directory appeared where only files are written");
      } else if (remove) {
        unlink(path.c_str());
      }
      names.push_back(name);
    }
    closedir(handle);
    return names;
  }

  // A name extract may create: one to thirteen bytes (a full name field has no 0 byte), no
  // control character, nothing that names another directory.
  static bool plain_name(const std::string& name) {
    if (name.empty() || name.size() > 13 || name == "." || name == "..") return false;
    for (unsigned char c : name) {
      if (c < 0x20 || c == '/' || c == '\\' || c == ':') return false;
    }
    return true;
  }

  static std::vector<std::uint8_t> read_file(const std::string& path, bool* exists) {
    std::vector<std::uint8_t> bytes;
    FILE* file = std::fopen(path.c_str(), "rb");
    *exists = file != nullptr;
    if (file == nullptr) return bytes;
    std::uint8_t buffer[65536];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
      bytes.insert(bytes.end(), buffer, buffer + got);
    }
    std::fclose(file);
    return bytes;
  }

 private:
  static Sandbox*& instance() {
    static Sandbox* sandbox = nullptr;
    return sandbox;
  }

  static void redirect(int fd, const char* path, int flags) {
    int opened = open(path, flags);
    if (opened < 0 || dup2(opened, fd) < 0) fail("cannot redirect a standard stream");
    close(opened);
  }

  static void write_file(const std::string& path, const std::uint8_t* data, std::size_t size) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) fail("cannot write the archive");
    if (size > 0 && std::fwrite(data, 1, size, file) != size) fail("cannot write the archive");
    std::fclose(file);
  }

  void remove() {
    list(work_, true);
    rmdir(work_.c_str());
    list(top_, true);
    rmdir(top_.c_str());
  }

  std::string top_;
  std::string work_;
  int home_ = -1;
};

}  // namespace keg_fuzz
