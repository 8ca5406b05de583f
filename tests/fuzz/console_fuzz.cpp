// A libFuzzer target for what the console writes. Random bytes become random
// console work, done twice over:
//  - on a screen model of a random size, drawn at random moments by the
//    terminal writer's painter into a strict terminal emulator;
//  - through the console operations themselves (cprintf, putch, window,
//    gotoxy, clrscr, clreol, delline, textcolor), which run in line mode
//    here: standard output is a memory file.
// It holds, beside the sanitizers' own checks (no access outside the grid):
//  - the cursor is on the screen, and inside the window unless it was put
//    elsewhere on purpose (as the terminal's cursor is after a command);
//  - every cell of the model holds a glyph: no C0 or C1 control, no DEL, no
//    surrogate; a double-width half only on a double-width glyph;
//  - the painter sends only its own sequences (CUP, SGR from a reset,
//    DECSTBM, DL, IND, DECSC/DECRC, DECTCEM, DECAWM), at most one BEL per draw
//    and only for a bell, and glyphs a terminal shows (printable ASCII on an
//    ASCII terminal); no raw control byte, DEL or C1 from a cell;
//  - after a draw (the first few of a run and the last; every one is played)
//    the emulated terminal shows exactly the model, with the cursor at the
//    model's, without a pending wrap being taken, a glyph scrolling the
//    screen or a freed row being relied on;
//  - line mode writes UTF-8 text and line feeds, nothing else.
// A broken invariant prints what broke and aborts.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/console.h"
#include "platform/posix/host.h"
#include "platform/posix/terminal_paint.h"
#include "platform/screen.h"

// The checks are not what is fuzzed: left out of the coverage libFuzzer
// steers by, they cost little.
#define NOT_FUZZED __attribute__((no_sanitize("coverage")))

namespace {

[[noreturn]] void broken(const std::string& what) {
  std::fprintf(stderr, "invariant broken: %s\n", what.c_str());
  std::abort();
}

// The message is built only when the invariant is broken.
#define REQUIRE(ok, what)  \
  do {                     \
    if (!(ok)) broken(what); \
  } while (0)

std::string hex(std::string_view bytes) {
  std::string out;
  char buf[8];
  for (unsigned char b : bytes.substr(0, 48)) {
    if (b >= 0x20 && b < 0x7f) {
      out += static_cast<char>(b);
    } else {
      std::snprintf(buf, sizeof buf, "\\x%02x", b);
      out += buf;
    }
  }
  return out;
}

// The fuzz input, read front to back; past its end every read gives 0.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
  bool done() const { return p_ >= end_; }
  unsigned byte() { return p_ < end_ ? *p_++ : 0; }
  int below(int n) { return static_cast<int>(byte() % static_cast<unsigned>(n)); }
  int number() {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | byte();
    return static_cast<int>(v);
  }
  std::string bytes(std::size_t max) {
    std::size_t n = std::min<std::size_t>(byte() % (max + 1), static_cast<std::size_t>(end_ - p_));
    std::string s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return s;
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

NOT_FUZZED bool is_control(char32_t cp) { return cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f); }

// Whether a terminal shows the code point as one glyph of its own: what the
// painter may send.
NOT_FUZZED bool showable(char32_t cp) {
  if (is_control(cp) || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) return false;
  if ((cp >= 0xfdd0 && cp <= 0xfdef) || (cp & 0xfffe) == 0xfffe) return false;
  if (cp == 0x2028 || cp == 0x2029 || (cp >= 0x2066 && cp <= 0x2069)) return false;
  return cp < 0x300 || pc::glyph_width(cp) != 0;
}

// Cells a glyph takes, as the model counts them.
NOT_FUZZED int width_of(char32_t ch) { return ch < 0x300 ? 1 : pc::glyph_width(ch); }

// --- A strict terminal ---------------------------------------------------------

constexpr char32_t kRightHalf = 0xFFFFFFFF;  // the second cell of a wide glyph
constexpr char32_t kFreed = 0xFFFFFFFE;      // a row a scroll or DL freed
constexpr int kDefault = -1;                 // the terminal's own colours
constexpr int kAnsiToPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// Plays the painter's bytes as tmux and xterm do, and breaks on anything the
// painter must not send or rely on.
class Terminal {
 public:
  struct Cell {
    char32_t ch = U' ';
    int colour = kDefault;  // a PC attribute, or kDefault
  };

