// How this host's console and system services call each other, and the hooks
// their tests use. Not for the program module.
#pragma once

#include <string>
#include <string_view>

#include "platform/services_host.h"  // stop_with, serve_break

namespace pc::windows {

// Implemented by the console.
void console_flush();    // everything the model holds that the console lacks, now
void console_tick();     // the same, when the last draw is long enough ago (cheap)
void console_release();  // a command is about to run: drawn, cursor placed, input modes as found
void console_reclaim();  // the command has ended: learn the cursor where it left it
void console_restore();  // the end: drawn, the console as found; idempotent

// Whether a console window of this size still holds the screen the program
// drew: as many rows as the screen (the window's at start), and the columns
// that hold what the program wrote. Then it is drawn again there after a
// resize; else the frame ends and line mode follows.
bool screen_fits(int used_columns, int rows, int window_columns, int window_rows);

// For tests: the console is made again at its next use, drawn on the console
// screen buffer (CONOUT$) even when standard output is not a console.
void console_reset_for_test();

// Implemented by the system services. What every service call does first:
// draws what is due, ends the program when the console is closing, then serves
// a pending Ctrl-Break when checking is on.
void serve_pending();
// Called where the console blocks (a key wait): ends the program through exit
// when the console is being closed; returns otherwise.
void serve_termination();

// While the console waits for a key, Ctrl-C is that key (3) and not a break:
// a Ctrl-C event that arrives meanwhile (a console that sends it as an event
// whatever the input modes) is kept for the wait, which takes it.
void key_wait(bool waiting);
bool take_ctrl_c();

// Records a failure for error_text() and error_code(): a Windows error code,
// or ENMFILE.
void set_error(long code);

// UTF-8 and UTF-16. Inside, text is UTF-8 (main's arguments too: see
// entry_windows.cpp); a byte sequence that is not UTF-8 is read in the
// system's ANSI code page; an unpaired surrogate becomes U+FFFD.
std::wstring wide(std::string_view text);
std::string utf8(std::wstring_view text);

// Whether an entry with these attributes and reparse tag is a link (a name
// surrogate: a symbolic link, a junction, a mounted volume; or no tag at all,
// as wine shows a Linux symbolic link), which the search drops and chdir does
// not enter; other reparse points (cloud placeholders, deduplicated folders)
// are ordinary directories.
bool is_link(unsigned long attributes, unsigned long reparse_tag);

// Whether the path is a network path (UNC) or a device path, which cmd.exe
// cannot take as its current directory.
bool network_path(std::wstring_view path);

// A found name as the search record gives it: UTF-8, a "\" in it (a Linux
// name seen through wine) as "/". False when it does not fit in size bytes.
bool record_name(const wchar_t* host_name, char* to, std::size_t size);

// For tests only: the drive is forgotten (set up again at its next use from
// KORVEX_DRIVE and the current directory), no break is pending, no Ctrl-Break
// handler is installed, checking is off, no exit note is held.
void services_reset_for_test();
void drive_reset_for_test();

}  // namespace pc::windows
