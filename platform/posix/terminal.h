// The terminal that standard output is connected to: finding out whether it is
// a smart terminal, its size and cursor, drawing the screen model on it with
// escape sequences, reading keys, and putting it back as it was found.
//
// Error convention: nothing here throws or fails loudly. A terminal that stops
// answering or goes away (EIO, EPIPE) is written to no more; queries then
// report false.
#pragma once

#include <termios.h>

#include <memory>
#include <string>

#include "platform/screen.h"

namespace pc::posix {

// Handing the terminal to a command: bytes to write on fd, then the modes to
// put on it. The process that is about to become the command does it, just
// before it starts (start_command, in the services); measured on a pty, the terminal's wake-up
// then costs a run of short commands far less than when the program writes
// the same bytes itself a moment before starting the command.
struct Handover {
  int fd = -1;  // nothing to do when negative
  std::string bytes;
  termios modes{};
  int watch = -1;  // the terminal's watch, read empty after the bytes (see reclaim)
  volatile int gone = 0;  // set when the terminal refused the bytes (hung up)
};

// Writes the bytes, sets the modes and empties the watch: system calls only,
// no storage, so that a child that shares the program's memory may call it.
// Does nothing for a handover with no terminal, or one done already.
void perform(Handover& handover);

class Terminal {
 public:
  // The smart terminal on standard output, or nullptr for line mode: standard
  // output is not a terminal, TERM is unset, empty or "dumb", the terminal
  // does not answer a cursor-position report, or its size does not suit a
  // frame (frame_fits).
  static std::unique_ptr<Terminal> open();
  virtual ~Terminal() = default;

  virtual int columns() const = 0;
  virtual int rows() const = 0;
  // Whether glyphs go out as UTF-8 (else ASCII stand-ins).
  virtual bool utf8() const = 0;

  // Where the terminal's cursor stands (screen coordinates). Keys typed ahead
  // are kept for read_key. False when the terminal did not answer.
  virtual bool cursor(int* x, int* y) = 0;

  // Brings the terminal to what the model shows: the model's band moves, then
  // its changed cells, its bells, and the cursor at the model's cursor; then
  // clears the model's changes. One write.
  virtual void draw(Screen& screen) = 0;

  // A command is about to run: what the model holds that the terminal lacks
  // (as draw), then scroll region the whole screen, colours reset, cursor
  // visible, in one write; terminal modes as found. The screen stays. With
  // later, all that is put in *later for the caller to perform, and
  // handed_over tells the outcome.
  virtual void release(Screen& screen, Handover* later = nullptr) = 0;
  virtual void handed_over(const Handover& done) = 0;
  // The command has ended: modes for the program's own output again, and the
  // model's cursor where the terminal's is. When nothing read or wrote the
  // terminal meanwhile and no key waits (the terminal's watch says so), it is
  // where the handover left it; else the terminal is asked, and nothing is
  // assumed about colours or region.
  virtual void reclaim(Screen& screen) = 0;
  // The end: as release, once; safe to call again, and on a terminal that is gone.
  virtual void restore() = 0;

  // Stops and resizes. The frame's band is read from the model: the rows
  // from the title (two above the window) to the bottom border (one below).
  //
  // The program is about to stop (Ctrl-Z): what the model holds that the
  // terminal lacks, then the terminal as at the end (scroll region the whole
  // screen, colours reset, cursor visible, modes as found), the frame left on
  // the screen and the cursor at column 1 below it, for the shell.
  virtual void suspend(Screen& screen) = 0;
  // Where the frame goes when the program goes on after a stop: where it
  // stood (the stop did not happen), below the cursor as at the start (the
  // shell has written below the frame), or below the cursor only when the
  // cursor is not where the program left it (a stop the program did not see).
  enum class Resume { IN_PLACE, BELOW_CURSOR, BELOW_IF_MOVED };
  // The program goes on after a stop: the modes it had before suspend, the
  // size read again, the frame drawn as how says. False when the terminal no
  // longer suits a frame (too small or too large): then it is as at the end.
  virtual bool resume(Screen& screen, Resume how) = 0;
  // The terminal's size may have changed: the frame is found again from a
  // cursor report (the cursor stands where the last draw left it, and the
  // terminal moved it with the rows around it) and drawn anew there, as far
  // as it fits. False when the terminal no longer suits a frame: then the
  // frame's rows are deleted where they stand and the terminal is as at the
  // end.
  virtual bool resized(Screen& screen) = 0;
  // The program stopped while a command ran (with it), or the terminal was
  // resized then: when the command has ended, reclaim draws the frame anew
  // below the cursor (after a resize only when the command wrote to the
  // terminal, as far as the cursor tells; else resized finds the frame where
  // the terminal moved it).
  virtual void relocate_at_reclaim(bool only_if_written) = 0;
  // Whether a cursor report is awaited now: nothing else may be sent.
  virtual bool busy() const = 0;

  // One key, as getch gives it: 0-255, an extended key as 0 and then its PC
  // scan code at the next call. Echo, line editing and signal keys are off
  // while it waits and put back at once.
  virtual int read_key() = 0;
};

// Whether a terminal of this size gets the frame: at least 20 columns by 13
// rows, at most 1000 of either.
bool frame_fits(int columns, int rows);

// getch without a smart terminal: a key from standard input when it is a
// terminal (decoded as read_key does), else one byte of it; at end of input it
// returns 26 (the PC's end-of-file key) at once.
int read_key_from_stdin();

// For a crash signal's handler: the terminal as found, async-signal-safe.
void terminal_emergency_restore();

}  // namespace pc::posix
