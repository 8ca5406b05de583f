// The smart terminal on standard output's device: whether there is one, its
// size and cursor, drawing the screen model on it, its keys, and putting it
// back as it was found. The bytes come from the Painter; this file owns the
// device, its modes and the cursor reports.
#include "platform/posix/terminal.h"

#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/posix/clock.h"
#include "platform/posix/fd_io.h"
#include "platform/posix/host.h"
#include "platform/services.h"

namespace pc::posix {

namespace {

// How long a terminal may take to answer a cursor report. Real terminals
// answer within a millisecond, even behind megabytes of output.
constexpr int kReportTimeoutMs = 1000;
// How long one waits once the terminal has left a question unanswered: for
// the late answer, and for each question after it until one is answered in
// time again. A terminal that stopped answering costs no more than this.
constexpr int kLateReportMs = 50;
// How long the start waits for the first answer: a link may be slow (a
// satellite's round trip takes seconds), and a frame drawn where the cursor
// is not, or line mode on a terminal that would have answered, is worse
// than the wait. Only a terminal that never answers costs all of it.
constexpr int kStartWaitMs = 5000;
// How long after the start's question its answer is awaited in line mode
// (see LateAnswer), and in a frame an attributes reply that may still follow
// a report taken alone.
constexpr int kLateAnswerMs = 2 * kStartWaitMs;

// What the painter relies on, set again when the terminal comes back from a
// command that wrote to it: the normal screen (entering the alternate screen
// and leaving it at once leaves it from either, and puts the cursor back
// where it stood on the normal screen), replace mode (IRM off), normal
// cursor keys (DECCKM off), the numeric keypad (DECKPNM), autowrap on
// (DECAWM). Origin mode goes off after the cursor report (DECOM off homes the
// cursor), see Painter::taken_back.
constexpr std::string_view kTakeBackModes = "\x1b[?1049h\x1b[?1049l\x1b[4l\x1b[?1l\x1b>\x1b[?7h";

// The smallest screen the program's frame fits on, and the largest it is
// drawn on (beyond it a line printer serves better).
constexpr int kMinColumns = 20;
constexpr int kMinRows = 13;
constexpr int kMaxSide = 1000;

// The model row for a command's cursor on terminal row r. The rows more
// than one below the window (below its bottom border) are the shell's and
// the commands', not the program's: a glyph written there (text goes first
// where the cursor is, then the window scrolls) would stay after the end,
// which removes only the frame. The cursor counts as on the row just below
// the window, the bottom border.
int command_cursor_row(const Screen& screen, const Placement& p, int r) {
  const int y = p.to_model(r);
  return screen.frame().framed() ? std::min(y, screen.frame().last) : y;
}

// What a crash signal's handler needs, prepared while all is well.
struct Emergency {
  volatile sig_atomic_t armed;
  int fd;
  termios modes;
  char bytes[64];
  std::size_t length;
};
Emergency g_emergency{};

}  // namespace

Terminal::Terminal(int fd, bool owned, int columns, int rows, bool utf8, const termios& found)
    : fd_(fd),
      owned_(owned),
      columns_(columns),
      rows_(rows),
      found_(found),
      quiet_(found),
      reporting_(asking_modes(found)),
      painter_(columns, rows, utf8),
      keys_(fd, &replies_),
      utf8_(utf8),
      relaying_modes_(raw_modes(found)) {
  // Keys typed while the program draws must not scribble on the screen.
  quiet_.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  set_modes(fd_, quiet_);
  // While a command runs on its own terminal, its output has been through
  // that terminal's output processing already.
  relaying_modes_.c_oflag &= ~static_cast<tcflag_t>(OPOST);
}

Terminal::~Terminal() {
  restore();
  if (watch_ >= 0) ::close(watch_);
  if (owned_) ::close(fd_);
}

// Watches the terminal's device through each descriptor given (each leads to
// it: its inode under each name, /dev/tty being one of its own), for
// anyone's read or write. Without a watch every reclaim asks the terminal.
void Terminal::watch(const std::vector<int>& fds) {
  int w = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (w < 0) return;
  for (int fd : fds) {
    std::string name = "/proc/self/fd/" + std::to_string(fd);
    if (inotify_add_watch(w, name.c_str(), IN_MODIFY | IN_ACCESS) < 0) {
      ::close(w);
      return;
    }
  }
  watch_ = w;
}

namespace {

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Times the kernel never sets itself (it keeps whole seconds), and far
// enough back that the next read or write moves them (it keeps them within
// 8 s).
timespec stamp_time() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return {now.tv_sec - 16, 1};
}

}  // namespace

// The first of the descriptors given (fds, each this terminal) that names
// the terminal's own device node, when its times may be set: the stamp that
// tells whether anyone read or wrote this terminal, stamped now. Whether the
// kernel moves them at a write through another name is seen at the start's
// question (stamp_checked); without a stamp, the watch of fds serves.
void Terminal::stamp_on(const std::vector<int>& fds) {
  names_ = fds;
  for (int fd : fds) {
    char name[256];
    if (ttyname_r(fd, name, sizeof name) != 0 || std::strcmp(name, "/dev/tty") == 0) continue;
    stamped_ = stamp_time();
    const timespec times[2] = {stamped_, stamped_};
    if (futimens(fd, times) != 0) continue;
    stamp_ = fd;
    return;
  }
}

