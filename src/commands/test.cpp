// The test command (t): every entry is unpacked to nowhere and its CRC and length compared. The
// walk takes the reader's steps one by one, so that damage is counted instead of ending the run:
// every kind of damage is one error, and the walk goes on after it wherever the archive still
// shows where the next entry starts.
//
// On several threads the walk is made first, by the main thread, and finds every entry (and
// every piece of damage) without unpacking any; workers unpack the entries from positioned
// reads, each with its own decoder, and the main thread says what each step of the walk came
// to, in order, exactly as one thread does, waiting for an entry's result when its turn comes.
#include <atomic>
#include <cstdint>
#include <exception>
#include <thread>
#include <vector>

#include "commands/commands.h"
#include "commands/entry_selection.h"

namespace keg {

namespace {

// What one step of the walk found.
struct TestStep {
  enum Kind { entry, stray, end_of_file, cut_short, fatal } kind;
  EntryHeader header;
  std::int64_t data_start = 0;
  std::exception_ptr error;  // fatal: what ended the walk there
  DecodeResult result;
  std::atomic<bool> done{false};  // entry: unpacked, result set
};

// The walk alone, as far as one thread's would go: it stops at the end marker, at the end of
// the file, at an entry cut short, or after more than twenty pieces of damage of its own.
std::vector<std::unique_ptr<TestStep>> walk(ArchiveReader& archive, std::int64_t archive_size) {
  std::vector<std::unique_ptr<TestStep>> steps;
  int damage = 0;
  while (damage <= 20) {
    auto step = std::make_unique<TestStep>();
    step->kind = TestStep::fatal;
    try {
      ArchiveReader::Mark mark = archive.read_mark(step->header);
      if (mark == ArchiveReader::Mark::end_marker) break;
      if (mark == ArchiveReader::Mark::end_of_file) {
        step->kind = TestStep::end_of_file;
      } else if (mark == ArchiveReader::Mark::stray) {
        step->kind = TestStep::stray;
        ++damage;
      } else if (!archive.read_record(step->header) ||
                 archive.tell() + static_cast<std::int64_t>(step->header.size) > archive_size) {
        step->kind = TestStep::cut_short;
      } else {
        step->kind = TestStep::entry;
        step->data_start = archive.tell();
        archive.stream().seek(step->data_start + static_cast<std::int64_t>(step->header.size),
                              Whence::set);
      }
    } catch (...) {
      step->error = std::current_exception();
    }
    TestStep::Kind kind = step->kind;
    steps.push_back(std::move(step));
    if (kind != TestStep::entry && kind != TestStep::stray) break;
  }
  return steps;
}

}  // namespace

void cmd_test(Session& s) {
  s.open_archive(0);
  ArchiveReader archive(s, s.archive_stream.get());
  const std::int64_t archive_size = s.archive_stream->file_size();

  // On several threads, every entry is unpacked ahead by the workers.
  std::vector<std::unique_ptr<TestStep>> steps;
  std::vector<TestStep*> entries;
  std::atomic<std::size_t> next{0};  // the next entry a worker takes up
  // Stopped (and joined) however the command ends: a fatal error at an entry ends it while
  // workers still unpack later ones.
  struct Workers {
    std::vector<std::thread> threads;
    std::atomic<bool> stopped{false};
    void stop() {
      stopped = true;
      for (auto& thread : threads) thread.join();
      threads.clear();
    }
    ~Workers() { stop(); }
  } workers;
  if (s.threads > 1) {
    steps = walk(archive, archive_size);
    for (auto& step : steps) {
      if (step->kind == TestStep::entry) entries.push_back(step.get());
    }
    int threads = static_cast<int>(std::min<std::size_t>(s.threads, entries.size()));
    const int fd = s.archive_stream->fd();
    for (int i = 0; i < threads; ++i) {
      workers.threads.emplace_back([&, fd] {
        leave_signals_to_main_thread();
        Decoder decoder;
        for (std::size_t k; !workers.stopped && (k = next.fetch_add(1)) < entries.size();) {
          TestStep& step = *entries[k];
          PositionedReader in(fd, step.data_start);
          step.result = decode_entry(decoder, in, nullptr, step.header, step.header.method);
          step.done = true;
          step.done.notify_one();
        }
      });
    }
  }

  Decoder decoder;
  std::size_t taken = 0;
  int error_count = 0;
  while (error_count <= 20) {
    EntryHeader header;
    TestStep* step = nullptr;
    ArchiveReader::Mark mark;
    if (s.threads > 1) {
      if (taken == steps.size()) break;  // the end marker
      step = steps[taken++].get();
      if (step->error) std::rethrow_exception(step->error);
      header = step->header;
      mark = step->kind == TestStep::stray         ? ArchiveReader::Mark::stray
             : step->kind == TestStep::end_of_file ? ArchiveReader::Mark::end_of_file
                                                   : ArchiveReader::Mark::entry;
    } else {
      mark = archive.read_mark(header);
    }
    if (mark == ArchiveReader::Mark::end_of_file) {
      // Every archive ends with its end marker: without it, it was cut short.
      print("Archive truncated\n");
      ++error_count;
      break;
    }
    if (mark == ArchiveReader::Mark::stray) {
      if (s.opt_warnings)
        print("%s is not an archive, or is out of sync\n", caret_form(s.archive_name).c_str());
      ++error_count;
      continue;
    }
    if (mark == ArchiveReader::Mark::end_marker) break;

    // A header cut short by the end of the file keeps what arrived (the name, as far as it
    // goes) and ends the walk: nothing after it can be read as an entry. So does a stated size
    // that runs past the end (compared in 64 bits: 2 GiB or more must not wrap round and pass).
    if (step != nullptr
            ? step->kind == TestStep::cut_short
            : !archive.read_record(header) ||
                  archive.tell() + static_cast<std::int64_t>(header.size) > archive_size) {
      print("Archive truncated in file %s\n", ShownName(header).c_str());
      ++error_count;
      break;
    }
    DecodeStatus status;
    if (step != nullptr) {
      step->done.wait(false);
      report_unpacked(s, step->result, header);
      if (step->result.status != DecodeStatus::ok) s.note_problem();
      status = step->result.status;
    } else {
      // Damaged data may stop the decoder anywhere inside them; the size says where the next
      // entry begins, so one damaged entry is one error, not a run of stray bytes after it.
      status = decode_and_pass(decoder, archive, nullptr, header).status;
    }
    if (status != DecodeStatus::ok) {
      ++error_count;
    } else {
      print("File %s is okay\n", ShownName(header).c_str());
    }
  }
  workers.stop();

  if (error_count != 0) s.note_problem();
  if (error_count > 20) {
    print("More than twenty errors detected\n");
  } else if (error_count != 0) {
    print("%d errors detected\n", error_count);
  } else {
    print("No errors detected\n");
  }
  s.close_archive(0);
}

}  // namespace keg
