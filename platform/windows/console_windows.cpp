// The console operations on this host: a screen model that holds what the
// program wrote, drawn into the Windows console's screen buffer with the
// console's own cell calls at most about 30 times a second and whenever the
// program waits or hands the console over; or, when standard output is not a
// console, written out as plain UTF-8 lines (line mode).
//
// The buffer is reached through CONOUT$ and CONIN$, never the standard
// handles, so that a redirected standard handle does not hide the console.
// Nothing here sends escape sequences: every cell is written as a UTF-16
// character and a console attribute word, whose low byte is the PC's
// attribute byte (blink, bit 7, is the console's bright background).
#include <windows.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/console_host.h"
#include "platform/made_at_first_use.h"
#include "platform/lines.h"
#include "platform/screen.h"
#include "platform/windows/host.h"

namespace pc::windows {
namespace {

bool write_file_all(HANDLE h, const std::string& text) {
  const char* p = text.data();
  std::size_t n = text.size();
  while (n > 0) {
    DWORD w = 0;
    DWORD chunk = n > (1u << 20) ? (1u << 20) : static_cast<DWORD>(n);
    if (!WriteFile(h, p, chunk, &w, nullptr) || w == 0) return false;
    p += w;
    n -= w;
  }
  return true;
}

// Line mode (see platform/lines.h), lines ending in CR LF: UTF-8 to a file
// or pipe, characters to a console (one that became too small for the
// frame); after the first failed write nothing more goes out.
class LineWriter {
 public:
  LineWriter(Screen& screen, HANDLE out, bool console = false)
      : out_handle_(out), console_(console), lines_(screen, "\r\n", [this](const std::string& text) { send(text); }) {}

  void flush_point() { lines_.flush_point(); }
  void write_out() { lines_.flush(); }

 private:
  void send(const std::string& text) {
    if (gone_) return;
    if (!console_) {
      gone_ = !write_file_all(out_handle_, text);
      return;
    }
    const std::wstring chars = wide(text);
    DWORD w = 0;
    gone_ = !WriteConsoleW(out_handle_, chars.data(), static_cast<DWORD>(chars.size()), &w, nullptr);
  }

  HANDLE out_handle_;
  bool console_;
  bool gone_ = false;
  Lines lines_;
};

// The UTF-16 character a console cell shows for a glyph: one code unit, so a
// glyph beyond the Basic Multilingual Plane, a control, a lone surrogate or a
// mark without a base shows as U+FFFD.
WCHAR cell_char(char32_t ch) {
  if (ch < 0x20 || ch == 0x7F || (ch >= 0x80 && ch <= 0x9F)) return 0xFFFD;
  if (ch > 0xFFFF || (ch >= 0xD800 && ch <= 0xDFFF)) return 0xFFFD;
  if (glyph_width(ch) == 0) return 0xFFFD;
  return static_cast<WCHAR>(ch);
}

// Draws the model into the screen buffer: the band moves it recorded, as the
// console's own scrolls of the same rectangle (the window's columns only, as
// the model moved them), then every changed cell, a row's run at a time, then
// the cursor. Screen cell (1,1) is buffer cell origin.
class BufferPainter {
 public:
  BufferPainter(HANDLE out, COORD origin, int buffer_rows, WORD blank_attr)
      : out_(out), origin_(origin), buffer_rows_(buffer_rows), blank_(blank_attr) {}