  Terminal(int columns, int rows, bool utf8)
      : columns_(columns), rows_(rows), utf8_(utf8),
        cells_(static_cast<std::size_t>(columns) * rows), bottom_(rows) {}

  NOT_FUZZED const Cell& at(int x, int y) const { return cells_[static_cast<std::size_t>((y - 1) * columns_ + (x - 1))]; }
  int x() const { return x_; }
  int y() const { return y_; }
  bool pending_wrap() const { return pending_; }

  // Plays the bytes; returns the number of bells among them.
  NOT_FUZZED int play(std::string_view s) {
    int bells = 0;
    for (std::size_t i = 0; i < s.size();) {
      unsigned char b = static_cast<unsigned char>(s[i]);
      if (b == 0x1b) {
        i = escape(s, i);
      } else if (b == 0x07) {
        ++bells;
        ++i;
      } else if (b < 0x20 || b == 0x7f) {
        broken("a raw control byte went out: " + hex(s.substr(i >= 8 ? i - 8 : 0, 24)));
      } else if (!utf8_) {
        REQUIRE(b < 0x7f, "a byte that is not ASCII went to an ASCII terminal: " + hex(s.substr(i, 8)));
        glyph(b);
        ++i;
      } else {
        char32_t cp;
        int len = pc::decode_utf8(reinterpret_cast<const unsigned char*>(s.data()) + i, s.size() - i, &cp);
        REQUIRE(len > 0, "bytes that are not UTF-8 went out: " + hex(s.substr(i, 8)));
        REQUIRE(showable(cp), "a glyph no terminal shows went out: U+" + std::to_string(cp));
        glyph(cp);
        i += static_cast<std::size_t>(len);
      }
    }
    return bells;
  }

 private:
  NOT_FUZZED Cell& cell(int x, int y) { return cells_[static_cast<std::size_t>((y - 1) * columns_ + (x - 1))]; }

