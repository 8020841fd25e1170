// Good archives damaged at random, a few hundred times over with a fixed seed: byte flips,
// cuts, inserted junk, headers with wild sizes and methods. Listing, testing, extracting and
// printing each one ends with one of the program's own statuses, never a signal or a hang, and
// writes nothing outside the current directory.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault_run.h"
#include "support/support.h"

namespace keg::faults {
namespace {

using keg::test::to_hex;

constexpr int MUTANTS = 300;

// The same numbers on every machine (std:: distributions are not).
class Random {
 public:
  explicit Random(std::uint32_t seed) : state_(seed) {}
  std::uint32_t next() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>(state_ >> 33);
  }
  std::size_t below(std::size_t n) { return n == 0 ? 0 : next() % n; }

 private:
  std::uint64_t state_;
};

// Archives the program itself writes, holding every method it writes.
std::vector<std::string> good_archives() {
  TempDir dir;
  write_file(dir.file("WORDS.TXT"), make_bytes(6000, 31, Kind::words));
  write_file(dir.file("LETTERS.TXT"), make_bytes(5000, 32, Kind::letters));
  write_file(dir.file("NOISE.BIN"), make_bytes(700, 33, Kind::noise));
  write_file(dir.file("RUNS.BIN"), std::string(300, 'A') + std::string(200, '\x90') + "xyz");
  write_file(dir.file("EMPTY"), "");
  write_file(dir.file("ONE"), "1");
  std::vector<std::string> archives;
  for (const char* names : {"*.*", "WORDS.TXT", "LETTERS.TXT", "RUNS.BIN"}) {
    std::filesystem::remove(dir.file("GOOD.KEG"));
    auto made = run_keg_binary(dir.path(), {"a", "GOOD", names}, "");
    if (made.status != 0) ADD_FAILURE() << made.out << made.err;
    archives.push_back(read_file(dir.file("GOOD.KEG")));
  }
  return archives;
}

std::string mutate(const std::string& original, Random& random, std::string& how) {
  std::string bytes = original;
  switch (random.below(6)) {
    case 0: {
      std::size_t flips = 1 + random.below(4);
      how = "flip " + std::to_string(flips);
      for (std::size_t i = 0; i < flips; ++i) {
        bytes[random.below(bytes.size())] ^= static_cast<char>(1u << random.below(8));
      }
      break;
    }
    case 1:
      bytes.resize(random.below(bytes.size()));
      how = "cut at " + std::to_string(bytes.size());
      break;
    case 2: {
      std::size_t at = random.below(bytes.size() + 1);
      std::string junk(1 + random.below(16), '\0');
      for (auto& c : junk) c = static_cast<char>(random.next());
      if (random.below(2) == 0) junk[0] = '\x1A';  // a false mark
      bytes.insert(at, junk);
      how = "insert " + std::to_string(junk.size()) + " at " + std::to_string(at);
      break;
    }
    case 3: {
      // A wild value in the size (offset 15), date, time or CRC field of the first header,
      // or in the length field.
      std::size_t field = 15 + 2 * random.below(7);
      for (std::size_t i = field; i < field + 4 && i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(random.next());
      }
      how = "header field at " + std::to_string(field);
      break;
    }
    case 4: {
      // A method byte after some mark: any of the 256 values.
      std::size_t at = random.below(bytes.size());
      std::size_t mark = bytes.find('\x1A', at);
      if (mark != std::string::npos && mark + 1 < bytes.size()) {
        bytes[mark + 1] = static_cast<char>(random.next());
      }
      how = "method after " + std::to_string(at);
      break;
    }
    default: {
      std::size_t from = random.below(bytes.size());
      std::size_t length = random.below(bytes.size() - from + 1);
      bytes.insert(random.below(bytes.size() + 1), bytes.substr(from, length));
      how = "repeat " + std::to_string(length) + " from " + std::to_string(from);
      break;
    }
  }
  return bytes;
}

TEST(RandomDamage, ReadingCommandsNeverCrashOrHang) {
  const auto archives = good_archives();
  ASSERT_EQ(archives.size(), 4u);
  TempDir dir;
  const std::string work = dir.file("work");
  Random random(20261223);
  int runs = 0;
  int by_status[256] = {};
  for (int i = 0; i < MUTANTS; ++i) {
    std::string how;
    const std::string& original = archives[random.below(archives.size())];
    const std::string mutant = mutate(original, random, how);
    write_file(dir.file("DEMO.KEG"), mutant);
    std::filesystem::create_directory(work);
    for (const char* command : {"l", "v", "t", "x", "p"}) {
      auto run = run_keg_binary(work, {command, "../DEMO"}, "", 30);
      ++runs;
      if (run.status >= 0 && run.status < 256) ++by_status[run.status];
      ASSERT_TRUE(run.status == 0 || run.status == 1 || run.status == 2 || run.status == 255)
          << "mutant " << i << " (" << how << "), keg " << command << ": status " << run.status
          << (run.timed_out ? " (hung)" : "") << "\n"
          << run.err << "\narchive: " << (mutant.size() <= 4096 ? to_hex(mutant) : "(large)");
    }
    ASSERT_EQ(list_dir(dir.path()), (std::vector<std::string>{"DEMO.KEG", "work"}))
        << "mutant " << i << " (" << how << ") wrote outside the current directory";
    std::filesystem::remove_all(work);
  }
  EXPECT_EQ(runs, 5 * MUTANTS);
  std::printf("%d mutants, %d runs: %d ended 0, %d ended 1, %d ended 2, %d ended 255\n", MUTANTS,
              runs, by_status[0], by_status[1], by_status[2], by_status[255]);
}

}  // namespace
}  // namespace keg::faults
