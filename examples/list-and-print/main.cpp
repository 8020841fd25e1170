// An example client of libkeg: lists an archive's entries, unpacks one entry to standard
// output, or packs files into a new archive.
//
//   keg-list ARCHIVE              one line per entry: name, length, method, date and time
//   keg-list ARCHIVE NAME         the contents of the entry NAME, byte for byte
//   keg-list -c ARCHIVE FILE...   a new archive of the files, in keg's order of names
//
// Exit status: 0 done; 1 a failure (its message on standard error); 2 done with warnings (such
// as stray bytes in the archive); 3 usage.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <keg/keg.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

int fail(const keg::lib::Result& result) {
  std::fprintf(stderr, "keg-list: %s\n", result.message.c_str());
  return 1;
}

int list_or_print(const char* path, const char* wanted) {
  auto reader = keg::lib::Reader::open(path);
  if (!reader) return fail(reader.result());
  int status = 0;
  keg::lib::Next next = reader->next();
  for (; next; next = reader->next()) {
    if (next.result.code == keg::lib::Code::warning) {
      std::fprintf(stderr, "keg-list: %s\n", next.result.message.c_str());
      status = 2;
    }
    const keg::lib::Entry& entry = *next.entry;
    if (wanted == nullptr) {
      const keg::lib::CalendarTime when = entry.stamp();
      std::printf("%-12s %10u %-8s %04d-%02d-%02d %02d:%02d:%02d\n",
                  keg::lib::shown_name(entry.name).c_str(), entry.length,
                  keg::lib::method_name(entry.method), when.year, when.month, when.day, when.hour,
                  when.minute, when.second);
    } else if (entry.name == wanted) {
      keg::lib::DescriptorSink out(STDOUT_FILENO);
      keg::lib::Result unpacked = reader->unpack(out);
      if (!unpacked) return fail(unpacked);
      return status;
    }
  }
  if (!next.result) return fail(next.result);
  if (wanted != nullptr) {
    std::fprintf(stderr, "keg-list: no entry %s\n", keg::lib::shown_name(wanted).c_str());
    return 1;
  }
  return std::fflush(stdout) == 0 ? status : 1;
}

// Each file read twice from its descriptor (measured, then written), never held in memory.
int create(const char* path, std::vector<std::string> files) {
  // Entries go in the order keg keeps them: a writer refuses any other.
  std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
  });
  auto writer = keg::lib::Writer::create(path);
  if (!writer) return fail(writer.result());
  for (const std::string& file : files) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      std::fprintf(stderr, "keg-list: cannot read %s\n", keg::lib::shown_name(file).c_str());
      return 1;
    }
    std::tm local{};
    localtime_r(&st.st_mtime, &local);
    const keg::lib::CalendarTime when{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                      local.tm_hour,        local.tm_min,     local.tm_sec};
    keg::lib::DescriptorSource source(fd);
    const std::string name = file.substr(file.rfind('/') + 1);
    keg::lib::Result added =
        writer->add(name, keg::lib::dos_date(when), keg::lib::dos_time(when), source);
    ::close(fd);
    if (!added) return fail(added);  // the writer, left unfinished, removes its file
  }
  keg::lib::Result finished = writer->finish();
  return finished ? 0 : fail(finished);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "-c") == 0) {
    return create(argv[2], std::vector<std::string>(argv + 3, argv + argc));
  }
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: keg-list ARCHIVE [NAME] | keg-list -c ARCHIVE FILE...\n");
    return 3;
  }
  return list_or_print(argv[1], argc == 3 ? argv[2] : nullptr);
}
