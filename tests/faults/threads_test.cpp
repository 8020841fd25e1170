// Packing on several threads writes the very archive one thread writes, and says the same:
// each set of files is packed with 1, 2, 3 and 16 threads by a, u, m and c, and every archive
// byte, every message and the status must equal the single thread's. The convert cases start
// from archives whose entries are all stored, so that every entry is packed anew. Printing on
// several threads likewise writes the very bytes one thread writes to standard output.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/crc.h"
#include "support/support.h"

namespace keg::faults {
namespace {

using keg::test::end_marker;
using keg::test::entry_bytes;
using keg::test::read_file;
using keg::test::run_keg_binary;
using keg::test::set_mtime;
using keg::test::TempDir;
using keg::test::write_file;

using Files = std::vector<std::pair<std::string, std::string>>;

// Text that crunches, runs that pack, noise that is stored: every method turns up.
std::string content(int seed, std::size_t size) {
  std::string bytes;
  bytes.reserve(size);
  unsigned state = static_cast<unsigned>(seed) * 2654435761u + 1;
  while (bytes.size() < size) {
    state = state * 1103515245u + 12345u;
    switch ((state >> 16) % 4) {
      case 0:
        bytes += "the quick brown fox jumps over the lazy dog ";
        break;
      case 1:
        bytes.append(20 + (state >> 8) % 40, static_cast<char>(state >> 24));
        break;
      default:
        for (int i = 0; i < 16; ++i) {
          state = state * 1103515245u + 12345u;
          bytes.push_back(static_cast<char>(state >> (seed % 3 == 0 ? 24 : 28)));
        }
    }
  }
  bytes.resize(size);
  return bytes;
}

Files small_files(int count, int seed) {
  Files files;
  for (int i = 0; i < count; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "F%04d.%s", i, i % 3 == 0 ? "TXT" : "DAT");
    files.emplace_back(name, content(seed + i, static_cast<std::size_t>((i * 7919) % 6000)));
  }
  return files;
}

// An archive of the files stored as they are, stamped 2001-02-03 04:05:06; the entries whose
// names are in bad_crc get a CRC one off, so that they fail their check.
std::string stored_archive(const Files& files, const std::vector<std::string>& bad_crc = {}) {
  const unsigned date = keg::test::dos_date(2001, 2, 3);
  const unsigned time = keg::test::dos_time(4, 5, 6);
  std::string archive;
  for (const auto& [name, bytes] : files) {
    unsigned crc = crc_block(0, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    if (std::find(bad_crc.begin(), bad_crc.end(), name) != bad_crc.end()) crc = (crc + 1) & 0xFFFF;
    archive += entry_bytes(2, name, bytes, date, time, crc);
  }
  return archive + end_marker();
}

// The entries of a damaged archive of the source tree, without its end marker.
std::string damaged_entries(const std::string& archive) {
  std::string bytes = read_file(std::string(KEG_TESTS_DIR) + "/damaged/" + archive);
  return bytes.substr(0, bytes.size() - 2);
}

struct ThreadCase {
  std::string name;
  Files files;    // in the directory before the command
  Files changed;  // written after the archive is first made (for u)
  std::vector<std::vector<std::string>> commands;
};

void PrintTo(const ThreadCase& c, std::ostream* os) { *os << c.name; }

std::vector<ThreadCase> cases() {
  Files large_and_small = small_files(60, 7);
  large_and_small.emplace_back("BIG.BIN", content(3, 3 * 1024 * 1024));
  Files empty_and_tiny = {{"EMPTY.TXT", ""}, {"ONE.TXT", "x"}, {"RUNS.DAT", std::string(999, 'r')}};
  // Good entries around damaged ones: a CRC that fails, and squeezed data whose tree is none.
  Files some_damaged = small_files(12, 5);
  std::string damaged = stored_archive(some_damaged, {"F0004.DAT", "F0009.TXT"});
  damaged.insert(damaged.size() - 2, damaged_entries("TREE.KEG"));
  // Entries just under, at and just over the size that is unpacked in memory, among small ones.
  Files about_the_bound = small_files(6, 9);
  for (std::size_t size : {65535u, 65536u, 65537u}) {
    about_the_bound.emplace_back("B" + std::to_string(size) + ".DAT", content(4, size));
    about_the_bound.emplace_back("S" + std::to_string(size) + ".TXT", content(5, 300));
  }
  // A packed entry whose header says it is small, yet whose runs unpack to far more than it
  // says, between good ones: the entries from it on are converted as one thread converts them.
  std::string runs;
  for (int i = 0; i < 300; ++i) runs += "A\x90\xFF";
  const std::string unpacked(300 * 255, 'A');
  const unsigned runs_crc =
      crc_block(0, reinterpret_cast<const std::uint8_t*>(unpacked.data()), unpacked.size());
  std::string says_less = stored_archive(small_files(8, 10));
  says_less.insert(says_less.size() - 2,
                   entry_bytes(3, "RUNS.DAT", runs, keg::test::dos_date(2001, 2, 3),
                               keg::test::dos_time(4, 5, 6), runs_crc, 1000) +
                       entry_bytes(3, "RUNS2.DAT", runs, keg::test::dos_date(2001, 2, 3),
                                   keg::test::dos_time(4, 5, 6), runs_crc));
  says_less.insert(says_less.size() - 2, damaged_entries("TREE.KEG"));
  std::string after = stored_archive(small_files(10, 11));
  says_less.insert(says_less.size() - 2, after.substr(0, after.size() - 2));
  std::vector<ThreadCase> cases = {
      {"add_one_entry", {{"ONLY.TXT", content(1, 5000)}}, {}, {{"a", "DEMO", "*.*"}}},
      {"add_more_entries_than_threads", small_files(40, 1), {}, {{"a", "DEMO", "*.*"}}},
      {"add_one_large_many_small", large_and_small, {}, {{"a", "DEMO", "*.*"}}},
      {"add_empty_and_tiny", empty_and_tiny, {}, {{"an", "DEMO", "*.*"}}},
      {"update_merges_old_entries",
       small_files(30, 2),
       {{"F0003.TXT", content(90, 4000)}, {"NEW1.TXT", content(91, 100)}, {"A.DAT", "a"}},
       {{"a", "DEMO", "F00?1.*", "F00?3.*"}, {"u", "DEMO", "*.*"}}},
      {"move", small_files(25, 3), {}, {{"m", "DEMO", "*.*"}}},
      // More files than the jobs in flight at once on 2 and 3 threads: the job records are
      // taken up again, old entries merged among them.
      {"update_more_entries_than_jobs_in_flight",
       small_files(1000, 8),
       {{"F0500.DAT", content(92, 3000)}},
       {{"a", "DEMO", "F0?1?.*"}, {"u", "DEMO", "*.*"}}},
      {"convert", large_and_small, {}, {{"a", "DEMO", "*.*"}, {"c", "DEMO"}}},
      {"convert_one_entry",
       {{"DEMO.KEG", stored_archive({{"ONLY.TXT", content(1, 5000)}})}},
       {},
       {{"c", "DEMO"}}},
      {"convert_more_entries_than_threads",
       {{"DEMO.KEG", stored_archive(small_files(40, 4))}},
       {},
       {{"c", "DEMO"}}},
      {"convert_one_large_many_small",
       {{"DEMO.KEG", stored_archive(large_and_small)}},
       {},
       {{"c", "DEMO"}}},
      {"convert_damaged_among_good", {{"DEMO.KEG", damaged}}, {}, {{"c", "DEMO"}, {"cw", "DEMO"}}},
      {"convert_entries_about_the_memory_bound",
       {{"DEMO.KEG", stored_archive(about_the_bound)}},
       {},
       {{"c", "DEMO"}}},
      {"convert_small_entry_that_unpacks_to_more",
       {{"DEMO.KEG", says_less}},
       {},
       {{"c", "DEMO"}, {"cw", "DEMO"}}},
      {"convert_selected_by_name_words",
       {{"DEMO.KEG", stored_archive(small_files(30, 6))}},
       {},
       {{"c", "DEMO", "F00?1.*", "*.TXT"}, {"cn", "DEMO", "F002*.*"}}},
  };
  // Each kind of damage of the test tree converted: entries that fail, stray bytes, an end cut
  // short, a method of a newer program, each said at its place among the entries.
  std::error_code error;
  std::vector<std::string> archives;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(KEG_TESTS_DIR) + "/damaged", error)) {
    archives.push_back(entry.path().filename().string());
  }
  std::sort(archives.begin(), archives.end());
  for (const auto& archive : archives) {
    std::string stem = std::filesystem::path(archive).stem().string();
    std::string bytes = read_file(std::string(KEG_TESTS_DIR) + "/damaged/" + archive);
    cases.push_back({"convert_damaged_" + stem, {{"DEMO.KEG", bytes}}, {}, {{"c", "DEMO"}}});
  }
  return cases;
}

