// Files of every kind go through a, t, x and c and come back byte for byte.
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

class EveryKindOfFile : public ::testing::Test {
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
    // Files of every kind, whatever this machine holds: each kind is packed best by another
    // method.
    for (std::uint32_t seed = 1; seed <= 4; ++seed) {
      add(make_bytes(3000 * seed, seed, Kind::letters));  // squeezed
      add(make_bytes(20000 * seed, seed, Kind::words));   // crunched
      add(make_bytes(1000 * seed, seed, Kind::noise));    // stored
    }
    add("");                     // an empty file
    add(std::string(300, 'A'));  // a long run: packing wins
    // 20 MiB of the three kinds in pieces, one after another: the table of crunch fills and
    // is reset many times over.
    std::string big;
    for (std::uint32_t seed = 0; big.size() < (20u << 20); ++seed) {
      big += make_bytes(100000 + seed * 997, seed, static_cast<Kind>(seed % 3));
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

TEST_F(EveryKindOfFile, SurviveAddTestExtractAndConvert) {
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

TEST_F(EveryKindOfFile, UpdatingWithTheSameFilesGivesTheSameArchive) {
  RunResult first = run_keg_binary(source.file("IN"), {"an", "../ARCH", "*.*"}, "", 300);
  ASSERT_EQ(first.status, 0) << first.err;
  std::string once = archive();
  RunResult again = run_keg_binary(source.file("IN"), {"un", "../ARCH", "*.*"}, "", 300);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(archive() == once);
}

}  // namespace
}  // namespace keg::test
