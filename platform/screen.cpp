// The screen model and the rules of PC console output.
#include "platform/screen.h"

#include "platform/window_stream.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace pc {

namespace {

// Code page 437, codes 0-255, as Unicode. Codes below 32 and 127 are the PC's
// glyphs for those codes (what the display shows when they are written as
// characters); code 0 and 255 show as blanks.
constexpr std::array<char16_t, 256> kCp437 = {
    u' ',    u'\u263A', u'\u263B', u'\u2665', u'\u2666', u'\u2663', u'\u2660', u'\u2022',
    u'\u25D8', u'\u25CB', u'\u25D9', u'\u2642', u'\u2640', u'\u266A', u'\u266B', u'\u263C',
    u'\u25BA', u'\u25C4', u'\u2195', u'\u203C', u'\u00B6', u'\u00A7', u'\u25AC', u'\u21A8',
    u'\u2191', u'\u2193', u'\u2192', u'\u2190', u'\u221F', u'\u2194', u'\u25B2', u'\u25BC',
    u' ',    u'!',    u'"',    u'#',    u'$',    u'%',    u'&',    u'\'',
    u'(',    u')',    u'*',    u'+',    u',',    u'-',    u'.',    u'/',
    u'0',    u'1',    u'2',    u'3',    u'4',    u'5',    u'6',    u'7',
    u'8',    u'9',    u':',    u';',    u'<',    u'=',    u'>',    u'?',
    u'@',    u'A',    u'B',    u'C',    u'D',    u'E',    u'F',    u'G',
    u'H',    u'I',    u'J',    u'K',    u'L',    u'M',    u'N',    u'O',
    u'P',    u'Q',    u'R',    u'S',    u'T',    u'U',    u'V',    u'W',
    u'X',    u'Y',    u'Z',    u'[',    u'\\',   u']',    u'^',    u'_',
    u'`',    u'a',    u'b',    u'c',    u'd',    u'e',    u'f',    u'g',
    u'h',    u'i',    u'j',    u'k',    u'l',    u'm',    u'n',    u'o',
    u'p',    u'q',    u'r',    u's',    u't',    u'u',    u'v',    u'w',
    u'x',    u'y',    u'z',    u'{',    u'|',    u'}',    u'~',    u'\u2302',
    u'\u00C7', u'\u00FC', u'\u00E9', u'\u00E2', u'\u00E4', u'\u00E0', u'\u00E5', u'\u00E7',
    u'\u00EA', u'\u00EB', u'\u00E8', u'\u00EF', u'\u00EE', u'\u00EC', u'\u00C4', u'\u00C5',
    u'\u00C9', u'\u00E6', u'\u00C6', u'\u00F4', u'\u00F6', u'\u00F2', u'\u00FB', u'\u00F9',
    u'\u00FF', u'\u00D6', u'\u00DC', u'\u00A2', u'\u00A3', u'\u00A5', u'\u20A7', u'\u0192',
    u'\u00E1', u'\u00ED', u'\u00F3', u'\u00FA', u'\u00F1', u'\u00D1', u'\u00AA', u'\u00BA',
    u'\u00BF', u'\u2310', u'\u00AC', u'\u00BD', u'\u00BC', u'\u00A1', u'\u00AB', u'\u00BB',
    u'\u2591', u'\u2592', u'\u2593', u'\u2502', u'\u2524', u'\u2561', u'\u2562', u'\u2556',
    u'\u2555', u'\u2563', u'\u2551', u'\u2557', u'\u255D', u'\u255C', u'\u255B', u'\u2510',
    u'\u2514', u'\u2534', u'\u252C', u'\u251C', u'\u2500', u'\u253C', u'\u255E', u'\u255F',
    u'\u255A', u'\u2554', u'\u2569', u'\u2566', u'\u2560', u'\u2550', u'\u256C', u'\u2567',
    u'\u2568', u'\u2564', u'\u2565', u'\u2559', u'\u2558', u'\u2552', u'\u2553', u'\u256B',
    u'\u256A', u'\u2518', u'\u250C', u'\u2588', u'\u2584', u'\u258C', u'\u2590', u'\u2580',
    u'\u03B1', u'\u00DF', u'\u0393', u'\u03C0', u'\u03A3', u'\u03C3', u'\u00B5', u'\u03C4',
    u'\u03A6', u'\u0398', u'\u03A9', u'\u03B4', u'\u221E', u'\u03C6', u'\u03B5', u'\u2229',
    u'\u2261', u'\u00B1', u'\u2265', u'\u2264', u'\u2320', u'\u2321', u'\u00F7', u'\u2248',
    u'\u00B0', u'\u2219', u'\u00B7', u'\u221A', u'\u207F', u'\u00B2', u'\u25A0', u'\u00A0',
};

// Both ends belong to the range. The tables below must stay sorted and free of overlaps, because
// in() looks them up by binary search.
struct Range {
  char32_t first, last;
};

// Glyphs a terminal does not advance over: combining marks, joiners and
// direction marks, variation selectors.
constexpr Range kZeroWidth[] = {
    {0x0300, 0x036F},   {0x0483, 0x0489},   {0x0591, 0x05BD},   {0x05BF, 0x05BF},
    {0x05C1, 0x05C2},   {0x05C4, 0x05C5},   {0x05C7, 0x05C7},   {0x0610, 0x061A},
    {0x061C, 0x061C},   {0x064B, 0x065F},   {0x0670, 0x0670},   {0x06D6, 0x06DC},
    {0x06DF, 0x06E4},   {0x06E7, 0x06E8},   {0x06EA, 0x06ED},   {0x0E31, 0x0E31},
    {0x0E34, 0x0E3A},   {0x0E47, 0x0E4E},   {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},
    {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x20D0, 0x20FF},
    {0x302A, 0x302D},   {0x3099, 0x309A},   {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F},
    {0xFEFF, 0xFEFF},   {0xE0001, 0xE007F}, {0xE0100, 0xE01EF},
};

// East Asian wide and fullwidth glyphs, and the emoji blocks terminals draw
// two cells wide.
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x23F0, 0x23F0},   {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},
    {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},
    {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},
    {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},
    {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
    {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x3029},
    {0x302E, 0x303E},   {0x3041, 0x3098},   {0x309B, 0x33FF},   {0x3400, 0x4DBF},
    {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xA960, 0xA97F},   {0xAC00, 0xD7A3},
    {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},
    {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4}, {0x17000, 0x18CFF}, {0x1B000, 0x1B2FF},
    {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A},
    {0x1F200, 0x1F251}, {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F7E0, 0x1F7EB},
    {0x1F90C, 0x1F9FF}, {0x1FA70, 0x1FAFF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

// Finds the first range that starts beyond ch; only the range before it can hold ch. For 0x0301 in
// kZeroWidth that is 0x0300-0x036F, a hit; 0x0400 lands on the same range but lies past its end. A
// ch below the whole table gives r == table, which must be tested before r - 1 is read.
template <std::size_t N>
bool in(const Range (&table)[N], char32_t ch) {
  const Range* end = table + N;
  const Range* r = std::upper_bound(table, end, ch,
                                    [](char32_t c, const Range& x) { return c < x.first; });
  return r != table && ch <= (r - 1)->last;
}

}  // namespace

// The lead byte gives the length and the top bits, and each continuation byte adds six more: E2 94
// 80 gives 2, then 0x94, then 0x2500. On a return of 0 *out is left unset, so callers must test
// the length first.
int decode_utf8(const unsigned char* s, std::size_t n, char32_t* out) {
  unsigned char b = s[0];
  int len;
  char32_t cp;
  if (b < 0x80) {
    *out = b;
    return 1;
  } else if (b >= 0xC2 && b <= 0xDF) {
    len = 2, cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3, cp = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4, cp = b & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the input counts as invalid; nothing past n is read.
  if (n < static_cast<std::size_t>(len)) return 0;
  for (int i = 1; i < len; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  // Overlong three- and four-byte forms, surrogates and values past U+10FFFF can be told only from
  // the finished value. Overlong two-byte forms never get here, since their leads C0 and C1 are
  // refused above.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  *out = cp;
  return len;
}

char32_t cp437_glyph(unsigned char code) { return kCp437[code]; }

namespace {

// Code page 437's glyphs in order, each with its code (the blank's once,
// as 32), for cp437_code to search.
struct Coded {
  char16_t glyph;
  unsigned char code;
};
// Code 0 is left out because it shares its blank with code 32; a second entry for that glyph would
// make the code that the search returns depend on the sort.
constexpr std::array<Coded, 255> kByGlyph = [] {
  std::array<Coded, 255> by{};
  for (int code = 1; code < 256; ++code) by[code - 1] = {kCp437[code], static_cast<unsigned char>(code)};
  std::sort(by.begin(), by.end(), [](const Coded& a, const Coded& b) { return a.glyph < b.glyph; });
  return by;
}();

}  // namespace

// Printable ASCII is its own code and skips the search. The rest is a binary search by glyph:
// U+2500 gives 196, and a code point above U+FFFF compares greater than every entry and gives -1.
int cp437_code(char32_t ch) {
  if (ch >= 0x20 && ch < 0x7F) return static_cast<int>(ch);
  const auto* at = std::lower_bound(kByGlyph.begin(), kByGlyph.end(), ch,
                                    [](const Coded& c, char32_t g) { return c.glyph < g; });
  return at != kByGlyph.end() && at->glyph == ch ? at->code : -1;
}

// One comparison covers both a missing glyph (-1) and glyphs whose code is below 128: U+00E9 gives
// 130, while U+263A has code 1 and becomes '?'.
int cp437_key(char32_t ch) {
  const int code = cp437_code(ch);
  return code >= 128 ? code : '?';
}

// *length is at least 1 on each path, which keeps the callers' loops moving. An invalid byte uses
// up only itself, so decoding starts afresh at the next one: a lone C4 shows as U+2500, the glyph
// of code 196.
char32_t text_glyph(const unsigned char* s, std::size_t n, int* length) {
  char32_t cp;
  int len = decode_utf8(s, n, &cp);
  if (len == 0) {
    *length = 1;
    return cp437_glyph(s[0]);
  }
  *length = len;
  if (cp < 0x20 || cp == 0x7F) return cp437_glyph(static_cast<unsigned char>(cp));
  // Only a C1 control that came as valid UTF-8 (C2 80 to C2 9F) gets here; a bare byte 80 to 9F
  // failed to decode and has already become its code-page glyph.
  if (cp >= 0x80 && cp <= 0x9F) return 0xFFFD;
  return cp;
}

// The inverse of decode_utf8: the lead byte carries the length marker and the top bits, and six
// bits follow in each further byte, so U+2500 becomes E2 94 80.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

int glyph_width(char32_t ch) {
  // Neither table has an entry below 0x300, so common text avoids both searches. An entry added
  // below that value would have no effect unless this limit came down too.
  if (ch < 0x300) return 1;
  if (in(kZeroWidth, ch)) return 0;
  if (in(kWide, ch)) return 2;
  return 1;
}

// changed_ takes its size from cells_, which works because the class declares cells_ first. right_
// and bottom_ have no default in the class and get their first values here.
Screen::Screen(int columns, int rows)
    : columns_(columns),
      rows_(rows),
      cells_(static_cast<std::size_t>(columns) * rows, Cell{U' ', 0x07, CELL_DEFAULT}),
      changed_(cells_.size(), 0),
      row_changed_(rows, 0),
      extent_(rows, 0),
      right_(columns),
      bottom_(rows) {}

// A rectangle that is empty or not wholly on the screen changes nothing, not even the cursor. An
// accepted one sends the cursor to its top left corner and leaves the cells as they are.
void Screen::window(int left, int top, int right, int bottom) {
  if (left < 1 || left > right || right > columns_ || top < 1 || top > bottom || bottom > rows_)
    return;
  left_ = left, top_ = top, right_ = right, bottom_ = bottom;
  cx_ = left, cy_ = top;
}

void Screen::gotoxy(int x, int y) {
  // The limits are the window's size, not the screen's: in a window of columns 10 to 20, x may be
  // 1 to 11, and x = 1 puts the cursor in column 10.
  if (x < 1 || y < 1 || x > right_ - left_ + 1 || y > bottom_ - top_ + 1) return;
  cx_ = left_ + x - 1;
  cy_ = top_ + y - 1;
}

// Replaces the foreground and the blink bit and keeps the background: attribute 0x1F with colour
// 0x8C becomes 0x9C. A colour without 0x80 therefore turns blinking off.
void Screen::textcolor(int colour) {
  attr_ = static_cast<std::uint8_t>((attr_ & 0x70) | (colour & 0x0F) | (colour & 0x80));
}

// Replaces bits 4-6 alone, so foreground and blink stay: attribute 0x9C with colour 4 becomes
// 0xCC.
void Screen::textbackground(int colour) {
  attr_ = static_cast<std::uint8_t>((attr_ & 0x8F) | ((colour & 0x07) << 4));
}

// The clamp is to the screen, so the cursor may end up outside the text window. The methods that
// write or scroll have to cope with that, as the tests in delline and put_ascii_run do.
void Screen::set_cursor(int x, int y) {
  cx_ = std::clamp(x, 1, columns_);
  cy_ = std::clamp(y, 1, rows_);
}

void Screen::take_row(int y, int first, int last, const Cell* cells) {
  first = std::max(first, 1);
  last = std::min(last, columns_);
  if (y < 1 || y > rows_ || first > last) return;
  Cell* row = &cells_[index(1, y)];
  std::copy(cells, cells + (last - first + 1), row + (first - 1));
  // The check reaches one column beyond each end of the copied span, because overwriting one half
  // of a wide glyph can orphan the other half just outside it. blank marks the cells it repairs,
  // so those alone are newly marked for drawing.
  for (int x = std::max(first - 1, 1); x <= std::min(last + 1, columns_); ++x) {
    const bool lone_left = (row[x - 1].flags & CELL_WIDE_LEFT) && (x == columns_ || !(row[x].flags & CELL_WIDE_RIGHT));
    const bool lone_right = (row[x - 1].flags & CELL_WIDE_RIGHT) && (x == 1 || !(row[x - 2].flags & CELL_WIDE_LEFT));
    if (lone_left || lone_right) blank(x, y, row[x - 1]);
  }
  // Which blanks the command wrote cannot be told from the cells, so the extent is measured anew
  // over the whole row and ends at its last cell that is not a blank.
  int extent = columns_;
  while (extent > 0 && row[extent - 1].ch == U' ') --extent;
  extent_[y - 1] = extent;
}

// A changed cell always has its row's flag set too, so a reader can pass over a row whose flag is
// clear. Code that sets changed_ directly must set the row's flag as well.
void Screen::mark(int x, int y) {
  changed_[index(x, y)] = 1;
  row_changed_[y - 1] = 1;
}

// Takes only the colours from c: the attribute and CELL_DEFAULT. Dropping the wide flags lets
// callers pass half of a glyph to turn it into a plain blank. The row's written extent is left to
// the caller.
void Screen::blank(int x, int y, Cell c) {
  Cell& cell = cells_[index(x, y)];
  cell.ch = U' ';
  cell.attr = c.attr;
  cell.flags = c.flags & CELL_DEFAULT;
  mark(x, y);
}

// Writes one cell; a double-width glyph that loses a half loses the other too.
void Screen::put_cell(int x, int y, Cell c) {
  Cell& old = cells_[index(x, y)];
  // The partner is blanked in its own colours, not in those of the new cell. The old flags must be
  // read before the cell is overwritten, or the orphan would go unnoticed.
  if ((old.flags & CELL_WIDE_RIGHT) && x > 1) blank(x - 1, y, cells_[index(x - 1, y)]);
  if ((old.flags & CELL_WIDE_LEFT) && x < columns_) blank(x + 1, y, cells_[index(x + 1, y)]);
  old = c;
  mark(x, y);
}

// Blanks from..to of row y no longer count as written.
void Screen::blanked(int y, int from, int to) {
  int& extent = extent_[y - 1];
  // The extent shrinks only when the last written column lies inside the blanked span: with extent
  // 40, blanking 30..80 gives 29, while blanking 10..20 leaves 40. An empty span (from > to)
  // changes nothing.
  if (from <= extent && extent <= to) extent = from - 1;
}

void Screen::clrscr() {
  // No CELL_DEFAULT here: cleared cells take the program's current colours, unlike cells that were
  // never written.
  Cell c{U' ', attr_, 0};
  for (int y = top_; y <= bottom_; ++y) {
    for (int x = left_; x <= right_; ++x) put_cell(x, y, c);
    blanked(y, left_, right_);
  }
  cx_ = left_, cy_ = top_;
}

void Screen::clreol() {
  Cell c{U' ', attr_, 0};
  // With the cursor right of the window the loop does not run, and blanked ignores the reversed
  // span as well.
  for (int x = cx_; x <= right_; ++x) put_cell(x, cy_, c);
  blanked(cy_, cx_, right_);
}

// A double-width glyph across the window's left or right edge loses the half
// that a move of the window's columns took away; the other half is blanked.
void Screen::split_wide_at_edges(int y) {
  // After a move, the two halves that meet at an edge come from different rows, so each is blanked
  // without checking whether they seem to match. At the screen's own edge no glyph can straddle,
  // hence the tests on left_ and right_.
  auto lone = [&](int x, std::uint8_t half) {
    if (x >= 1 && x <= columns_ && (cells_[index(x, y)].flags & half))
      blank(x, y, cells_[index(x, y)]);
  };
  if (left_ > 1) {
    lone(left_, CELL_WIDE_RIGHT);
    lone(left_ - 1, CELL_WIDE_LEFT);
  }
  if (right_ < columns_) {
    lone(right_, CELL_WIDE_LEFT);
    lone(right_ + 1, CELL_WIDE_RIGHT);
  }
}

void Screen::delline() {
  // A cursor outside the window, which set_cursor allows, has no row to delete. The cursor itself
  // stays where it is when a row goes.
  if (cy_ < top_ || cy_ > bottom_) return;
  move_band_up(cy_);
}

void Screen::scroll_window() { move_band_up(top_); }

// Moves the window's rows from+1..bottom up one within the window's columns
// and blanks its bottom row in the colours of that row's first cell. A double-
// width glyph across the window's left or right edge loses the half that
// moved away.
void Screen::move_band_up(int from) {
  const std::size_t width = static_cast<std::size_t>(right_ - left_ + 1);
  const bool full_width = left_ == 1 && right_ == columns_;
  // The bottom row's colours are copied before that row is blanked. Of this cell blank uses only
  // the attribute and CELL_DEFAULT, so its glyph and wide flags do not spread.
  const Cell fill = full_width && plain_freed_rows_ ? Cell{U' ', 0x07, CELL_DEFAULT}
                                                   : cells_[index(left_, bottom_)];
  // Going from top to bottom, each row is read before it is overwritten. When from is the bottom
  // row, the loop does nothing and only the blanking below takes place.
  for (int y = from; y < bottom_; ++y) {
    std::memcpy(&cells_[index(left_, y)], &cells_[index(left_, y + 1)], width * sizeof(Cell));
    // The marks travel with the cells, so content not yet drawn stays marked in its new row.
    std::memcpy(&changed_[index(left_, y)], &changed_[index(left_, y + 1)], width);
    // Cells outside the window keep their own marks.
    row_changed_[y - 1] = full_width ? row_changed_[y] : (row_changed_[y - 1] | row_changed_[y]);
    // In a narrower window the row's last written column may lie in the part that moved or in the
    // part that stayed, so the larger value is kept. That makes it an upper bound.
    extent_[y - 1] = full_width ? extent_[y] : std::max(extent_[y - 1], extent_[y]);
  }
  for (int x = left_; x <= right_; ++x) blank(x, bottom_, fill);
  blanked(bottom_, left_, right_);
  if (!full_width) {
    for (int y = from; y <= bottom_; ++y) split_wide_at_edges(y);
  }
  // Equal moves in a row are folded together: ten line feeds on the bottom row make one entry with
  // count 10. Glyphs written in between do not break the run, as their marks move with the rows.
  // Nothing here caps the count at the band's height.
  BandMove* last = moves_.empty() ? nullptr : &moves_.back();
  if (last && last->top == top_ && last->bottom == bottom_ && last->left == left_ &&
      last->right == right_ && last->from == from) {
    ++last->count;
  } else {
    moves_.push_back(BandMove{top_, bottom_, left_, right_, from, 1});
  }
}

void Screen::line_feed() {
  // The listener is called before the cursor moves or the window scrolls, so the row is still in
  // place for it to read.
  if (listener_) listener_->row_left(cy_, Leave::LINE_FEED);
  ++cy_;
  // The test is for beyond the bottom, not for equal to it, so a cursor that set_cursor left below
  // the window also scrolls it and lands on its bottom row.
  if (cy_ > bottom_) {
    scroll_window();
    cy_ = bottom_;
  }
}

// Wrapping happens at once, not when the next glyph arrives: a glyph in column 80 of an 80-column
// window puts the cursor in column 1 of the next row, and one in the window's bottom right cell
// scrolls the window.
void Screen::after_glyph() {
  if (cx_ > right_) {
    if (listener_) listener_->row_left(cy_, Leave::WRAP);
    cx_ = left_;
    ++cy_;
  }
  if (cy_ > bottom_) {
    scroll_window();
    cy_ = bottom_;
  }
}

void Screen::act(unsigned char code) {
  switch (code) {
    case 13:
      cx_ = left_;
      break;
    case 10:
      line_feed();
      break;
    case 8:
      // Only the cursor moves; the cell it steps onto keeps its glyph.
      if (cx_ > left_) --cx_;
      break;
    case 7:
      // Bells are counted rather than sounded, and the count stands until clear_changes.
      ++bells_;
      break;
    default:
      break;
  }
}

void Screen::write_glyph(char32_t ch) {
  if (glyph_width(ch) == 2) {
    // A wide glyph that would straddle the window's right edge starts on the
    // next row, as a character written into the last column would move there.
    if (cx_ == right_) {
      if (listener_) listener_->row_left(cy_, Leave::WIDE_WRAP);
      cx_ = left_;
      ++cy_;
      if (cy_ > bottom_) {
        scroll_window();
        cy_ = bottom_;
      }
    }
    if (cx_ < columns_) {
      // If an old wide glyph covered these same two cells, the first call has already blanked its
      // right half, so the second finds no partner to clear and leaves the new left half alone.
      put_cell(cx_, cy_, Cell{ch, attr_, CELL_WIDE_LEFT});
      put_cell(cx_ + 1, cy_, Cell{ch, attr_, CELL_WIDE_RIGHT});
      extent_[cy_ - 1] = std::max(extent_[cy_ - 1], cx_ + 1);
      cx_ += 2;
      after_glyph();
      return;
    }
    ch = 0xFFFD;  // no room for both halves at the screen's edge
  }
  // A zero-width glyph comes this way too and gets a cell of its own instead of joining the one
  // before, so every glyph moves the cursor on.
  put_cell(cx_, cy_, Cell{ch, attr_, 0});
  extent_[cy_ - 1] = std::max(extent_[cy_ - 1], cx_);
  ++cx_;
  after_glyph();
}

void Screen::put_code(unsigned char code) {
  if (code == 13 || code == 10 || code == 8 || code == 7) {
    act(code);
  } else {
    write_glyph(cp437_glyph(code));
  }
}

// Printable ASCII from the cursor to the window's right edge at most, over
// cells that hold no half of a wide glyph: each byte its own narrow glyph,
// written as write_glyph would, with one after_glyph at the end. Returns how
// many bytes it took.
std::size_t Screen::put_ascii_run(const unsigned char* s, std::size_t n, bool padding) {
  // Outside these bounds the run is refused and the caller falls back to write_glyph. Within them
  // room is at least 1, so the subtraction cannot wrap round as an unsigned value.
  if (cx_ < 1 || cx_ > right_ || cy_ > bottom_) return 0;
  const std::size_t room = static_cast<std::size_t>(right_ - cx_ + 1);
  // Stopping at the right edge leaves the cursor at most one column past it, which is why a single
  // after_glyph is enough. Of 100 bytes from column 1 of an 80-column window, this call takes 80
  // and the next takes 20.
  const std::size_t limit = n < room ? n : room;
  Cell* row = &cells_[index(1, cy_)];
  std::uint8_t* changed = &changed_[index(1, cy_)];
  std::size_t k = 0;
  for (; k < limit; ++k) {
    // For padding s is null and must not be read.
    const unsigned char c = padding ? ' ' : s[k];
    if (c < 0x20 || c >= 0x7F) break;
    Cell& cell = row[cx_ - 1 + k];
    // Overwriting half of a wide glyph means blanking its partner too, which is put_cell's work,
    // so the run ends before it.
    if (cell.flags & (CELL_WIDE_LEFT | CELL_WIDE_RIGHT)) break;
    cell = Cell{c, attr_, 0};
    changed[cx_ - 1 + k] = 1;
  }
  if (k == 0) return 0;
  row_changed_[cy_ - 1] = 1;
  if (!padding) extent_[cy_ - 1] = std::max(extent_[cy_ - 1], cx_ + static_cast<int>(k) - 1);
  cx_ += static_cast<int>(k);
  after_glyph();
  return k;
}

void Screen::put_text(std::string_view bytes) {
  auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  for (std::size_t i = 0; i < n;) {
    // A result of 0 means that the next byte is not printable ASCII or its cell needs care, so one
    // character goes through write_glyph before the fast path is tried again.
    if (std::size_t k = put_ascii_run(s + i, n - i, false)) {
      i += k;
      continue;
    }
    int len;
    write_glyph(text_glyph(s + i, n - i, &len));
    i += static_cast<std::size_t>(len);
  }
}

void Screen::put_padding(int count) {
  for (int i = 0; i < count;) {
    if (std::size_t k = put_ascii_run(nullptr, static_cast<std::size_t>(count - i), true)) {
      i += static_cast<int>(k);
      continue;
    }
    // The run took nothing, because of half a wide glyph under the cursor or a cursor outside the
    // window, so a single blank goes through write_glyph, which also clears the glyph's other
    // half.
    ++i;
    int y = cy_, extent = extent_[cy_ - 1];
    write_glyph(U' ');
    extent_[y - 1] = extent;
  }
}

void Screen::put_literal(std::string_view bytes) {
  std::size_t start = 0;
  // Scanning bytes is enough, since all bytes of a multi-byte UTF-8 character are 0x80 or above.
  // In "ab", 13, 10, "cd" the text between the two controls is empty, and put_text then does
  // nothing.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(bytes[i]);
    if (b == 13 || b == 10 || b == 8 || b == 7) {
      put_text(bytes.substr(start, i - start));
      act(b);
      start = i + 1;
    }
  }
  put_text(bytes.substr(start));
}

void Screen::put_stream(std::string_view bytes) {
  WindowStream stream;
  stream.write(*this, bytes);
  stream.end(*this);
}

// From column 3 of a window that starts at column 1, this writes six blanks and stops at column 9.
// A wrap puts the cursor at left_, where the remainder is 0, so a tab ends there at the latest.
// Unlike padding, these blanks count as written.
void Screen::tab() {
  do write_glyph(U' ');
  while ((cx_ - left_) % 8 != 0);
}

void Screen::erase_in_line(int mode) {
  // The cursor's own cell belongs to both partial modes: with the cursor at column 10 in a window
  // of columns 5 to 40, mode 0 blanks 10..40 and mode 1 blanks 5..10.
  const int from = mode == 0 ? cx_ : left_;
  const int to = mode == 1 ? std::min(cx_, right_) : right_;
  if (from > to) return;
  Cell c{U' ', attr_, 0};
  for (int x = from; x <= to; ++x) put_cell(x, cy_, c);
  blanked(cy_, from, to);
}

// Here y must be a row of the screen, as it is not checked. Band moves stay listed; only
// clear_changes drops them.
void Screen::clear_row_changes(int y) {
  std::memset(&changed_[index(1, y)], 0, columns_);
  row_changed_[y - 1] = 0;
}

void Screen::touch_row(int y) {
  if (y < 1 || y > rows_) return;
  std::memset(&changed_[index(1, y)], 1, columns_);
  row_changed_[y - 1] = 1;
}

// The moves tell how rows got here since the last clearing, and the marks are placed relative to
// them, so both have to be dropped together.
void Screen::clear_changes() {
  std::fill(changed_.begin(), changed_.end(), 0);
  std::fill(row_changed_.begin(), row_changed_.end(), 0);
  moves_.clear();
  bells_ = 0;
}

}  // namespace pc