struct Outcome {
  std::string archive;
  std::string out;
  std::string err;
  std::vector<int> statuses;
};

Outcome pack(const ThreadCase& c, const std::string& threads) {
  TempDir dir;
  auto write_all = [&](const Files& files) {
    for (const auto& [name, bytes] : files) {
      write_file(dir.file(name), bytes);
      set_mtime(dir.file(name), 2001, 2, 3, 4, 5, 6);
    }
  };
  write_all(c.files);
  Outcome outcome;
  for (std::size_t i = 0; i < c.commands.size(); ++i) {
    if (i == 1) write_all(c.changed);
    auto run = run_keg_binary(dir.path(), c.commands[i], "", 120, {{"KEG_THREADS", threads}});
    outcome.out += run.out;
    outcome.err += run.err;
    outcome.statuses.push_back(run.status);
  }
  outcome.archive = read_file(dir.file("DEMO.KEG"));
  return outcome;
}

class Threads : public ::testing::TestWithParam<ThreadCase> {};

TEST_P(Threads, WriteTheArchiveOneThreadWrites) {
  const ThreadCase& c = GetParam();
  Outcome one = pack(c, "1");
  ASSERT_FALSE(one.archive.empty());
  for (const char* threads : {"2", "3", "16"}) {
    SCOPED_TRACE(std::string("KEG_THREADS=") + threads);
    Outcome many = pack(c, threads);
    EXPECT_EQ(many.statuses, one.statuses);
    EXPECT_EQ(many.out, one.out);
    EXPECT_EQ(many.err, one.err);
    EXPECT_TRUE(many.archive == one.archive) << "archives differ (" << many.archive.size()
                                             << " bytes, one thread " << one.archive.size() << ")";
  }
}