  void paint(Screen& s) {
    for (const BandMove& m : s.band_moves()) {
      if (m.top == 1 && m.from == 1 && m.bottom == s.rows() && m.left == 1 && m.right == s.columns() &&
          origin_.Y + s.rows() + m.count <= buffer_rows_) {
        // The whole screen scrolls and the buffer has rows below it: the
        // screen moves down the buffer, as the console's own output does, so
        // that the rows above stay in the buffer's history.
        origin_.Y = static_cast<SHORT>(origin_.Y + m.count);
        SMALL_RECT window{origin_.X, origin_.Y, static_cast<SHORT>(origin_.X + s.columns() - 1),
                          static_cast<SHORT>(origin_.Y + s.rows() - 1)};
        SetConsoleWindowInfo(out_, TRUE, &window);
        continue;
      }
      const DWORD width = static_cast<DWORD>(m.right - m.left + 1);
      SMALL_RECT band{static_cast<SHORT>(origin_.X + m.left - 1), static_cast<SHORT>(origin_.Y + m.from - 1),
                      static_cast<SHORT>(origin_.X + m.right - 1), static_cast<SHORT>(origin_.Y + m.bottom - 1)};
      SMALL_RECT source = band;
      source.Top = static_cast<SHORT>(band.Top + m.count);
      CHAR_INFO fill;
      fill.Char.UnicodeChar = L' ';
      fill.Attributes = blank_;
      if (source.Top <= source.Bottom) {
        ScrollConsoleScreenBufferW(out_, &source, &band, COORD{band.Left, band.Top}, &fill);
      } else {
        DWORD n;
        for (SHORT y = band.Top; y <= band.Bottom; ++y) {
          FillConsoleOutputCharacterW(out_, L' ', width, COORD{band.Left, y}, &n);
          FillConsoleOutputAttribute(out_, blank_, width, COORD{band.Left, y}, &n);
        }
      }
    }
    for (int y = 1; y <= s.rows(); ++y) {
      if (!s.row_changed(y)) continue;
      for (int x = 1; x <= s.columns();) {
        if (!s.changed(x, y)) {
          ++x;
          continue;
        }
        int end = x;
        while (end <= s.columns() && s.changed(end, y)) ++end;
        // A wide glyph's halves go together.
        if (x > 1 && (s.at(x, y).flags & CELL_WIDE_RIGHT)) --x;
        if (end <= s.columns() && (s.at(end, y).flags & CELL_WIDE_RIGHT)) ++end;
        write_run(s, x, end - 1, y);
        x = end;
      }
    }
    for (int i = 0; i < s.bells(); ++i) MessageBeep(0xFFFFFFFF);
    s.clear_changes();
    place_cursor(s);
  }

  // The screen is rows further down the buffer (the console moved its window
  // there).
  void move_down(int rows, const Screen& s) {
    origin_.Y = static_cast<SHORT>(std::min(origin_.Y + rows, buffer_rows_ - s.rows()));
    SMALL_RECT window{origin_.X, origin_.Y, static_cast<SHORT>(origin_.X + s.columns() - 1),
                      static_cast<SHORT>(origin_.Y + s.rows() - 1)};
    SetConsoleWindowInfo(out_, TRUE, &window);
  }

  void place_cursor(const Screen& s) {
    int x = std::clamp(s.cursor_x(), 1, s.columns());
    int y = std::clamp(s.cursor_y(), 1, s.rows());
    SetConsoleCursorPosition(out_, COORD{static_cast<SHORT>(origin_.X + x - 1), static_cast<SHORT>(origin_.Y + y - 1)});
  }

  // The console's window changed size and still holds the screen: the
  // screen stays where it is in the buffer when the window shows it all,
  // else it moves into the window; every row that holds something is drawn
  // again (the console may have moved or rewrapped the buffer's text).
  void relocate(const CONSOLE_SCREEN_BUFFER_INFO& info, Screen& s) {
    buffer_rows_ = info.dwSize.Y;
    origin_.X = info.srWindow.Left;
    origin_.Y = static_cast<SHORT>(std::clamp<int>(origin_.Y, info.srWindow.Top, info.srWindow.Bottom - s.rows() + 1));
    for (int y = 1; y <= s.rows(); ++y) {
      for (int x = 1; x <= s.columns(); ++x) {
        if (!(s.at(x, y).flags & CELL_DEFAULT)) {
          s.touch_row(y);
          break;
        }
      }
    }
  }

