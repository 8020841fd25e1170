// The command driver: the command tail, the usage screen, the command word and its options,
// dispatch, and the ways a run ends.
#include <keg_build_time.h>
#include <keg_version.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "commands/commands.h"
#include "driver/driver.h"
#include "driver/long_options.h"

namespace keg {

namespace {

constexpr int MAX_WORDS = 30;
constexpr const char* COMMAND_LETTERS = "AUMDXEPLVTCR";

const char* const USAGE_LINES[] = {
    "Usage: KEG {aumdxerplvt}[bwn] <archive> [<filename> . . .]",
    "Where:   a,u = add files to archive",
    "         m   = move files to archive",
    "         d   = delete files from archive",
    "         x,e = extract files from archive",
    "         r   = run files from archive",
    "         p   = copy files from archive to stdout",
    "         l   = list files in archive",
    "         v   = verbose listing of files in archive",
    "         t   = test archive integrity",
    "         c   = convert entry to new packing method",
    "         b   = retain backup copy of archive",
    "         w   = suppress warning messages",
    "         n   = suppress notes and comments",
    "",
    "NOTE: All files must be in the current directory of the current disk.",
};

void write_error(const char* text) { standard_error().write(text, std::strlen(text)); }

// The additions for Linux users, listed by --help after the usage screen.
const char* const LONG_OPTION_LINES[] = {
    "Long options, before the command word:",
    "  --directory DIR    run as if started in DIR; the archive word is taken from where",
    "                     keg was started",
    "  --files-from FILE  the file names, one a line, from FILE (- for standard input),",
    "                     after those of the command line and without their limit",
    "  --null             with --files-from: the names end with a NUL byte, not a new line",
    "  --lowercase        x and e: new files get lower-case names",
    "  --explain          after a failure's message, the system's reason on standard error",
    "  --json             with l, v or t: JSON Lines, one object a line (see the README)",
    "  --raw              with p: the entries' bytes alone, exactly as stored (no heading,",
    "                     no line-end change); messages on standard error",
    "  --help, --version  this screen; the first line alone",
};

void print_banner() {
  print("KEG archive utility, version %s, built %s\n", KEG_VERSION, KEG_BUILD_TIME);
}

void print_usage() {
  print_banner();
  print("Free software; see the README for terms.\n\n");
  for (const char* line : USAGE_LINES) print("%s\n", line);
}

// Reads the command word into one command letter and the options; every error is fatal and
// the first one met from the left is the one reported.
char read_command_word(Session& s, const char* word) {
  char command = 0;
  for (const char* p = word; *p != 0; ++p) {
    char c = *p >= 'a' && *p <= 'z' ? static_cast<char>(*p - 'a' + 'A') : *p;
    if (std::strchr(COMMAND_LETTERS, c) != nullptr) {
      if (command != 0) fatal_error("Cannot mix %c and %c", command, c);
      command = c;
    } else if (c == 'B') {
      s.opt_keep_backup = 1;
    } else if (c == 'W') {
      s.opt_warnings = 0;
    } else if (c == 'N') {
      s.opt_notes = 0;
    } else if (c == 'K' || c == '-' || c == '/') {
      // accepted, no effect
    } else {
      fatal_error("%s is an unknown command", caret_form(std::string_view(&c, 1)).c_str());
    }
  }
  if (command == 0) fatal_error("I have nothing to do!");
  return command;
}

// More threads than this would only cost memory: no set of files keeps them busy.
constexpr int MAX_THREADS = 64;

// KEG_THREADS: a positive number; unset, every processor the run may use.
int thread_setting() {
  const char* value = std::getenv("KEG_THREADS");
  if (value == nullptr) return std::min(available_processors(), MAX_THREADS);
  long count = 0;
  const char* p = value;
  for (; *p >= '0' && *p <= '9' && count <= MAX_THREADS; ++p) count = count * 10 + (*p - '0');
  bool digits_only = p != value && std::strspn(p, "0123456789") == std::strlen(p);
  if (!digits_only || count < 1) {
    fatal_error("KEG_THREADS must be a positive number, not \"%s\"", caret_form(value).c_str());
  }
  return static_cast<int>(std::min<long>(count, MAX_THREADS));
}

void dispatch(Session& s, char command, int count, Words names) {
  switch (command) {
    case 'A':
    case 'U':
      cmd_add(s, count, names, 0);
      break;
    case 'M':
      cmd_add(s, count, names, 1);
      break;
    case 'D':
      cmd_delete(s, count, names);
      break;
    case 'X':
    case 'E':
      cmd_extract(s, count, names);
      break;
    case 'P':
      cmd_print(s, count, names);
      break;
    case 'V':
      s.opt_verbose_list = 1;
      cmd_list(s, count, names);
      break;
    case 'L':
      cmd_list(s, count, names);
      break;
    case 'T':
      cmd_test(s);
      break;
    case 'C':
      cmd_convert(s, count, names);
      break;
    case 'R':
      cmd_run(s, count, names);
      break;
    default:
      fatal_error("I don't know how to do %c yet!", command);
  }
}

int run_words(Session& s, const LongOptions& options, const std::vector<const char*>& words) {
  if (options.help || options.version || words.size() < 2) {
    // The two words every other tool answers; any other single word is a usage error.
    if (options.version) {
      print_banner();
      return 0;
    }
    print_usage();
    if (!options.help) return 1;
    print("\n");
    for (const char* line : LONG_OPTION_LINES) print("%s\n", line);
    return 0;
  }
  std::string archive_word = words[1];
  if (!options.directory.empty()) archive_word = enter_directory(options.directory, archive_word);
  s.form_archive_names(archive_word.c_str());
  char command = read_command_word(s, words[0]);
  // An option that the command does not take is a usage error, before anything is done.
  const char* misplaced = nullptr;
  if (options.lowercase && command != 'X' && command != 'E') {
    misplaced = "--lowercase goes with x and e";
  } else if (options.json && std::strchr("LVT", command) == nullptr) {
    misplaced = "--json goes with l, v or t";
  } else if (options.raw && command != 'P') {
    misplaced = "--raw goes with p";
  }
  if (misplaced != nullptr) {
    write_error("keg: ");
    write_error(misplaced);
    write_error("\n");
    return 1;
  }
  s.opt_lowercase_names = options.lowercase ? 1 : 0;
  s.opt_json = options.json;
  s.opt_explain = options.explain;
  s.opt_raw_print = options.raw ? 1 : 0;
  s.threads = thread_setting();
  // The files that workers hold open at once: a table grown now saves every later growth its
  // wait for the other threads.
  if (s.threads > 1) reserve_descriptors(64 + 24 * s.threads);
  dispatch(s, command, static_cast<int>(words.size()) - 2, words.data() + 2);
  return s.problems_noted() ? 2 : 0;
}

}  // namespace

// Splits tail in place (separators become terminators) into its words; false when there are
// more than the command line may hold.
bool split_command_tail(char* tail, std::vector<char*>& words) {
  words.clear();
  char* p = tail;
  while (*p != 0) {
    if (*p == ' ' || *p == '\t') {
      *p++ = 0;
      continue;
    }
    if (words.size() == MAX_WORDS) return false;
    words.push_back(p);
    while (*p != 0 && *p != ' ' && *p != '\t') ++p;
  }
  return true;
}

namespace {

int too_many_words() {
  write_error("\nTOO MANY ARGS");
  flush_standard_streams();
  return 130;
}

// The fatal message on standard error. With explain, the system's reason follows on a line of
// its own, and a write that failed for another reason than a full disk is not called one.
void write_abort(const FatalError& failure, bool explain) {
  const bool disk_full = failure.reason == ENOSPC || failure.reason == EDQUOT;
  std::string message = failure.message;
  if (explain && failure.reason != 0 && !disk_full && message == "Write fail (disk full?)") {
    message = "Write fail: " + failure.about;
  }
  write_error("\nABORT:- ");
  standard_error().write(message.data(), message.size());
  write_error("\n");
  if (explain && failure.reason != 0) {
    const std::string cause = "keg: " + failure.about + ": " + std::strerror(failure.reason) + "\n";
    standard_error().write(cause.data(), cause.size());
  }
}

// Runs the program on its words (the command word first) and ends it; every way of ending
// passes here.
int run_split(const LongOptions& options, const std::vector<const char*>& words) {
  int status = 0;
  FatalError fatal_failure;
  bool fatal = false;
  Session session;
  end_run_on_reader_gone(true);
  try {
    // Names of a list file follow those of the command line; the words live until the end.
    std::vector<std::string> listed;
    std::vector<const char*> all = words;
    if (!options.files_from.empty()) {
      listed = read_name_list(options.files_from, options.null_separated);
      if (all.size() >= 2) {
        for (const std::string& name : listed) all.push_back(name.c_str());
      }
    }
    status = run_words(session, options, all);
  } catch (const FatalError& error) {
    fatal = true;
    fatal_failure = error;
  } catch (const ProgramExit& exit) {
    status = exit.status;
  } catch (const std::bad_alloc&) {
    fatal = true;
    fatal_failure.message = "Out of memory";
  } catch (const std::exception& error) {
    // Whatever else a run may meet (a host call that failed where none was looked for) ends it
    // the same way: said, and the change undone.
    fatal = true;
    fatal_failure.message = std::string("Unexpected failure: ") + error.what();
  } catch (...) {
    fatal = true;
    fatal_failure.message = "Unexpected failure";
  }
  end_run_on_reader_gone(false);
  if (fatal && session.change_committed()) {
    // Past the commit point nothing undoes the change: the failure is a warning, and the
    // status says the change was made.
    standard_output().flush();
    session.warn_after_commit(fatal_failure.silent ? "Output reader gone after the change was made"
                                                   : fatal_failure.message.c_str());
    fatal = false;
    status = 2;
  }
  if (fatal) {
    // What standard output held goes out first, so the message stands after it.
    standard_output().flush();
    if (!fatal_failure.silent) {
      write_abort(fatal_failure, options.explain);
    }
    status = fatal_failure.status;
  }
  if (session.archive_stream) session.archive_stream->close();
  session.archive_stream.reset();
  if (session.old_stream) session.old_stream->close();
  session.old_stream.reset();
  // A change that did not complete is undone: the old archive back under its name, nothing
  // half-written left. After a completed change there is nothing left to undo.
  run_abort_steps();
  const bool flushed = flush_standard_streams();
  keep_standard_output_line_ends(false);
  send_messages_to_standard_error(false);
  if (!flushed && !fatal) {
    if (session.change_committed()) {
      // Only a message after the commit point can be lost here (those before it went out
      // then): the change stands, and the status says so.
      session.warn_after_commit(standard_stream_reader_gone()
                                    ? "Output reader gone after the change was made"
                                    : "Write fail (disk full?) after the change was made");
      flush_standard_streams();
      status = 2;
    } else if (standard_stream_reader_gone()) {
      // The reader went away: nobody is left to tell, and that is no disk fault.
      status = 141;
    } else {
      // Output that never arrived is no success; say so where it can still be seen, and call
      // it a full disk only where it is one.
      FatalError lost{"Write fail (disk full?)"};
      lost.reason = standard_output_failure_reason();
      lost.about = "standard output";
      write_abort(lost, options.explain);
      flush_standard_streams();
      status = 255;
    }
  }
  return status;
}

}  // namespace

int run_keg(const char* tail) {
  std::string text(tail ? tail : "");
  std::vector<char*> words;
  if (!split_command_tail(text.data(), words)) return too_many_words();
  return run_split(LongOptions{}, std::vector<const char*>(words.begin(), words.end()));
}

int run_keg_arguments(int count, const char* const* arguments) {
  LongOptions options;
  int taken = 0;
  std::string problem;
  if (!read_long_options(count, arguments, options, taken, problem)) {
    write_error("keg: ");
    write_error(problem.c_str());
    write_error("\n");
    flush_standard_streams();
    return 1;
  }
  // The limit is the command line's of the words that follow; the long options are not of it.
  if (count - taken > MAX_WORDS) return too_many_words();
  // The shell has split the command line already: an argument is one word, spaces and all,
  // and an empty one is a word that names nothing rather than none at all.
  return run_split(options, std::vector<const char*>(arguments + taken, arguments + count));
}

}  // namespace keg
