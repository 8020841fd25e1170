// Commands l and v: a table of the archive's entries, short or long.
#include <cstring>

#include "archive/archive.h"
#include "commands/commands.h"
#include "commands/name_words.h"

namespace keg {

void list_entry(const EntryHeader& header);

namespace {

const char* const MONTH_NAMES[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// A date word whose month field names no month (0, 13 to 15) shows this instead.
const char* const NO_MONTH = "???";

const char* stowage_name(int method) {
  switch (method) {
    case METHOD_STORED_OLD:
    case METHOD_STORED:
      return "   --   ";
    case METHOD_PACKED:
      return " Packed ";
    case METHOD_SQUEEZED:
      return "Squeezed";
    case METHOD_CRUNCHED_PLAIN:
    case METHOD_CRUNCHED:
      return "Crunched";
    default:
      return "Unknown!";
  }
}

// 100 - size * 100 / length in the archive's 32-bit signed arithmetic, shown as a 16-bit
// number; an empty file counts its quotient as -1.
int savings_factor(std::uint32_t size, std::uint32_t length) {
  auto product = static_cast<std::int32_t>(size * 100u);
  auto divisor = static_cast<std::int32_t>(length);
  std::int32_t quotient;
  if (divisor == 0) {
    quotient = -1;
  } else if (divisor == -1) {
    quotient = static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(product));
  } else {
    quotient = product / divisor;
  }
  return static_cast<std::int16_t>(
      static_cast<std::uint32_t>(100 - static_cast<std::int64_t>(quotient)));
}

}  // namespace

void list_entry(const EntryHeader& header) {
  char name[ENTRY_NAME_SIZE + 1] = {};
  std::memcpy(name, header.name, ENTRY_NAME_SIZE);
  // A name with control characters may take more than its column.
  print("%-12s  %8ld  ", ShownName(std::string_view(name)).c_str(),
        static_cast<long>(static_cast<std::int32_t>(header.length)));
  if (opt_verbose_list) {
    print("%s", stowage_name(entry_method));
    print("  %3d%%  ", savings_factor(header.size, header.length));
    print("%8ld  ", static_cast<long>(static_cast<std::int32_t>(header.size)));
  }
  int day = header.date & 0x1F;
  int month = (header.date >> 5) & 0x0F;
  int year = ((header.date >> 9) + 80) % 100;
  print("%2d %3s %02d", day, month >= 1 && month <= 12 ? MONTH_NAMES[month - 1] : NO_MONTH, year);
  if (opt_verbose_list) {
    int hours = header.time >> 11;
    int minutes = (header.time >> 5) & 0x3F;
    // A 12-hour clock: midnight is 12 a.m. and noon 12 p.m.
    char half = hours >= 12 ? 'p' : 'a';
    if (hours == 0) {
      hours = 12;
    } else if (hours > 12) {
      hours -= 12;
    }
    print("  %2d:%02d%c  %04x", hours, minutes, half, header.crc);
  }
  print("\n");
}

void cmd_list(int count, char** names) {
  print("Name          Length  ");
  if (opt_verbose_list) print("  Stowage    SF   Size now");
  print("  Date     ");
  if (opt_verbose_list) print("  Time    CRC");
  print("\n");
  print("============  ========");
  if (opt_verbose_list) print("  ========  ====  ========");
  print("  =========");
  if (opt_verbose_list) print("  ======  ====");
  print("\n");

  NameWords words(count, names);
  open_archive(0);
  EntryHeader header;
  while (read_header(header, archive_stream.get())) {
    // The match upper-cases the name, and the line shows it so.
    char name[ENTRY_NAME_SIZE + 1] = {};
    std::memcpy(name, header.name, ENTRY_NAME_SIZE);
    if (words.select(name)) {
      std::memcpy(header.name, name, ENTRY_NAME_SIZE);
      list_entry(header);
    }
    skip_bytes(*archive_stream, header.size);
  }
  close_archive(0);
}

}  // namespace keg
