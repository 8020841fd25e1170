// Notes are progress: they reach the user while the run goes on, not all at once at its end.
// On a terminal each piece goes out as printed ("Adding new file: X   analyzing, " before the
// file has been measured); through a pipe, an entry that took a while shows as soon as it ends,
// while the next one is still being packed. Each run watches the output for a marker and looks
// whether keg is still at work when it arrives: the files are large enough that the rest of
// the run takes far longer than the watcher needs to notice.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault_run.h"
#include "support/support.h"

namespace keg::faults {
namespace {

using keg::test::keg_binary;

struct Watched {
  std::string before_marker;  // everything read up to and including the marker's arrival
  std::string all;            // everything read
  bool running_at_marker = false;
  bool marker_seen = false;
  int status = -1;
};

// Runs keg in dir with standard output (and error) on a pseudo-terminal or a pipe, and reads
// it until marker shows, then to the end of the run.
Watched run_watched(const std::string& dir, const std::vector<std::string>& args, bool terminal,
                    const std::string& marker) {
  Watched w;
  int reader = -1, writer = -1;
  if (terminal) {
    if (openpty(&reader, &writer, nullptr, nullptr, nullptr) != 0) {
      ADD_FAILURE() << "openpty failed";
      return w;
    }
    termios raw{};
    tcgetattr(writer, &raw);
    cfmakeraw(&raw);
    tcsetattr(writer, TCSANOW, &raw);
  } else {
    int fds[2];
    if (pipe(fds) != 0) {
      ADD_FAILURE() << "pipe failed";
      return w;
    }
    reader = fds[0];
    writer = fds[1];
  }
  std::string program = keg_binary();
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    int null = open("/dev/null", O_RDONLY);
    if (null < 0 || dup2(null, 0) < 0 || dup2(writer, 1) < 0 || dup2(writer, 2) < 0) _exit(126);
    close(reader);
    close(writer);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(writer);
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    close(reader);
    return w;
  }
  std::string all;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd fd{reader, POLLIN, 0};
    if (poll(&fd, 1, 1000) <= 0) continue;
    char buffer[4096];
    ssize_t n = read(reader, buffer, sizeof buffer);
    if (n <= 0) break;  // the end of the pipe, or EIO once the terminal's last writer is gone
    all.append(buffer, static_cast<std::size_t>(n));
    if (!w.marker_seen && all.find(marker) != std::string::npos) {
      w.marker_seen = true;
      w.before_marker = all;
      int status = 0;
      w.running_at_marker = waitpid(pid, &status, WNOHANG) == 0;
      if (!w.running_at_marker) w.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
  }
  close(reader);
  w.all = all;
  if (w.status < 0) {
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) w.status = WEXITSTATUS(status);
  }
  return w;
}

class Progress : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir.file("BIG1.TXT"), make_bytes(16 << 20, 31, Kind::words));
    write_file(dir.file("BIG2.TXT"), make_bytes(16 << 20, 32, Kind::letters));
  }
  TempDir dir;
};

TEST_F(Progress, OnATerminalEachPieceShowsAsPrinted) {
  auto w = run_watched(dir.path(), {"a", "DEMO", "BIG1.TXT", "BIG2.TXT"}, true,
                       "Adding new file: BIG1.TXT   analyzing, ");
  ASSERT_TRUE(w.marker_seen) << w.before_marker;
  EXPECT_TRUE(w.running_at_marker) << "the note came only with the end of the run";
  EXPECT_EQ(w.before_marker.find("done."), std::string::npos) << w.before_marker;
  EXPECT_EQ(w.status, 0);
}

TEST_F(Progress, ThroughAPipeAnEntryShowsWhenItEnds) {
  auto w = run_watched(dir.path(), {"a", "DEMO", "BIG1.TXT", "BIG2.TXT"}, false, "done.\r\n");
  ASSERT_TRUE(w.marker_seen) << w.before_marker;
  EXPECT_TRUE(w.running_at_marker) << "the first entry showed only with the end of the run";
  EXPECT_EQ(w.before_marker.find("BIG2.TXT   analyzing"), std::string::npos) << w.before_marker;
  EXPECT_EQ(w.status, 0);
}

// The lines a terminal shows for output: a CR goes back to the line's start and what follows
// overwrites it; the blanks a line ends in are not seen.
std::vector<std::string> screen_lines(const std::string& output) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t column = 0;
  auto end_line = [&] {
    line.erase(line.find_last_not_of(' ') + 1);
    lines.push_back(line);
    line.clear();
    column = 0;
  };
  for (char c : output) {
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      end_line();
    } else {
      if (column < line.size()) {
        line[column] = c;
      } else {
        line.push_back(c);
      }
      ++column;
    }
  }
  if (!line.empty()) end_line();
  return lines;
}

// The status line of a long run: on a terminal alone, never with n, and never left in the
// messages, which read as they do through a pipe.
class ProgressLine : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir.file("HUGE.TXT"), make_bytes(96 << 20, 33, Kind::letters));
  }
  TempDir dir;
};

TEST_F(ProgressLine, ShowsOnATerminalAloneAndLeavesTheMessagesAsThroughAPipe) {
  const std::string status = " files, ";
  auto piped = run_watched(dir.path(), {"a", "PIPED", "HUGE.TXT"}, false, "done.");
  ASSERT_EQ(piped.status, 0);
  EXPECT_EQ(piped.all.find(status), std::string::npos) << piped.all;

  auto quiet = run_watched(dir.path(), {"an", "QUIET", "HUGE.TXT"}, true, "\x01");
  ASSERT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.all.find(status), std::string::npos) << quiet.all;

  auto shown = run_watched(dir.path(), {"a", "SHOWN", "HUGE.TXT"}, true, "1 files, ");
  ASSERT_EQ(shown.status, 0);
  EXPECT_NE(shown.all.find("\r  0/1 files, "), std::string::npos)
      << "no status line during the file:\n"
      << shown.all;
  std::string seen;
  for (const std::string& line : screen_lines(shown.all)) seen += line + "\n";
  std::string expected;
  for (const std::string& line : screen_lines(piped.all)) expected += line + "\n";
  expected.replace(expected.find("PIPED.KEG"), 9, "SHOWN.KEG");
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace keg::faults
