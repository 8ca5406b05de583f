// The console operations the program module calls, the same on every host:
// each works on the screen model and then tells the host's console that the
// model changed.
#include "platform/console.h"

#include <algorithm>
#include <cstdarg>

#include "platform/console_host.h"
#include "platform/format.h"
#include "platform/screen.h"

namespace pc {

using host::screen;

namespace {

// The frame the program draws around a window narrower or lower than the
// screen: its title two rows above the window, its borders one row above and
// below it, its sides one column beside it; none around the whole screen.
Frame frame_around_window(const Screen& s) {
  Frame f;
  if (s.win_top() > 1 || s.win_bottom() < s.rows() || s.win_left() > 1 || s.win_right() < s.columns()) {
    f.first = std::max(1, s.win_top() - 2);
    f.last = std::min(s.rows(), s.win_bottom() + 1);
  }
  return f;
}

}  // namespace

// The window the program sets is where its frame stands: the writers read
// the frame's rows from what is recorded here.
void window(int left, int top, int right, int bottom) {
  Screen& s = screen();
  s.window(left, top, right, bottom);
  s.set_frame(frame_around_window(s));
}
void gotoxy(int x, int y) { screen().gotoxy(x, y); }
int wherex() { return screen().wherex(); }
int wherey() { return screen().wherey(); }
void textcolor(int colour) { screen().textcolor(colour); }
void textbackground(int colour) { screen().textbackground(colour); }

int putch(int ch) {
  screen().put_code(static_cast<unsigned char>(ch));
  host::output_done();
  return ch;
}

int cprintf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = vformat(screen(), format, ap);
  va_end(ap);
  host::output_done();
  return n;
}

void clrscr() {
  screen().clrscr();
  host::output_done();
}
void clreol() {
  screen().clreol();
  host::output_done();
}
void delline() {
  screen().delline();
  host::output_done();
}

int getch() { return host::read_key(); }

void gettextinfo(text_info* info) {
  Screen& s = screen();
  info->screenwidth = s.columns();
  info->screenheight = s.rows();
  info->linemode = host::line_mode();
}

}  // namespace pc
