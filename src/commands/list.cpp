// Commands l and v: a table of the archive's entries, short or long.
#include <exception>

#include "commands/commands.h"
#include "commands/entry_selection.h"
#include "commands/json_lines.h"
#include "commands/name_words.h"

namespace keg {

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

// name: as shown, which may differ from the header's.
void list_entry(const Session& s, const EntryHeader& header, const char* name) {
  // A name with control characters may take more than its column.
  print("%-12s  %8ld  ", ShownName(std::string_view(name)).c_str(),
        static_cast<long>(static_cast<std::int32_t>(header.length)));
  if (s.opt_verbose_list) {
    print("%s", stowage_name(header.method));
    print("  %3d%%  ", savings_factor(header.size, header.length));
    print("%8ld  ", static_cast<long>(static_cast<std::int32_t>(header.size)));
  }
  int day = header.date & 0x1F;
  int month = (header.date >> 5) & 0x0F;
  int year = ((header.date >> 9) + 80) % 100;
  print("%2d %3s %02d", day, month >= 1 && month <= 12 ? MONTH_NAMES[month - 1] : NO_MONTH, year);
  if (s.opt_verbose_list) {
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

// The next entry, as ArchiveReader::next, for the JSON listing: what the walk prints (a warning
// for each stray byte, and the words that end the run at a method newer than this program
// knows) is printed as objects in its place. errors counts the stray bytes, warned about or not.
bool next_entry_as_json(ArchiveReader& archive, EntryHeader& header, std::int64_t& errors) {
  std::string said;
  std::exception_ptr ended;
  bool entry = false;
  {
    OutputCapture capture(said);
    try {
      entry = archive.next(header);
    } catch (...) {
      ended = std::current_exception();
    }
  }
  // The stray bytes' warnings come first, one line each.
  const int strays = archive.session().opt_warnings ? archive.last_step().stray_bytes : 0;
  std::size_t warnings_end = 0;
  for (int i = 0; i < strays && warnings_end < said.size(); ++i) {
    std::size_t lf = said.find('\n', warnings_end);
    warnings_end = lf == std::string::npos ? said.size() : lf + 1;
  }
  print_json_messages("warning", std::string_view(said).substr(0, warnings_end));
  print_json_messages("error", std::string_view(said).substr(warnings_end));
  if (ended) std::rethrow_exception(ended);
  errors += archive.last_step().stray_bytes;
  return entry;
}

// l and v with --json: an object for each entry, then the summary.
void list_as_json(Session& s, int count, Words names) {
  keep_standard_output_line_ends(true);
  NameWords words(count, names);
  s.open_archive(0);
  ArchiveReader archive(s, s.archive_stream.get());
  EntryHeader header;
  std::int64_t entries = 0;
  std::int64_t length = 0;
  std::int64_t size = 0;
  std::int64_t errors = 0;
  while (next_entry_as_json(archive, header, errors)) {
    if (words.select(header)) {
      EntryName name(header);
      if (!words.empty()) upper_case_in_place(name.text);
      JsonLine("entry")
          .entry(header, name.c_str())
          .number("savings", savings_factor(header.size, header.length))
          .print();
      ++entries;
      length += static_cast<std::int32_t>(header.length);
      size += static_cast<std::int32_t>(header.size);
    }
    archive.skip(header.size);
  }
  s.close_archive(0);
  JsonLine("summary")
      .number("entries", entries)
      .number("length", length)
      .number("size", size)
      .number("errors", errors)
      .print();
}

}  // namespace

void cmd_list(Session& s, int count, Words names) {
  if (s.opt_json) {
    list_as_json(s, count, names);
    return;
  }
  print("Name          Length  ");
  if (s.opt_verbose_list) print("  Stowage    SF   Size now");
  print("  Date     ");
  if (s.opt_verbose_list) print("  Time    CRC");
  print("\n");
  print("============  ========");
  if (s.opt_verbose_list) print("  ========  ====  ========");
  print("  =========");
  if (s.opt_verbose_list) print("  ======  ====");
  print("\n");

  NameWords words(count, names);
  s.open_archive(0);
  ArchiveReader archive(s, s.archive_stream.get());
  EntryHeader header;
  while (archive.next(header)) {
    if (words.select(header)) {
      // A name picked by a word is shown as the match saw it: upper case.
      EntryName name(header);
      if (!words.empty()) upper_case_in_place(name.text);
      list_entry(s, header, name.c_str());
    }
    archive.skip(header.size);
  }
  s.close_archive(0);
}

}  // namespace keg
