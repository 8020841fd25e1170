// The test command (t): every entry is unpacked to nowhere and its CRC and length compared. The
// walk takes the reader's steps one by one, so that damage is counted instead of ending the run:
// every kind of damage is one error, and the walk goes on after it wherever the archive still
// shows where the next entry starts.
//
// Each step of the walk is a job of the entry pipeline: its work unpacks the step's entry with
// the thread's own decoder, from positioned reads (on one thread, from the archive's stream where
// the walk left it); its turn says what the step came to. The walk finds every entry (and every
// piece of damage) without unpacking any, a few hundred steps per thread ahead of the step being
// said at most.
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>

#include "commands/commands.h"
#include "commands/entry_selection.h"
#include "commands/test_report.h"
#include "commands/unpack_tools.h"
#include "jobs/pipeline.h"

namespace keg {

namespace {

// What one step of the walk found.
struct TestStep {
  enum Kind { entry, stray, end_of_file, cut_short, fatal } kind = fatal;
  EntryHeader header;
  std::int64_t data_start = 0;
  std::exception_ptr error;  // fatal: what ended the walk there
  DecodeResult result;
};

// The walk alone, one step at a time, as far as one thread's would go: it stops at the end
// marker, at the end of the file, at an entry cut short, or after more than twenty pieces of
// damage of its own.
class TestWalk {
 public:
  TestWalk(ArchiveReader& archive, std::int64_t archive_size)
      : archive_(archive), archive_size_(archive_size) {}

  // The next step into step; false once the walk has ended.
  bool next(TestStep& step) {
    if (ended_ || damage_ > 20) return false;
    step.kind = TestStep::fatal;
    try {
      // Past the data of the entry before, whatever its unpacking read of them.
      if (next_header_ >= 0) archive_.stream().seek(next_header_, Whence::set);
      next_header_ = -1;
      ArchiveReader::Mark mark = archive_.read_mark(step.header);
      if (mark == ArchiveReader::Mark::end_marker) {
        ended_ = true;
        return false;
      }
      if (mark == ArchiveReader::Mark::end_of_file) {
        step.kind = TestStep::end_of_file;
      } else if (mark == ArchiveReader::Mark::stray) {
        step.kind = TestStep::stray;
        ++damage_;
      } else if (!archive_.read_record(step.header) ||
                 archive_.tell() + static_cast<std::int64_t>(step.header.size) > archive_size_) {
        step.kind = TestStep::cut_short;
      } else {
        step.kind = TestStep::entry;
        step.data_start = archive_.tell();
        next_header_ = step.data_start + static_cast<std::int64_t>(step.header.size);
      }
    } catch (...) {
      step.error = std::current_exception();
    }
    if (step.kind != TestStep::entry && step.kind != TestStep::stray) ended_ = true;
    return true;
  }

 private:
  ArchiveReader& archive_;
  const std::int64_t archive_size_;
  std::int64_t next_header_ = -1;  // once an entry was found: where the next step begins
  int damage_ = 0;
  bool ended_ = false;
};

// Steps walked ahead per thread: enough that the threads are not held up by an entry much larger
// than those after it; the steps are small and unpack nothing ahead.
constexpr std::size_t kStepsPerThread = 256;

// The unpacking of the walk's entries on one thread, with its own tools.
EntryPipeline<TestStep>::Work unpack_steps(WorkOn on, FileStream& archive_stream) {
  auto tools = std::make_shared<UnpackTools>(on, archive_stream);
  return [tools](TestStep& step) {
    if (step.kind != TestStep::entry) return;
    ByteStream& in = tools->entry_data(step.data_start, step.header.size);
    step.result = decode_entry(tools->decoder(), in, nullptr, step.header, step.header.method);
  };
}

// Says what a step came to, counting its errors; false once the test goes no further.
bool say_step(Session& s, TestReport& report, TestStep& step, int& error_count) {
  switch (step.kind) {
    case TestStep::fatal:
      std::rethrow_exception(step.error);
    case TestStep::end_of_file:
      // Every archive ends with its end marker: without it, it was cut short.
      report.archive_truncated();
      ++error_count;
      return false;
    case TestStep::stray:
      report.stray_byte();
      ++error_count;
      return error_count <= 20;
    case TestStep::cut_short:
      // A header cut short by the end of the file keeps what arrived (the name, as far as it
      // goes) and ends the walk: nothing after it can be read as an entry. So does a stated size
      // that runs past the end.
      report.truncated_in_file(step.header);
      ++error_count;
      return false;
    case TestStep::entry:
      break;
  }
  // Damaged data may stop the decoder anywhere inside them; the size says where the next entry
  // begins, so one damaged entry is one error, not a run of stray bytes after it.
  report_unpacked(s, step.result, step.header);
  if (step.result.status != DecodeStatus::ok) {
    s.note_problem();
    ++error_count;
  }
  report.entry(step.header, step.result);
  return error_count <= 20;
}

}  // namespace

void cmd_test(Session& s) {
  TestReport report(s);
  s.open_archive(0);
  ArchiveReader archive(s, s.archive_stream.get());
  TestWalk walk(archive, s.archive_stream->file_size());

  int error_count = 0;
  EntryPipeline<TestStep> pipeline(
      s.threads, kStepsPerThread * static_cast<std::size_t>(s.threads),
      [&stream = *s.archive_stream](WorkOn on) { return unpack_steps(on, stream); },
      [&](TestStep& step) { return say_step(s, report, step, error_count); });
  for (TestStep step; walk.next(step); step = TestStep()) {
    if (!pipeline.add(std::move(step))) break;
  }
  pipeline.finish();

  if (error_count != 0) s.note_problem();
  report.summary(error_count);
  s.close_archive(0);
}

}  // namespace keg