// The start's question went out through this program's own descriptor (of
// /dev/tty, or of the node itself): the stamp serves when the kernel moved
// its change time, else (a kernel that moves only the times of the name
// written through) the watch does.
void Terminal::stamp_checked() {
  struct stat st;
  if (stamp_ >= 0 && (fstat(stamp_, &st) != 0 || same_time(st.st_mtim, stamped_))) stamp_ = -1;
  if (stamp_ < 0 && watch_ < 0) watch(names_);
}

bool Terminal::cursor(int* x, int* y) {
  int row, column;
  if (!ask_cursor(&row, &column, true)) return false;
  *x = clamp_column(column);
  *y = clamp_row(row);
  return true;
}

// A column past the last is the last one with a wrap pending.
int Terminal::clamp_column(int column) const {
  const int columns = painter_.terminal_columns();
  return column < 1 ? 1 : column > columns ? columns : column;
}

int Terminal::clamp_row(int row) const {
  const int rows = painter_.terminal_rows();
  return row < 1 ? 1 : row > rows ? rows : row;
}

void Terminal::draw(Screen& screen) {
  if (gone_ || restored_) {
    screen.clear_changes();
    return;
  }
  std::string out;
  painter_.paint(screen, out);
  send(out);
}

Handover Terminal::release(Screen& screen) {
  Handover h;
  if (restored_) return h;
  if (!commands_tried_ && !gone_) {
    commands_tried_ = true;
    commands_ = CommandTerminal::open(fd_, utf8_, replace_);
    if (commands_) commands_->answers_take(report_wait_ms());
  }
  // Where the session's process has gone, commands get this terminal again.
  if (commands_ && !commands_->usable()) commands_.reset();
  std::string keys;
  return_keys(commands_ ? &keys : nullptr);
  // One write: each write wakes the terminal (tmux) once more per command.
  h.fd = fd_;
  h.modes = found_;
  if (commands_) {
    // The command gets its own terminal in the modes found, and the keys
    // read ahead first; this one is the relay's, which takes out a late
    // answer still on its way (the start's attributes reply that a
    // terminal taken to answer reports alone may yet send is awaited only
    // for a while).
    if (now_ms() - started_ms_ > kLateAnswerMs) replies_.forget_strays();
    commands_->sort_with(replies_.expecting() ? &replies_ : nullptr);
    commands_->prepare(h.modes, keys);
    h.modes = relaying_modes_;
    h.starter = commands_.get();
  }
  h.watch = watch_;
  // A late answer still on its way would be echoed into the output of a
  // command on this terminal: until it has come, commands run without echo.
  if (!commands_ && replies_.outstanding() > 0) h.modes.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  if (!commands_ && stamp_ >= 0) {
    stamped_ = stamp_time();
    h.stamp = stamp_;
    h.stamped = stamped_;
  }
  if (!gone_) {
    painter_.paint(screen, h.bytes);
    painter_.release(screen, h.bytes);
  } else {
    screen.clear_changes();
  }
  released_ = &screen;
  return h;
}

void Terminal::handover_done(bool took) {
  if (!took) gone_ = true;
  if (!commands_) unreclaimed_ = true;
  if (commands_ && !restored_) {
    relaying_ = true;
    // The terminal shows the model's rows where the painter placed them.
    const Placement& p = painter_.placement();
    grid_rows_.resize(static_cast<std::size_t>(p.rows));
    for (int r = 1; r <= p.rows; ++r) {
      const int y = p.to_model(r);
      grid_rows_[static_cast<std::size_t>(r - 1)] = p.to_terminal(y) == r ? y : 0;
    }
    // The handover left the colours of the model's cell at its cursor.
    const pc::Cell* colours = nullptr;
    if (released_)
      colours = &released_->at(std::clamp(released_->cursor_x(), 1, released_->columns()),
                               std::clamp(released_->cursor_y(), 1, released_->rows()));
    commands_->begin(painter_.terminal_columns(), painter_.terminal_rows(), painter_.cursor_column(),
                     painter_.cursor_row(), released_, &grid_rows_, colours);
  }
}

pid_t Terminal::wait_command(pid_t pid, int* status) {
  if (!relaying_) return ::waitpid(pid, status, WUNTRACED);
  const pid_t r = commands_->wait(pid, status);
  if (commands_->gone()) gone_ = true;
  return r;
}

bool Terminal::typed(int sig) const { return !relaying_ || commands_->typed(sig); }

void Terminal::command_stops() {
  keep_output(true);
  if (relaying_) set_modes(fd_, found_);
}

void Terminal::command_goes_on(bool seen) {
  if (!relaying_) return;
  set_modes(fd_, relaying_modes_);
  commands_->continued(seen);
  if (seen)
    relocate_ = true;
  else
    unseen_stop_ = true;
}

