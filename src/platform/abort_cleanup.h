// Undoing a change that does not complete.
//
// A command that is about to leave the user's files half-changed (a new archive being written,
// the old one under its backup name, a work file) registers, ahead of each step, what puts
// things back: a file to remove, or a file to rename back to its own name. When the run ends
// without finishing (a fatal error, an early exit, or a signal) the registered steps run, newest
// first; once the change is complete the command says so and they are forgotten. The steps live
// in fixed buffers and run with unlink and rename alone, so the signal handler may run them.
// Every signal that ends the process by default and can be caught (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT, SIGUSR1, SIGALRM, SIGXCPU, the real-time ones and the rest) is caught: the handler
// runs the steps, then ends the process with status 128 + n. SIGPIPE and SIGXFSZ are ignored
// instead, so that the write they would end becomes a failed write. After a fault of the program
// (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS) the steps run too, then the fault
// takes its course as before, core dump and all.
//
// Names are resolved to the host's names when they are registered (a DOS name is matched
// regardless of case), so register a removal once the file exists and a rename back while its
// target still holds the old file's name. Keep a step and the registration of its undoing
// inside one AbortSignalsHeld scope, so that no signal falls between them.
#pragma once

namespace keg {

// A registered undo step; NO_ABORT_STEP when there is none.
using AbortStep = int;
inline constexpr AbortStep NO_ABORT_STEP = -1;

// On abort, remove the file name (as it is named now). NO_ABORT_STEP when the name cannot be
// resolved (its directory cannot be read), does not fit the fixed buffers, or every slot is
// taken; the caller must then not go on with the change.
AbortStep on_abort_remove(const char* name);
// On abort, rename from back to to (replacing whatever stands under to by then).
AbortStep on_abort_rename(const char* from, const char* to);
// The step's work is done (or undone by the caller): forget it. NO_ABORT_STEP is ignored.
void abort_step_done(AbortStep step);
// Runs every registered step, newest first, and forgets them. Safe in a signal handler.
void run_abort_steps();
// Ignores SIGXFSZ, and has the handlers above installed when the first change begins (the first
// AbortSignalsHeld): a run that changes nothing does without them. A signal ignored when they
// are installed stays ignored. Until this is called, nothing installs them (a library's client
// keeps its own).
void install_abort_signal_handlers();

// The change is committed: nothing is left to undo, and no signal may end the run with a status
// that says the archive is as it was. From here on the ending signals stay blocked (on this
// thread; workers leave them to it) until the process ends, which discards them. Called outside
// any AbortSignalsHeld scope, so that a signal that came before still undoes the change. Only
// once the handlers are installed: another program's signals are left alone.
void hold_abort_signals_to_the_end();

// Keeps the ending signals pending for as long as it lives (a fault is not held: it cannot wait).
class AbortSignalsHeld {
 public:
  AbortSignalsHeld();
  ~AbortSignalsHeld();
  AbortSignalsHeld(const AbortSignalsHeld&) = delete;
  AbortSignalsHeld& operator=(const AbortSignalsHeld&) = delete;
};

}  // namespace keg