  NOT_FUZZED std::size_t escape(std::string_view s, std::size_t i) {
    REQUIRE(i + 1 < s.size(), "ESC at the end of the bytes");
    char c = s[i + 1];
    switch (c) {
      case 'D':  // IND
        pending_ = false;
        if (y_ == bottom_) scroll_up(top_, 1);
        else if (y_ < rows_) ++y_;
        return i + 2;
      case '7':  // DECSC
        saved_ = {x_, y_, colour_};
        return i + 2;
      case '8':  // DECRC
        x_ = saved_.x, y_ = saved_.y, colour_ = saved_.colour, pending_ = false;
        return i + 2;
      case '>':  // DECKPNM: the keypad's keys, nothing on the screen
        return i + 2;
      case '[':
        break;
      default:
        broken("an escape sequence the writer does not send: " + hex(s.substr(i, 8)));
    }
    std::size_t j = i + 2;
    while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';' || s[j] == '?')) ++j;
    REQUIRE(j < s.size(), "an unfinished CSI: " + hex(s.substr(i)));
    csi(std::string(s.substr(i + 2, j - i - 2)), s[j], s.substr(i, j - i + 1));
    return j + 1;
  }

  NOT_FUZZED static std::vector<int> numbers(const std::string& p) {
    std::vector<int> v;
    std::size_t start = 0;
    for (;;) {
      std::size_t end = p.find(';', start);
      if (end == std::string::npos) end = p.size();
      std::string part = p.substr(start, end - start);
      v.push_back(part.empty() || part.size() > 6 ? -1 : std::stoi(part));
      if (end == p.size()) break;
      start = end + 1;
    }
    return v;
  }

  NOT_FUZZED void csi(const std::string& params, char final, std::string_view whole) {
    if (!params.empty() && params[0] == '?') {
      REQUIRE(((params == "?25" || params == "?7") && (final == 'h' || final == 'l')) ||
                  ((params == "?1" || params == "?6") && final == 'l'),
              "a private mode the writer does not set: " + hex(whole));
      if (params == "?6") x_ = y_ = 1, pending_ = false;  // DECOM off homes the cursor
      return;
    }
    if (params == "4" && final == 'l') return;  // IRM off: replace mode, as the writer draws
    std::vector<int> n = numbers(params);
    switch (final) {
      case 'H':  // CUP
        REQUIRE(n.size() == 2 && n[0] >= 1 && n[0] <= rows_ && n[1] >= 1 && n[1] <= columns_,
                "a CUP off the screen: " + hex(whole));
        y_ = n[0], x_ = n[1], pending_ = false;
        break;
      case 'r':  // DECSTBM
        REQUIRE(n.size() == 2 && n[0] >= 1 && n[0] < n[1] && n[1] <= rows_, "a bad DECSTBM: " + hex(whole));
        top_ = n[0], bottom_ = n[1];
        x_ = y_ = 1, pending_ = false;
        break;
      case 'M':  // DL
        REQUIRE(n.size() == 1 && n[0] >= 1, "a bad DL: " + hex(whole));
        REQUIRE(y_ >= top_ && y_ <= bottom_, "DL outside the scroll region");
        scroll_up(y_, n[0]);
        x_ = 1, pending_ = false;
        break;
      case 'm':  // SGR: always the whole state, from a reset
        REQUIRE(!n.empty() && n[0] == 0, "an SGR that does not start from a reset: " + hex(whole));
        sgr(n, whole);
        break;
      default:
        broken("a CSI the writer does not send: " + hex(whole));
    }
  }

  NOT_FUZZED void sgr(const std::vector<int>& n, std::string_view whole) {
    int fg = 7, bg = 0, blink = 0;
    bool any = false;
    for (int v : n) {
      if (v == 0) fg = 7, bg = 0, blink = 0, any = false;
      else if (v >= 30 && v <= 37) fg = kAnsiToPc[v - 30], any = true;
      else if (v >= 90 && v <= 97) fg = 8 + kAnsiToPc[v - 90], any = true;
      else if (v >= 40 && v <= 47) bg = kAnsiToPc[v - 40], any = true;
      else if (v == 5) blink = 0x80, any = true;
      else broken("an SGR code the writer does not send: " + hex(whole));
    }
    colour_ = any ? (fg | (bg << 4) | blink) : kDefault;
  }

  NOT_FUZZED void scroll_up(int from, int count) {
    for (int y = from; y <= bottom_; ++y)
      for (int x = 1; x <= columns_; ++x)
        cell(x, y) = y + count <= bottom_ ? cell(x, y + count) : Cell{kFreed, kDefault};
  }

  // Writing over one half of a wide glyph blanks its other half.
  NOT_FUZZED void break_wide(int x, int y) {
    if (cell(x, y).ch == kRightHalf && x > 1) cell(x - 1, y).ch = U' ';
    if (x < columns_ && cell(x + 1, y).ch == kRightHalf) cell(x + 1, y).ch = U' ';
  }

  NOT_FUZZED void glyph(char32_t cp) {
    REQUIRE(!pending_, "a glyph after the last column wrapped to the next row");
    int width = utf8_ && width_of(cp) == 2 ? 2 : 1;
    REQUIRE(width == 1 || x_ < columns_, "a wide glyph in the last column");
    break_wide(x_, y_);
    cell(x_, y_) = Cell{cp, colour_};
    if (width == 2) {
      break_wide(x_ + 1, y_);
      cell(x_ + 1, y_) = Cell{kRightHalf, colour_};
    }
    x_ += width;
    if (x_ > columns_) x_ = columns_, pending_ = true;
  }

  int columns_, rows_;
  bool utf8_;
  std::vector<Cell> cells_;
  int x_ = 1, y_ = 1;
  bool pending_ = false;
  int top_ = 1, bottom_;
  int colour_ = kDefault;
  struct {
    int x = 1, y = 1, colour = kDefault;
  } saved_;
};

// The glyph a terminal shows for a model cell's character (one cell's worth),
// remembered for the code points below U+10000.
NOT_FUZZED char32_t drawn(char32_t ch, bool utf8) {
  if (ch >= 0x20 && ch < 0x7f) return ch;
  static std::vector<char32_t> known[2] = {std::vector<char32_t>(0x10000, 0), std::vector<char32_t>(0x10000, 0)};
  char32_t* slot = ch < 0x10000 ? &known[utf8][ch] : nullptr;
  if (slot && *slot) return *slot;
  std::string bytes;
  pc::posix::append_glyph(bytes, ch, utf8);
  char32_t cp = static_cast<unsigned char>(bytes[0]);
  if (utf8) pc::decode_utf8(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &cp);
  if (slot) *slot = cp;
  return cp;
}

