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
#include <string_view>
#include <vector>

#include "platform/posix/command_terminal.h"
#include "platform/posix/late_answer.h"
#include "platform/posix/launch.h"
#include "platform/posix/terminal_input.h"
#include "platform/posix/terminal_paint.h"
#include "platform/screen.h"

namespace pc::posix {

class Terminal {
 public:
  // The smart terminal on standard output, or nullptr for line mode: standard
  // output is not a terminal, TERM is unset, empty or "dumb", the terminal
  // does not answer a cursor-position report within 5 s (a slow link's
  // answer is waited for), or its size does not suit a frame (frame_fits).
  // Keys typed meanwhile are kept: read_key's, or the input's again. The
  // keys that make signals (Ctrl-C, Ctrl-\, Ctrl-Z) make them meanwhile,
  // as at any other time; a termination that comes meanwhile ends the
  // program once the wait is over, the terminal as found. When the
  // terminal did not answer in time, *late (when given) gets what takes its
  // answer off its input should it come yet.
  static std::unique_ptr<Terminal> open(std::unique_ptr<LateAnswer>* late = nullptr);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  int columns() const { return columns_; }
  int rows() const { return rows_; }

  // Where the terminal's cursor stands (screen coordinates). Keys typed ahead
  // are kept for read_key. False when the terminal did not answer.
  // While the program waits for an answer (here, after a command, after a
  // stop or a resize, and at the end for an answer still on its way), the
  // keys that make signals (Ctrl-C, Ctrl-\, Ctrl-Z) make them, as at any
  // other time but in a key wait, and the keys around them stay in order;
  // the signal is served once the wait is over.
  bool cursor(int* x, int* y);

  // Brings the terminal to what the model shows: the model's band moves, then
  // its changed cells, its bells, and the cursor at the model's cursor; then
  // clears the model's changes. One write.
  void draw(Screen& screen);

  // A command is about to run: keys read ahead go back to the terminal's
  // input, and the handover is prepared for the command's start to do: what
  // the model holds that the terminal lacks (as draw), then scroll region the
  // whole screen, colours reset, cursor visible, in one write; terminal modes
  // as found. The screen stays. handover_done then takes the outcome (false:
  // the terminal refused the bytes, and is written to no more).
  Handover release(Screen& screen);
  void handover_done(bool took);
  // The command has ended: modes for the program's own output again, and the
  // model's cursor where the terminal's is. When nothing read or wrote the
  // terminal meanwhile and no key waits (the terminal's watch says so), it is
  // where the handover left it; else the terminal is asked, and nothing is
  // assumed about colours or region.
  void reclaim(Screen& screen);
  // The end: as release, once; safe to call again, and on a terminal that is gone.
  void restore();

  // Where the cursor stood at the start (the one question open asked).
  bool start_cursor(int* x, int* y) const {
    *x = start_x_, *y = start_y_;
    return start_x_ > 0;
  }

  // A command runs alone on a terminal of its own (the handover's), when one
  // could be had: the relay between it and this terminal while the program
  // waits for it, as waitpid(pid, status, WUNTRACED) (-1 with EINTR when a
  // signal came). Without one the command has this terminal, and this is
  // waitpid.
  pid_t wait_command(pid_t pid, int* status);
  // Whether the key that makes sig (SIGINT, SIGQUIT) was typed while the
  // command ran (true when the command has this terminal: it cannot be told).
  bool typed(int sig) const;
  // The command stopped with the program (Ctrl-Z): this terminal as found
  // while they are stopped; then, as they go on, the relay's modes again,
  // the command continued, and the frame drawn anew below the cursor when
  // the command has ended. After a stop of the program alone that it did
  // not see (SIGSTOP; not seen), the same, but the frame stays where it is
  // when the cursor is where the command's output put it.
  void command_stops();
  void command_goes_on(bool seen);
  // The terminal was resized while the command ran: the command's takes the
  // size, and the narrowest and lowest sizes it had meanwhile are kept for
  // resized (the rows it cut or rewrapped then stay so when it grows back).
  void command_resized();

