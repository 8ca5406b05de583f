// The console operations on this host: a screen model that holds what the
// program wrote, drawn on a smart terminal by the Terminal at most about 30
// times a second and whenever the program waits or hands the terminal over;
// or, without one, written out as plain lines (line mode).
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/console.h"
#include "platform/posix/host.h"
#include "platform/posix/terminal.h"
#include "platform/screen.h"

namespace pc::posix {
namespace {

// Writes the bytes to standard output. A descriptor a command made
// non-blocking (the pipe's file description is shared) is waited on until it
// takes more. False, with the failure reported, when they cannot all go out;
// a termination that arrives while the output is blocked gives the rest up.
bool write_output(const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(1, p, n);
    if (w < 0) {
      if (errno == EINTR) {
        if (termination_pending()) return false;
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd out{1, POLLOUT, 0};
        if (::poll(&out, 1, -1) < 0 && termination_pending()) return false;
        continue;
      }
      write_failed(errno);
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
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
      if (screen_.row_changed(y)) emit(y, false, screen_.columns());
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
  // Writes the row's cells up to column last (a wrapped row in full, since
  // its blanks belong to the line that goes on; else up to the last cell a
  // text wrote, so a name's own trailing blanks stay and padding goes).
  void emit(int row, bool wrapped, int last) {
    if (!wrapped) {
      last = std::min(last, screen_.written_extent(row));
      while (last >= 1 && screen_.at(last, row).ch == U' ' &&
             (screen_.at(last, row).flags & CELL_DEFAULT))
        --last;
    }
    for (int x = 1; x <= last; ++x) {
      const Cell& c = screen_.at(x, row);
      if (c.flags & CELL_WIDE_RIGHT) continue;
      append_utf8(out_, c.ch);
    }
    if (wrapped) {
      continued_ = true;
    } else if (last >= 1 || continued_) {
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
    if (terminal_) terminal_->reclaim(screen_);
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
  std::unique_ptr<Terminal> terminal_;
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

// Writes one printf directive's result as inserted text, padded or cut to
// the field by cells, as a string argument would be on the PC's screen.
void put_field(Screen& s, std::string_view text, bool left, int width, int precision) {
  int cells = 0;
  if (precision >= 0 || width > 0) {
    // Count (and cut at) cells: a UTF-8 character is one glyph, a wide one two;
    // each byte that does not decode is one glyph.
    std::size_t i = 0;
    auto* b = reinterpret_cast<const unsigned char*>(text.data());
    while (i < text.size()) {
      if (b[i] >= 0x20 && b[i] < 0x7F) {  // printable ASCII: one byte, one cell
        if (precision >= 0 && cells + 1 > precision) break;
        ++cells;
        ++i;
        continue;
      }
      int len;
      int w = glyph_width(text_glyph(b + i, text.size() - i, &len)) == 2 ? 2 : 1;
      if (precision >= 0 && cells + w > precision) break;
      cells += w;
      i += len;
    }
    text = text.substr(0, i);
  }
  const int pad = cells < width ? width - cells : 0;
  if (!left) s.put_padding(pad);
  s.put_text(text);
  if (left) s.put_padding(pad);
}

int vformat(Screen& s, const char* format, va_list ap) {
  int total = 0;
  const char* p = format;
  while (*p) {
    const char* q = p;
    while (*q && *q != '%') ++q;
    if (q > p) {
      s.put_literal(std::string_view(p, static_cast<std::size_t>(q - p)));
      total += static_cast<int>(q - p);
    }
    if (!*q) break;
    // One directive: %[flags][width][.precision][length]conversion
    const char* d = q + 1;
    char spec[64] = "%";  // the directive for snprintf, "*" read as numbers
    std::size_t at = 1;
    auto add = [&](char c) {
      if (at + 2 < sizeof spec) spec[at++] = c;
    };
    auto add_number = [&](int v) {
      char digits[16];
      int k = std::snprintf(digits, sizeof digits, "%d", v);
      for (int j = 0; j < k; ++j) add(digits[j]);
    };
    auto is_flag = [](char c) { return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0'; };
    bool left = false;
    while (*d && is_flag(*d)) {
      if (*d == '-') left = true;
      add(*d++);
    }
    int width = 0;
    if (*d == '*') {
      width = va_arg(ap, int);
      if (width < 0) left = true, width = -width;
      add_number(width);
      ++d;
    } else {
      while (*d >= '0' && *d <= '9') width = width * 10 + (*d - '0'), add(*d++);
    }
    int precision = -1;
    if (*d == '.') {
      add(*d++);
      precision = 0;
      if (*d == '*') {
        precision = va_arg(ap, int);
        add_number(precision < 0 ? 0 : precision);
        ++d;
      } else {
        while (*d >= '0' && *d <= '9') precision = precision * 10 + (*d - '0'), add(*d++);
      }
    }
    char length[4] = "";
    std::size_t length_size = 0;
    auto is_length = [](char c) { return c == 'h' || c == 'l' || c == 'L' || c == 'q' || c == 'j' || c == 'z' || c == 't'; };
    while (*d && is_length(*d)) {
      if (length_size + 1 < sizeof length) length[length_size++] = *d;
      add(*d++);
    }
    length[length_size] = '\0';
    const std::string_view len(length, length_size);
    char conv = *d;
    if (!conv) break;
    ++d;
    char buf[512];
    int n = 0;
    switch (conv) {
      case '%':
        s.put_literal("%");
        n = 1;
        break;
      case 's': {
        const char* arg = va_arg(ap, const char*);
        if (!arg) arg = "(null)";
        std::string_view text(arg);
        put_field(s, text, left, width, precision);
        n = static_cast<int>(text.size());
        break;
      }
      case 'c': {
        char ch = static_cast<char>(va_arg(ap, int));
        put_field(s, std::string_view(&ch, 1), left, width, -1);
        n = 1;
        break;
      }
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
      case 'o': {
        spec[at++] = conv;
        spec[at] = '\0';
        if (len == "l") {
          n = std::snprintf(buf, sizeof buf, spec, va_arg(ap, long));
        } else if (len == "ll" || len == "q" || len == "j") {
          n = std::snprintf(buf, sizeof buf, spec, va_arg(ap, long long));
        } else if (len == "z" || len == "t") {
          n = std::snprintf(buf, sizeof buf, spec, va_arg(ap, std::size_t));
        } else {
          n = std::snprintf(buf, sizeof buf, spec, va_arg(ap, int));
        }
        s.put_text(std::string_view(buf, static_cast<std::size_t>(std::min<int>(n, sizeof buf - 1))));
        break;
      }
      case 'f':
      case 'e':
      case 'g':
      case 'F':
      case 'E':
      case 'G': {
        spec[at++] = conv;
        spec[at] = '\0';
        n = std::snprintf(buf, sizeof buf, spec, va_arg(ap, double));
        s.put_text(std::string_view(buf, static_cast<std::size_t>(std::min<int>(n, sizeof buf - 1))));
        break;
      }
      case 'p': {
        n = std::snprintf(buf, sizeof buf, "%p", va_arg(ap, void*));
        s.put_text(std::string_view(buf, static_cast<std::size_t>(std::min<int>(n, sizeof buf - 1))));
        break;
      }
      default:
        // An unknown directive is written as it stands.
        s.put_text(std::string_view(q, static_cast<std::size_t>(d - q)));
        n = static_cast<int>(d - q);
        break;
    }
    total += n;
    p = d;
  }
  return total;
}

}  // namespace

void console_flush() {
  if (Console* c = g_console.load()) c->flush();
}
void console_tick() {
  if (Console* c = g_console.load(std::memory_order_relaxed)) c->tick();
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
  int n = posix::vformat(screen(), format, ap);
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