// The model's own rules, wherever the painter is.
NOT_FUZZED void check_model(const pc::Screen& s) {
  for (int y = 1; y <= s.rows(); ++y) {
    for (int x = 1; x <= s.columns(); ++x) {
      const pc::Cell& c = s.at(x, y);
      auto where = [&] { return "cell " + std::to_string(x) + "," + std::to_string(y); };
      REQUIRE(!is_control(c.ch) && !(c.ch >= 0xd800 && c.ch <= 0xdfff) && c.ch <= 0x10ffff,
              where() + " holds U+" + std::to_string(c.ch) + ", which is no glyph");
      const bool left = c.flags & pc::CELL_WIDE_LEFT, right = c.flags & pc::CELL_WIDE_RIGHT;
      REQUIRE(!(left && right), where() + " is both halves of a wide glyph");
      REQUIRE(!(left || right) || width_of(c.ch) == 2, where() + " is half of a narrow glyph");
      REQUIRE(!(left && x == s.columns()), where() + " is a left half in the last column");
      REQUIRE(!(right && x == 1), where() + " is a right half in the first column");
      REQUIRE(!(c.flags & pc::CELL_DEFAULT) || c.ch == U' ', where() + " is a default cell with a glyph");
    }
  }
}

// The terminal shows the model: the painter's reading of each cell (a half
// without its partner alone, a right half with the left half's colours).
NOT_FUZZED void check_shown(const Terminal& t, const pc::Screen& m, bool utf8) {
  for (int y = 1; y <= m.rows(); ++y) {
    for (int x = 1; x <= m.columns(); ++x) {
      const pc::Cell& c = m.at(x, y);
      bool paired_left = x > 1 && (m.at(x - 1, y).flags & pc::CELL_WIDE_LEFT);
      bool paired_right = x < m.columns() && (m.at(x + 1, y).flags & pc::CELL_WIDE_RIGHT);
      const pc::Cell& source = (c.flags & pc::CELL_WIDE_RIGHT) && paired_left ? m.at(x - 1, y) : c;
      char32_t want;
      if (c.flags & pc::CELL_WIDE_RIGHT)
        want = paired_left ? (utf8 ? kRightHalf : U'?') : U' ';
      else if (c.flags & pc::CELL_WIDE_LEFT)
        want = paired_right ? (utf8 ? c.ch : U'?') : drawn(U'\uFFFD', utf8);
      else
        want = drawn(width_of(c.ch) == 2 ? U'\uFFFD' : c.ch, utf8);
      int colour = (source.flags & pc::CELL_DEFAULT) ? kDefault : source.attr;
      const Terminal::Cell& shown = t.at(x, y);
      if (shown.ch != want || shown.colour != colour)
        broken("cell " + std::to_string(x) + "," + std::to_string(y) + " shows U+" +
               std::to_string(shown.ch) + " in " + std::to_string(shown.colour) + ", the model U+" +
               std::to_string(want) + " in " + std::to_string(colour));
    }
  }
  int cx = std::clamp(m.cursor_x(), 1, m.columns()), cy = std::clamp(m.cursor_y(), 1, m.rows());
  REQUIRE(t.x() == cx && t.y() == cy && !t.pending_wrap(),
          "the terminal's cursor at " + std::to_string(t.x()) + "," + std::to_string(t.y()) +
              ", the model's at " + std::to_string(cx) + "," + std::to_string(cy));
}

NOT_FUZZED void check_cursor(const pc::Screen& s, bool placed) {
  REQUIRE(s.cursor_x() >= 1 && s.cursor_x() <= s.columns() && s.cursor_y() >= 1 && s.cursor_y() <= s.rows(),
          "the cursor is off the screen");
  if (!placed)
    REQUIRE(s.cursor_x() >= s.win_left() && s.cursor_x() <= s.win_right() && s.cursor_y() >= s.win_top() &&
                s.cursor_y() <= s.win_bottom(),
            "the cursor is outside the window");
}

// --- The console itself, in line mode ------------------------------------------

int g_lines_fd = -1;  // standard output: a memory file

