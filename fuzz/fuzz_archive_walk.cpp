// The reading commands on arbitrary bytes taken as an archive, through the very code the
// program runs: list, verbose list, test, print and extract (see fuzz_sandbox.h for the
// directory they run in).
//
// Checks: every run ends with status 0, 1, 2 or 255 (no other status, no exception escapes); the
// archive is never changed; nothing appears outside work/; extract creates only plain names.
#include <cstdint>
#include <string>

#include "fuzz_sandbox.h"

namespace {

keg_fuzz::Sandbox sandbox;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  sandbox.create();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using keg_fuzz::check;
  using keg_fuzz::Sandbox;
  sandbox.begin(data, size);
  Sandbox::run("l ../FUZZ");
  Sandbox::run("v ../FUZZ");
  Sandbox::run("t ../FUZZ");
  Sandbox::run("p ../FUZZ");
  Sandbox::run("x ../FUZZ");

  for (const auto& name : Sandbox::list(sandbox.work_dir(), true)) {
    check(Sandbox::plain_name(name), "extract created a file under a name it must refuse");
  }
  bool exists = false;
  auto archive = Sandbox::read_file(sandbox.top_file("FUZZ.KEG"), &exists);
  check(exists && archive.size() == size && keg_fuzz::same_bytes(archive.data(), data, size),
        "a reading command changed the archive");
  check(Sandbox::list(sandbox.top_dir(), false).size() == 2,
        "a file was written outside the current directory");
  sandbox.end();
  return 0;
}
