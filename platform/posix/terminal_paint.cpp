// From the screen model to escape sequences.
#include "platform/posix/terminal_paint.h"

#include <algorithm>

namespace pc::posix {

namespace {

constexpr int kDefaultColours = 0x100;  // the terminal's own colours: SGR 0

// PC colour index to ANSI colour index: the red and blue bits swap places.
constexpr int kPcToAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};

void append_number(std::string& out, int n) { out += std::to_string(n); }

// CUP: cursor to row y, column x.
void cup(std::string& out, int x, int y) {
  out += "\x1b[";
  append_number(out, y);
  out += ';';
  append_number(out, x);
  out += 'H';
}

// DECSTBM: the scroll region is rows top..bottom (homes the cursor).
void decstbm(std::string& out, int top, int bottom) {
  out += "\x1b[";
  append_number(out, top);
  out += ';';
  append_number(out, bottom);
  out += 'r';
}

// IND: down one row; on the region's bottom row the region scrolls up.
void ind(std::string& out) { out += "\x1b" "D"; }

// DL: delete n rows at the cursor's row; the rest of the region moves up.
void dl(std::string& out, int n) {
  out += "\x1b[";
  append_number(out, n);
  out += 'M';
}

// Whether a terminal could show ch other than as one glyph in its cells.
bool unshowable(char32_t ch) {
  if (ch < 0x20 || ch == 0x7F || (ch >= 0x80 && ch <= 0x9F)) return true;  // C0, DEL, C1
  if (ch >= 0xD800 && ch <= 0xDFFF) return true;                          // surrogates
  if (ch > 0x10FFFF) return true;
  if ((ch >= 0xFDD0 && ch <= 0xFDEF) || (ch & 0xFFFE) == 0xFFFE) return true;  // non-characters
  if (ch == 0x2028 || ch == 0x2029 || (ch >= 0x2066 && ch <= 0x2069)) return true;  // line breaks, isolates
  return glyph_width(ch) == 0;
}

// Whether every terminal draws ch one cell wide: the glyphs of code page 437
// and the scripts below the combining marks. For other glyphs terminals'
// width tables can differ, so the cursor is placed again after them.
bool surely_narrow(char32_t ch) {
  if (ch < 0x300) return true;
  if (ch >= 0x2500 && ch <= 0x259F) return true;  // box drawing, blocks, shades
  return cp437_code(ch) >= 0;
}

char ascii_stand_in(char32_t ch) {
  if (ch >= 0x20 && ch < 0x7F) return static_cast<char>(ch);
  if (ch == 0xA0) return ' ';
  if (ch >= 0x2500 && ch <= 0x257F) {
    switch (ch) {
      case 0x2550:
        return '=';
      case 0x2500: case 0x2501: case 0x2504: case 0x2505: case 0x2508: case 0x2509:
      case 0x254C: case 0x254D: case 0x2574: case 0x2576: case 0x2578: case 0x257A:
      case 0x257C: case 0x257E:
        return '-';
      case 0x2502: case 0x2503: case 0x2506: case 0x2507: case 0x250A: case 0x250B:
      case 0x254E: case 0x254F: case 0x2551: case 0x2575: case 0x2577: case 0x2579:
      case 0x257B: case 0x257D: case 0x257F:
        return '|';
      default:
        return '+';  // corners, tees and crossings
    }
  }
  return '?';
}

}  // namespace

void append_glyph(std::string& out, char32_t ch, bool utf8) {
  if (!utf8) {
    out += ascii_stand_in(ch);
    return;
  }
  append_utf8(out, unshowable(ch) ? U'\uFFFD' : ch);
}

std::string sgr_for_attribute(unsigned char attr) {
  int fg = attr & 0x0F, bg = (attr >> 4) & 0x07;
  std::string s = "\x1b[0;";
  append_number(s, fg < 8 ? 30 + kPcToAnsi[fg] : 90 + kPcToAnsi[fg - 8]);
  s += ';';
  append_number(s, 40 + kPcToAnsi[bg]);
  if (attr & 0x80) s += ";5";
  s += 'm';
  return s;
}

