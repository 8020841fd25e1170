/*
 * Runs small lambdas in child processes and checks the console streams from outside, by the bytes
 * they leave and the status they return. The output tests cover line feed translation, the order
 * of the two streams, and how a failed write reaches the caller through the flush. The input tests
 * feed a prepared text to the child, which echoes what it read through the output stream or
 * compares it itself. Inside a child a failure shows as a distinct return value, which the parent
 * then checks.
 */
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform_test_util.h"

namespace keg {
namespace {

using test::ChildRun;
using test::run_in_child;
using test::TempDir;

// Puts a CR before each line feed without looking at what precedes it, so "already\r\n" becomes
// "already\r\r\n".
std::string cr_lf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TEST(StandardOutput, EveryLineFeedGoesOutAsCrLf) {
  TempDir dir;
  // In the last text the CR is output byte 8192 and its LF byte 8193, so the pair straddles an
  // 8192-byte boundary.
  const std::vector<std::string> texts = {
      "line\n",
      "a\nb\n\nc",
      "already\r\n",  // the CR is the program's own byte: it stays, and gets one more
      "no line feed",
      std::string(20000, '\n'),  // twice its size once translated, across many buffers
      std::string(8191, 'x') + "\n" + std::string(3, 'y'),
  };
  for (const std::string& text : texts) {
    // Standard output gets the text byte by byte and standard error gets it as one block, so both
    // ways in must translate alike.
    ChildRun run = run_in_child(dir, "", [&] {
      for (char c : text) standard_output().put(c);
      standard_error().write(text.data(), text.size());
      return flush_standard_streams() ? 0 : 1;
    });
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, cr_lf(text)) << test::to_hex(text.substr(0, 40));
    EXPECT_EQ(run.err, cr_lf(text));
  }
}

TEST(StandardOutput, WhatWasPrintedComesOutBeforeAnErrorMessage) {
  TempDir dir;
  std::string both = dir.file("both");
  // Both streams share one file, so its contents show the order of the writes. The first text has
  // no line feed and the lambda never flushes standard output: flushing standard error has to
  // bring it out first.
  ChildRun run = run_in_child(
      dir, "",
      [] {
        print_to(standard_output(), "Adding file: A.TXT  ");
        print_to(standard_error(), "\nABORT:- Write fail\n");
        standard_error().flush();
        print_to(standard_output(), "after\n");
        return 0;
      },
      both, both);
  EXPECT_EQ(run.out, "Adding file: A.TXT  \r\nABORT:- Write fail\r\nafter\r\n");
}

TEST(StandardOutput, WriteErrorsAreReportedByTheFlush) {
  TempDir dir;
  // On /dev/full writes fail for lack of space. The print may merely fill a buffer, so the flush
  // is where the loss must show; 7 means it did.
  ChildRun full = run_in_child(
      dir, "",
      [] {
        print_to(standard_output(), "lost\n");
        if (!flush_standard_streams()) return 7;
        return 0;
      },
      "/dev/full");
  EXPECT_EQ(full.status, 7);

  ChildRun error_full = run_in_child(
      dir, "",
      [] {
        print_to(standard_error(), "lost\n");
        return flush_standard_streams() ? 0 : 7;
      },
      "", "/dev/full");
  EXPECT_EQ(error_full.status, 7);

  // A closed pipe: the write fails with EPIPE instead of killing the process.
  ChildRun pipe_closed = run_in_child(dir, "", [] {
    int ends[2];
    if (pipe(ends) != 0) return 100;
    // If the child kept the reading end open it would itself count as a reader, and the writes
    // would fill the pipe and block instead of failing.
    close(ends[0]);
    dup2(ends[1], 1);
    close(ends[1]);
    int last = 0;
    // A buffered put succeeds until the buffer is written out, so the loop goes on until one
    // fails; the bound ends it if none does.
    for (int i = 0; i < 100000 && last >= 0; ++i) last = standard_output().put('x');
    if (last != -1 || !standard_output().write_failed()) return 8;
    struct sigaction now {};
    // With a null new action sigaction just reads the current one. SIGPIPE must be ignored, since
    // by default it kills the process.
    if (sigaction(SIGPIPE, nullptr, &now) != 0 || now.sa_handler != SIG_IGN) return 9;
    return flush_standard_streams() ? 0 : 7;
  });
  EXPECT_EQ(pipe_closed.status, 7);
}

// Each line read by read_answer_line, with "|" after it; "$" once it reported the end.
std::string answers(const std::string& input) {
  TempDir dir;
  ChildRun run = run_in_child(dir, input, [] {
    char line[100];
    // The bound turns a reader that never reports the end into status 10 instead of a hang.
    for (int i = 0; i < 200; ++i) {
      bool more = read_answer_line(line);
      if (!more) {
        if (line[0] != '\0') return 9;
        standard_output().write("$", 1);
        return 0;
      }
      standard_output().write(line, strlen(line));
      standard_output().write("|", 1);
    }
    return 10;
  });
  EXPECT_EQ(run.status, 0) << test::to_hex(input.substr(0, 40));
  // Undo the output stream's own translation.
  std::string out;
  // Drops one CR per line feed. A CR LF wrongly left in a line goes out as CR CR LF and comes back
  // as CR LF, so it still shows.
  for (std::size_t i = 0; i < run.out.size(); ++i) {
    if (run.out[i] == '\r' && i + 1 < run.out.size() && run.out[i + 1] == '\n') continue;
    out += run.out[i];
  }
  return out;
}

TEST(ReadAnswerLine, LinesAsDosTextInput) {
  struct Case {
    std::string input;
    std::string lines;
  };
  const std::string long_line(150, 'a');
  // A line holds at most 99 characters and the terminator: 150 letters come as 99, then 51 with
  // the line feed. With 98 letters the line feed still fits; with 99 it becomes an answer of its
  // own. Ctrl-Z ends the input even in mid-line.
  const Case cases[] = {
      {"", "$"},
      {"y\n", "y\n|$"},
      {"yes\r\nno\r\n", "yes\n|no\n|$"},
      {"\r\n", "\n|$"},
      {"last line without end", "last line without end|$"},
      {"lone\rcr\n", "lone\rcr\n|$"},
      {"cr at end\r", "cr at end\r|$"},
      {"y\x1Aignored\nn\n", "y|$"},
      {"\x1Ay\n", "$"},
      {"n\r\x1A", "n\r|$"},
      {long_line + "\n", std::string(99, 'a') + "|" + std::string(51, 'a') + "\n|$"},
      {std::string(98, 'b') + "\r\nc\n", std::string(98, 'b') + "\n|c\n|$"},
      {std::string(99, 'b') + "\n", std::string(99, 'b') + "|\n|$"},
      // A CR LF split between two reads of the input.
      {std::string(8191, 'd') + "\r\nz\n",
       std::string(99 * 82, 'd') + std::string(73, 'd') + "\nz\n"},
  };
  for (const Case& c : cases) {
    std::string got = answers(c.input);
    // The long input is cut into 99-byte pieces, so the bars are taken out and just the text is
    // compared; "$" is added because this case's expected text lacks it.
    if (c.input.size() > 8000) {
      std::string flat;
      for (char ch : got) {
        if (ch != '|') flat += ch;
      }
      EXPECT_EQ(flat, c.lines + "$");
      continue;
    }
    EXPECT_EQ(got, c.lines) << test::to_hex(c.input.substr(0, 40));
  }
}

TEST(StandardInput, ReadsBytesUntranslatedButForCrLfAndCtrlZ) {
  TempDir dir;
  std::string input = "\x01\x90\xFF\r\r\n\n\x1A\x02";
  ChildRun run = run_in_child(dir, input, [] {
    std::string got;
    // The int keeps the byte 0xFF, which is 255, apart from the -1 that marks the end.
    for (int c; (c = standard_input().get()) >= 0;) got += static_cast<char>(c);
    // The end must last: a further get may not go on to the \x02 behind the Ctrl-Z.
    if (!standard_input().at_end() || standard_input().get() != -1) return 3;
    return got == std::string("\x01\x90\xFF\r\n\n") ? 0 : 4;
  });
  EXPECT_EQ(run.status, 0);
}

}  // namespace
}  // namespace keg
