// A libFuzzer target for what the console writes. Random bytes become random
// console work, done twice over:
//  - on a screen model of a random size, drawn at random moments by the
//    terminal writer's painter into the tests' strict terminal
//    (tests/support/strict_terminal.h);
//  - through the console operations themselves (cprintf, putch, window,
//    gotoxy, clrscr, clreol, delline, textcolor), which run in line mode
//    here: standard output is a memory file.
// It holds, beside the sanitizers' own checks (no access outside the grid):
//  - the cursor is on the screen, and inside the window unless it was put
//    elsewhere on purpose (as the terminal's cursor is after a command);
//  - every cell of the model holds a glyph: no C0 or C1 control, no DEL, no
//    surrogate; a double-width half only on a double-width glyph;
//  - the strict terminal finds no fault in anything the writer sends (only
//    the writer's own sequences, glyphs a terminal shows, printable ASCII on
//    an ASCII terminal, no raw control byte, no pending wrap taken, no glyph
//    scrolling the screen, no DL outside the region or column relied on
//    after it), and at most one BEL per draw, only for a bell;
//  - after a draw (the first few of a run and the last; every one is played)
//    the terminal shows exactly the model as a terminal shows its cells, no
//    freed row among them, with the cursor at the model's;
//  - line mode writes UTF-8 text and line feeds, nothing else.
// The same bytes, taken as a command's output, also go through the VT parser
// and the terminal tracker that follow commands' output: the parser's events
// do not depend on how the bytes are split into reads, and a cursor the
// tracker says it knows is on the screen; a terminal's answer found in them
// lies within them. The tracker's grid, over a model drawn on the strict
// terminal, shows what the strict terminal shows where it knows a cell, and
// the model that takes it keeps its rules.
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
#include "platform/posix/command_terminal.h"
#include "platform/posix/host.h"
#include "platform/posix/terminal_grid.h"
#include "platform/posix/terminal_tracker.h"
#include "platform/posix/terminal_paint.h"
#include "platform/screen.h"
#include "platform/vt_parser.h"
#include "tests/support/strict_terminal.h"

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

// Cells a glyph takes, as the model counts them.
NOT_FUZZED int width_of(char32_t ch) { return ch < 0x300 ? 1 : pc::glyph_width(ch); }

// The model's own rules, wherever the painter is.
// Only a command's output leaves glyphs in the terminal's own colours.
NOT_FUZZED void check_model(const pc::Screen& s, bool commands_wrote = false) {
  for (int y = 1; y <= s.rows(); ++y) {
    for (int x = 1; x <= s.columns(); ++x) {
      const pc::Cell& c = s.at(x, y);
      auto where = [&] { return "cell " + std::to_string(x) + "," + std::to_string(y); };
      REQUIRE(!pc::test::is_control(c.ch) && !(c.ch >= 0xd800 && c.ch <= 0xdfff) && c.ch <= 0x10ffff,
              where() + " holds U+" + std::to_string(c.ch) + ", which is no glyph");
      const bool left = c.flags & pc::CELL_WIDE_LEFT, right = c.flags & pc::CELL_WIDE_RIGHT;
      REQUIRE(!(left && right), where() + " is both halves of a wide glyph");
      REQUIRE(!(left || right) || width_of(c.ch) == 2, where() + " is half of a narrow glyph");
      REQUIRE(!(left && x == s.columns()), where() + " is a left half in the last column");
      REQUIRE(!(right && x == 1), where() + " is a right half in the first column");
      REQUIRE(!(c.flags & pc::CELL_DEFAULT) || c.ch == U' ' || commands_wrote,
              where() + " is a default cell with a glyph");
    }
  }
}