std::string restore_sequence(int rows, std::string_view modes) {
  std::string s = "\x1b" "7";  // DECSC: DECSTBM homes the cursor, so keep it
  decstbm(s, 1, rows);         // the whole screen; the form every terminal honours
  s += "\x1b" "8";             // DECRC (it also brings back the saved colours)
  s += "\x1b[0m";              // SGR 0, after DECRC
  s += "\x1b[?25h";            // DECTCEM: cursor visible
  // Only what a command left changed: a reset sent blindly is not free
  // (Emacs' term.el counts columns wrong after DECKPNM).
  s += modes;
  return s;
}

int Placement::to_terminal(int y) const {
  if (y < 1 || y > model_rows) return 0;
  int r;
  if (first <= y && y <= last) {
    r = y + shift;
  } else if (y < first) {
    r = y;
    if (last >= first && r >= first + shift) return 0;  // under the band
  } else {
    r = rows - (model_rows - y);
    if (last >= first && r <= last + shift) return 0;
  }
  return r >= 1 && r <= rows ? r : 0;
}

int Placement::to_model(int r) const {
  int y;
  if (last >= first && first + shift <= r && r <= last + shift)
    y = r - shift;
  else if (last >= first && r < first + shift)
    y = std::min(r, first - 1);
  else
    y = std::max(r + model_rows - rows, last + 1);
  return std::clamp(y, 1, model_rows);
}

Painter::Painter(int columns, int rows, bool utf8)
    : columns_(columns), place_{rows, rows, 1, 0, 0}, utf8_(utf8) {}

void Painter::taken_back() {
  forget();
  origin_reset_ = true;
}

void Painter::shows(const Screen& screen, int y, int first, int last) {
  const std::size_t width = static_cast<std::size_t>(screen.columns());
  if (shown_.size() != width * static_cast<std::size_t>(screen.rows()) || y < 1 || y > screen.rows()) return;
  first = std::max(first, 1);
  last = std::min(last, screen.columns());
  for (int x = first; x <= last; ++x) shown_[(y - 1) * width + static_cast<std::size_t>(x - 1)] = screen.at(x, y);
}

void Painter::wrapped(const Screen& screen, int y) {
  if (y < 1 || y > screen.rows()) return;
  if (wrapped_.size() != static_cast<std::size_t>(screen.rows()) + 1)
    wrapped_.assign(static_cast<std::size_t>(screen.rows()) + 1, 0);
  wrapped_[static_cast<std::size_t>(y)] = 1;
  any_wrapped_ = true;
}

void Painter::forget() {
  region_top_ = region_bottom_ = 0;
  attribute_ = -1;
  cursor_x_ = cursor_y_ = 0;
  final_x_ = final_y_ = 0;
}

void Painter::resize(int columns, int rows) {
  columns_ = columns;
  place_.rows = rows;
  forget();
}

void Painter::place(int first, int last, int shift) {
  place_.first = first;
  place_.last = last;
  place_.shift = shift;
}

int Painter::shown_columns(const Screen& screen) const { return std::min(columns_, screen.columns()); }

void Painter::move_to(int x, int y, std::string& out) {
  if (cursor_x_ == x && cursor_y_ == y) return;
  cup(out, x, y);
  cursor_x_ = x;
  cursor_y_ = y;
}

void Painter::set_region(int top, int bottom, std::string& out) {
  if (region_top_ == top && region_bottom_ == bottom) return;
  decstbm(out, top, bottom);
  region_top_ = top;
  region_bottom_ = bottom;
  cursor_x_ = cursor_y_ = 1;
}

void Painter::set_attribute(const Cell& cell, std::string& out) {
  int want = (cell.flags & CELL_DEFAULT) ? kDefaultColours : cell.attr;
  if (want == attribute_) return;
  out += want == kDefaultColours ? std::string("\x1b[0m") : sgr_for_attribute(cell.attr);
  attribute_ = want;
}

namespace {
void widen(int& lo, int& hi, int from, int to) {
  if (lo > hi) {
    lo = from, hi = to;
  } else {
    lo = std::min(lo, from), hi = std::max(hi, to);
  }
}
}  // namespace