void Terminal::command_resized() {
  // The size is noted before the command's terminal takes it: once that has
  // it, this has seen it.
  winsize size{};
  if (ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0) {
    narrowest_ = narrowest_ > 0 ? std::min<int>(narrowest_, size.ws_col) : size.ws_col;
    lowest_ = lowest_ > 0 ? std::min<int>(lowest_, size.ws_row) : size.ws_row;
  }
  keep_output(false);
  if (relaying_) commands_->resized();
}

// A stop or a resize makes what the command's terminal shows unknown from
// now on: what its output wrote so far goes into the model first, while
// the tracker still knows where it went, so that the frame drawn again
// holds it. After a stop the program's output goes on where the command's
// left the cursor, in the frame drawn anew too.
void Terminal::keep_output(bool stopped) {
  if (!relaying_ || !released_) return;
  const TerminalTracker& t = commands_->tracker();
  int x, y;
  if (!t.wrote() || !t.modes_known() || !t.cursor(&x, &y)) return;
  if (stopped && !commands_->cursor_at_stop(&x, &y)) return;
  take_grid(*released_);
  // The program's output goes on there only from a row of the window: from
  // the bottom border or below it the frame is drawn anew below the cursor.
  const int row = command_cursor_row(*released_, painter_.placement(), clamp_row(y));
  if (stopped && released_->frame().sides_on(row)) released_->set_cursor(clamp_column(x), row);
}

// The command that ran on its own terminal has ended and its output said
// where the cursor is and which modes it changed: those are set back, and
// nothing is asked. False when the output did not say (the terminal is then
// asked).
bool Terminal::reclaim_known(Screen& screen) {
  const TerminalTracker& t = commands_->tracker();
  int x = 0, y = 0;
  if (relocate_ || resized_in_command_ || unseen_stop_ || !t.modes_known() ||
      (t.wrote() && !t.cursor(&x, &y)))
    return false;
  set_modes(fd_, quiet_);
  if (!t.wrote()) return true;
  take_grid(screen);
  painter_.forget();
  send(t.take_back());
  painter_.cursor_row_is(clamp_row(y));
  screen.set_cursor(clamp_column(x), command_cursor_row(screen, painter_.placement(), clamp_row(y)));
  return true;
}

// What the command's output left on the terminal goes into the model, as
// what the terminal shows: every cell the grid knows of the rows the model
// has on the terminal. The model keeps its own for the rest.
void Terminal::take_grid(Screen& screen) {
  commands_->grid().take_into(screen, [&](int y, int first, int last) { painter_.shows(screen, y, first, last); });
  commands_->grid().wrapped_rows([&](int y) { painter_.wrapped(screen, y); });
}

void Terminal::reclaim(Screen& screen) {
  if (restored_) return;
  std::string take_back(kTakeBackModes);
  int expected_x = 0, expected_y = 0;  // where the command's output left the cursor
  const bool unseen_stop = unseen_stop_;
  const bool relayed = relaying_;
  bool wrote = true;  // the command wrote to the terminal, as far as is known
  if (relaying_) {
    relaying_ = false;
    // The keys that make signals, typed after the command's end while the
    // relay waited for its answers: the signals now, to be served as the
    // command's end is (the program's own handlers are back).
    for (const int sig : commands_->take_signals_after()) raise(sig);
    const bool known = !gone_ && reclaim_known(screen);
    unseen_stop_ = false;
    if (gone_ || known) return;
    const TerminalTracker& t = commands_->tracker();
    // Origin mode goes off after the answer: its reset homes the cursor.
    if (t.modes_known()) take_back = t.take_back(false);
    wrote = t.wrote();
    if (!wrote) {
      expected_x = painter_.cursor_column();
      expected_y = painter_.cursor_row();
    } else if (!t.cursor(&expected_x, &expected_y)) {
      expected_x = expected_y = 0;
    }
    set_modes(fd_, reporting_);
  } else {
    unseen_stop_ = false;
    // Straight from the modes as found to those of the cursor report, then
    // to the running modes: the least mode changes for a command's round
    // trip. In raw modes every key typed meanwhile counts, a part line too.
    set_modes(fd_, reporting_);
    if (!relocate_ && !resized_in_command_ && untouched()) {
      // The terminal shows what the handover left: cursor, region, colours.
      set_modes(fd_, quiet_);
      unreclaimed_ = false;
      return;
    }
  }
  const int left_x = painter_.cursor_column(), left_y = painter_.cursor_row();
  painter_.taken_back();
  int row, column;
  bool answered = ask_cursor(&row, &column, false, take_back);
  unreclaimed_ = false;
  set_modes(fd_, quiet_);
  const bool resized = resized_in_command_;
  resized_in_command_ = false;
  if (!answered) return;
  // A stop the program did not see, after which the cursor is not where the
  // command's output put it: the shell wrote meanwhile.
  if (unseen_stop && !(expected_x > 0 && clamp_row(row) == expected_y && clamp_column(column) == expected_x))
    relocate_ = true;
  if (resized) {
    // The terminal moved its rows. Where the command wrote nothing the frame
    // moved with the cursor: resized() finds it. Else it is drawn anew below
    // the cursor. A command on the terminal itself wrote nothing where the
    // cursor is still in the column the handover left it in (the window's;
    // a command's last line ends in column 1); the relay knows (a terminal
    // may move the cursor's column as it rewraps: kitty).
    if (relayed ? !wrote : left_x > 0 && column == left_x) {
      painter_.cursor_is(left_x, left_y);
      return;
    }
    // The command wrote and then waited while the terminal was resized: the
    // frame moved with the cell its output had left the cursor in, when
    // that is a row of the frame's above the screen's last (from which the
    // output may have scrolled the screen, which moves the frame up). There
    // resized() finds the frame, and the program's output goes on after the
    // command's.
    place_frame(screen);
    const Placement& p = painter_.placement();
    int x = 0, y = 0;
    if (relayed && !relocate_ && commands_->cursor_at_resize(&x, &y) && p.last >= p.first &&
        p.first + p.shift <= y && y <= p.last + p.shift && y < painter_.terminal_rows()) {
      painter_.cursor_is(x, y);
      screen.set_cursor(x, command_cursor_row(screen, p, y));
      return;
    }
    relocate_ = true;
  }
  if (relocate_) {
    // The shell or the command wrote below the frame: it is drawn anew
    // below the cursor, and the program's output goes on in it.
    relocate_ = false;
    narrowest_ = lowest_ = 0;  // drawn at the size the terminal has now
    bool changed;
    if (!refresh_size(&changed)) {
      frameless_ = true;  // resized() ends the frame
      return;
    }
    place_frame(screen);
    std::string out;
    painter_.draw_below(screen, clamp_row(row), out);
    send(out);
    arm_emergency();
    return;
  }
  painter_.cursor_row_is(clamp_row(row));
  screen.set_cursor(clamp_column(column), command_cursor_row(screen, painter_.placement(), clamp_row(row)));
}

