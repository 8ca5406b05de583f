// The console operations on this host: a screen model that holds what the
// program wrote, drawn on a smart terminal by the Terminal at most about 30
// times a second and whenever the program waits or hands the terminal over;
// or, without one, written out as plain lines (line mode).
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/console.h"
#include "platform/format.h"
#include "platform/posix/fd_io.h"
#include "platform/posix/host.h"
#include "platform/posix/terminal.h"
#include "platform/screen.h"

namespace pc::posix {
namespace {

// Writes the bytes to standard output, waiting while a descriptor a command
// made non-blocking (the pipe's file description is shared) is full. False,
// with the failure reported, when they cannot all go out; a termination that
// arrives meanwhile gives the rest up.
bool write_output(const char* p, std::size_t n) {
  const int error = write_all(1, p, n, termination_pending);
  if (error != 0 && error != EINTR) write_failed(error);
  return error == 0;
}

// Line mode: a row goes out as a line when the cursor leaves it by a line
// feed, when it wraps (then without a line end, so that a long path stays one
// line), or at a flush point (a key wait, a command, the end). A row that has
// not changed since it went out does not go out again, so text overwritten in
// place (the progress row) never reaches the output.
class LineWriter final : public Screen::RowListener {
 public:
  explicit LineWriter(Screen& screen) : screen_(screen) { screen_.set_row_listener(this); }

  void row_left(int row, Screen::Leave how) override {
    const bool wrapped = how != Screen::Leave::LINE_FEED;
    if (screen_.row_changed(row)) {
      emit(row, wrapped, how == Screen::Leave::WIDE_WRAP ? screen_.win_right() - 1 : screen_.win_right());
      screen_.clear_row_changes(row);
    } else if (continued_ && !wrapped) {
      out_ += '\n';
      continued_ = false;
    }
    if (out_.size() > 1 << 16) write_out();
  }

  // Every changed row, top to bottom, ends as a line; the buffer goes out.
  void flush_point() {
    for (int y = 1; y <= screen_.rows(); ++y)
      if (screen_.row_changed(y)) emit(y, false, screen_.win_right());
    if (continued_) out_ += '\n';
    continued_ = false;
    screen_.clear_changes();
    write_out();
  }

  // After the first failed write nothing more goes out.
  void write_out() {
    if (!out_.empty() && !gone_ && output_closed_at_start()) {
      gone_ = true;
      write_failed(EBADF);
    }
    if (!gone_ && !write_output(out_.data(), out_.size())) gone_ = true;
    out_.clear();
  }

 private:
  // Writes the row's cells from the window's left edge up to column last (a
  // wrapped row in full, since its blanks belong to the line that goes on;
  // else up to the last cell a text wrote, so a name's own trailing blanks
  // stay and padding goes). The window is the whole screen unless the
  // terminal lost its frame during the run; then the frame's sides stay out.
  void emit(int row, bool wrapped, int last) {
    const int first = screen_.win_left();
    if (!wrapped) {
      // What was written beyond the window's right edge is the frame's side:
      // then no blank at the row's end counts as written.
      const bool side = screen_.written_extent(row) > screen_.win_right();
      last = std::min(last, screen_.written_extent(row));
      while (last >= first && screen_.at(last, row).ch == U' ' &&
             (side || (screen_.at(last, row).flags & CELL_DEFAULT)))
        --last;
    }
    if (last < first) last = first - 1;
    for (int x = first; x <= last; ++x) {
      const Cell& c = screen_.at(x, row);
      if (c.flags & CELL_WIDE_RIGHT) continue;
      append_utf8(out_, c.ch);
    }
    if (wrapped) {
      continued_ = true;
    } else if (last >= first || continued_) {
      out_ += '\n';
      continued_ = false;
    }
  }