INSTANTIATE_TEST_SUITE_P(Packing, Threads, ::testing::ValuesIn(cases()),
                         [](const auto& param) { return std::string(param.param.name); });

// Where two outputs part, for a message that does not print megabytes.
std::string first_difference(const std::string& a, const std::string& b) {
  std::size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  return "they part at byte " + std::to_string(at) + " of " + std::to_string(a.size()) + " and " +
         std::to_string(b.size());
}

struct PrintCase {
  std::string name;
  Files files;                     // packed (on one thread) into DEMO.KEG, or else
  std::string fixture;             // an archive of the test tree copied as DEMO.KEG
  std::vector<std::string> words;  // after "p DEMO"
  bool damage = false;             // flip a byte halfway through the archive
};

void PrintTo(const PrintCase& c, std::ostream* os) { *os << c.name; }

std::vector<PrintCase> print_cases() {
  // Larger than all the pieces that 16 threads keep unpacked ahead of the writes together.
  Files one_large = small_files(30, 4);
  one_large.insert(one_large.begin() + 12, {"BIG.TXT", content(6, 9 * 1024 * 1024)});
  std::vector<PrintCase> cases = {
      {"one_entry", {{"ONLY.TXT", content(1, 5000)}}, "", {}},
      {"more_entries_than_threads", small_files(40, 1), "", {}},
      {"one_large_among_small", one_large, "", {}},
      {"some_selected_one_word_unmatched",
       small_files(20, 2),
       "",
       {"F00?3.*", "NOSUCH.TXT", "F0010.DAT"}},
      {"nothing_selected", small_files(5, 3), "", {"*.BAK"}},
      {"damaged_halfway", small_files(24, 5), "", {}, true},
  };
  // Each kind of damage of the test tree: warnings, stray bytes, an end cut short, a method of
  // a newer program, each said at its place among the entries.
  std::error_code error;
  std::vector<std::string> damaged;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(KEG_TESTS_DIR) + "/damaged", error)) {
    damaged.push_back(entry.path().string());
  }
  std::sort(damaged.begin(), damaged.end());
  for (const auto& path : damaged) {
    std::string stem = std::filesystem::path(path).stem().string();
    cases.push_back({"damaged_" + stem, {}, path, {}});
  }
  return cases;
}