// What line mode wrote since the last look: UTF-8 text and line feeds only.
NOT_FUZZED void check_lines() {
  pc::posix::console_release();  // a flush point: every changed row goes out
  off_t size = lseek(g_lines_fd, 0, SEEK_END);
  std::string out(static_cast<std::size_t>(size), '\0');
  if (size > 0 && pread(g_lines_fd, out.data(), out.size(), 0) != size) broken("cannot read line mode's output");
  auto* b = reinterpret_cast<const unsigned char*>(out.data());
  for (std::size_t i = 0; i < out.size();) {
    char32_t cp;
    int len = pc::decode_utf8(b + i, out.size() - i, &cp);
    REQUIRE(len > 0, "line mode wrote bytes that are not UTF-8: " + hex(std::string_view(out).substr(i, 8)));
    REQUIRE(cp == U'\n' || !is_control(cp),
            "line mode wrote a control character: " + hex(std::string_view(out).substr(i >= 16 ? i - 16 : 0, 32)));
    i += static_cast<std::size_t>(len);
  }
  if (ftruncate(g_lines_fd, 0) != 0 || lseek(g_lines_fd, 0, SEEK_SET) != 0) broken("cannot empty line mode's output");
}

// The console's window as the console's rules make it, to judge wherex/wherey.
struct Window {
  int left = 1, top = 1, right = 80, bottom = 25;
  void set(int l, int t, int r, int b, int columns, int rows) {
    if (l >= 1 && l <= r && r <= columns && t >= 1 && t <= b && b <= rows) left = l, top = t, right = r, bottom = b;
  }
};

// Directives of the kinds the program uses, each table of one argument type.
constexpr const char* kStringDirectives[] = {"%s", "%-15.15s", "%.0s", "%20s", "%.3s", "%-8s", "%.12s", "%5.2s"};
constexpr const char* kIntDirectives[] = {"%d", "%5d", "%-3d", "%x", "%c", "%u", "%03d", "%i", "%o", "%-4c"};

std::string literal(Input& in) {
  std::string s;
  for (char c : in.bytes(16)) {
    if (c == '%') s += '%';  // a literal percent sign
    s += c;
  }
  return s;
}

