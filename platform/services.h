// The system services of the PC's disk operating system, as the program module
// sees them: directory search, the current directory, running a command through
// the command interpreter, Ctrl-Break, a pause, and the end of the process with
// its exit routines. Also the few C-library helpers the program module uses, so
// that it needs no header but the platform's.
//
// Error convention: like the originals, calls return 0 (or a pointer) on
// success and -1 (or nullptr) on failure; after a failure error_text() gives
// the reason in words. At the start of every call here (but exit) a pending
// Ctrl-Break is served first when checking is on (see ctrlbrk).
//
// Paths are drive paths: "\" is the root of the current drive, "\DOS\UTIL" a
// directory below it, "C:\DOS" the same with the drive letter that getcwd
// gives. No drive path reaches outside the drive's root.
#pragma once

#include <cstddef>

namespace pc {

// The longest drive path, terminator included, and the longest name (a
// Windows name of 255 UTF-16 units is up to 765 bytes of UTF-8).
inline constexpr int MAXPATH = 4096;
inline constexpr int MAXNAME = 768;

// Attribute bits of a search record.
inline constexpr unsigned char FA_HIDDEN = 0x02;
inline constexpr unsigned char FA_SYSTEM = 0x04;
inline constexpr unsigned char FA_LABEL = 0x08;
inline constexpr unsigned char FA_DIREC = 0x10;

struct search_place;

// The caller's search record: filled by findfirst and findnext.
struct ffblk {
  unsigned char ff_attrib;    // FA_* bits of the entry found
  char ff_name[MAXNAME];      // its name, NUL-terminated
  search_place* ff_place;     // where the search stands; the services own it
};

// Searches the current directory. The pattern "*.*" matches every name; the
// mask selects which entries are returned besides ordinary files: FA_HIDDEN
// and FA_DIREC as asked, never an entry with FA_SYSTEM or FA_LABEL. Entries
// come in the host's stored order, "." and ".." included. A directory that is
// another file system (a mount point) carries FA_SYSTEM; a symbolic link is
// never a directory; a name beginning with "." is hidden. A "\" in a host name
// shows as "/". Where the host knows that a directory holds no directory (on
// POSIX, by its count of links), the scan's search there (every name, mask
// FA_HIDDEN | FA_DIREC) gives "." and ".." alone: the scan keeps directories
// only. Returns 0 when an entry was found, -1 when there is none (more)
// or the directory cannot be read (error_text() says why). A search that
// returned -1 holds nothing; one abandoned early is given back by the next
// findfirst on the same record.
int findfirst(const char* pattern, ffblk* record, int mask);
int findnext(ffblk* record);

// Makes the directory current. Returns 0, or -1 and changes nothing when it
// cannot be entered; an empty path changes nothing (and returns -1).
int chdir(const char* path);

// Stores the drive letter, ":" and the current directory's drive path
// ("C:\", "C:\DOS"), or nullptr when it does not fit in size bytes.
char* getcwd(char* buffer, int size);

// Runs the command through the command interpreter (COMSPEC, else /bin/sh) in
// the current directory and waits for it. Returns the interpreter's exit
// status, or -1 when it could not be started (error_text() says why). While the
// command runs, Ctrl-C belongs to it.
int system(const char* command);

// Commands run side by side (jobs): a job is the command run through the
// interpreter as system runs it, in the current directory, but not waited
// for. Its standard input is the null device, and it runs in a session and
// process group of its own, without a controlling terminal (Ctrl-C from the
// keyboard reaches the program only, and a command that opens /dev/tty fails
// at once). In the window its output and errors go together, in the order
// written, into a pipe; in line mode each into a pipe of its own. The
// services read them as output arrives.
//
// A job runs from its start until its interpreter has ended; one that has
// ended waits, with its output kept, until finish_job. Jobs that run and
// jobs that wait count together up to job_turns(max_jobs()).
//
// The most jobs any host runs at once, and the most this host runs; 1
// where it runs none beside another.
inline constexpr int MAX_JOBS = 1024;
int max_jobs();
// The turns a run of that many jobs at once keeps: the jobs that run and
// those that have ended and wait to be shown, in the order they started.
inline constexpr int job_turns(int running) { return 2 * running + 16; }
// Starts a job. Returns its number (0 or more), or -1 when the interpreter
// could not start (error_text() says why).
int start_job(const char* command);
// Waits until fewer than running jobs run, or until the job shown (-1: none)
// is over as finish_job sees it, reading the output of every job meanwhile;
// that of the job shown is written as finish_job writes it, what waited
// first. Returns 1 when the job shown is over (finish_job then gives its
// status at once), 0 when fewer than running jobs run, or -1 (error_text()).
int wait_job(int shown, int running);
// Shows the job's output, what waited first and then as it arrives, until
// the job has ended; its number is then free. In the window it goes through
// the console's window, as cprintf shows inserted text (control characters
// as glyphs, UTF-8 where valid) but for line ends, which end lines, carriage
// returns, which go to the window's left edge, and tabs, which go to the
// next column that is a multiple of 8 from the left edge. In line mode it
// goes to standard output byte for byte, after the console's lines so far,
// and then the job's errors to standard error. Meanwhile the output of every
// other job waits: in memory up to 1 MiB a stream and 16 MiB in all, beyond
// that in a temporary file, and where none takes more, in its pipe (the job
// blocks on it until its turn). Returns the interpreter's exit status, or -1
// (error_text()). A Ctrl-Break served at any call ends every job first (the
// signal to each, then a wait for them); a termination ends every job and
// the program.
int finish_job(int job);

// Turns the extended Ctrl-Break checking on (1) or off (0).
void setcbrk(int on);

// Makes handler the Ctrl-Break handler. A Ctrl-Break (Ctrl-C) noticed at a
// service call runs it in that call's place: a return of 0 ends the program at
// once with status 0 and no exit routines; any other value resumes the call.
void ctrlbrk(int (*handler)());

// Returns after about that many seconds; a Ctrl-Break is noticed meanwhile.
void sleep(unsigned seconds);

// Ends the process: atexit functions, the exit-routine table (each routine at
// most once, also when exit is called again while one runs), the console put
// back, then the status's low 8 bits as the process's status.
[[noreturn]] void exit(int status);

// A routine of the exit-routine table; priority orders several (lower first).
// The program makes its entries with a static exit_routine before main begins.
struct exit_routine {
  exit_routine(void (*routine)(), int priority);
};

// The reason the last failed call gave, in words ("Permission denied"), and
// as a number: ENMFILE when a search simply found no (more) entries, else the
// host's error number.
const char* error_text();
int error_code();
inline constexpr int ENMFILE = -18;

// A line for the user that outlives the screen: written to standard error as
// "korvex: " and the text once the terminal has been put back at exit. Each
// slot holds one line; a later call replaces it; nullptr clears it.
enum exit_note_slot { NOTE_STOP = 0, NOTE_SUMMARY = 1, NOTE_KEYS = 2 };
void exit_note(exit_note_slot slot, const char* text);

// Storage that is never given back: zeroed, aligned for any record; nullptr
// when the host has no more.
void* allocate(std::size_t bytes);

// String helpers of the PC's C library.
std::size_t strlen(const char* s);
char* strcpy(char* to, const char* from);
char* strcat(char* to, const char* from);
int strcmp(const char* a, const char* b);
char* strrev(char* s);   // reverses in place

}  // namespace pc
