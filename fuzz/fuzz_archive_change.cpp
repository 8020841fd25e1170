// The changing commands on arbitrary bytes taken as an archive: delete (copying every entry),
// convert (unpacking and packing every entry again) and move (merging a new file in), through
// run_keg in the directory of fuzz_sandbox.h.
//
// Checks, after each command: the status is 0, 1, 2 (completed, with problems) or 255; when the
// command failed, the old archive still exists byte for byte, under its own name or its backup
// name, and the moved file is still there; when it succeeded, no backup is left and the moved file
// can be extracted from the new archive exactly as it was. Nothing appears outside but the archive
// and its own backup and work files, which are cleared before the next command.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_sandbox.h"

namespace {

using keg_fuzz::check;
using keg_fuzz::Sandbox;

keg_fuzz::Sandbox sandbox;

const char MOVED[] = "moved file\ncontents\n";

bool holds(const std::string& path, const std::uint8_t* data, std::size_t size) {
  bool exists = false;
  auto bytes = Sandbox::read_file(path, &exists);
  return exists && bytes.size() == size && keg_fuzz::same_bytes(bytes.data(), data, size);
}

void put_moved_file() {
  FILE* file = std::fopen("NEW.TXT", "wb");
  if (file == nullptr) keg_fuzz::fail("cannot write the file to move");
  std::fwrite(MOVED, 1, sizeof MOVED - 1, file);
  std::fclose(file);
}

// Puts the top directory back to the archive alone, work/ to empty.
void reset(const std::uint8_t* data, std::size_t size) {
  sandbox.end();
  Sandbox::list(sandbox.work_dir(), true);
  for (const auto& name : Sandbox::list(sandbox.top_dir(), true)) {
    check(name == "work" || name == "FUZZ.KEG" || name == "FUZZ.BAK" || name == "FUZZ.TMP",
          "a file was written outside the current directory");
  }
  sandbox.begin(data, size);
}

void change(const char* tail, bool moves, const std::uint8_t* data, std::size_t size) {
  if (moves) put_moved_file();
  const int status = Sandbox::run(tail);
  const std::string archive = sandbox.top_file("FUZZ.KEG");
  const std::string backup = sandbox.top_file("FUZZ.BAK");
  if (status != 0 && status != 2) {
    check(holds(backup, data, size) || holds(archive, data, size),
          "a failed change lost the old archive");
    if (moves)
      check(holds("NEW.TXT", reinterpret_cast<const std::uint8_t*>(MOVED), sizeof MOVED - 1),
            "a failed move lost its file");
  } else {
    bool exists = true;
    Sandbox::read_file(backup, &exists);
    // A backup stays only where the old archive held bytes the change could not carry over
    // (stray bytes, bytes after its end): then it is the old archive, whole, and the run says
    // so with status 2.
    check(!exists || (status == 2 && holds(backup, data, size)),
          "a completed change left a backup that is not the old archive");
    if (moves) {
      Sandbox::read_file("NEW.TXT", &exists);
      check(!exists, "a completed move kept its file");
      int extracted = Sandbox::run("x ../FUZZ NEW.TXT");
      check((extracted == 0 || extracted == 2) &&
                holds("NEW.TXT", reinterpret_cast<const std::uint8_t*>(MOVED), sizeof MOVED - 1),
            "a moved file cannot be extracted as it was");
    }
  }
  reset(data, size);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  sandbox.create();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sandbox.begin(data, size);
  change("d ../FUZZ NOSUCH.X", false, data, size);
  change("c ../FUZZ", false, data, size);
  change("m ../FUZZ NEW.TXT", true, data, size);
  sandbox.end();
  return 0;
}
