// The terminal on standard output that did not answer the start's question
// in time, so that the run is in line mode: its answer may yet come, and it
// must reach neither the commands nor the shell, nor show as the terminal's
// echo of it.
//
// While the answer is awaited (until it has come, or for as long as a slow
// link may still bring it), the terminal's echo is off, for the program and
// for the commands; the answer is taken off the terminal's input before
// each command and at the end, and every other byte there goes back in
// order. A command that reads the terminal while the answer comes gets it:
// only a terminal of the commands' own could keep it from them.
//
// Error convention: nothing here fails loudly; a terminal that is gone is
// left alone.
#pragma once

#include <termios.h>

#include <string>

#include "platform/posix/terminal_input.h"

namespace pc::posix {

class LateAnswer {
 public:
  // The terminal at fd (closed at the end when owned), found in the modes
  // found, whose answers replies awaits; keys go back through back. The
  // answer is awaited until the monotonic time until_ms (clock.h's now_ms).
  // The echo goes off at once.
  LateAnswer(int fd, bool owned, const termios& found, const Replies& replies, const KeysBack& back,
             long long until_ms);
  ~LateAnswer();
  LateAnswer(const LateAnswer&) = delete;
  LateAnswer& operator=(const LateAnswer&) = delete;

  // Whether the answer is still awaited.
  bool awaited() const;

  // A command is about to run: the answer taken out of what the terminal
  // holds. The command gets the terminal as the program has it: the modes
  // found, without echo while the answer is awaited.
  void before_command();
  // The command has ended: the modes found without echo again while the
  // answer is awaited (a command may have changed them).
  void after_command();
  // The program is about to stop (Ctrl-Z): the answer taken out, the
  // terminal as found while it is stopped; as it goes on, as before.
  void suspend();
  void resume();
  // The end: the answer, when still awaited, waited for as the frame's end
  // waits for one (1 s at most), and taken out; the keys back, in order; the
  // modes found. Once; safe to call again.
  void finish();

 private:
  void take_out(int wait_ms, bool last);

  int fd_;
  bool owned_;
  termios found_;
  termios quiet_;  // as found, without echo
  Replies replies_;
  std::string before_;  // keys that came before what may still become the answer
  KeysBack back_;
  long long until_ms_;
  bool done_ = false;  // the answer came or is not awaited: the modes are those found
  bool finished_ = false;
};

}  // namespace pc::posix
