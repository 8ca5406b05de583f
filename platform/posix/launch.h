// A command starts on this host: the interpreter found as execvp finds it,
// in a new process whose signals are at their defaults (but those ignored
// when the program started) and none blocked. A command run alone gets the
// terminal handed over by its own new process, just before it becomes the
// interpreter; a job gets its directory, /dev/null for input and a pipe for
// output and error, in a session of its own (its own process group, and no
// controlling terminal).
//
// Error convention: each start returns the reason no interpreter started
// (an errno value); nothing here throws or reports by itself.
#pragma once

#include <sys/types.h>
#include <termios.h>
#include <time.h>

#include <string>
#include <vector>

namespace pc::posix {

// Records the signals ignored now: they stay ignored in every command, and
// every other signal is at its default there. Called once at start, before
// the program installs a handler or ignores a signal of its own.
void note_signals_at_start();
// Whether sig was ignored when note_signals_at_start ran (SIGCHLD: never,
// since it is put back to its default).
bool ignored_at_start(int sig);

// The terminal as a command run alone gets it, prepared by the terminal
// (Terminal::release): the bytes to write on fd (what the screen still lacks,
// then the terminal as found), then the modes to put on it, then the
// terminal's watch read empty, so that whatever the watch holds afterwards
// came from the command, and the access and change times of stamp (the
// terminal's device node) set to stamped, which any read or write of the
// terminal after it changes. Nothing to do when fd is negative (line mode).
//
// With a starter, the command is started there instead (on a terminal of
// its own; the modes are then the relay's, for the real terminal while the
// command runs).
struct Handover;
struct Started;
class AloneStarter {
 public:
  virtual ~AloneStarter() = default;
  virtual Started start(const char* shell, const char* command, const struct Handover& handover) = 0;
};

struct [[nodiscard]] Handover {
  int fd = -1;
  std::string bytes;
  termios modes{};
  int watch = -1;
  int stamp = -1;
  timespec stamped{};
  AloneStarter* starter = nullptr;
};

// Does the handover now. False when the terminal refused the bytes (it has
// hung up). Only system calls: the new process of a command run alone calls
// it, and so may the tests.
bool perform_handover(const Handover& handover);

// Where the interpreter name is looked for, in the order execvp tries them:
// the name itself when it holds a "/"; else the name in each directory of
// PATH (an empty entry is the current directory), or of "/bin:/usr/bin"
// when PATH is not set.
std::vector<std::string> interpreter_paths(const char* name);

// Whether the interpreter is a POSIX shell, told by the last part of its
// name (sh, ash, dash, bash, ksh, mksh, zsh and their kin). A POSIX shell is
// started as "shell -c -- command", so that a command may begin with "-";
// any other as "shell -c command", since many other interpreters (fish,
// csh, python) would take the "--" for the command.
bool posix_shell(const char* shell);

// The outcome of a command started alone.
struct Started {
  pid_t pid = -1;             // the interpreter's process, when error is 0
  int error = 0;              // why no interpreter started
  bool terminal_took = true;  // false: the terminal refused the handover's bytes
};

// Starts "shell -c [--] command" in the current directory, sharing the program's
// descriptors and process group, after the handover. The handover is done
// however the start goes: by the new process, or here when none could be
// made. A process that started but could not become the interpreter has been
// reaped.
Started start_alone(const char* shell, const char* command, const Handover& handover);

// As start_alone (without a starter), but the new process becomes a process
// group of its own in the foreground of terminal, its controlling terminal
// (the caller leads its session), and gets it in place of each of
// descriptors 0-2 that replace marks. For a process whose signals are all at
// their defaults or ignored as at the start.
Started start_in_group(const char* shell, const char* command, const Handover& handover,
                       int terminal, const bool replace[3]);

// Starts "shell -c [--] command" as a job: in the directory open at directory,
// with standard input from /dev/null, standard output into output and
// standard error into errors (the same descriptor, or another), in a
// session of its own: the job leads its process group and has
// no controlling terminal (/dev/tty cannot be opened), so that the
// terminal's stop signals are discarded in it and SIGSTOP is what stops it.
// 0 with *pid, or the reason no interpreter started. The descriptors stay
// the caller's.
int start_job_process(const char* shell, const char* command, int directory, int output,
                      int errors, pid_t* pid);

}  // namespace pc::posix
