/*
 * Starts the keg binary without waiting, collects its exit status, and inspects or prepares the
 * directories it works in. A pid from start_keg goes to wait_for, which reaps that child; in
 * between, the caller can watch files grow or send a signal. make_old_archive instead runs keg to
 * its end and hands back the archive's bytes for a later comparison.
 */
#include "fault_run.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>

extern char** environ;

namespace keg::faults {

pid_t start_keg(const std::string& dir, const std::vector<std::string>& args,
                const std::string& input, int output, int input_fd) {
  std::vector<std::string> words{keg::test::keg_binary()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of words, so words must be complete before this loop and outlive
  // the spawn.
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run in the order added, so a relative input path below is opened from dir.
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  if (input_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, input_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  }
  if (output >= 0) {
    posix_spawn_file_actions_adddup2(&actions, output, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // A child ended by SIGTERM (15) gives 143.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::int64_t file_size(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return -1;
  return info.st_size;
}

std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* handle = opendir(dir.c_str())) {
    while (dirent* entry = readdir(handle)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(handle);
  }
  // readdir promises no order; sorting lets callers compare against a sorted list.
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
  if (run_keg_binary(dir.path(), args, "", timeout_seconds).status != 0) return {};
  // Starts at 2 to skip "a" and "DEMO", which are no files.
  for (std::size_t i = 2; i < args.size(); ++i) std::filesystem::remove(dir.file(args[i]));
  return read_file(dir.file("DEMO.KEG"));
}

}  // namespace keg::faults