// The strict terminal found nothing wrong in what the writer sent.
NOT_FUZZED void broken_if_faults(const pc::test::StrictTerminal& t) {
  if (!t.faults().empty()) broken(t.faults().front());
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
  // A flush point: every changed row goes out (and nothing is handed over).
  pc::posix::console_handover_done(pc::posix::perform_handover(pc::posix::console_release()));
  off_t size = lseek(g_lines_fd, 0, SEEK_END);
  std::string out(static_cast<std::size_t>(size), '\0');
  if (size > 0 && pread(g_lines_fd, out.data(), out.size(), 0) != size) broken("cannot read line mode's output");
  for (std::size_t i = 0; i < out.size();) {
    char32_t cp;
    int len = pc::test::decode_utf8(std::string_view(out).substr(i), &cp);
    REQUIRE(len > 0, "line mode wrote bytes that are not UTF-8: " + pc::test::printable(std::string_view(out).substr(i, 8)));
    REQUIRE(cp == U'\n' || !pc::test::is_control(cp),
            "line mode wrote a control character: " + pc::test::printable(std::string_view(out).substr(i >= 16 ? i - 16 : 0, 32)));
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

// The parser's events, each as a few bytes, for comparing runs.
class EventLog final : public pc::VtHandler {
 public:
  std::string out;
  void print(char32_t g) override { add('p', static_cast<unsigned>(g)); }
  void control(unsigned char c) override { add('c', c); }
  void esc(std::string_view i, char f) override {
    out += 'e';
    out += i;
    out += f;
  }
  void csi(char m, const pc::VtParams& p, std::string_view i, char f) override {
    out += '[';
    out += m;
    for (int k = 0; k < p.count; ++k) add(',', static_cast<unsigned>(p.value[k]));
    out += i;
    out += f;
  }
  void dcs(char m, const pc::VtParams&, std::string_view i, char f, std::string_view d) override {
    out += 'P';
    out += m;
    out += i;
    out += f;
    out += d;
  }
  void osc(std::string_view d) override {
    out += ']';
    out += d;
  }

 private:
  void add(char kind, unsigned v) {
    out += kind;
    out += std::to_string(v);
  }
};

// The same bytes as a command's output over a screen model drawn on the
// strict terminal: the grid starts from the model's rows (the first not the
// model's when shift says so) and the model takes what the grid knows. The
// model's rules still hold; where the oracle played every byte (all of them
// UTF-8, on a UTF-8 terminal) and the tracker knows the cursor and the
// modes, every cell the grid knows is what the oracle shows, and the cursor
// is the oracle's.
NOT_FUZZED void check_grid(std::string_view bytes, bool utf8, int columns, int rows, unsigned shift) {
  pc::Screen model(columns, rows);
  model.put_text(bytes.substr(0, 3 * static_cast<std::size_t>(columns)));
  model.set_cursor(1 + static_cast<int>(shift % static_cast<unsigned>(columns)), 1 + static_cast<int>(shift % static_cast<unsigned>(rows)));
  pc::posix::Painter painter(columns, rows, utf8);
  pc::test::StrictTerminal terminal(columns, rows, utf8);
  std::string out;
  painter.paint(model, out);
  painter.release(model, out);
  terminal.feed(out);
  broken_if_faults(terminal);
  std::vector<int> shown(static_cast<std::size_t>(rows));
  for (int r = 1; r <= rows; ++r) shown[static_cast<std::size_t>(r - 1)] = (shift & 0x80) && r == 1 ? 0 : r;
  pc::posix::TerminalTracker tracker(utf8);
  tracker.start(columns, rows, terminal.x(), terminal.y(), &model, &shown);
  tracker.colours_are(model.at(model.cursor_x(), model.cursor_y()));
  tracker.feed(bytes);
  terminal.feed_output(bytes);
  pc::posix::TerminalGrid& grid = tracker.grid();
  grid.settle();
  std::vector<pc::Cell> cells;
  for (int r = 1; r <= rows; ++r) cells.insert(cells.end(), grid.row(r), grid.row(r) + columns);
  grid.take_into(model, [](int, int, int) {});
  check_model(model, true);
  int x, y;
  if (!terminal.faults().empty() || !tracker.modes_known() || !tracker.cursor(&x, &y)) return;
  // Terminals differ on how many glyphs bytes that are not UTF-8 show; and
  // an 8-bit terminal shows its own character set, which the oracle does
  // not know.
  if (!utf8) return;
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp;
    const int len = static_cast<unsigned char>(bytes[i]) < 0x80 ? 1 : pc::test::decode_utf8(bytes.substr(i), &cp);
    if (len == 0 || (len > 1 && cp < 0xA0)) return;
    i += static_cast<std::size_t>(len);
  }
  REQUIRE(x == terminal.x() && y == terminal.y(), "the tracker's cursor is not the oracle's");
  for (int r = 1; r <= rows; ++r) {
    for (int c = 1; c <= columns; ++c) {
      const pc::Cell& cell = cells[static_cast<std::size_t>((r - 1) * columns + (c - 1))];
      if ((cell.flags & pc::posix::TerminalGrid::kUnknown) || shown[static_cast<std::size_t>(r - 1)] == 0) continue;
      const pc::test::Shown want = terminal.at(c, r), got = pc::test::shown_cell(model, c, r, utf8);
      REQUIRE(got == want, "cell " + std::to_string(c) + "," + std::to_string(r) + " of the grid is not the oracle's");
    }
  }
}

NOT_FUZZED void check_tracker(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const bool utf8 = size == 0 || (data[0] & 1) == 0;
  EventLog whole, split;
  pc::VtParser one(whole, utf8), pieces(split, utf8);
  one.feed(bytes);
  // Cut at points the input itself names.
  std::size_t at = 0;
  for (std::size_t k = 0; at < size; ++k) {
    const std::size_t step = 1 + (k < size ? data[k] % 7 : 0);
    pieces.feed(bytes.substr(at, step));
    at += step;
  }
  REQUIRE(whole.out == split.out, "the parser's events depend on how its input is split");
  const int columns = 20 + (size > 1 ? data[1] % 100 : 0), rows = 13 + (size > 2 ? data[2] % 50 : 0);
  pc::posix::TerminalTracker tracker(utf8);
  tracker.start(columns, rows, 1 + (size > 3 ? data[3] % columns : 0), 1 + (size > 4 ? data[4] % rows : 0));
  tracker.feed(bytes);
  int x, y;
  if (tracker.cursor(&x, &y))
    REQUIRE(x >= 1 && x <= columns && y >= 1 && y <= rows, "the tracker's cursor is off the screen");
  check_grid(bytes, utf8, columns, rows, size > 5 ? data[5] : 0);
  for (std::size_t i = 0; i < size; ++i) {
    bool partial;
    const std::size_t n = pc::posix::answer_length(bytes.substr(i), &partial);
    REQUIRE(n <= size - i && !(partial && n > 0), "an answer's length past the input");
  }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_tracker(data, size);
  Input in(data, size);
  const int columns = 20 + in.below(113), rows = 13 + in.below(48);
  const bool utf8 = (in.byte() & 1) == 0;
  pc::Screen model(columns, rows);
  pc::posix::Painter painter(columns, rows, utf8);
  pc::test::StrictTerminal terminal(columns, rows, utf8);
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
    int sent = terminal.feed(out);
    broken_if_faults(terminal);
    REQUIRE(sent == (bells > 0 ? 1 : 0), "bells: " + std::to_string(bells) + " rung, " +
                                             std::to_string(sent) + " sent");
    REQUIRE(model.bells() == 0 && model.band_moves().empty(), "a draw left changes in the model");
    if (compare) {
      ++compared;
      check_model(model);
      std::string d = pc::test::differences(terminal, model);
      REQUIRE(d.empty(), "the terminal does not show the model:\n" + d);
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
        REQUIRE(terminal.feed(out) == 0, "a bell in the hand-over");
        broken_if_faults(terminal);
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
  REQUIRE(terminal.feed(pc::posix::restore_sequence(rows)) == 0, "a bell in the restoring sequence");
  broken_if_faults(terminal);
  check_lines();
  return 0;
}