// The band's rows move up on the terminal as they did in the model. A move
// that frees every row from `from` down is left out: all those cells are
// marked changed and drawn anyway. LF and SU are not used: LF is translated
// by the tty and SU is not honoured everywhere; DL and IND are.
void Painter::move_band(const Screen& screen, const BandMove& m, std::string& out) {
  const int model_rows = place_.model_rows, rows = place_.rows;
  if (m.top < 1 || m.bottom > model_rows || m.top >= m.bottom || m.from < m.top || m.from > m.bottom)
    return;
  if (m.count <= 0) return;
  const bool frees_all = m.count >= m.bottom - m.from + 1;
  const Placement& p = place_;
  const bool band = p.last >= p.first;
  int shift = p.shift;
  if (p.identity()) {
    if (frees_all) return;
    shift = 0;
  } else if (!(band && m.top >= p.first && m.bottom <= p.last)) {
    if (band && m.from > m.top && p.first <= m.from && m.from <= p.last && m.bottom >= p.last) {
      // A deletion from inside the band down past it (the frame's removal):
      // the terminal deletes where the band stands, in a region that ends as
      // far above the screen's bottom as the model's does; what stands below
      // the band moves up, and the rows freed at the region's bottom are
      // drawn from the model's.
      int f = m.from + shift;
      // A band that reaches the screen's last row loses all its rows there.
      const int b = std::max(rows - (model_rows - m.bottom), std::min(rows, p.last + shift));
      int count = m.count;
      if (f < 1) {
        // Rows above the screen are not the terminal's to delete: the
        // model's rows below them come up to where the terminal shows them.
        const int hidden = std::min(count, 1 - f);
        count -= hidden;
        place_.shift += hidden;
        f += hidden;
      }
      if (count > 0 && f < b) {
        count = std::min(count, b - f + 1);
        set_region(1, b, out);
        move_to(1, f, out);
        dl(out, count);
        for (int i = 0; i < count; ++i)
          paint_run(screen, m.bottom - count + 1 + i, b - count + 1 + i, 1, shown_columns(screen), out);
      }
      widen(skip_lo_, skip_hi_, m.from, m.bottom);
        } else {
      widen(full_lo_, full_hi_, m.top, m.bottom);
    }
    return;
  }
  if (frees_all) return;
  const int top = m.top + shift, bottom = m.bottom + shift;
  if (top < 1 || bottom > rows) {
    // The band stands partly off the screen: its visible rows are drawn.
    widen(full_lo_, full_hi_, m.top, m.bottom);
    return;
  }
  set_region(top, bottom, out);
  if (m.from == m.top) {
    move_to(1, bottom, out);
    for (int i = 0; i < m.count; ++i) ind(out);
  } else {
    move_to(1, m.from + shift, out);
    dl(out, m.count);
  }
  moved_rows(screen, m);
}

namespace {
// What the terminal shows in a cell nobody knows.
constexpr Cell kUnknown{U'\0', 0, 0xFF};

bool same(const Cell& a, const Cell& b) { return a.ch == b.ch && a.attr == b.attr && a.flags == b.flags; }
}  // namespace

// Moves what the terminal shows as the terminal moved it: whole rows of the
// band, the freed rows blank in unknown colours.
void Painter::moved_rows(const Screen& screen, const BandMove& m) {
  const std::size_t width = static_cast<std::size_t>(screen.columns());
  auto row = [&](int y) { return shown_.begin() + static_cast<std::ptrdiff_t>((y - 1) * width); };
  const bool narrow = m.left > 1 || m.right < screen.columns();
  if (any_wrapped_) {
    // The marks go with the terminal's rows; the rows freed are new ones.
    for (int y = m.from; y <= m.bottom; ++y)
      wrapped_[static_cast<std::size_t>(y)] = y + m.count <= m.bottom ? wrapped_[static_cast<std::size_t>(y + m.count)] : 0;
  }
  for (int y = m.from; y <= m.bottom; ++y) {
    if (y + m.count <= m.bottom) {
      std::copy(row(y + m.count), row(y + m.count) + static_cast<std::ptrdiff_t>(width), row(y));
      suspect_[y - 1] = suspect_[y - 1 + m.count] | narrow;
    } else {
      std::fill(row(y), row(y) + static_cast<std::ptrdiff_t>(width), kUnknown);
      suspect_[y - 1] = narrow;
    }
  }
  if (!narrow) return;
  if (!suspects_) {
    suspects_ = true;
    inner_left_ = m.left, inner_right_ = m.right;
  } else {
    inner_left_ = std::max(inner_left_, m.left), inner_right_ = std::min(inner_right_, m.right);
  }
}

