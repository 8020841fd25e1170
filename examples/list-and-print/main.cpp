// An example client of libkeg: lists an archive's entries, or unpacks one entry to standard
// output.
//
//   keg-list ARCHIVE          one line per entry: name, length, method
//   keg-list ARCHIVE NAME     the contents of the entry NAME, byte for byte
#include <keg/keg.h>

#include <cstdio>
#include <cstring>

namespace {

class StandardOutput final : public keg::lib::Sink {
 public:
  bool write(const void* data, std::size_t count) override {
    return std::fwrite(data, 1, count, stdout) == count;
  }
};

int fail(const keg::lib::Result& result) {
  std::fprintf(stderr, "keg-list: %s\n", result.message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: keg-list ARCHIVE [NAME]\n");
    return 2;
  }
  std::unique_ptr<keg::lib::Reader> reader;
  if (auto opened = keg::lib::Reader::open(argv[1], reader); !opened) return fail(opened);
  for (;;) {
    keg::lib::Entry entry;
    bool at_end = false;
    if (auto next = reader->next(entry, at_end); !next) return fail(next);
    if (at_end) break;
    if (argc == 2) {
      std::printf("%-12s %10u %d\n", keg::lib::shown_name(entry.name).c_str(), entry.length,
                  entry.method);
    } else if (entry.name == argv[2]) {
      StandardOutput out;
      if (auto unpacked = reader->unpack(out); !unpacked) return fail(unpacked);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
  }
  if (argc == 3) {
    std::fprintf(stderr, "keg-list: no entry %s\n", keg::lib::shown_name(argv[2]).c_str());
    return 1;
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