  // The frame ends (line mode follows): the rows from the title to the
  // bottom border are deleted where they stand, what stood below moves up,
  // and the cursor goes to column 1 of the title's row.
  void remove_frame(const Screen& s) {
    COORD cursor{0, static_cast<SHORT>(origin_.Y + std::clamp(s.cursor_y(), 1, s.rows()) - 1)};
    if (s.frame().framed()) {
      const int first = s.frame().first, last = s.frame().last;
      const SHORT top = static_cast<SHORT>(origin_.Y + first - 1), bottom = static_cast<SHORT>(origin_.Y + last - 1);
      CONSOLE_SCREEN_BUFFER_INFO info;
      if (GetConsoleScreenBufferInfo(out_, &info)) {
        SMALL_RECT below{0, static_cast<SHORT>(bottom + 1), static_cast<SHORT>(info.dwSize.X - 1),
                         static_cast<SHORT>(info.dwSize.Y - 1)};
        CHAR_INFO fill;
        fill.Char.UnicodeChar = L' ';
        fill.Attributes = blank_;
        if (below.Top <= below.Bottom) {
          ScrollConsoleScreenBufferW(out_, &below, nullptr, COORD{0, top}, &fill);
        }
        // The rows the scroll left behind (all of the band's when nothing is below).
        const int height = last - first + 1;
        const SHORT from = static_cast<SHORT>(std::max<int>(top, info.dwSize.Y - height));
        DWORD n;
        const DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y - from);
        FillConsoleOutputCharacterW(out_, L' ', cells, COORD{0, from}, &n);
        FillConsoleOutputAttribute(out_, blank_, cells, COORD{0, from}, &n);
      }
      cursor.Y = top;
    }
    SetConsoleCursorPosition(out_, cursor);
  }

  // The attribute the console gives text written to it (a command's): that
  // of the model's cell at the cursor.
  void command_attribute(const Screen& s) {
    const Cell& c = s.at(std::clamp(s.cursor_x(), 1, s.columns()), std::clamp(s.cursor_y(), 1, s.rows()));
    SetConsoleTextAttribute(out_, (c.flags & CELL_DEFAULT) ? blank_ : c.attr);
  }

  // Where the console's cursor stands, in screen coordinates (not clamped).
  bool cursor(int* x, int* y) const {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(out_, &info)) return false;
    *x = info.dwCursorPosition.X - origin_.X + 1;
    *y = info.dwCursorPosition.Y - origin_.Y + 1;
    return true;
  }

 private:
  void write_run(const Screen& s, int from, int to, int y) {
    run_.resize(static_cast<std::size_t>(to - from + 1));
    for (int x = from; x <= to; ++x) {
      const Cell& c = s.at(x, y);
      CHAR_INFO& out = run_[static_cast<std::size_t>(x - from)];
      WORD attr = (c.flags & CELL_DEFAULT) ? blank_ : c.attr;
      if (c.flags & CELL_WIDE_LEFT) {
        out.Char.UnicodeChar = c.ch > 0xFFFF ? 0xFFFD : static_cast<WCHAR>(c.ch);
        attr |= COMMON_LVB_LEADING_BYTE;
      } else if (c.flags & CELL_WIDE_RIGHT) {
        out.Char.UnicodeChar = c.ch > 0xFFFF ? 0xFFFD : static_cast<WCHAR>(c.ch);
        attr |= COMMON_LVB_TRAILING_BYTE;
      } else {
        out.Char.UnicodeChar = glyph_width(c.ch) == 2 ? 0xFFFD : cell_char(c.ch);
      }
      out.Attributes = attr;
    }
    SMALL_RECT region{static_cast<SHORT>(origin_.X + from - 1), static_cast<SHORT>(origin_.Y + y - 1),
                      static_cast<SHORT>(origin_.X + to - 1), static_cast<SHORT>(origin_.Y + y - 1)};
    WriteConsoleOutputW(out_, run_.data(), COORD{static_cast<SHORT>(run_.size()), 1}, COORD{0, 0}, &region);
  }

  HANDLE out_;
  COORD origin_;
  int buffer_rows_;
  WORD blank_;
  std::vector<CHAR_INFO> run_;
};

// The PC scan code getch gives after 0 for an extended key, from its virtual
// key and the shift keys held; 0 for a key that is not one.
int extended_scan(WORD vk, DWORD state) {
  const bool alt = state & (LEFT_ALT_PRESSED | RIGHT_ALT_PRESSED);
  const bool ctrl = state & (LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED);
  const bool shift = state & SHIFT_PRESSED;
  if (vk >= VK_F1 && vk <= VK_F10) {
    const int k = vk - VK_F1;
    return alt ? 0x68 + k : ctrl ? 0x5E + k : shift ? 0x54 + k : 0x3B + k;
  }
  if (vk == VK_F11 || vk == VK_F12) {
    const int k = vk - VK_F11;
    return alt ? 0x8B + k : ctrl ? 0x89 + k : shift ? 0x87 + k : 0x85 + k;
  }
  struct Key {
    WORD vk;
    int plain, with_ctrl, with_alt;
  };
  static constexpr Key keys[] = {
      {VK_HOME, 0x47, 0x77, 0x97},  {VK_UP, 0x48, 0x8D, 0x98},   {VK_PRIOR, 0x49, 0x84, 0x99},
      {VK_LEFT, 0x4B, 0x73, 0x9B},  {VK_RIGHT, 0x4D, 0x74, 0x9D}, {VK_END, 0x4F, 0x75, 0x9F},
      {VK_DOWN, 0x50, 0x91, 0xA0},  {VK_NEXT, 0x51, 0x76, 0xA1},  {VK_INSERT, 0x52, 0x92, 0xA2},
      {VK_DELETE, 0x53, 0x93, 0xA3},
  };
  for (const Key& k : keys)
    if (k.vk == vk) return alt ? k.with_alt : ctrl ? k.with_ctrl : k.plain;
  return 0;
}