  // Stops and resizes. The frame's band is read from the model: the rows
  // from the title (two above the window) to the bottom border (one below).
  //
  // The program is about to stop (Ctrl-Z): what the model holds that the
  // terminal lacks, then the terminal as at the end (scroll region the whole
  // screen, colours reset, cursor visible, modes as found), the frame left on
  // the screen and the cursor at column 1 below it, for the shell.
  void suspend(Screen& screen);
  // Where the frame goes when the program goes on after a stop: where it
  // stood (the stop did not happen), below the cursor as at the start (the
  // shell has written below the frame), or below the cursor only when the
  // cursor is not where the program left it (a stop the program did not see).
  enum class Resume { IN_PLACE, BELOW_CURSOR, BELOW_IF_MOVED };
  // The program goes on after a stop: the modes it had before suspend, the
  // size read again, the frame drawn as how says. False when the terminal no
  // longer suits a frame (too small or too large): then it is as at the end.
  bool resume(Screen& screen, Resume how);
  // The terminal's size may have changed: the frame is found again from a
  // cursor report (the cursor stands where the last draw left it, and the
  // terminal moved it with the rows around it) and drawn anew there, as far
  // as it fits. False when the terminal no longer suits a frame: then the
  // frame's rows are deleted where they stand and the terminal is as at the
  // end.
  bool resized(Screen& screen);
  // The program stopped while a command ran (with it), or the terminal was
  // resized then: when the command has ended, reclaim draws the frame anew
  // below the cursor (after a resize only when the command wrote to the
  // terminal, as far as the cursor tells; else resized finds the frame where
  // the terminal moved it).
  void relocate_at_reclaim(bool only_if_written);
  // Whether a cursor report is awaited now: nothing else may be sent.
  bool busy() const { return asking_; }

  // One key, as getch gives it: 0-255, an extended key as 0 and then its PC
  // scan code at the next call. Echo, line editing and signal keys are off
  // while it waits and put back at once.
  int read_key();

 private:
  friend std::unique_ptr<Terminal> terminal_on_device(int fd, int columns, int rows, bool utf8,
                                                      int (*give_back)(int fd, char byte),
                                                      int wait_ms);
  // The terminal on fd (closed at the end when owned) of the given size, its
  // present modes the modes found; echo goes off at once.
  Terminal(int fd, bool owned, int columns, int rows, bool utf8, const termios& found);
  // The terminal, when it answers a cursor report: a smart terminal from now
  // on, whose modes a crash signal's handler puts back; else nullptr.
  static std::unique_ptr<Terminal> answering(std::unique_ptr<Terminal> terminal, int wait_ms,
                                             std::unique_ptr<LateAnswer>* late = nullptr);
  void watch(const std::vector<int>& fds);
  void stamp_on(const std::vector<int>& fds);
  void stamp_checked();
  void arm_emergency();
  void abandon(std::unique_ptr<LateAnswer>* late = nullptr);
  void give_up();
  int clamp_column(int column) const;
  int clamp_row(int row) const;
  bool untouched() const;
  bool ask_cursor(int* row, int* column, bool own_modes, std::string_view before = {});
  bool receive(int wait_ms);
  int report_wait_ms() const;
  bool ask_start(int wait_ms, int* row, int* column);
  void return_keys(std::string* to_command = nullptr, bool with_unread = false);
  bool reclaim_known(Screen& screen);
  void take_grid(Screen& screen);
  void keep_output(bool stopped);
  void place_frame(const Screen& screen);
  bool refresh_size(bool* changed);
  void send(const std::string& bytes);