  Screen& screen_;
  std::string out_;
  bool continued_ = false;
  bool gone_ = false;
};

constexpr long kDrawIntervalNs = 33'000'000;  // about 30 draws a second

// What the job-control handler saw, for console_serve_signals.
volatile std::sig_atomic_t g_stop = 0;       // SIGTSTP: stop at the next safe point
volatile std::sig_atomic_t g_continued = 0;  // SIGCONT: the program went on after a stop
volatile std::sig_atomic_t g_resized = 0;    // SIGWINCH

// Stops the process by SIGTSTP's own action (the shell reports it as
// stopped), and returns once it goes on. Where the kernel will not stop it
// (a process group with no shell to continue it) it returns at once.
void stop_process() {
  struct sigaction dfl {}, old {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGTSTP, &dfl, &old);
  sigset_t tstp, before;
  sigemptyset(&tstp);
  sigaddset(&tstp, SIGTSTP);
  pthread_sigmask(SIG_UNBLOCK, &tstp, &before);
  raise(SIGTSTP);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  sigaction(SIGTSTP, &old, nullptr);
}

long now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return ts.tv_sec * 1'000'000'000L + ts.tv_nsec;
}

class Console {
 public:
  Console()
      : terminal_(Terminal::open()),
        screen_(terminal_ ? terminal_->columns() : 80, terminal_ ? terminal_->rows() : 25) {
    if (terminal_) {
      int x, y;
      if (terminal_->cursor(&x, &y)) screen_.set_cursor(x, y);
    } else {
      lines_ = std::make_unique<LineWriter>(screen_);
    }
    last_draw_ = now_ns();
  }

  Screen& screen() { return screen_; }
  bool line_mode() const { return !terminal_; }

  // After each output operation, and at each service call: draw what is new
  // when the last draw is long enough ago.
  void output_done() {
    if (!terminal_) return;
    pending_ = true;
    tick();
  }

  void tick() {
    if (!pending_) return;
    long now = now_ns();
    if (now - last_draw_ >= kDrawIntervalNs) {
      terminal_->draw(screen_);
      last_draw_ = now;
      pending_ = false;
    }
  }

  void flush() {
    if (terminal_) {
      terminal_->draw(screen_);
      last_draw_ = now_ns();
      pending_ = false;
    } else {
      lines_->write_out();
    }
  }

  void release(Handover* later) {
    if (terminal_) {
      terminal_->release(screen_, later);
      last_draw_ = now_ns();
      pending_ = false;
    } else {
      lines_->flush_point();
    }
  }

  void handed_over(const Handover& done) {
    if (terminal_) terminal_->handed_over(done);
  }

  void reclaim() {
    if (!terminal_) return;
    if (g_resized) terminal_->relocate_at_reclaim(true);
    terminal_->reclaim(screen_);
  }

  // The stops and resizes noted since the last time; see host.h.
  void serve_signals() {
    if (restored_ || (terminal_ && terminal_->busy())) return;
    if (g_stop) {
      g_stop = 0;
      if (terminal_) {
        terminal_->suspend(screen_);
        last_draw_ = now_ns();
        pending_ = false;
      } else {
        lines_->write_out();
      }
      g_continued = 0;
      stop_process();
      const bool continued = g_continued != 0;
      g_continued = 0;
      if (terminal_ &&
          !terminal_->resume(screen_, continued ? Terminal::Resume::BELOW_CURSOR : Terminal::Resume::IN_PLACE))
        to_lines();
    }
    if (g_continued) {
      g_continued = 0;
      if (terminal_ && !terminal_->resume(screen_, Terminal::Resume::BELOW_IF_MOVED)) to_lines();
    }
    if (g_resized) {
      g_resized = 0;
      if (terminal_ && !terminal_->resized(screen_)) to_lines();
    }
  }

  void stopped_with_command() {
    g_stop = 0;
    g_continued = 0;
    stop_process();
    g_continued = 0;
    if (terminal_) terminal_->relocate_at_reclaim(false);
  }

  void restore() {
    if (restored_) return;
    restored_ = true;
    if (terminal_) {
      flush();
      terminal_->restore();
    } else {
      lines_->flush_point();
    }
  }