// The end: whatever waited for a key, the modes are those found.
void Terminal::restore() {
  give_up();
  set_modes(fd_, found_);
}

// The terminal as found, once; from then on nothing more is sent. A key
// wait going on (a terminal that became too small at a prompt) keeps raw
// modes until its key has come.
void Terminal::give_up() {
  if (restored_) return;
  restored_ = true;
  if (g_emergency.armed && g_emergency.fd == fd_) g_emergency.armed = 0;
  if (!gone_ && replies_.outstanding() > 0) {
    // An answer still on its way would reach the shell as typed input:
    // it is waited for, once, as long as a first answer may take.
    set_modes(fd_, reporting_);
    receive(report_wait_ms());
  }
  return_keys(nullptr, true);
  // The scroll region for the size the terminal has now.
  winsize size{};
  int rows = painter_.terminal_rows();
  if (ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_row > 0) rows = size.ws_row;
  // The modes a command left changed and nobody set back yet; those of
  // the commands before are set back already.
  std::string modes;
  if (unreclaimed_) {
    modes = kCommandModes;
  } else if (relaying_) {
    const TerminalTracker& t = commands_->tracker();
    modes = t.modes_known() ? t.take_back(false) : std::string(kCommandModes);
  }
  if (!gone_) send(restore_sequence(rows, modes));
  // A key wait going on keeps its modes until its key has come.
  set_modes(fd_, in_key_wait_ ? raw_modes(found_) : found_);
  back_.note_lost();
}

void Terminal::suspend(Screen& screen) {
  if (gone_ || restored_) return;
  place_frame(screen);
  std::string out;
  painter_.paint(screen, out);
  painter_.leave(out);
  send(out);
  if (tcgetattr(fd_, &before_stop_) != 0) before_stop_ = quiet_;
  suspended_ = true;
  // Keys read ahead are the shell's while the program is stopped.
  return_keys();
  set_modes(fd_, found_);
}

bool Terminal::resume(Screen& screen, Resume how) {
  if (gone_ || restored_) return true;
  if (suspended_) set_modes(fd_, before_stop_);
  suspended_ = false;
  if (how == Resume::IN_PLACE) {
    // Nobody wrote meanwhile; leave() reset region and colours. (A resize
    // meanwhile comes as a signal of its own.)
    painter_.forget();
    return true;
  }
  const int left_at = painter_.cursor_row();
  bool changed;
  const bool fits = refresh_size(&changed);
  int row, column;
  if (!ask_cursor(&row, &column, true)) {
    painter_.forget();
    return true;
  }
  if (how == Resume::BELOW_IF_MOVED && !changed && row == left_at) return true;
  if (!fits) {
    give_up();
    return false;
  }
  place_frame(screen);
  painter_.forget();
  std::string out;
  painter_.draw_below(screen, clamp_row(row), out);
  send(out);
  arm_emergency();
  return true;
}

