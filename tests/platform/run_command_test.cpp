/*
 * Checks how run_command starts the interpreter named by COMSPEC, using a shell script that writes
 * its arguments, directory, one marked variable and its ignored signals to a record file. The
 * fixture sets up the script and environment before each test and puts COMSPEC back afterwards.
 * The test that looks at output goes through run(), which forks and passes the result back in a
 * file; the other tests call run_command in the test process itself. The tests then compare the
 * record, or its absence, with what was asked for.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/abort_cleanup.h"
#include "platform/platform.h"
#include "platform_test_util.h"

namespace keg {
namespace {

using test::read_file;

// A command interpreter of the test's own that writes down how it was started.
class RunCommand : public test::InTempDir {
 protected:
  void SetUp() override {
    InTempDir::SetUp();
    const char* comspec = std::getenv("COMSPEC");
    // Copied before setenv below, which may invalidate the pointer from getenv. The separate flag
    // keeps an unset COMSPEC apart from an empty one.
    if (comspec) old_comspec_ = comspec;
    had_comspec_ = comspec != nullptr;
    record_ = dir_.file("record");
    interpreter_ = dir_.file("fake-interpreter");
    // The script ends with 3 so that its own exit status cannot be mistaken for the 0 expected
    // from run_command.
    test::write_file(interpreter_,
                     "#!/bin/sh\n"
                     "{ printf '%s\\n' \"$#\" \"$1\" \"$2\"; pwd; printf '%s\\n' \"$KEG_MARK\";\n"
                     "  grep '^SigIgn' /proc/$$/status; } > \"$RECORD\"\n"
                     "echo child\n"
                     "exit 3\n");
    ASSERT_EQ(chmod(interpreter_.c_str(), 0755), 0);
    setenv("COMSPEC", interpreter_.c_str(), 1);
    setenv("RECORD", record_.c_str(), 1);
    setenv("KEG_MARK", "inherited", 1);
  }
  void TearDown() override {
    if (had_comspec_) {
      setenv("COMSPEC", old_comspec_.c_str(), 1);
    } else {
      unsetenv("COMSPEC");
    }
    unsetenv("RECORD");
    unsetenv("KEG_MARK");
    InTempDir::TearDown();
  }
  // The record's lines: argument count, the two arguments, directory, KEG_MARK, SigIgn.
  std::vector<std::string> record() {
    std::vector<std::string> lines;
    std::string text = read_file(record_);
    for (std::size_t start = 0; start < text.size();) {
      std::size_t end = text.find('\n', start);
      // Empty lines are kept, so each field stays at its index: "2\n\nx\n" gives "2", "" and "x".
      // Without a final newline, end is npos and substr stops at the end of the text.
      lines.push_back(text.substr(start, end - start));
      start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
  }
  // Runs the command in a child so that standard output can be looked at.
  test::ChildRun run(const std::string& command, int& result) {
    // The child's memory is a copy, so the result has to come back through a file.
    std::string result_file = dir_.file("result");
    test::ChildRun child = test::run_in_child(dir_, "", [&] {
      install_abort_signal_handlers();
      print_to(standard_output(), "before\n");
      int r = run_command(command.c_str());
      test::write_file(result_file, std::to_string(r));
      return 0;
    });
    result = std::atoi(read_file(result_file).c_str());
    return child;
  }

  std::string record_;
  std::string interpreter_;
  std::string old_comspec_;
  bool had_comspec_ = false;
};

TEST_F(RunCommand, StartsTheInterpreterDirectlyWithSlashCAndTheCommand) {
  // The second command is full of shell syntax and must arrive unexpanded as one argument. The
  // third has the greatest length accepted here, 123 characters.
  const std::string commands[] = {
      "$KEGTEMP",
      "echo a; rm -rf / > out `id` $HOME * 'q' \"d\" | x && y",
      std::string(123, 'c'),
  };
  for (const std::string& command : commands) {
    // Without this, a run that never reached the script would be judged by the previous record.
    unlink(record_.c_str());
    int result = -2;
    test::ChildRun child = run(command, result);
    EXPECT_EQ(result, 0) << command;            // the interpreter's exit status is not looked at
    EXPECT_EQ(child.out, "before\r\nchild\n");  // our output was written out first
    auto lines = record();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "2");
    EXPECT_EQ(lines[1], "/C");
    EXPECT_EQ(lines[2], command);
    EXPECT_EQ(lines[3], dir_.path());
    EXPECT_EQ(lines[4], "inherited");
    // The child gets SIGPIPE, SIGXFSZ and SIGINT as usual, whatever KEG does with them.
    unsigned long ignored = std::stoul(lines[5].substr(lines[5].find(':') + 1), nullptr, 16);
    // Signal n is bit n - 1 of the mask: SIGINT, number 2, is 0x2.
    EXPECT_EQ(ignored & (1ul << (SIGPIPE - 1)), 0u);
    EXPECT_EQ(ignored & (1ul << (SIGXFSZ - 1)), 0u);
    EXPECT_EQ(ignored & (1ul << (SIGINT - 1)), 0u);
  }
}

TEST_F(RunCommand, RunsInTheCurrentDirectory) {
  ASSERT_EQ(mkdir("sub", 0755), 0);
  ASSERT_EQ(chdir("sub"), 0);
  ASSERT_EQ(run_command("X"), 0);
  EXPECT_EQ(record().at(3), dir_.path() + "/sub");
}

TEST_F(RunCommand, CannotRun) {
  // One character more than the longest command accepted above.
  EXPECT_EQ(run_command(std::string(124, 'c').c_str()), -1);
  std::string not_executable = dir_.file("plain");
  test::write_file(not_executable, "#!/bin/sh\n");
  const char* interpreters[] = {"/no/such/interpreter", not_executable.c_str(), ""};
  for (const char* interpreter : interpreters) {
    setenv("COMSPEC", interpreter, 1);
    EXPECT_EQ(run_command("X"), -1) << interpreter;
  }
  unsetenv("COMSPEC");
  EXPECT_EQ(run_command("X"), -1);
  // The overlong command was tried with the working script in place, so it must have been refused
  // before anything started.
  EXPECT_FALSE(test::file_exists(record_));
}

}  // namespace
}  // namespace keg