// One key record as getch gives it: the code (0-255), or 0 with the scan code
// in *scan for an extended key; -1 for a record that makes no key (a key
// going up, a shift key alone).
int key_of(const KEY_EVENT_RECORD& k, int* scan) {
  *scan = -1;
  if (!k.bKeyDown) return -1;
  const WORD vk = k.wVirtualKeyCode;
  const DWORD state = k.dwControlKeyState;
  if (int code = extended_scan(vk, state)) {
    *scan = code;
    return 0;
  }
  switch (vk) {
    case VK_SHIFT: case VK_CONTROL: case VK_MENU: case VK_CAPITAL: case VK_NUMLOCK: case VK_SCROLL:
    case VK_LWIN: case VK_RWIN: case VK_APPS:
      return -1;
    case VK_ESCAPE:
      return 27;  // some consoles give it no character
    case VK_TAB:
      if (state & SHIFT_PRESSED) {
        *scan = 0x0F;  // Shift-Tab
        return 0;
      }
      return 9;
    default:
      break;
  }
  const WCHAR uc = k.uChar.UnicodeChar;
  const bool alt = state & (LEFT_ALT_PRESSED | RIGHT_ALT_PRESSED);
  const bool ctrl = state & (LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED);
  if (alt && !ctrl && k.wVirtualScanCode != 0) {  // Alt and a letter or digit (AltGr is Ctrl and Alt)
    *scan = k.wVirtualScanCode;
    return 0;
  }
  if (uc == 0) return -1;
  if (uc < 0x80) return uc;
  if (uc >= 0xD800 && uc <= 0xDFFF) return '?';
  return cp437_key(uc);
}

// The rightmost column of the screen that holds something the program wrote.
int used_columns(const Screen& s) {
  int used = 1;
  for (int y = 1; y <= s.rows(); ++y)
    for (int x = s.columns(); x > used; --x)
      if (!(s.at(x, y).flags & CELL_DEFAULT)) {
        used = x;
        break;
      }
  return used;
}

// Whether this is wine, whose console starts every program with the cursor
// at (0,0) on a blank buffer, wherever the terminal's cursor is and whatever
// the terminal shows.
bool under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace

bool screen_fits(int used_columns, int rows, int window_columns, int window_rows) {
  return window_columns >= used_columns && window_rows >= rows;
}

namespace {

constexpr ULONGLONG kDrawIntervalMs = 33;  // about 30 draws a second

bool g_force_screen = false;  // console_reset_for_test

class Console {
 public:
  Console() {
    HANDLE std_out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode;
    const bool out_is_console = std_out && std_out != INVALID_HANDLE_VALUE && GetConsoleMode(std_out, &mode);
    if (out_is_console || g_force_screen) {
      out_ = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
    }
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (out_ != INVALID_HANDLE_VALUE && GetConsoleScreenBufferInfo(out_, &info)) {
      // The visible window of the buffer is the screen.
      const int columns = info.srWindow.Right - info.srWindow.Left + 1;
      const int rows = info.srWindow.Bottom - info.srWindow.Top + 1;
      screen_ = std::make_unique<Screen>(std::max(columns, 1), std::max(rows, 1));
      painter_ = std::make_unique<BufferPainter>(out_, COORD{info.srWindow.Left, info.srWindow.Top}, info.dwSize.Y,
                                                 static_cast<WORD>(info.wAttributes & 0xFF));
      found_attr_ = info.wAttributes;
      window_columns_ = columns;
      window_rows_ = rows;
      if (under_wine() && info.dwCursorPosition.X == 0 && info.dwCursorPosition.Y == info.srWindow.Top)
        clear_window(info);
      int x, y;
      if (painter_->cursor(&x, &y)) screen_->set_cursor(x, y);
    } else {
      if (out_ != INVALID_HANDLE_VALUE) CloseHandle(out_);
      out_ = INVALID_HANDLE_VALUE;
      screen_ = std::make_unique<Screen>(80, 25);
      lines_ = std::make_unique<LineWriter>(*screen_, std_out);
    }
    last_draw_ = GetTickCount64();
  }