bool Terminal::resized(Screen& screen) {
  if (gone_ || restored_) return true;
  const int left_at = painter_.cursor_row(), left_x = painter_.cursor_column();
  const int columns_before = painter_.terminal_columns();
  const int rows_before = painter_.terminal_rows();
  place_frame(screen);
  // What the terminal holds of the frame's rows, before it takes its new width.
  const std::vector<int> widths = painter_.band_widths(screen);
  bool changed;
  const bool fits = refresh_size(&changed);
  // Narrower or lower for a while during a command, and back to the frame's
  // size since: a terminal that cuts its rows keeps them cut (xterm), one
  // that rewraps may not join them all again (xterm.js), a lower one dropped
  // rows below the cursor (tmux). Where the frame stands the cursor tells,
  // as after any widening, and it is drawn again there.
  const bool cut = narrowest_ > 0 && narrowest_ < columns_before;
  const bool dropped = lowest_ > 0 && lowest_ < rows_before;
  narrowest_ = lowest_ = 0;
  if (!changed && !cut && !dropped && fits) return true;
  const int columns = painter_.terminal_columns();
  int row, column;
  const bool answered = ask_cursor(&row, &column, true);
  bool unsure = false;  // where the terminal put the frame's rows is not known
  if (answered && left_at > 0) {
    // The cursor moved with the rows around it: so did the frame.
    const Placement& p = painter_.placement();
    const int top_before = p.first + p.shift;
    int top = top_before + (clamp_row(row) - left_at);
    const int index = left_at - top_before;
    if (columns < columns_before && index >= 0 && index < static_cast<int>(widths.size())) {
      if (clamp_row(row) < left_at) {
        // A terminal that rewraps its rows, pushes the rows above up and
        // keeps the cursor in its cell (tmux): each of the frame's rows
        // wider than the terminal is now two or more, and the frame's first
        // row stands that much higher above the cursor. What went above the
        // screen is in the scrollback, beyond reach: the frame is drawn from
        // the first row.
        top = std::max(rewrapped_top(widths, index, left_x, columns, clamp_row(row)), 1);
      } else if (clamp_row(row) > left_at &&
                 rewrapped_top(widths, index, left_x, columns, clamp_row(row)) == top_before) {
        // The cursor went down by as many rows as the frame's rows above it
        // became: a terminal that rewraps its rows and keeps the screen's top
        // where the rewrapped rows fit on it (kitty). The frame's first row
        // stands where it stood.
        top = top_before;
      } else {
        // The cursor kept its row or went down by some other count: the
        // terminal either cut its rows short (xterm) or rewrapped them and
        // moved the cursor by rules of its own (xterm.js keeps its row when
        // the screen is full, and moves it down otherwise, by more than the
        // rows above it grew; kitty, where the rewrapped rows do not fit,
        // pushes rows into the scrollback and puts the cursor lower than its
        // cell), and nothing tells where the frame's rows went.
        unsure = true;
      }
    } else if (columns > columns_before && painter_.terminal_rows() <= rows_before &&
               clamp_row(row) > left_at) {
      // Wider, no higher, and the cursor went down: rows a wider terminal
      // joins are fewer, so the terminal brought rows back from above the
      // screen, or moved pieces of rows side by side (GNU screen joins rows
      // it split although they were written again since), and nothing tells
      // what the rows above the cursor hold now. (A higher terminal brings
      // rows back from the scrollback, and the frame with them.)
      unsure = true;
    } else if (columns != columns_before || cut) {
      // Narrower for a while and as wide as the frame again, never lower:
      // the terminal joined the rows it split where they stood (xterm.js
      // puts the cursor a row lower than its cell then), or kept them cut.
      if (!changed && !dropped) top = top_before;
      top = std::max(top, 1);
    }
    painter_.place(p.first, p.last, top - p.first);
  }
  std::string out;
  if (!fits) {
    if (answered && !frameless_) painter_.remove_frame(out);
    send(out);
    give_up();
    return false;
  }
  // After a change of width the rows the terminal rewrapped the frame's rows
  // into (from where the frame now begins, the first of them, down) are
  // erased, and the frame drawn once over them.
  if (unsure) {
    // What the screen shows goes into the scrollback, wherever the
    // terminal put the frame's rows on it, and the frame is drawn from the
    // first row of the screen.
    painter_.scroll_away(out);
  } else if (columns != columns_before || cut) {
    painter_.erase_band(out);
  }
  const Placement& p = painter_.placement();
  if (p.last >= p.first && p.last + p.shift > p.rows && p.first + p.shift > 1) {
    // Rows below the frame went with the terminal's last rows: the screen
    // scrolls up until the frame is whole again, as at the start.
    painter_.draw_below(screen, p.first + p.shift - 1, out);
  } else {
    painter_.redraw(screen, out);
  }
  send(out);
  arm_emergency();
  return true;
}

void Terminal::relocate_at_reclaim(bool only_if_written) {
  if (only_if_written)
    resized_in_command_ = true;
  else
    relocate_ = true;
}

