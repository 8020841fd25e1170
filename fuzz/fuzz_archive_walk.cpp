// The reading commands on arbitrary bytes taken as an archive, through the very code the
// program runs: list, verbose list, test, print and extract.
//
// The input is written as FUZZ.KEG in a private directory; the commands run one level below
// it, in work/, and name the archive as ../FUZZ, so anything an entry name manages to write
// outside the current directory shows up next to the archive. Standard input is empty (every
// question is answered by its end), standard output goes nowhere. Run with -close_fd_mask=2 to
// silence the program's fatal messages on standard error while keeping the fuzzer's reports,
// and with an absolute -artifact_prefix: a crash inside a run happens in work/.
//
// Checks: every run ends with status 0, 1 or 255 (no other status, no exception escapes);
// nothing appears outside work/; extract creates only plain 8.3-style names in work/.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver/driver.h"
#include "fuzz_common.h"

namespace {

using keg_fuzz::check;
using keg_fuzz::fail;

std::string top_dir;   // holds FUZZ.KEG and work/
std::string work_dir;  // the current directory of every run
int home_dir = -1;     // the fuzzer's own directory: its corpus and artifact paths are relative

void redirect(int fd, const char* path, int flags) {
  int opened = open(path, flags);
  if (opened < 0 || dup2(opened, fd) < 0) fail("cannot redirect a standard stream");
  close(opened);
}

// Removes every file of dir but `keep`; returns how many other entries there were and whether
// each of them had a name extract may create.
int clear_dir(const std::string& dir, const char* keep, bool* names_ok) {
  DIR* handle = opendir(dir.c_str());
  if (handle == nullptr) fail("cannot read a fuzz directory");
  int others = 0;
  while (dirent* entry = readdir(handle)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (keep != nullptr && std::strcmp(name, keep) == 0) continue;
    ++others;
    if (names_ok != nullptr) {
      std::size_t length = std::strlen(name);
      bool ok = length >= 1 && length <= 13;  // a full name field has no 0 byte
      for (const char* p = name; *p != '\0'; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == '/' || c == '\\' || c == ':') ok = false;
      }
      if (!ok) *names_ok = false;
    }
    std::string path = dir + "/" + name;
    struct stat info;
    if (lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      fail("a directory appeared where only files are written");
    }
    unlink(path.c_str());
  }
  closedir(handle);
  return others;
}

void run(const char* tail) {
  int status = -1;
  try {
    status = keg::run_keg(tail);
  } catch (...) {
    fail("an exception escaped run_keg");
  }
  if (status != 0 && status != 1 && status != 255) {
    dprintf(keg_fuzz::report_fd, "\nrun_keg(\"%s\") returned %d\n", tail, status);
    fail("an exit status other than 0, 1 or 255");
  }
}

void remove_dirs() {
  clear_dir(work_dir, nullptr, nullptr);
  rmdir(work_dir.c_str());
  clear_dir(top_dir, nullptr, nullptr);
  rmdir(top_dir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // -close_fd_mask=2 points standard error at /dev/null after this; the checks keep a copy.
  keg_fuzz::report_fd = dup(2);
  char pattern[] = "/tmp/keg-fuzz-walk.XXXXXX";
  if (mkdtemp(pattern) == nullptr) fail("cannot make the fuzz directory");
  top_dir = pattern;
  work_dir = top_dir + "/work";
  home_dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (home_dir < 0 || mkdir(work_dir.c_str(), 0700) != 0) fail("cannot make the fuzz directory");
  std::atexit(remove_dirs);
  redirect(0, "/dev/null", O_RDONLY);
  redirect(1, "/dev/null", O_WRONLY);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string archive = top_dir + "/FUZZ.KEG";
  FILE* file = std::fopen(archive.c_str(), "wb");
  if (file == nullptr) fail("cannot write the archive");
  if (size > 0 && std::fwrite(data, 1, size, file) != size) fail("cannot write the archive");
  std::fclose(file);

  if (chdir(work_dir.c_str()) != 0) fail("cannot enter the fuzz directory");
  run("l ../FUZZ");
  run("v ../FUZZ");
  run("t ../FUZZ");
  run("p ../FUZZ");
  run("x ../FUZZ");

  bool names_ok = true;
  clear_dir(work_dir, nullptr, &names_ok);
  check(names_ok, "extract created a file under a name it must refuse");
  check(clear_dir(top_dir, "work", nullptr) == 1, "a file was written outside the directory");
  if (fchdir(home_dir) != 0) fail("cannot go back to the fuzzer's directory");
  return 0;
}
