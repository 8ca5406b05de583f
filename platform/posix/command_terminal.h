// The pseudo-terminal a command run alone gets, and the relay between it and
// the real terminal while the command runs: the command's output goes to the
// real terminal byte for byte and through the tracker; keys go from the real
// terminal (raw while the command runs) to the command's terminal in order,
// where its line discipline makes Ctrl-C, Ctrl-\ and Ctrl-Z the command's
// signals. One pseudo-terminal serves the whole run, so that keys a command
// did not read wait in its input for the next one.
//
// Error convention: nothing here throws. A real terminal that is gone is
// written to no more (its output is dropped); open returns nullptr when no
// pseudo-terminal can be had (the commands then get the real terminal).
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <memory>
#include <string>

#include "platform/posix/terminal_tracker.h"

namespace pc::posix {

class CommandTerminal {
 public:
  // A pseudo-terminal for commands run on the real terminal at fd.
  static std::unique_ptr<CommandTerminal> open(int fd, bool utf8);
  ~CommandTerminal();
  CommandTerminal(const CommandTerminal&) = delete;
  CommandTerminal& operator=(const CommandTerminal&) = delete;

  // The command side, for the command's new process to make its
  // controlling terminal (close-on-exec itself).
  int slave() const { return slave_; }

  // A command is about to start: its terminal gets the modes and the real
  // terminal's size, and keys go to its input before any typed from now on.
  void prepare(const termios& modes, const std::string& keys);
  // It has started (or failed to); the handover left the real terminal's
  // cursor at x, y (0: unknown) on a screen of columns x rows.
  void begin(int columns, int rows, int x, int y);
  // As waitpid(pid, status, WUNTRACED), relaying meanwhile: pid when the
  // command has ended (its output all passed on, the answers to its
  // questions taken out of the real terminal's input) or stopped; -1 with
  // errno EINTR when a signal came, or the error of waitpid.
  pid_t wait(pid_t pid, int* status);
  // Whether the key that makes sig (SIGINT, SIGQUIT) reached the command's
  // terminal while its line discipline made signals of keys.
  bool typed(int sig) const;
  // Whether the real terminal refused output (it has gone).
  bool gone() const { return gone_; }

  // The command was stopped with the program, or the program was stopped
  // alone, and both go on: the command's terminal takes the real terminal's
  // size, the command's groups are continued, and the cursor is unknown
  // (the shell wrote meanwhile).
  void continued();
  // The real terminal's size changed: so does the command's (its foreground
  // gets SIGWINCH); the cursor is unknown.
  void resized();

  // The keys no command read, taken out of the command terminal's input.
  std::string take_unread();
  // Keys typed after the command ended (while the relay waited for the
  // answers to its questions), for the next command.
  std::string take_typed_after() {
    std::string s;
    s.swap(typed_after_);
    return s;
  }

  const TerminalTracker& tracker() const { return tracker_; }

 private:
  CommandTerminal(int fd, int master, int slave, bool utf8);
  void pass_output(bool* more);
  void pass_keys();
  void flush_keys();
  void finish();
  void count_answers(std::string_view keys);
  void sync_size();

  int fd_;  // the real terminal
  int master_, slave_;
  TerminalTracker tracker_;
  int pidfd_ = -1;
  pid_t watched_ = -1;  // the process pidfd_ is of
  std::string to_command_;  // keys not yet taken by the command's terminal
  std::string typed_after_;
  std::string answer_tail_;  // the start of an answer cut off by a read
  int answers_ = 0;          // answers to the command's questions seen
  bool interrupt_typed_ = false, quit_typed_ = false, suspend_typed_ = false;
  bool gone_ = false;
  bool answering_ = true;  // the terminal answered the last command's questions in time
};

// The length of the answer a terminal gives to a question that starts at
// s[0] (a cursor or status report, device attributes, a mode or window
// report: ESC [ ... R/c/n/y/t; an OSC or DCS reply up to its end); 0 when
// s does not start with one; with *partial when s ends before it does.
std::size_t answer_length(std::string_view s, bool* partial);

}  // namespace pc::posix