  int fd_;
  bool owned_;
  int columns_, rows_;
  termios found_;  // the modes at start, put back whenever the terminal is handed over
  termios quiet_;  // the modes while the program runs: as found, without echo
  termios reporting_;  // the modes while a cursor report is read (raw, the signal keys as found)
  Painter painter_;
  Replies replies_;  // before keys_, which sorts its input there
  KeyReader keys_;
  bool answering_ = true;  // the last question was answered in time
  KeysBack back_;
  int watch_ = -1;  // inotify: reads and writes of the terminal, by anyone
  // The terminal's device node (a descriptor of it under its own name, not
  // /dev/tty's, whose node every terminal shares), whose access and change
  // times the handover sets to stamped_: the kernel moves them on at any
  // read or write of this terminal, through any name, and at no other.
  int stamp_ = -1;
  timespec stamped_{};
  std::vector<int> names_;  // the descriptors that are this terminal, for the watch
  bool gone_ = false;
  bool restored_ = false;
  bool asking_ = false;    // a cursor report is awaited
  bool in_key_wait_ = false;
  bool suspended_ = false;  // between suspend and resume
  termios before_stop_{};  // the modes suspend found (raw in a key wait)
  bool relocate_ = false;  // reclaim draws the frame anew below the cursor
  bool resized_in_command_ = false;
  // The narrowest and lowest the terminal was while a command ran (0: not
  // resized then), until the frame is drawn again at the size it has.
  int narrowest_ = 0, lowest_ = 0;
  bool frameless_ = false;  // the frame went off with the shell's or a command's lines
  bool utf8_;
  int start_x_ = 0, start_y_ = 0;  // the cursor at the start
  long long started_ms_ = 0;        // when the start's question went out
  int link_ms_ = 0;                 // how long its answer took to come
  // The commands' own terminal, made at the first command; the relay runs
  // while relaying_.
  std::unique_ptr<CommandTerminal> commands_;
  bool commands_tried_ = false;
  bool relaying_ = false;
  bool unreclaimed_ = false;  // a command had this terminal itself and its modes were not set back
  bool unseen_stop_ = false;  // the program was stopped alone while the command ran
  termios relaying_modes_;  // this terminal's while a command runs on its own: raw
  bool replace_[3] = {false, false, false};  // descriptors 0-2 that are this terminal
  // The model the last handover drew, and the model row each terminal row
  // showed then (0: none), which the command's grid starts from.
  Screen* released_ = nullptr;
  std::vector<int> grid_rows_;
};

// What Terminal::open does, on a terminal device fd that is already open (and
// kept open by the caller) of the given size: its present modes count as the
// modes found; it is asked for its cursor at once; nullptr (modes as found)
// when it does not answer within wait_ms (0: as open waits, 5 s). With
// give_back, keys go back to the input queue through it (0 when taken)
// instead of TIOCSTI. Commands get this device itself, as where no terminal
// of their own can be had. For tests.
std::unique_ptr<Terminal> terminal_on_device(int fd, int columns, int rows, bool utf8,
                                             int (*give_back)(int fd, char byte) = nullptr,
                                             int wait_ms = 0);

// Whether the terminal TERM names answers the cursor report and never the
// device attributes: Emacs's term.el (eterm, eterm-color).
bool answers_reports_only(const char* term);

// Whether glyphs go out as UTF-8, from the locale's names: the first
// non-empty of LC_ALL, LC_CTYPE and LANG names UTF-8 ("UTF-8" or "utf8", any
// case), or the locale's code set (nl_langinfo CODESET, may be null) is UTF-8.
bool locale_is_utf8(const char* lc_all, const char* lc_ctype, const char* lang,
                    const char* codeset);

// Whether a terminal of this size gets the frame: at least 20 columns by 13
// rows, at most 1000 of either.
bool frame_fits(int columns, int rows);

// getch without a smart terminal: a key from standard input when it is a
// terminal (decoded as read_key does), else one byte of it; at end of input it
// returns 26 (the PC's end-of-file key) at once.
int read_key_from_stdin();

// For a crash signal's handler: the terminal as found, async-signal-safe.
void terminal_emergency_restore();
// What that handler puts back where the program has a terminal's modes
// changed and no frame on it (a late answer awaited in line mode): modes
// on fd, nothing written; and no longer, when fd is the one armed.
void arm_emergency_modes(int fd, const termios& modes);
void disarm_emergency(int fd);

}  // namespace pc::posix
