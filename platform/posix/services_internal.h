// What the files of this host's system services share, and the hooks their
// tests use. Not for the program module or the console.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <vector>

#include "platform/services_host.h"  // stop_with, serve_break

namespace pc::posix {

// The signals of a crash: their handler puts the terminal back, so every
// thread of the program leaves them unblocked (a thread that makes a new
// process blocks them only until the process is made, since it inherits the
// mask and must run none of the program's handlers).
inline constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// What every service call does first: ends the program when SIGTERM or SIGHUP
// has arrived, then serves a pending Ctrl-Break when checking is on (the
// handler runs; a return of 0 ends the program at once with status 0).
void serve_pending();

// The signals (signals_posix.cpp). The termination signal that has arrived
// (SIGTERM, SIGHUP or SIGQUIT), else 0; the command run alone, to which a
// termination is passed on as it arrives (0: none), and whether it was; a
// Ctrl-Break to be served as if SIGINT had arrived.
int termination_signal();
void forward_termination_to(pid_t command);
bool termination_forwarded_to(pid_t command);
void note_break();
bool break_pending();  // a Ctrl-Break waits to be served (checking is on)

// The reaper (reaper_posix.cpp). Waits for the command run alone: its status
// as system gives it, or -1. A termination (also one that came before the
// command was known) ends the command and all it started (serve_pending
// then ends the program); a stop (Ctrl-Z) stops the program with it.
int wait_command(pid_t pid);

// Makes this process the child subreaper of everything its commands start
// (a process they leave behind comes to it); set once, the first time.
void become_subreaper();

// Ends everything below the program: the signal (then SIGCONT) to each
// process that is provably its own, the ended reaped, round after round,
// until it has no child left; SIGKILL after a grace time, and after a second
// one the rest is left. The process the signal was forwarded to already
// (forwarded, else 0) is not signalled again; own names the program's own
// children that it knows of, the ones signalled where /proc cannot be
// trusted.
void end_children(int sig, pid_t forwarded, const std::vector<pid_t>& own);

// The jobs (jobs_posix.cpp): whether any job is unfinished (it runs, or it
// has ended and waits to be shown);
// every job ended (its output dropped, the signal to everything below the
// program, as end_children); every job let end by itself, its output
// dropped.
bool jobs_unfinished();
void end_jobs(int sig);
void wait_jobs();
// The jobs' lines for the user that waited for the terminal to be put back
// (the window was showing): written to standard error at exit.
void write_job_notes();

// The command interpreter: COMSPEC, else /bin/sh.
const char* interpreter();

// Records the reason of a failure for error_text() and error_code(), and
// what it concerned when the reason alone would not say ("/bin/sh").
void set_error(int code);
void set_error(int code, const char* subject);

// A reader of the program's own output that has gone ends the run, in
// order, with status 1.
void serve_output_gone();

// Makes the host's current directory the one chdir last entered, which the
// scan may leave behind while it takes directories read ahead. 0, or the
// error of entering it. A command runs only after this.
int catch_up_current_directory();

// The current directory for a command about to start there, as a
// descriptor the caller owns: the host's current directory caught up first,
// then the one chdir opened given over, or one opened now. -1 with errno set
// when it cannot be had.
int take_current_directory();

// More descriptors for a run that needs them (the pipes of commands side by
// side): the soft limit raised, as far as the hard limit allows. Whether it
// was.
bool raise_file_limit();

// For tests only. The drive is forgotten (the next call that needs it sets it
// up again from KORVEX_DRIVE and the host's current directory); no break or
// termination is pending, no Ctrl-Break handler is installed (SIGINT is back to
// its default), checking is off, and no exit note is held. With
// walk_by_names, chdir opens one name at a time as on a kernel without
// openat2.
void services_reset_for_test(bool walk_by_names = false);
void drive_reset_for_test(bool walk_by_names);
void signals_reset_for_test();
// For tests only: a hook that end_children calls in each round between
// listing the processes below the program by number and taking them as its
// own (nullptr: none).
void set_after_listing_for_test(void (*hook)());

}  // namespace pc::posix
