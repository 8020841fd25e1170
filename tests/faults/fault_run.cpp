/*
 * Builds a starting archive for the fault tests and inspects what a run left on disk. Failures
 * come back as -1 or an empty result, so the caller has to check.
 */
#include "fault_run.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

namespace keg::faults {

std::int64_t file_size(const std::string& path) {
  struct stat info;
  // Any failure of stat gives -1, not just a missing file.
  if (stat(path.c_str(), &info) != 0) return -1;
  return info.st_size;
}

std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  // A directory that cannot be opened yields the same empty list as an empty one.
  if (DIR* handle = opendir(dir.c_str())) {
    while (dirent* entry = readdir(handle)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(handle);
  }
  // readdir promises no order; sorting lets tests compare against a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

std::string make_old_archive(const TempDir& dir, int count, unsigned seed, int timeout_seconds) {
  std::vector<std::string> args{"a", "DEMO"};
  for (int i = 0; i < count; ++i) {
    std::string name = "OLD" + std::to_string(i) + ".TXT";
    write_file(dir.file(name), make_bytes(1 << 20, seed + static_cast<unsigned>(i),
                                          i % 2 ? Kind::letters : Kind::words));
    args.push_back(name);
  }
  // On failure the OLD files stay in dir.
  if (run_keg_binary(dir.path(), args, "", timeout_seconds).status != 0) return {};
  // Index 2 skips "a" and "DEMO"; the rest are the packed names.
  for (std::size_t i = 2; i < args.size(); ++i) std::filesystem::remove(dir.file(args[i]));
  return read_file(dir.file("DEMO.KEG"));
}

}  // namespace keg::faults
