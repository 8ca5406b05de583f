// How the console's screen model reaches standard output: drawn on the smart
// terminal (a frame), or written out as plain lines (line mode). The console
// chooses one at start, and goes from a frame to lines once, when the
// terminal no longer suits a frame. Not for the program module.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <memory>

#include "platform/posix/terminal.h"
#include "platform/screen.h"

namespace pc::posix {

class Writer {
 public:
  virtual ~Writer() = default;

  // After each output operation, and at each service call: a frame draws
  // what is new when the last draw is long enough ago. Lines go out as the
  // cursor leaves their rows.
  virtual void output_done() {}
  virtual void tick() {}
  // Everything the model holds that the output lacks, now.
  virtual void flush() = 0;
  // A command is about to run: flush, and the handover that puts the
  // terminal as found (see Terminal::release; lines have none: a flush point);
  // then the outcome of doing it.
  virtual Handover release() = 0;
  virtual void handover_done(bool /*took*/) {}
  // The command has ended; resized when the terminal's size changed meanwhile.
  virtual void reclaim(bool /*resized*/) {}
  // The program stopped while a command ran: the frame is drawn anew below
  // the cursor when the command has ended.
  virtual void stopped_with_command() {}
  // While a command runs alone (see Terminal::wait_command and what
  // follows it): the wait, whether a signal's key was typed, the stop with
  // the command and the going on, a resize.
  virtual pid_t wait_command(pid_t pid, int* status) { return ::waitpid(pid, status, WUNTRACED); }
  virtual bool typed(int /*sig*/) const { return true; }
  virtual void command_stops() {}
  virtual void command_goes_on(bool /*seen*/) {}
  virtual void command_resized() {}

  // Stops and resizes (see Terminal): before the program stops, after it goes
  // on, after a resize. False when the terminal no longer suits a frame (it
  // is as at the end): lines from then on.
  virtual void suspend() = 0;
  virtual bool resume(Terminal::Resume) { return true; }
  virtual bool resized() { return true; }
  // Whether nothing may be sent now (a cursor report is awaited).
  virtual bool busy() const { return false; }

  // The end: flush, then the terminal as found. Called once.
  virtual void restore() = 0;
  // getch: flush, then wait for a key.
  virtual int getch() = 0;
  virtual bool line_mode() const = 0;
};

// The frame on a smart terminal, drawn at most about 30 times a second and
// whenever the program waits or hands the terminal over.
std::unique_ptr<Writer> frame_writer(std::unique_ptr<Terminal> terminal, Screen& screen);

// Line mode: a row goes out as a line when the cursor leaves it by a line
// feed, when it wraps (then without a line end, so that a long path stays one
// line), or at a flush point (a key wait, a command, the end). A row that has
// not changed since it went out does not go out again, so text overwritten in
// place (the progress row) never reaches the output. Keys come from standard
// input. With late, the terminal on standard output that did not answer in
// time: its answer is taken off its input between commands and at the end.
std::unique_ptr<Writer> line_writer(Screen& screen, std::unique_ptr<LateAnswer> late = nullptr);

}  // namespace pc::posix