int Terminal::read_key() {
  in_key_wait_ = true;
  int key = keys_.read_key();
  in_key_wait_ = false;
  // Given up during the wait (a terminal too small for the frame): the
  // wait's own modes went back when it ended; now those found.
  if (restored_) set_modes(fd_, found_);
  return key;
}

// Prepares terminal_emergency_restore for this terminal.
void Terminal::arm_emergency() {
  g_emergency.armed = 0;
  std::string bytes = restore_sequence(painter_.terminal_rows());
  if (bytes.size() > sizeof g_emergency.bytes) return;
  std::memcpy(g_emergency.bytes, bytes.data(), bytes.size());
  g_emergency.length = bytes.size();
  g_emergency.fd = fd_;
  g_emergency.modes = found_;
  g_emergency.armed = 1;
}

// Not a smart terminal after all: the keys typed while it was asked go back
// to its input; nothing is sent. The modes are those found, or, with late
// and the answer still to come, the device goes on to *late, which keeps
// the echo off until then (this terminal no longer has it).
void Terminal::abandon(std::unique_ptr<LateAnswer>* late) {
  restored_ = true;
  if (!gone_) return_keys(nullptr, true);
  if (late && !gone_ && replies_.outstanding() > 0) {
    *late = std::make_unique<LateAnswer>(fd_, owned_, found_, replies_, back_, started_ms_ + kLateAnswerMs);
    owned_ = false;
    fd_ = -1;
  } else {
    set_modes(fd_, found_);
  }
  gone_ = true;
}

// Whether nobody read or wrote the terminal since the last handover
// stamped it (or emptied the watch), and no key waits.
bool Terminal::untouched() const {
  int events = 0, keys = 0;
  if (gone_ || ioctl(fd_, FIONREAD, &keys) != 0 || keys != 0) return false;
  struct stat st;
  if (stamp_ >= 0)
    return fstat(stamp_, &st) == 0 && same_time(st.st_atim, stamped_) &&
           same_time(st.st_mtim, stamped_);
  return watch_ >= 0 && ioctl(watch_, FIONREAD, &events) == 0 && events == 0;
}

// Asks for the cursor (kCursorQuestion, after the bytes before, in one
// write) and waits for the answer; keys that come with it are kept for
// read_key. While an earlier answer is still outstanding no question joins
// it: that answer is waited for briefly, and false returned when it does not
// come. After a question left unanswered, questions wait only briefly until
// one is answered in time. With own_modes, the device is raw for the answer
// (the signal keys acting as in the modes it had: as found, or not at all in
// a key wait) and put back after it; else the caller has made it so.
bool Terminal::ask_cursor(int* row, int* column, bool own_modes, std::string_view before) {
  if (gone_ || restored_) return false;
  struct Asking {
    bool& flag;
    explicit Asking(bool& f) : flag(f) { flag = true; }
    ~Asking() { flag = false; }
  } asking(asking_);
  std::optional<RawMode> raw;
  if (own_modes) raw.emplace(fd_, true);
  if (replies_.outstanding() > 0) {
    receive(kLateReportMs);
    if (replies_.outstanding() > 0) {
      if (!before.empty()) send(std::string(before));
      return false;
    }
  }
  std::string question(before);
  question += replies_.ends_at_reports() ? kCursorQuestion.substr(0, 4) : kCursorQuestion;
  send(question);
  if (gone_) return false;
  replies_.asked();
  bool answered = receive(answering_ ? report_wait_ms() : kLateReportMs);
  answering_ = answered;
  return answered && replies_.report(row, column);
}

// How long an answer may take: as long as on any terminal, and on a slow
// link twice the start's round trip.
int Terminal::report_wait_ms() const { return std::max(kReportTimeoutMs, 2 * link_ms_); }

// Reads what the terminal sends until no answer is outstanding or wait_ms
// have passed; keys go to read_key. True when every answer came. A signal
// meanwhile (a signal key typed, a termination) does not cut the wait short,
// since the answer would then reach the next reader: the caller serves it
// once the terminal's modes are the program's again.
bool Terminal::receive(int wait_ms) {
  const long long deadline = now_ms() + wait_ms;
  std::string keys;
  while (replies_.outstanding() > 0) {
    long long left = deadline - now_ms();
    if (left <= 0) break;
    std::string input;
    if (read_some(fd_, static_cast<int>(left), &input, false) < 0) {
      gone_ = true;
      break;
    }
    replies_.sort(input, true, &keys);
  }
  bool all = replies_.outstanding() == 0;
  if (!all) replies_.sort({}, false, &keys);
  keys_.push(keys);
  return all;
}