// Which cells of model row y the terminal shows otherwise than the model
// although the model has them unchanged, in due (one per column, 1: to
// draw); false when none. Inside the columns every move moved, the model's
// changes tell; outside them, on the rows a narrow move reached, what the
// terminal shows is compared with the model.
bool Painter::repairs(const Screen& screen, int y, std::vector<std::uint8_t>& due) const {
  if (!suspects_ || !suspect_[y - 1]) return false;
  const int columns = shown_columns(screen);
  due.assign(static_cast<std::size_t>(columns) + 1, 0);
  const Cell* shown = &shown_[static_cast<std::size_t>((y - 1) * screen.columns())];
  bool any = false;
  for (int x = 1; x <= columns; ++x) {
    if (x >= inner_left_ && x <= inner_right_) continue;
    if (!same(shown[x - 1], screen.at(x, y))) due[static_cast<std::size_t>(x)] = 1, any = true;
  }
  return any;
}

// At the end of a paint the terminal shows the model: what shown_ keeps, for
// every row that may differ from what it kept (changed, moved, drawn).
void Painter::note_shown(const Screen& screen) {
  const std::size_t width = static_cast<std::size_t>(screen.columns());
  std::vector<std::uint8_t> rows(static_cast<std::size_t>(screen.rows()) + 1, 0);
  for (const BandMove& m : screen.band_moves())
    for (int y = std::max(m.from, 1); y <= std::min(m.bottom, screen.rows()); ++y) rows[y] = 1;
  for (int y = 1; y <= screen.rows(); ++y) {
    if (!rows[y] && !screen.row_changed(y) && !(full_lo_ <= y && y <= full_hi_)) continue;
    std::copy(&screen.at(1, y), &screen.at(1, y) + width, shown_.begin() + static_cast<std::ptrdiff_t>((y - 1) * width));
  }
}

void Painter::reset_origin(std::string& out) {
  if (!origin_reset_) return;
  out += "\x1b[?6l";  // DECOM off; it homes the cursor
  origin_reset_ = false;
  cursor_x_ = cursor_y_ = 0;
}

void Painter::paint(Screen& screen, std::string& out) {
  reset_origin(out);
  if (shown_.size() != static_cast<std::size_t>(screen.columns()) * screen.rows()) {
    shown_.assign(static_cast<std::size_t>(screen.columns()) * screen.rows(), kUnknown);
    suspect_.assign(static_cast<std::size_t>(screen.rows()), 0);
  }
  if (suspects_) std::fill(suspect_.begin(), suspect_.end(), 0);
  suspects_ = false;
  for (const BandMove& m : screen.band_moves()) move_band(screen, m, out);
  const int model_rows = std::min(place_.model_rows, screen.rows());
  const int columns = shown_columns(screen);
  std::vector<std::uint8_t> due;
  for (int y = 1; y <= model_rows; ++y) {
    const int r = place_.to_terminal(y);
    if (r == 0 || (skip_lo_ <= y && y <= skip_hi_)) continue;
    if (any_wrapped_ && wrapped_[static_cast<std::size_t>(y)]) {
      // EL from the first column clears the row's wrap mark; then every
      // cell the row holds in other than the terminal's own colours.
      move_to(1, r, out);
      out += "\x1b[0m\x1b[K";
      attribute_ = kDefaultColours;
      paint_run(screen, y, r, 1, drawn_width(screen, y), out);
    } else if (full_lo_ <= y && y <= full_hi_) {
      // The row's cells up to its last one in other than the terminal's own
      // colours; the rest of the terminal's row is erased, so that the
      // terminal holds no more of the row than that (what it rewraps when
      // its width changes, see drawn_width).
      const int last = drawn_width(screen, y);
      paint_run(screen, y, r, 1, last, out);
      if (columns_ > last) {
        move_to(last + 1, r, out);
        out += "\x1b[0m\x1b[K";  // SGR 0, EL: erase to the end of the row
        attribute_ = kDefaultColours;
      }
    } else if (repairs(screen, y, due)) {
      paint_row(screen, y, r, due.data(), out);
    } else if (screen.row_changed(y)) {
      paint_row(screen, y, r, nullptr, out);
    }
  }
  note_shown(screen);
  if (any_wrapped_) {
    std::fill(wrapped_.begin(), wrapped_.end(), 0);
    any_wrapped_ = false;
  }
  full_lo_ = skip_lo_ = 1;
  full_hi_ = skip_hi_ = 0;
  if (screen.bells() > 0) out += '\a';  // BEL, once for all of a frame's bells
  int x = std::clamp(screen.cursor_x(), 1, columns);
  int y = place_.to_terminal(screen.cursor_y());
  if (y == 0) y = std::clamp(screen.cursor_y() + place_.shift, 1, place_.rows);
  move_to(x, y, out);
  final_x_ = x;
  final_y_ = y;
  screen.clear_changes();
}