Outcome print_archive(const PrintCase& c, const std::string& threads) {
  TempDir dir;
  if (c.fixture.empty()) {
    for (const auto& [name, bytes] : c.files) write_file(dir.file(name), bytes);
    auto made = run_keg_binary(dir.path(), {"an", "DEMO", "*.*"}, "", 120, {{"KEG_THREADS", "1"}});
    EXPECT_EQ(made.status, 0) << made.err;
    for (const auto& [name, bytes] : c.files) std::filesystem::remove(dir.file(name));
  } else {
    write_file(dir.file("DEMO.KEG"), read_file(c.fixture));
  }
  if (c.damage) {
    std::string archive = read_file(dir.file("DEMO.KEG"));
    archive[archive.size() / 2] ^= 0x55;
    write_file(dir.file("DEMO.KEG"), archive);
  }
  std::vector<std::string> args = {"p", "DEMO"};
  args.insert(args.end(), c.words.begin(), c.words.end());
  auto run = run_keg_binary(dir.path(), args, "", 120, {{"KEG_THREADS", threads}});
  return {read_file(dir.file("DEMO.KEG")), run.out, run.err, {run.status}};
}

class PrintThreads : public ::testing::TestWithParam<PrintCase> {};

TEST_P(PrintThreads, PrintWhatOneThreadPrints) {
  const PrintCase& c = GetParam();
  Outcome one = print_archive(c, "1");
  ASSERT_FALSE(one.out.empty());
  if (c.damage) {
    ASSERT_NE(one.statuses, std::vector<int>{0}) << "the damage went unseen";
  }
  for (const char* threads : {"2", "3", "16"}) {
    SCOPED_TRACE(std::string("KEG_THREADS=") + threads);
    Outcome many = print_archive(c, threads);
    EXPECT_EQ(many.statuses, one.statuses);
    EXPECT_TRUE(many.out == one.out) << first_difference(many.out, one.out);
    EXPECT_EQ(many.err, one.err);
  }
}

INSTANTIATE_TEST_SUITE_P(Printing, PrintThreads, ::testing::ValuesIn(print_cases()),
                         [](const auto& param) { return param.param.name; });

// KEG_THREADS is a positive number or nothing: any other value ends the run naming it, before
// anything is touched.
TEST(ThreadSetting, AnyOtherValueIsFatal) {
  for (const char* value : {"0", "-2", "abc", "4x", "", " 3", "+3"}) {
    SCOPED_TRACE(value);
    TempDir dir;
    write_file(dir.file("A.TXT"), "alpha\n");
    auto run = run_keg_binary(dir.path(), {"a", "DEMO", "A.TXT"}, "", 20, {{"KEG_THREADS", value}});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.err, std::string("\r\nABORT:- KEG_THREADS must be a positive number, not \"") +
                           value + "\"\r\n");
    EXPECT_FALSE(keg::test::file_exists(dir.file("DEMO.KEG")));
  }
  TempDir dir;
  write_file(dir.file("A.TXT"), "alpha\n");
  auto run = run_keg_binary(dir.path(), {"an", "DEMO", "A.TXT"}, "", 20,
                            {{"KEG_THREADS", "100000000000000000000"}});
  EXPECT_EQ(run.status, 0) << run.err;
}

}  // namespace
}  // namespace keg::faults