// The start's question, and its answer waited for up to wait_ms: as long as
// a slow link may take. A cursor report that stands alone for as long as a
// terminal may take between its two answers is the whole answer of a
// terminal that sends no device attributes (term.el); from then on every
// answer ends at its report. Keys typed meanwhile go to read_key, but for
// those that make signals, which make them: a Ctrl-C typed during a wait
// that a slow link makes long is the break it is at any other time. A
// signal meanwhile (a termination too) waits for the wait's end, when the
// terminal's modes are the program's again.
bool Terminal::ask_start(int wait_ms, int* row, int* column) {
  set_modes(fd_, asking_modes(found_));
  send(std::string(replies_.ends_at_reports() ? kCursorQuestion.substr(0, 4) : kCursorQuestion));
  if (gone_) return false;
  stamp_checked();
  replies_.asked();
  started_ms_ = now_ms();
  const long long until = started_ms_ + wait_ms;
  long long deadline = until;
  bool alone = false;  // a report came, and nothing yet of what ends it
  std::string keys;
  while (replies_.outstanding() > 0) {
    const long long left = deadline - now_ms();
    if (left <= 0) break;
    std::string input;
    if (read_some(fd_, static_cast<int>(left), &input, false) < 0) {
      gone_ = true;
      break;
    }
    replies_.sort(input, true, &keys);
    if (replies_.report_alone() != alone) {
      alone = !alone;
      deadline = alone ? std::min(until, now_ms() + kReportTimeoutMs) : until;
    }
  }
  bool all = replies_.outstanding() == 0 || (alone && replies_.end_at_reports(&keys));
  if (!all) replies_.sort({}, false, &keys);
  keys_.push(keys);
  set_modes(fd_, quiet_);
  answering_ = all;
  if (all && !alone) link_ms_ = static_cast<int>(now_ms() - started_ms_);
  return all && replies_.report(row, column);
}

// Before a command starts and at the end: keys the program read and did
// not take go back to the terminal's input queue, in order and after all
// that was still queued, so the next reader (the command, the shell) gets
// them; late answers still queued are taken out, so that no answer reaches
// the command or shows in its echo. Nothing is done when neither is held:
// the usual case costs no system call. Once the terminal has refused a key,
// what is queued stays there unread (unless an answer is due), so that
// only the keys already read are lost. What is queued is read with the keys
// that make signals making them, as while an answer is awaited; a signal
// then is the caller's to serve.
void Terminal::return_keys(std::string* to_command, bool with_unread) {
  const bool late = replies_.outstanding() > 0 || replies_.holding();
  std::string earlier;
  if (with_unread && commands_ && !gone_) earlier = commands_->take_unread();
  if (gone_ || (!keys_.holds_bytes() && !late && earlier.empty())) return;
  if (to_command && !late) {
    // What is still queued here the relay reads after these, in order.
    *to_command = keys_.take_bytes();
    return;
  }
  set_modes(fd_, reporting_);
  std::string input, keys;
  if (late || !back_.refused()) {
    while (read_some(fd_, 0, &input, false) > 0) {
    }
  }
  replies_.sort(input, false, &keys);
  if (replies_.outstanding() == 0) replies_.release(&keys);
  keys_.push(keys);
  std::string back = earlier + keys_.take_bytes();
  if (to_command) {
    *to_command = back;
    set_modes(fd_, quiet_);
    return;
  }
  back_.give(fd_, found_, quiet_, back);
}

// The frame's band in the model, as the console recorded it when the window
// was set. Where it stands is kept.
void Terminal::place_frame(const Screen& screen) {
  painter_.place(screen.frame().first, screen.frame().last, painter_.placement().shift);
}

