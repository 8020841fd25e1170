// The words of the test command, as text or as JSON Lines (see test_report.h).
#include "commands/test_report.h"

#include "commands/json_lines.h"

namespace keg {

namespace {

// Why an entry failed, by the name the JSON listing documents.
const char* problem_name(const DecodeResult& result) {
  // Meant for a failed result only: an ok status would fall through to the default and still get a
  // name, "length".
  switch (result.status) {
    case DecodeStatus::unknown_method:
      return "unknown_method";
    case DecodeStatus::invalid_tree:
      return "invalid_tree";
    case DecodeStatus::looping_links:
      return "looping_links";
    default:
      // Both flags are tested together first, or an entry with both faults would be named "crc"
      // alone.
      if (result.crc_differs && result.length_differs) return "crc_and_length";
      return result.crc_differs ? "crc" : "length";
  }
}

}  // namespace

TestReport::TestReport(const Session& s) : s_(s) {
  // The setting outlives this object; run_split switches it off once the streams are flushed.
  if (s.opt_json) keep_standard_output_line_ends(true);
}

void TestReport::archive_truncated() {
  if (s_.opt_json) {
    JsonLine("error").text("message", "Archive truncated").print();
  } else {
    print("Archive truncated\n");
  }
}

void TestReport::stray_byte() {
  // The test stands before the choice of form, so w silences the JSON warning too.
  if (!s_.opt_warnings) return;
  std::string message = caret_form(s_.archive_name) + " is not an archive, or is out of sync";
  if (s_.opt_json) {
    JsonLine("warning").text("message", message).print();
  } else {
    print("%s\n", message.c_str());
  }
}

void TestReport::truncated_in_file(const EntryHeader& header) {
  std::string message = std::string("Archive truncated in file ") + ShownName(header).c_str();
  if (s_.opt_json) {
    // The message holds the name as shown, while the name field is given the header's own view of
    // it.
    JsonLine("error").text("message", message).name(header.name_view()).print();
  } else {
    print("%s\n", message.c_str());
  }
}

void TestReport::entry(const EntryHeader& header, const DecodeResult& result) {
  // A failure was told by its warnings as the entry was unpacked.
  if (s_.opt_json) {
    entry_as_json(header, result);
  } else if (result.status == DecodeStatus::ok) {
    print("File %s is okay\n", ShownName(header).c_str());
  }
}

void TestReport::entry_as_json(const EntryHeader& header, const DecodeResult& result) {
  const bool passed = result.status == DecodeStatus::ok;
  JsonLine line("entry");
  line.entry(header, header.name_view()).boolean("passed", passed);
  if (passed) {
    // The key is written for a passing entry too, so each entry object has a "problem".
    line.null("problem");
  } else {
    line.text("problem", problem_name(result));
  }
  line.print();
  // Failed entries count in the totals as well, and only the JSON summary reads them.
  ++entries_;
  // The value passes through signed 32 bits before joining the 64-bit total: 0xFFFFFFFF adds -1.
  length_ += static_cast<std::int32_t>(header.length);
  size_ += static_cast<std::int32_t>(header.size);
}

void TestReport::summary(int errors) {
  if (s_.opt_json) {
    // The totals are complete only after the last call of entry(), and the error count is given as
    // it is, even above 20.
    JsonLine("summary")
        .number("entries", entries_)
        .number("length", length_)
        .number("size", size_)
        .number("errors", errors)
        .print();
  } else if (errors > 20) {
    print("More than twenty errors detected\n");
  } else if (errors != 0) {
    // Reached for 20 errors but not for 21, which the branch above takes.
    print("%d errors detected\n", errors);
  } else {
    print("No errors detected\n");
  }
}

}  // namespace keg