void Painter::draw_below(Screen& screen, int row, std::string& out) {
  const int rows = place_.rows;
  if (place_.last >= place_.first) {
    const int size = place_.last - place_.first + 1;
    int k = std::clamp(row + size + 1 - rows, 0, std::max(row, 0));
    if (k > 0) {
      // Scrolled-in rows in the terminal's own colours, as a shell's would be.
      set_region(1, rows, out);
      out += "\x1b[0m";
      attribute_ = kDefaultColours;
      move_to(1, rows, out);
      for (int i = 0; i < k; ++i) ind(out);
    }
    place_.shift = row + 1 - k - place_.first;
  }
  redraw(screen, out);
}

void Painter::redraw(Screen& screen, std::string& out) {
  if (place_.last >= place_.first)
    widen(full_lo_, full_hi_, place_.first, place_.last);
  else
    widen(full_lo_, full_hi_, 1, place_.model_rows);
  paint(screen, out);
}

void Painter::erase_below(std::string& out) {
  if (place_.last < place_.first) return;
  erase_from(place_.last + place_.shift + 1, out);
}

void Painter::erase_band(std::string& out) {
  if (place_.last < place_.first) return;
  erase_from(place_.first + place_.shift, out);
}

void Painter::erase_from(int row, std::string& out) {
  row = std::max(row, 1);
  if (row > place_.rows) return;
  reset_origin(out);
  move_to(1, row, out);
  out += "\x1b[0m";  // SGR 0
  attribute_ = kDefaultColours;
  if (row == 1 && place_.rows > 1) {
    // Erasing the whole screen at once would push it into the scrollback
    // first (tmux's scroll-on-clear): the first row goes by itself.
    out += "\x1b[2K";  // EL: the whole row
    move_to(1, 2, out);
  }
  out += "\x1b[J";  // ED: erase below
}

void Painter::scroll_away(std::string& out) {
  const int rows = place_.rows;
  reset_origin(out);
  set_region(1, rows, out);
  out += "\x1b[0m";  // SGR 0: the rows scrolled in are in the terminal's own colours
  attribute_ = kDefaultColours;
  move_to(1, rows, out);
  for (int i = 0; i < rows; ++i) ind(out);
  if (place_.last >= place_.first) place_.shift = 1 - place_.first;
}

int Painter::drawn_width(const Screen& screen, int y) const {
  int last = shown_columns(screen);
  while (last >= 1 && (screen.at(last, y).flags & CELL_DEFAULT) && screen.at(last, y).ch == U' ') --last;
  return last;
}

std::vector<int> Painter::band_widths(const Screen& screen) const {
  std::vector<int> widths;
  for (int y = std::max(place_.first, 1); y <= std::min(place_.last, screen.rows()); ++y)
    widths.push_back(drawn_width(screen, y));
  return widths;
}

int rewrapped_top(const std::vector<int>& widths, int cursor_index, int cursor_x, int columns,
                  int cursor_row) {
  int above = cursor_x > columns ? (cursor_x - 1) / columns : 0;
  for (int i = 0; i < cursor_index && i < static_cast<int>(widths.size()); ++i)
    above += widths[static_cast<std::size_t>(i)] > columns ? (widths[static_cast<std::size_t>(i)] + columns - 1) / columns : 1;
  return cursor_row - above;
}

void Painter::leave(std::string& out) {
  const int rows = place_.rows;
  decstbm(out, 1, rows);
  region_top_ = 1, region_bottom_ = rows;
  cursor_x_ = cursor_y_ = 1;
  out += "\x1b[0m";  // SGR 0, before a scroll: the shell's rows in its own colours
  attribute_ = kDefaultColours;
  const int below = (place_.last >= place_.first ? place_.last + place_.shift : final_y_) + 1;
  if (below <= rows) {
    move_to(1, std::max(below, 1), out);
  } else {
    move_to(1, rows, out);
    ind(out);
  }
  out += "\x1b[?25h";  // DECTCEM: cursor visible
  final_x_ = cursor_x_;
  final_y_ = cursor_y_;
}

