// How the system services that are the same on every host (services.cpp)
// and the host's own meet. The host gives the hooks in pc::host; it takes
// the break protocol and the stop of the run from pc. Not for the program
// module.
#pragma once

namespace pc {

// Serves a pending Ctrl-Break when checking is on: the handler runs, in a
// loop that starts it again from its beginning when a break is noticed while
// it runs (it never runs within itself); a return of 0 ends the program at
// once with status 0 and no exit routines. True when the handler ran and
// resumed the call. The host calls it at every service call.
bool serve_break();
// Whether Ctrl-Break checking is on (setcbrk).
bool break_checking();

// A stop at the start of the drive, before anything is scanned or run: the
// message in the console window and after the console has been put back,
// status 1.
[[noreturn]] void stop_with(const char* message);

// For tests only: no handler (and the host told so), checking off, no note held.
void common_services_reset_for_test();

namespace host {

// A Ctrl-Break has arrived and is not yet served; clear_break forgets it.
bool break_arrived();
void clear_break();
// The Ctrl-Break handler is now installed (or none is): where Ctrl-C goes.
void break_handler_set(bool installed);
// Before the break handler runs: what a break ends at once (the commands
// running side by side).
void before_break();

// Before exit runs the exit routines: the commands still running end.
void before_exit();
// The console as found; idempotent.
void restore_console();
// Whether some of the program's own output could not be written: a run that
// would end with 0 then ends with 1.
bool output_failed();
// One note on standard error: "korvex: ", the text with every character a
// glyph, and a line end.
void write_note(const char* text);
// The process ends with this status at once, running nothing more.
[[noreturn]] void end_process(int status);

// Records that there was no storage left, for error_text().
void out_of_storage();

}  // namespace host
}  // namespace pc