  Screen& screen() { return *screen_; }
  bool line_mode() const { return !painter_; }

  void output_done() {
    if (!painter_) return;
    pending_ = true;
    tick();
  }

  void tick() {
    if (!pending_) return;
    ULONGLONG now = GetTickCount64();
    if (now - last_draw_ >= kDrawIntervalMs) draw();
  }

  void flush() {
    if (painter_)
      draw();
    else
      lines_->write_out();
  }

  // A command is about to run: it writes in the colours of the cell at the
  // cursor, as the program's own text there would be.
  void release() {
    if (painter_) draw();
    if (painter_)
      painter_->command_attribute(*screen_);
    else
      lines_->flush_point();
  }

  // After a command: its output ended where the console's cursor stands. When
  // that is below the screen, the console moved its window down the buffer;
  // the screen follows, and the model's rows move up with what they show.
  void reclaim() {
    int x, y;
    if (!painter_ || !painter_->cursor(&x, &y)) return;
    Screen& s = *screen_;
    if (y > s.rows()) {
      const int by = std::min(y - s.rows(), s.rows());
      const int l = s.win_left(), t = s.win_top(), r = s.win_right(), b = s.win_bottom();
      s.window(1, 1, s.columns(), s.rows());
      for (int i = 0; i < by; ++i) s.delline();
      s.window(l, t, r, b);
      s.clear_changes();  // the console shows all of it already
      painter_->move_down(y - s.rows(), s);
      y = s.rows();
    }
    s.set_cursor(x, y);
  }

  void restore() {
    if (restored_) return;
    restored_ = true;
    if (painter_)
      draw();
    else
      lines_->flush_point();
    if (out_ != INVALID_HANDLE_VALUE) SetConsoleTextAttribute(out_, found_attr_);
  }

  int getch() {
    if (scan_ >= 0) {
      int s = scan_;
      scan_ = -1;
      return s;
    }
    if (painter_)
      draw();
    else
      lines_->flush_point();
    HANDLE in = input();
    if (in == INVALID_HANDLE_VALUE) return read_byte();
    // Ctrl-C is a key here: processed input is off while the key is awaited,
    // and the modes found are put back at once.
    DWORD found = 0;
    const bool moded = GetConsoleMode(in, &found);
    // Size changes of the window come as records too.
    if (moded)
      SetConsoleMode(in, (found & ~static_cast<DWORD>(ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT)) |
                             ENABLE_WINDOW_INPUT);
    int key = -1;
    key_wait(true);
    while (key < 0) {
      // Waits a while at a time, so that a closing console, or a Ctrl-C that
      // came as an event, is noticed.
      if (take_ctrl_c()) {
        key = 3;
        break;
      }
      if (WaitForSingleObject(in, 50) != WAIT_OBJECT_0) {
        serve_termination();
        continue;
      }
      INPUT_RECORD record;
      DWORD n = 0;
      if (!ReadConsoleInputW(in, &record, 1, &n)) {
        key = 26;  // the console is gone: the PC's end-of-file key
        break;
      }
      if (n == 1 && record.EventType == KEY_EVENT) {
        int scan;
        key = key_of(record.Event.KeyEvent, &scan);
        if (key == 0) scan_ = scan;
      } else if (n == 1 && record.EventType == WINDOW_BUFFER_SIZE_EVENT && painter_) {
        draw();  // the frame again, or line mode
      }
    }
    key_wait(false);
    if (moded) SetConsoleMode(in, found);
    return key;
  }

 private:
  void draw() {
    if (!check_size()) {
      lines_->flush_point();
      return;
    }
    painter_->paint(*screen_);
    last_draw_ = GetTickCount64();
    pending_ = false;
  }