  int getch() {
    if (terminal_) {
      flush();
      return terminal_->read_key();
    }
    lines_->flush_point();
    return read_key_from_stdin();
  }

 private:
  // The terminal no longer suits a frame (it has removed it): the rest of
  // the run goes out as plain lines. The terminal is kept, since a key wait
  // may be reading from it right now; the line the cursor is on (a prompt,
  // "Finished!") goes out at once, as a flush point would send it.
  void to_lines() {
    retired_ = std::move(terminal_);
    screen_.clear_changes();
    lines_ = std::make_unique<LineWriter>(screen_);
    screen_.touch_row(screen_.cursor_y());
    lines_->flush_point();
  }

  std::unique_ptr<Terminal> terminal_;
  std::unique_ptr<Terminal> retired_;
  Screen screen_;
  std::unique_ptr<LineWriter> lines_;
  long last_draw_ = 0;
  bool pending_ = false;  // output not drawn yet
  bool restored_ = false;
};

// The console is made at its first use and lives until the process ends.
std::atomic<Console*> g_console{nullptr};

Console& console() {
  Console* c = g_console.load(std::memory_order_acquire);
  if (!c) {
    c = new Console();
    g_console.store(c, std::memory_order_release);
  }
  return *c;
}

Screen& screen() { return console().screen(); }

}  // namespace

void console_flush() {
  if (Console* c = g_console.load()) c->flush();
}
void console_tick() {
  if (Console* c = g_console.load(std::memory_order_relaxed)) {
    if (g_stop || g_continued || g_resized) c->serve_signals();
    c->tick();
  }
}
void on_job_signal(int sig) {
  if (sig == SIGTSTP) g_stop = 1;
  if (sig == SIGCONT) g_continued = 1;
  if (sig == SIGWINCH) g_resized = 1;
}
void console_serve_signals() {
  if (!g_stop && !g_continued && !g_resized) return;
  if (Console* c = g_console.load()) c->serve_signals();
}
void console_stopped_with_command() {
  if (Console* c = g_console.load()) {
    c->stopped_with_command();
  } else {
    g_stop = 0;
    stop_process();
  }
}
void console_release(Handover* later) {
  if (Console* c = g_console.load()) c->release(later);
}
void console_handed_over(const Handover& done) {
  if (Console* c = g_console.load()) c->handed_over(done);
}
void console_reclaim() {
  if (Console* c = g_console.load()) c->reclaim();
}
void console_restore() {
  if (Console* c = g_console.load()) c->restore();
}
void console_emergency_restore() {
  if (g_console.load()) terminal_emergency_restore();
}

}  // namespace pc::posix

namespace pc {

using posix::console;
using posix::screen;

void window(int left, int top, int right, int bottom) { screen().window(left, top, right, bottom); }
void gotoxy(int x, int y) { screen().gotoxy(x, y); }
int wherex() { return screen().wherex(); }
int wherey() { return screen().wherey(); }
void textcolor(int colour) { screen().textcolor(colour); }
void textbackground(int colour) { screen().textbackground(colour); }

int putch(int ch) {
  screen().put_code(static_cast<unsigned char>(ch));
  console().output_done();
  return ch;
}

int cprintf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = vformat(screen(), format, ap);
  va_end(ap);
  console().output_done();
  return n;
}

void clrscr() {
  screen().clrscr();
  console().output_done();
}
void clreol() {
  screen().clreol();
  console().output_done();
}
void delline() {
  screen().delline();
  console().output_done();
}

int getch() { return console().getch(); }

void gettextinfo(text_info* info) {
  Screen& s = screen();
  info->screenwidth = s.columns();
  info->screenheight = s.rows();
  info->linemode = console().line_mode();
}

}  // namespace pc

namespace pc {

void print_line(const char* text) {
  if (posix::output_closed_at_start()) {
    posix::write_failed(EBADF);
    return;
  }
  std::string line(text);
  line += '\n';
  posix::write_output(line.data(), line.size());
}

}  // namespace pc