void Painter::remove_frame(std::string& out) {
  const int rows = place_.rows;
  decstbm(out, 1, rows);
  region_top_ = 1, region_bottom_ = rows;
  cursor_x_ = cursor_y_ = 1;
  out += "\x1b[0m";
  attribute_ = kDefaultColours;
  if (place_.last <= place_.first) return;
  const int top = std::max(place_.first + 1 + place_.shift, 1);
  const int bottom = std::min(place_.last + place_.shift, rows);
  if (top > rows) return;
  move_to(1, top, out);
  if (top <= bottom) dl(out, bottom - top + 1);
  cursor_x_ = cursor_y_ = 0;  // DL leaves the column as each terminal likes
  move_to(1, top, out);
  final_x_ = 1;
  final_y_ = top;
}

// Runs of changed cells, each begun with one CUP. A run takes in a half of a
// double-width glyph just before or after it: writing next to a half breaks
// the glyph on the terminal (its other half goes blank), so the whole glyph is
// drawn again, also when the model holds a half alone.
void Painter::paint_row(const Screen& screen, int y, int row, const std::uint8_t* due,
                        std::string& out) {
  int columns = shown_columns(screen);
  auto to_draw = [&](int x) { return screen.changed(x, y) || (due && due[x]); };
  for (int x = 1; x <= columns;) {
    if (!to_draw(x)) {
      ++x;
      continue;
    }
    int first = x;
    if (x > 1 && (screen.at(x - 1, y).flags & CELL_WIDE_LEFT)) first = x - 1;
    int last = x;
    while (last < columns && to_draw(last + 1)) ++last;
    if (last < columns && ((screen.at(last, y).flags & CELL_WIDE_LEFT) ||
                           (screen.at(last + 1, y).flags & CELL_WIDE_RIGHT)))
      ++last;
    paint_run(screen, y, row, first, last, out);
    x = last + 1;
  }
}

void Painter::paint_run(const Screen& screen, int y, int row, int first, int last, std::string& out) {
  int columns = shown_columns(screen);
  for (int x = first; x <= last; ++x) {
    const Cell& c = screen.at(x, y);
    move_to(x, row, out);
    set_attribute(c, out);
    bool wide = (c.flags & CELL_WIDE_LEFT) && x < columns &&
                (screen.at(x + 1, y).flags & CELL_WIDE_RIGHT) && glyph_width(c.ch) == 2;
    if (wide) {
      if (utf8_) {
        // Both cells blank first, then the glyph over them: a terminal that
        // takes the glyph for a narrow one still shows the right half blank.
        out += "  ";
        cursor_x_ = 0;
        move_to(x, row, out);
        append_glyph(out, c.ch, true);
      } else {
        out += "??";
      }
      cursor_x_ = cursor_y_ = 0;  // the terminal's idea of the width decides
      ++x;
      continue;
    }
    char32_t ch = c.ch;
    if (c.flags & CELL_WIDE_RIGHT) {
      ch = U' ';  // a right half whose left half is not drawn with it
    } else if ((c.flags & CELL_WIDE_LEFT) || glyph_width(ch) == 2) {
      ch = U'\uFFFD';  // a double-width glyph without its second cell
    }
    append_glyph(out, ch, utf8_);
    // After the last column the terminal holds a pending wrap, and after a
    // glyph of uncertain width the column is unsure: place the cursor again.
    if (x == columns_ || (utf8_ && !surely_narrow(ch)))
      cursor_x_ = cursor_y_ = 0;
    else
      ++cursor_x_;
  }
}

void Painter::release(const Screen& screen, std::string& out) {
  if (final_x_ > 0) {
    decstbm(out, 1, place_.rows);
    region_top_ = 1, region_bottom_ = place_.rows;
    cursor_x_ = cursor_y_ = 1;
    move_to(final_x_, final_y_, out);
  } else {
    out += "\x1b" "7";
    decstbm(out, 1, place_.rows);
    out += "\x1b" "8";
    region_top_ = 1, region_bottom_ = place_.rows;
    cursor_x_ = cursor_y_ = 0;
  }
  int x = std::clamp(screen.cursor_x(), 1, screen.columns());
  int y = std::clamp(screen.cursor_y(), 1, screen.rows());
  attribute_ = -1;
  set_attribute(screen.at(x, y), out);  // after DECRC, which brings back saved colours
  out += "\x1b[?25h";                  // DECTCEM: cursor visible
}

}  // namespace pc::posix