  // The console's window may have changed size (a window dragged, Windows
  // Terminal resized): one that still holds the screen shows it again where
  // it fits; a smaller one ends the frame, and the console becomes a line
  // printer. False then.
  bool check_size() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(out_, &info)) return true;
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    const int rows = info.srWindow.Bottom - info.srWindow.Top + 1;
    if (columns == window_columns_ && rows == window_rows_) return true;
    window_columns_ = columns;
    window_rows_ = rows;
    if (screen_fits(used_columns(*screen_), screen_->rows(), columns, rows)) {
      painter_->relocate(info, *screen_);
      return true;
    }
    painter_->paint(*screen_);  // what is due, then the frame goes
    painter_->remove_frame(*screen_);
    painter_.reset();
    screen_->clear_changes();
    lines_ = std::make_unique<LineWriter>(*screen_, out_, true);
    return false;
  }

  // Blanks the window of the buffer. wine's console then scrolls what the
  // terminal shows away (into its history) and draws from its top row, so
  // that the terminal shows what the buffer holds: without it, the first rows
  // drawn land below the terminal's cursor, and later ones over them.
  void clear_window(const CONSOLE_SCREEN_BUFFER_INFO& info) {
    const DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.srWindow.Bottom - info.srWindow.Top + 1);
    DWORD n;
    FillConsoleOutputCharacterW(out_, L' ', cells, COORD{0, info.srWindow.Top}, &n);
    FillConsoleOutputAttribute(out_, info.wAttributes, cells, COORD{0, info.srWindow.Top}, &n);
  }

  // The console's input, or none when this process has no console.
  HANDLE input() {
    if (!in_opened_) {
      in_opened_ = true;
      HANDLE std_in = GetStdHandle(STD_INPUT_HANDLE);
      DWORD mode;
      if (painter_ || (std_in && std_in != INVALID_HANDLE_VALUE && GetConsoleMode(std_in, &mode)))
        in_ = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr);
    }
    return in_;
  }

  // A key from standard input that is a file or pipe: one byte; 26 at its end.
  static int read_byte() {
    unsigned char b;
    DWORD n = 0;
    if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), &b, 1, &n, nullptr) || n != 1) return 26;
    return b;
  }

  HANDLE out_ = INVALID_HANDLE_VALUE;
  HANDLE in_ = INVALID_HANDLE_VALUE;
  bool in_opened_ = false;
  std::unique_ptr<Screen> screen_;
  std::unique_ptr<BufferPainter> painter_;
  std::unique_ptr<LineWriter> lines_;
  WORD found_attr_ = 0x07;  // the console's text attribute at start, put back at the end
  int window_columns_ = 0, window_rows_ = 0;  // the size of the console's window last seen
  ULONGLONG last_draw_ = 0;
  bool pending_ = false;
  bool restored_ = false;
  int scan_ = -1;  // the scan code that follows a 0
};

MadeAtFirstUse<Console> g_console;

Console& console() { return g_console.get(); }

Screen& screen() { return console().screen(); }

}  // namespace

void console_flush() {
  if (Console* c = g_console.made()) c->flush();
}
void console_tick() {
  if (Console* c = g_console.made(std::memory_order_relaxed)) c->tick();
}
void console_release() {
  if (Console* c = g_console.made()) c->release();
}
void console_reclaim() {
  if (Console* c = g_console.made()) c->reclaim();
}
void console_restore() {
  if (Console* c = g_console.made()) c->restore();
}
void console_reset_for_test() {
  g_force_screen = true;
  g_console.remake_for_test();
}

}  // namespace pc::windows

namespace pc::host {

Screen& screen() { return windows::screen(); }
void output_done() { windows::console().output_done(); }
int read_key() { return windows::console().getch(); }
bool line_mode() { return windows::console().line_mode(); }

}  // namespace pc::host

namespace pc {

void print_line(const char* text) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode;
  if (GetConsoleMode(out, &mode)) {
    std::wstring line = windows::wide(text);
    line += L"\r\n";
    DWORD n;
    WriteConsoleW(out, line.data(), static_cast<DWORD>(line.size()), &n, nullptr);
    return;
  }
  std::string line(text);
  line += "\r\n";
  windows::write_file_all(out, line);
}

}  // namespace pc
