// Real files of this machine go through a, t, x and c and come back byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/support.h"

namespace keg::test {
namespace {

namespace fs = std::filesystem;

// The methods of the entries of an archive, read straight from its bytes.
std::multiset<int> entry_methods(const std::string& archive) {
  std::multiset<int> methods;
  std::size_t at = 0;
  while (at + 2 <= archive.size() && archive[at] == 0x1A && archive[at + 1] != 0) {
    int method = static_cast<unsigned char>(archive[at + 1]);
    std::uint32_t size = 0;
    for (int i = 3; i >= 0; --i)
      size = size << 8 | static_cast<unsigned char>(archive[at + 15 + i]);
    methods.insert(method);
    at += (method == 1 ? 25 : 29) + size;
  }
  return methods;
}

// Up to count regular files of at least min_size bytes from dir whose names pass the filter.
std::vector<std::string> pick_files(const std::string& dir, std::size_t count,
                                    std::uintmax_t min_size, const std::string& suffix = "") {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       it != fs::recursive_directory_iterator() && found.size() < count; it.increment(ec)) {
    if (ec) break;
    const auto& p = it->path();
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    if (!suffix.empty() && p.string().rfind(suffix) != p.string().size() - suffix.size()) {
      continue;
    }
    if (it->file_size(ec) < min_size) continue;
    found.push_back(p.string());
  }
  return found;
}

class RealFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(source.file("IN"));
    int n = 0;
    auto add = [&](const std::string& bytes) {
      char name[16];
      std::snprintf(name, sizeof name, "F%03d.DAT", n++);
      write_file(source.file("IN/" + std::string(name)), bytes);
      names.push_back(name);
    };
    for (const auto& f : pick_files("/usr/share/common-licenses", 4, 1)) add(read_file(f));
    for (const auto& f : pick_files("/usr/share/doc", 4, 200, ".gz")) add(read_file(f));
    for (const auto& f : pick_files("/usr/bin", 4, 20000)) add(read_file(f));
    add("");                     // an empty file
    add(std::string(300, 'A'));  // a long run: packing wins
    // 20 MiB of real bytes: executables and libraries of the machine, one after another.
    std::string big;
    for (const auto& f : pick_files("/usr/lib", 400, 100000)) {
      big += read_file(f);
      if (big.size() >= 20u << 20) break;
    }
    big.resize(20u << 20);
    add(big);
  }

  std::string archive() const { return read_file(source.file("ARCH.KEG")); }

  void expect_extracts_identically(const std::string& where) {
    TempDir out;
    RunResult x = run_keg_binary(out.path(), {"xn", source.file("ARCH")}, "", 300);
    ASSERT_EQ(x.status, 0) << where << x.out << x.err;
    for (const auto& name : names) {
      std::string original = read_file(source.file("IN/" + name));
      std::string copy = read_file(out.file(name));
      ASSERT_TRUE(file_exists(out.file(name))) << where << ": " << name;
      EXPECT_TRUE(original == copy) << where << ": " << name << " differs";
    }
  }

  void expect_tests_clean(const std::string& where) {
    RunResult t = run_keg_binary(source.path(), {"t", "ARCH"}, "", 300);
    ASSERT_EQ(t.status, 0) << where;
    EXPECT_NE(t.out.find("No errors detected"), std::string::npos) << where << t.out;
  }

  TempDir source;
  std::vector<std::string> names;
};

TEST_F(RealFiles, SurviveAddTestExtractAndConvert) {
  ASSERT_GE(names.size(), 8u) << "too few files found on this machine";
  RunResult a = run_keg_binary(source.file("IN"), {"an", "../ARCH", "*.*"}, "", 300);
  ASSERT_EQ(a.status, 0) << a.out << a.err;
  std::string packed = archive();
  std::multiset<int> methods = entry_methods(packed);
  EXPECT_EQ(methods.size(), names.size());
  for (int method : {2, 3, 4, 6})
    EXPECT_TRUE(methods.count(method)) << "no entry of method " << method;

  expect_tests_clean("after a");
  expect_extracts_identically("after a");

  // Converting an archive of today's best methods gives the same archive again.
  RunResult c = run_keg_binary(source.path(), {"cn", "ARCH"}, "", 300);
  ASSERT_EQ(c.status, 0) << c.out << c.err;
  EXPECT_TRUE(archive() == packed) << "convert changed an archive packed by the same rules";
  EXPECT_FALSE(file_exists(source.file("ARCH.TMP")));
  expect_tests_clean("after c");
  expect_extracts_identically("after c");
}

TEST_F(RealFiles, UpdatingWithTheSameFilesGivesTheSameArchive) {
  RunResult first = run_keg_binary(source.file("IN"), {"an", "../ARCH", "*.*"}, "", 300);
  ASSERT_EQ(first.status, 0) << first.err;
  std::string once = archive();
  RunResult again = run_keg_binary(source.file("IN"), {"un", "../ARCH", "*.*"}, "", 300);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(archive() == once);
}

}  // namespace
}  // namespace keg::test