// Reads the terminal's size; *changed when it differs from the painter's
// (which then takes it). Whether the size suits a frame.
bool Terminal::refresh_size(bool* changed) {
  *changed = false;
  winsize size{};
  if (ioctl(fd_, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) return true;
  if (size.ws_col != painter_.terminal_columns() || size.ws_row != painter_.terminal_rows()) {
    *changed = true;
    painter_.resize(size.ws_col, size.ws_row);
  }
  return frame_fits(size.ws_col, size.ws_row);
}

// One write() of everything; a terminal that is gone is written to no more.
void Terminal::send(const std::string& bytes) {
  if (!gone_ && write_all(fd_, bytes.data(), bytes.size()) != 0) gone_ = true;
}

namespace {

bool contains_utf8(const char* name) {
  for (const char* p = name; *p; ++p)
    if (strncasecmp(p, "utf-8", 5) == 0 || strncasecmp(p, "utf8", 4) == 0) return true;
  return false;
}

bool utf8_from_environment() {
  // The locale the environment names, looked at without making it the
  // program's own (the program module never calls setlocale).
  locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
  const char* codeset = loc ? nl_langinfo_l(CODESET, loc) : nullptr;
  bool utf8 = locale_is_utf8(std::getenv("LC_ALL"), std::getenv("LC_CTYPE"), std::getenv("LANG"),
                             codeset);
  if (loc) freelocale(loc);
  return utf8;
}

}  // namespace

bool locale_is_utf8(const char* lc_all, const char* lc_ctype, const char* lang,
                    const char* codeset) {
  for (const char* name : {lc_all, lc_ctype, lang}) {
    if (name && *name) {
      if (contains_utf8(name)) return true;
      break;
    }
  }
  return codeset && (strcasecmp(codeset, "UTF-8") == 0 || strcasecmp(codeset, "utf8") == 0);
}

// The terminal, when it answers a cursor report: a smart terminal from now on,
// whose modes a crash signal's handler puts back; else nothing (line mode).
std::unique_ptr<Terminal> Terminal::answering(std::unique_ptr<Terminal> terminal, int wait_ms,
                                              std::unique_ptr<LateAnswer>* late) {
  int row, column;
  const bool answered = terminal->ask_start(wait_ms, &row, &column);
  if (termination_pending()) {
    // The end comes before the frame.
    terminal->abandon();
    serve_termination();
  }
  if (!answered) {
    terminal->abandon(late);
    return nullptr;
  }
  terminal->start_x_ = terminal->clamp_column(column);
  terminal->start_y_ = terminal->clamp_row(row);
  terminal->arm_emergency();
  return terminal;
}

std::unique_ptr<Terminal> terminal_on_device(int fd, int columns, int rows, bool utf8,
                                             int (*give_back)(int fd, char byte), int wait_ms) {
  termios found;
  if (tcgetattr(fd, &found) != 0) return nullptr;
  std::unique_ptr<Terminal> terminal(new Terminal(fd, false, columns, rows, utf8, found));
  if (give_back) terminal->back_ = KeysBack(give_back);
  // Commands get the device itself: the tests drive it as a command would.
  terminal->commands_tried_ = true;
  terminal->stamp_on({fd});
  const char* term = std::getenv("TERM");
  if (term && answers_reports_only(term)) terminal->replies_.expect_reports_only();
  return Terminal::answering(std::move(terminal), wait_ms > 0 ? wait_ms : kStartWaitMs);
}

std::unique_ptr<Terminal> Terminal::open(std::unique_ptr<LateAnswer>* late) {
  if (!isatty(1)) return nullptr;
  const char* term = std::getenv("TERM");
  if (!term || !*term || std::strcmp(term, "dumb") == 0) return nullptr;
  // Our own descriptor of the terminal, so that another process's flags on
  // standard output (non-blocking) do not reach us, and commands do not
  // inherit it.
  int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  // /dev/tty is the session's controlling terminal; it must be the one
  // standard output writes to. (On Linux fstat of /dev/tty names /dev/tty
  // itself, so the session is asked as well.)
  struct stat tty, out;
  bool same = fstat(fd, &tty) == 0 && fstat(1, &out) == 0 && S_ISCHR(tty.st_mode) &&
              S_ISCHR(out.st_mode) &&
              (tty.st_rdev == out.st_rdev || (getsid(0) >= 0 && tcgetsid(1) == getsid(0)));
  winsize size{};
  termios found;
  if (!same || ioctl(fd, TIOCGWINSZ, &size) != 0 || !frame_fits(size.ws_col, size.ws_row) ||
      tcgetattr(fd, &found) != 0) {
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<Terminal> terminal(
      new Terminal(fd, true, size.ws_col, size.ws_row, utf8_from_environment(), found));
  // Standard output is this terminal; so are standard input and error when
  // they are terminals of this session.
  std::vector<int> names{fd, 1};
  terminal->replace_[1] = true;
  for (int other : {0, 2}) {
    struct stat st;
    if (isatty(other) && tcgetsid(other) == getsid(0) && fstat(other, &st) == 0 &&
        st.st_rdev == out.st_rdev) {
      names.push_back(other);
      terminal->replace_[other] = true;
    }
  }
  // Where no terminal of their own can be had, commands get this one: the
  // stamp (else the watch) tells whether one used it.
  terminal->stamp_on(names);
  if (answers_reports_only(term)) terminal->replies_.expect_reports_only();
  return answering(std::move(terminal), kStartWaitMs, late);
}

bool answers_reports_only(const char* term) { return std::strncmp(term, "eterm", 5) == 0; }

bool frame_fits(int columns, int rows) {
  return columns >= kMinColumns && rows >= kMinRows && columns <= kMaxSide && rows <= kMaxSide;
}

int read_key_from_stdin() {
  if (isatty(0)) {
    static KeyReader reader(0);
    return reader.read_key();
  }
  for (;;) {
    unsigned char c;
    ssize_t n = ::read(0, &c, 1);
    if (n == 1) return c;
    if (n < 0 && errno == EINTR) {
      serve_termination();
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{0, POLLIN, 0};
      ::poll(&p, 1, -1);
    } else {
      return 26;  // end of input (or an input that fails): the PC's end-of-file key
    }
  }
}

void arm_emergency_modes(int fd, const termios& modes) {
  g_emergency.armed = 0;
  g_emergency.length = 0;
  g_emergency.fd = fd;
  g_emergency.modes = modes;
  g_emergency.armed = 1;
}

void disarm_emergency(int fd) {
  if (g_emergency.armed && g_emergency.fd == fd) g_emergency.armed = 0;
}

// Only write, poll and set_modes, on what arm_emergency prepared; once.
void terminal_emergency_restore() {
  if (!g_emergency.armed) return;
  g_emergency.armed = 0;
  write_all(g_emergency.fd, g_emergency.bytes, g_emergency.length);
  set_modes(g_emergency.fd, g_emergency.modes);
}

}  // namespace pc::posix