void console_step(Input& in, Window& w, const pc::text_info& info) {
  switch (in.below(4)) {
    case 0: {
      // A format with four directives; a NUL in a literal part ends it early,
      // which leaves arguments unused (harmless).
      std::string format = literal(in);
      format += kStringDirectives[in.below(8)];
      format += literal(in);
      format += kIntDirectives[in.below(10)];
      format += literal(in);
      format += kStringDirectives[in.below(8)];
      format += literal(in);
      format += kIntDirectives[in.below(10)];
      format += literal(in);
      std::string a = in.bytes(64), b = in.bytes(64);
      int i = in.number(), j = in.number();
      pc::cprintf(format.c_str(), a.c_str(), i, b.c_str(), j);
      break;
    }
    case 1:
      pc::putch(static_cast<int>(in.byte()));
      break;
    case 2: {
      // What the program itself prints: a progress name over the one before,
      // a path line, a report.
      std::string a = in.bytes(64), b = in.bytes(32);
      switch (in.below(3)) {
        case 0: {
          int row = pc::wherey();
          pc::cprintf("%-15.15s", a.c_str());
          pc::gotoxy(1, row);
          break;
        }
        case 1: pc::cprintf("%s\r\n", a.c_str()); break;
        default:
          pc::cprintf("%s %s: %s", "Cannot enter", a.c_str(), b.c_str());
          pc::clreol();
          pc::cprintf("\r\n");
      }
      break;
    }
    default:
      switch (in.below(7)) {
        case 0: {
          int l = in.below(info.screenwidth + 2), t = in.below(info.screenheight + 2);
          int r = in.below(info.screenwidth + 2), b = in.below(info.screenheight + 2);
          pc::window(l, t, r, b);
          w.set(l, t, r, b, info.screenwidth, info.screenheight);
          break;
        }
        case 1: pc::gotoxy(in.below(info.screenwidth + 2), in.below(info.screenheight + 2)); break;
        case 2: pc::textcolor(static_cast<int>(in.byte())); break;
        case 3: pc::textbackground(static_cast<int>(in.byte())); break;
        case 4: pc::clrscr(); break;
        case 5: pc::clreol(); break;
        default: pc::delline(); break;
      }
  }
  REQUIRE(pc::wherex() >= 1 && pc::wherex() <= w.right - w.left + 1 && pc::wherey() >= 1 &&
              pc::wherey() <= w.bottom - w.top + 1,
          "the console's cursor is outside its window");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Standard output becomes a memory file before the console first looks at
  // it: no terminal, so line mode, and what it writes can be read back.
  g_lines_fd = memfd_create("korvex-lines", 0);
  if (g_lines_fd < 0 || dup2(g_lines_fd, 1) != 1) {
    std::perror("memfd_create");
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const int columns = 20 + in.below(113), rows = 13 + in.below(48);
  const bool utf8 = (in.byte() & 1) == 0;
  pc::Screen model(columns, rows);
  pc::posix::Painter painter(columns, rows, utf8);
  Terminal terminal(columns, rows, utf8);
  bool placed = false;  // the cursor was put where the terminal's was

  pc::text_info info;
  pc::gettextinfo(&info);
  REQUIRE(info.linemode, "the console is not in line mode on a memory file");
  Window w;
  pc::window(1, 1, info.screenwidth, info.screenheight);
  w.set(1, 1, info.screenwidth, info.screenheight, info.screenwidth, info.screenheight);
  pc::textbackground(0);
  pc::textcolor(7);
  pc::clrscr();

  // Every draw is played and its bytes checked; the whole screen is compared
  // after the first few and the last, which keeps a run fast on big screens.
  int compared = 0;
  auto draw = [&](bool last = false) {
    const bool compare = last || compared < 4;
    int bells = model.bells();
    std::string out;
    painter.paint(model, out);
    int sent = terminal.play(out);
    REQUIRE(sent == (bells > 0 ? 1 : 0), "bells: " + std::to_string(bells) + " rung, " +
                                             std::to_string(sent) + " sent");
    REQUIRE(model.bells() == 0 && model.band_moves().empty(), "a draw left changes in the model");
    if (compare) {
      ++compared;
      check_model(model);
      check_shown(terminal, model, utf8);
    }
  };

  while (!in.done()) {
    const int op = in.below(20);
    switch (op) {
      case 0: {
        int l = in.below(columns + 2), t = in.below(rows + 2), r = in.below(columns + 2), b = in.below(rows + 2);
        bool valid = l >= 1 && l <= r && r <= columns && t >= 1 && t <= b && b <= rows;
        model.window(l, t, r, b);
        if (valid) placed = false;
        break;
      }
      case 1: model.window(1, 1, columns, rows), placed = false; break;
      case 2: {
        int x = in.below(columns + 2), y = in.below(rows + 2);
        bool inside = x >= 1 && y >= 1 && x <= model.win_right() - model.win_left() + 1 &&
                      y <= model.win_bottom() - model.win_top() + 1;
        model.gotoxy(x, y);
        if (inside) placed = false;
        break;
      }
      case 3: model.textcolor(static_cast<int>(in.byte())); break;
      case 4: model.textbackground(static_cast<int>(in.byte())); break;
      case 5: model.clrscr(), placed = false; break;
      case 6: model.clreol(); break;
      case 7: model.delline(); break;
      case 8: model.put_code(static_cast<unsigned char>(in.byte())); break;
      case 9: model.put_text(in.bytes(64)); break;
      case 10: model.put_literal(in.bytes(64)); break;
      case 11:
        // Where a command left the terminal's cursor, anywhere on the screen.
        model.set_cursor(in.below(columns + 2), in.below(rows + 2));
        placed = true;
        break;
      case 12: draw(); break;
      case 13: {
        // A command runs: everything drawn, the terminal handed over; it
        // writes nothing, then the writer takes the terminal back knowing
        // nothing and the cursor where the terminal has it.
        draw();
        std::string out;
        painter.release(model, out);
        REQUIRE(terminal.play(out) == 0, "a bell in the hand-over");
        painter.taken_back();
        model.set_cursor(terminal.x(), terminal.y());
        placed = true;
        break;
      }
      case 14: painter.forget(); break;
      default: console_step(in, w, info); break;
    }
    check_cursor(model, placed);
  }
  draw(true);
  REQUIRE(terminal.play(pc::posix::restore_sequence(rows)) == 0, "a bell in the restoring sequence");
  check_lines();
  return 0;
}
