// How this host's console and system services call each other. Not for the
// program module.
#pragma once

#include "platform/posix/launch.h"

namespace pc::posix {

// Implemented by the console.
void console_flush();    // everything the model holds that the terminal lacks, now
void console_tick();     // the same, when the last draw is long enough ago (cheap)
// A command is about to run: flush, and the handover that puts the terminal
// as found, for the command's start to do (empty in line mode); then
// console_handover_done takes whether the terminal took its bytes.
Handover console_release();
void console_handover_done(bool took);
void console_reclaim();  // the command has ended: the terminal is ours again; learn the cursor
void console_restore();  // the end: flush, then the terminal as found; idempotent
// Job control and resizes. The handler of SIGTSTP, SIGCONT and SIGWINCH only
// notes the signal; console_serve_signals does the work, at every service
// call (through console_tick) and where the console blocks: on Ctrl-Z the
// terminal as at the end (the frame stays) and the program stops; when it
// goes on, the frame is drawn anew below the cursor; on a resize the frame is
// found and drawn anew where it stands, or removed for line mode when the
// terminal no longer suits it.
void on_job_signal(int sig);
void console_serve_signals();
// The command stopped (Ctrl-Z, with the program): the program stops too; when
// the command has ended, the frame is drawn anew below the cursor.
void console_stopped_with_command();
// The wait for the command run alone, as waitpid(pid, status, WUNTRACED)
// (-1 with EINTR when a signal came): on a smart terminal the command runs on
// a terminal of its own, relayed meanwhile. Whether the key for sig (SIGINT,
// SIGQUIT) was typed while it ran: a command that died of a signal it sent
// itself is no Ctrl-Break (always true where it cannot be told).
pid_t console_wait_command(pid_t pid, int* status);
bool console_typed(int sig);

// From a crash signal's handler: the terminal as found, with nothing but
// async-signal-safe calls; the screen is left as it is.
void console_emergency_restore();

// Implemented by the system services; they call console_tick at every service
// call, so that output the program made before it went quiet (the last name
// found while a scan reads directories without subdirectories) is drawn.
// Called where the console blocks (key wait, cursor report): ends the program
// through exit when SIGTERM or SIGHUP has arrived; returns otherwise.
void serve_termination();
bool termination_pending();  // SIGTERM, SIGHUP or SIGQUIT has arrived
// The commands that run side by side, each in a process group of its own:
// the signal to every group (SIGTSTP as the program stops on Ctrl-Z, SIGCONT
// as it goes on), so that the run stops and goes on as a whole.
void signal_jobs(int sig);

// The program's own output (line mode, the version): whether standard output
// was closed when the program started (it is /dev/null now, and counts as
// an output that cannot be written); and a write of it that failed for the
// reason error. The first failure says so on standard error, and the status
// at the end is 1; a reader that has gone (EPIPE) ends the run at the next
// service call.
bool output_closed_at_start();
void write_failed(int error);

}  // namespace pc::posix
