// The strict terminal and the rules of what a terminal shows for the model.
#include "tests/support/strict_terminal.h"

#include <algorithm>
#include <cstdio>

namespace pc::test {

namespace {

// ANSI colour index to PC colour index: the red and blue bits swap places.
constexpr int kAnsiToPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// The box-drawing glyphs (U+2500 to U+257F) whose ASCII stand-in is a line:
// every other one is a corner, a tee or a crossing, '+'.
constexpr char32_t kHorizontal[] = {0x2500, 0x2501, 0x2504, 0x2505, 0x2508, 0x2509, 0x254C,
                                    0x254D, 0x2574, 0x2576, 0x2578, 0x257A, 0x257C, 0x257E};
constexpr char32_t kVertical[] = {0x2502, 0x2503, 0x2506, 0x2507, 0x250A, 0x250B, 0x254E, 0x254F,
                                  0x2551, 0x2575, 0x2577, 0x2579, 0x257B, 0x257D, 0x257F};
constexpr char32_t kDoubleHorizontal = 0x2550;

template <std::size_t N>
bool among(const char32_t (&set)[N], char32_t cp) {
  return std::find(set, set + N, cp) != set + N;
}

std::string number(long long n) { return std::to_string(n); }

std::string code_point(char32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(cp));
  return buf;
}

std::string where(int x, int y) { return "cell " + number(x) + "," + number(y); }

// The numbers of a CSI's parameters; -1 for an empty or overlong one, -2
// for one that is not a number.
std::vector<int> numbers(std::string_view p) {
  // An empty string still yields one entry, -1, so callers always have an n[0]. "31;" gives {31,
  // -1} and "1;;5" gives {1, -1, 5}.
  std::vector<int> v;
  for (std::size_t start = 0;;) {
    // find gives npos when no ';' is left; the min turns that into the end of the string, which
    // ends the loop after the last part.
    std::size_t end = std::min(p.find(';', start), p.size());
    std::string_view part = p.substr(start, end - start);
    // The limit of six characters keeps std::stoi below from going out of range and throwing.
    if (part.empty() || part.size() > 6) {
      v.push_back(-1);
    } else if (part.find_first_not_of("0123456789") != std::string_view::npos) {
      v.push_back(-2);
    } else {
      v.push_back(std::stoi(std::string(part)));
    }
    if (end == p.size()) break;
    start = end + 1;
  }
  return v;
}

}  // namespace

// The C0 controls, DEL and the C1 range, whose code points UTF-8 can carry in two bytes.
bool is_control(char32_t cp) { return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F); }

bool unshowable(char32_t cp) {
  if (is_control(cp)) return true;
  // Surrogates and values past the last code point are not characters at all.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return true;
  // The noncharacters: one block of 32, and the last two code points of every plane. The mask
  // ignores the plane, so 0x1FFFF & 0xFFFE is 0xFFFE and matches just as 0xFFFF does.
  if ((cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE) return true;
  if (cp == 0x2028 || cp == 0x2029 || (cp >= 0x2066 && cp <= 0x2069)) return true;
  // Zero-width glyphs would draw without taking a cell. Below U+0300 the width is not asked, so
  // such characters count as showable here.
  return cp >= 0x300 && pc::glyph_width(cp) == 0;
}

// In UTF-8 the glyph itself, or U+FFFD where unshowable. In ASCII the tests run from the special
// to the general: the line glyphs must be tried before the whole box-drawing range, which would
// turn them all into '+'.
char32_t shown_glyph(char32_t ch, bool utf8) {
  if (utf8) return unshowable(ch) ? U'\uFFFD' : ch;
  if (ch >= 0x20 && ch < 0x7F) return ch;
  if (ch == 0xA0) return U' ';
  if (ch == kDoubleHorizontal) return U'=';
  if (among(kHorizontal, ch)) return U'-';
  if (among(kVertical, ch)) return U'|';
  if (ch >= 0x2500 && ch <= 0x257F) return U'+';
  return U'?';
}

// Decodes the one character at the start of the bytes and returns its length. It returns 0 for
// empty, malformed or cut-off input and then leaves *cp unwritten, so the caller must supply its
// own replacement. E2 94 80 gives 0x2, then 0x94, then 0x2500, length 3.
int decode_utf8(std::string_view bytes, char32_t* cp) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (bytes.empty()) return 0;
  const unsigned char lead = b(0);
  int len;
  char32_t c;
  if (lead < 0x80) {
    *cp = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2, c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3, c = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4, c = lead & 0x07;
  } else {
    // Continuation bytes, C0 and C1 (which could only start overlong forms) and F5 upward (beyond
    // U+10FFFF) cannot lead a character.
    return 0;
  }
  if (bytes.size() < static_cast<std::size_t>(len)) return 0;
  for (int i = 1; i < len; ++i) {
    if ((b(static_cast<std::size_t>(i)) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b(static_cast<std::size_t>(i)) & 0x3F);
  }
  // The smallest code point that needs each length, indexed by the length. E0 80 80 decodes to 0,
  // below 0x800, and is refused as overlong.
  static constexpr char32_t kShortest[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kShortest[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  *cp = c;
  return len;
}

// Works out what a terminal should show for one cell of the model. A half of a wide glyph counts
// only when its partner stands beside it: a lone right half shows as a space, a lone left half as
// the replacement glyph, and so does a double-width glyph in a cell not flagged as a left half.
Shown shown_cell(const pc::Screen& m, int x, int y, bool utf8) {
  const pc::Cell& c = m.at(x, y);
  const bool paired_left = x > 1 && (m.at(x - 1, y).flags & pc::CELL_WIDE_LEFT);
  const bool paired_right = x < m.columns() && (m.at(x + 1, y).flags & pc::CELL_WIDE_RIGHT);
  // A paired right half takes its colours from the left cell, since the terminal draws both halves
  // with one glyph in one colour.
  const pc::Cell& source = (c.flags & pc::CELL_WIDE_RIGHT) && paired_left ? m.at(x - 1, y) : c;
  char32_t ch;
  if (c.flags & pc::CELL_WIDE_RIGHT)
    ch = paired_left ? (utf8 ? kRightHalf : U'?') : U' ';
  else if (c.flags & pc::CELL_WIDE_LEFT)
    ch = paired_right ? shown_glyph(c.ch, utf8) : shown_glyph(U'\uFFFD', utf8);
  else
    ch = shown_glyph(pc::glyph_width(c.ch) == 2 ? U'\uFFFD' : c.ch, utf8);
  return Shown{ch, (source.flags & pc::CELL_DEFAULT) ? kDefaultColours : source.attr};
}

// Takes at most 48 bytes so that a fault message stays readable however long the sequence; each
// byte outside printable ASCII becomes four characters such as \x1b.
std::string printable(std::string_view bytes) {
  std::string out;
  char buf[8];
  for (unsigned char b : bytes.substr(0, 48)) {
    if (b >= 0x20 && b < 0x7F) {
      out += static_cast<char>(b);
    } else {
      std::snprintf(buf, sizeof buf, "\\x%02x", b);
      out += buf;
    }
  }
  return out;
}

// --- The strict terminal -----------------------------------------------------

StrictTerminal::StrictTerminal(int columns, int rows, bool utf8)
    : columns_(columns), rows_(rows), utf8_(utf8),
      cells_(static_cast<std::size_t>(columns) * rows), bottom_(rows) {}

// Capped at 100 so that a stream that goes wrong early does not pile up messages without end.
void StrictTerminal::fault(std::string what) {
  if (faults_.size() < 100) faults_.push_back(std::move(what));
}

// Plays the writer's own bytes, where everything outside the small set it sends is a fault. CR, LF
// and tab are faults too: the writer has to place the cursor by sequences. Playing goes on after a
// fault so that later ones are also found. Returns the bells of this call; bells_ keeps the total.
int StrictTerminal::feed(std::string_view s) {
  int bells = 0;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b == 0x1B) {
      i = escape(s, i);
    } else if (b == 0x07) {
      ++bells;
      ++i;
    } else if (b < 0x20 || b == 0x7F) {
      // Starts up to eight bytes back, to show what came before the stray control.
      fault("a raw control byte went out: " + printable(s.substr(i >= 8 ? i - 8 : 0, 24)));
      ++i;
    } else if (!utf8_) {
      if (b >= 0x80) fault("a byte that is not ASCII went to an ASCII terminal: " + printable(s.substr(i, 8)));
      glyph(b);
      ++i;
    } else {
      char32_t cp;
      int len = decode_utf8(s.substr(i), &cp);
      if (len == 0) {
        fault("bytes that are not UTF-8 went out: " + printable(s.substr(i, 8)));
        // Steps on by a single byte to find the next character, so E2 94 at the end of the bytes
        // draws two replacement glyphs and records two faults.
        len = 1;
        cp = U'\uFFFD';
      } else if (unshowable(cp)) {
        fault("a glyph no terminal shows went out: " + code_point(cp));
      }
      glyph(cp);
      i += static_cast<std::size_t>(len);
    }
  }
  bells_ += bells;
  return bells;
}

// Plays the sequence that starts at s[i] and returns the index of the first byte after it.
// output_escape also hands its DECSC and DECRC here.
std::size_t StrictTerminal::escape(std::string_view s, std::size_t i) {
  if (i + 1 >= s.size()) {
    fault("ESC at the end of the bytes");
    return s.size();
  }
  switch (s[i + 1]) {
    case 'D':  // IND: down a row; on the region's bottom row the region scrolls
      pending_ = false;
      // Only the region's bottom row scrolls. Below the region the cursor moves down until the
      // last row and then stays, with nothing scrolled.
      if (y_ == bottom_) scroll_up(top_, 1);
      else if (y_ < rows_) ++y_;
      return i + 2;
    case '7':  // DECSC
      // The pending wrap is not part of what is saved; DECRC clears it instead.
      saved_ = {x_, y_, colour_, unsure_, true};
      return i + 2;
    case '8':  // DECRC
      if (!saved_.valid) fault("a DECRC with no cursor saved since: " + printable(s.substr(i, 8)));
      x_ = saved_.x, y_ = saved_.y, colour_ = saved_.colour, unsure_ = saved_.unsure;
      pending_ = false;
      return i + 2;
    case '>':  // DECKPNM: the keypad's keys, nothing on the screen
      return i + 2;
    case '[':
      break;
    default:
      fault("an escape sequence the writer does not send: " + printable(s.substr(i, 8)));
      return i + 2;
  }
  // Parameter bytes, intermediate bytes, a final byte.
  std::size_t j = i + 2;
  // Parameter bytes (0x30 to 0x3F) and intermediate bytes (0x20 to 0x2F) are taken in one run, so
  // an intermediate ends up at the end of params.
  while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x20 && static_cast<unsigned char>(s[j]) <= 0x3F)
    ++j;
  if (j >= s.size() || static_cast<unsigned char>(s[j]) < 0x40 || static_cast<unsigned char>(s[j]) > 0x7E) {
    fault("an unfinished CSI: " + printable(s.substr(i, j - i + 1)));
    // Points at the byte that broke the sequence, not past it, so an ESC there is read again as
    // the start of a new sequence.
    return j;
  }
  csi(s.substr(i + 2, j - i - 2), s[j], s.substr(i, j - i + 1));
  return j + 1;
}

// Shared by the writer's stream and the command's output, so a mode unknown here is a fault in
// both. The sequences accepted with an empty branch have no effect on the cells or the cursor
// position.
void StrictTerminal::private_mode(std::string_view p, char final, std::string_view whole) {
  const bool set = final == 'h';
  if (final != 'h' && final != 'l') {
    fault("a private sequence the writer does not send: " + printable(whole));
  } else if (p == "?25") {  // DECTCEM: the cursor shown or hidden
  } else if (p == "?7") {   // DECAWM
    autowrap_ = set;
    // With autowrap off the next glyph overwrites the last column, so a wrap already waiting must
    // be dropped.
    if (!set) pending_ = false;
  } else if (p == "?1" && !set) {  // DECCKM off: normal cursor keys
  } else if (p == "?6" && !set) {  // DECOM off: it homes the cursor
    x_ = y_ = 1, pending_ = false, unsure_ = false;
  } else if (p == "?1049") {
    // The alternate screen, entered with the cursor saved and blank, left
    // back to the normal screen and its cursor. xterm saves that cursor
    // where DECSC does, tmux elsewhere: what DECSC saved before is lost.
    saved_.valid = false;
    // Entering twice must not save twice: the second copy would overwrite the normal screen with
    // the alternate one. Leaving without having entered changes no cells for the same reason.
    if (set && !alternate_) {
      normal_ = cells_;
      normal_cursor_ = {x_, y_, colour_, unsure_, true};
      std::fill(cells_.begin(), cells_.end(), Shown{});
      alternate_ = true;
    } else if (!set && alternate_) {
      cells_ = normal_;
      x_ = normal_cursor_.x, y_ = normal_cursor_.y, colour_ = normal_cursor_.colour;
      unsure_ = normal_cursor_.unsure;
      alternate_ = false;
    }
    pending_ = false;
  } else {
    fault("a private mode the writer does not set: " + printable(whole));
  }
}

void StrictTerminal::csi(std::string_view params, char final, std::string_view whole) {
  if (!params.empty() && params[0] == '?') {
    private_mode(params, final, whole);
    return;
  }
  // Must come before the general switch, which has no case for 'l' and would record a fault.
  if (params == "4" && final == 'l') return;  // IRM off: replace mode, as the writer draws
  const std::vector<int> n = numbers(params);
  switch (final) {
    case 'H':  // CUP
      // Both numbers must be written out: a bare CUP parses to the single entry -1 and is a fault,
      // as are positions that a terminal would clamp.
      if (n.size() != 2 || n[0] < 1 || n[0] > rows_ || n[1] < 1 || n[1] > columns_) {
        fault("a CUP off the screen: " + printable(whole));
        break;
      }
      // An absolute position settles both doubts at once: no wrap is pending and the column is
      // known again.
      y_ = n[0], x_ = n[1], pending_ = false, unsure_ = false;
      break;
    case 'r':  // DECSTBM: it homes the cursor
      // The top must lie above the bottom, so a region has at least two rows.
      if (n.size() != 2 || n[0] < 1 || n[0] >= n[1] || n[1] > rows_) {
        fault("a bad DECSTBM: " + printable(whole));
        break;
      }
      top_ = n[0], bottom_ = n[1];
      x_ = y_ = 1, pending_ = false, unsure_ = false;
      break;
    case 'M':  // DL
      if (n.size() != 1 || n[0] < 1) {
        fault("a bad DL: " + printable(whole));
        break;
      }
      if (y_ < top_ || y_ > bottom_) {
        fault("DL outside the scroll region: " + printable(whole) + " on row " + number(y_));
        break;
      }
      // The rows from the cursor down move up within the region; rows above the cursor and below
      // bottom_ stay.
      scroll_up(y_, n[0]);
      pending_ = false;
      // xterm goes to column 1, tmux keeps the column.
      if (x_ != 1) unsure_ = true, x_ = 1;
      break;
    case 'K':  // EL to the end of the row
    case 'J':  // ED to the end of the screen
      if (!params.empty()) {
        fault("an erase the writer does not send: " + printable(whole));
        break;
      }
      // Terminals differ on whether erased cells take the current background, so the writer may
      // erase only in the default colours.
      if (colour_ != kDefaultColours) fault("an erase in colours a terminal may not keep: " + printable(whole));
      if (unsure_) fault("an erase at a column a DL left unsure: " + printable(whole));
      erase(x_, y_, columns_);
      if (final == 'J')
        for (int y = y_ + 1; y <= rows_; ++y) erase(1, y, columns_);
      break;
    case 'm':  // SGR: always the whole state, from a reset
      // A bare ESC[m parses to -1 rather than 0 and is a fault as well: the reset must be written
      // out.
      if (n.empty() || n[0] != 0) {
        fault("an SGR that does not start from a reset: " + printable(whole));
        break;
      }
      sgr(n, whole);
      break;
    default:
      fault("a CSI the writer does not send: " + printable(whole));
  }
}

// Builds the PC attribute from a full list of codes, holding nothing over from the last SGR.
// "0;31;44" gives foreground 4 and background 1, so 0x14.
void StrictTerminal::sgr(const std::vector<int>& n, std::string_view whole) {
  int fg = 7, bg = 0, blink = 0;
  // Tells colours that were asked for from the terminal's own: "0;37;40" is attribute 0x07, while
  // "0" alone is kDefaultColours, though fg and bg are the same in both.
  bool any = false;
  for (int v : n) {
    if (v == 0) fg = 7, bg = 0, blink = 0, any = false;
    else if (v >= 30 && v <= 37) fg = kAnsiToPc[v - 30], any = true;
    else if (v >= 90 && v <= 97) fg = 8 + kAnsiToPc[v - 90], any = true;
    else if (v >= 40 && v <= 47) bg = kAnsiToPc[v - 40], any = true;
    else if (v == 5) blink = 0x80, any = true;
    else fault("an SGR code the writer does not send: " + printable(whole));
  }
  colour_ = any ? (fg | (bg << 4) | blink) : kDefaultColours;
}

// Erases an inclusive span. Only the two edges can cut a wide glyph in half; halves inside the
// span are overwritten anyway.
void StrictTerminal::erase(int from_x, int y, int to_x) {
  if (from_x > 1) break_wide(from_x, y);
  if (to_x < columns_) break_wide(to_x, y);
  for (int x = from_x; x <= to_x; ++x) cell(x, y) = output_ ? blank() : Shown{};
}

void StrictTerminal::scroll_up(int from, int count) {
  // Runs from the top so that each source row is read before it is overwritten. Rows freed by the
  // writer's own scroll are marked kFreed, not blank, so differences() reports each one that was
  // not drawn or erased afterwards; a command's scroll fills them with blank().
  for (int y = from; y <= bottom_; ++y)
    for (int x = 1; x <= columns_; ++x)
      cell(x, y) = y + count <= bottom_ ? cell(x, y + count) : output_ ? blank() : Shown{kFreed, kDefaultColours};
}

void StrictTerminal::scroll_down(int from, int count) {
  // Runs from the bottom up, the reverse of scroll_up, because here each row is copied from one
  // above it. The rows opened at the top are filled with blank().
  for (int y = bottom_; y >= from; --y)
    for (int x = 1; x <= columns_; ++x) cell(x, y) = y - count >= from ? cell(x, y - count) : blank();
}

// Writing over one half of a wide glyph blanks its other half (tmux).
void StrictTerminal::break_wide(int x, int y) {
  // Only the glyph of the other half is changed; its colours stay as they were.
  if (cell(x, y).ch == kRightHalf && x > 1) cell(x - 1, y).ch = U' ';
  if (x < columns_ && cell(x + 1, y).ch == kRightHalf) cell(x + 1, y).ch = U' ';
}

// Draws one glyph at the cursor for both streams. Wrapping and scrolling work the same way in
// each, but are faults unless output_ is set.
void StrictTerminal::glyph(char32_t cp) {
  if (unsure_) {
    fault("a glyph at a column a DL left unsure");
    unsure_ = false;
  }
  // The wrap is put off until the next glyph: on 80 columns a glyph in column 80 leaves x_ at 80
  // with pending_ set, and only the glyph after it moves to column 1 of the next row.
  if (pending_) {
    if (!output_) fault("a glyph after the last column wrapped to the next row");
    pending_ = false;
    x_ = 1;
    if (y_ == bottom_) {
      if (!output_) fault("a glyph scrolled the screen");
      scroll_up(top_, 1);
    } else if (y_ < rows_) {
      ++y_;
    }
  }
  // An ASCII terminal gives each byte one cell, so width 2 is possible only in UTF-8.
  const int width = utf8_ && pc::glyph_width(cp) == 2 ? 2 : 1;
  if (width == 2 && x_ == columns_) fault("a wide glyph in the last column");
  if (insert_) {
    break_wide(x_, y_);
    // Runs from the right end so that each cell is copied before it is overwritten; cells pushed
    // past the last column are lost.
    for (int x = columns_; x >= x_ + width; --x) cell(x, y_) = cell(x - width, y_);
  }
  // Must come before the write. It also clears a right half at x_ + 1, so the second break_wide
  // below cannot find one there and blank the glyph just written.
  break_wide(x_, y_);
  cell(x_, y_) = Shown{cp, colour_};
  if (width == 2 && x_ < columns_) {
    // The right half may land on the left half of another wide glyph, whose remainder at x_ + 2
    // has to go.
    break_wide(x_ + 1, y_);
    cell(x_ + 1, y_) = Shown{kRightHalf, colour_};
  }
  x_ += width;
  if (x_ > columns_) {
    // The cursor never stands past the last column. With autowrap off pending_ stays false and the
    // next glyph overwrites this column.
    x_ = columns_;
    pending_ = autowrap_;
  }
}

// Returns an empty string when the terminal recorded no fault and shows what the model holds,
// cursor included; otherwise a line for each fault and each differing cell.
std::string differences(const StrictTerminal& t, const pc::Screen& m) {
  std::string out;
  for (const std::string& f : t.faults()) out += "fault: " + f + "\n";
  const int columns = std::min(t.columns(), m.columns()), rows = std::min(t.rows(), m.rows());
  for (int y = 1; y <= rows; ++y) {
    for (int x = 1; x <= columns; ++x) {
      const Shown want = shown_cell(m, x, y, t.utf8());
      const Shown& got = t.at(x, y);
      if (got == want) continue;
      out += where(x, y) + ": shows " + (got.ch == kFreed ? std::string("a freed cell") : code_point(got.ch)) +
             " in " + number(got.colour) + ", the model " + code_point(want.ch) + " in " +
             number(want.colour) + "\n";
      // Enough to see the trouble; this return also leaves out the cursor comparison below.
      if (out.size() > 2000) return out;
    }
  }
  // The model's cursor is brought within the compared area first. A pending wrap or an unsure
  // column counts as a difference even when the position matches.
  const int cx = std::clamp(m.cursor_x(), 1, columns), cy = std::clamp(m.cursor_y(), 1, rows);
  if (t.x() != cx || t.y() != cy || t.pending_wrap() || t.column_unsure())
    out += "the terminal's cursor at " + number(t.x()) + "," + number(t.y()) +
           (t.pending_wrap() ? " (wrap pending)" : "") + (t.column_unsure() ? " (column unsure)" : "") +
           ", the model's at " + number(cx) + "," + number(cy) + "\n";
  return out;
}

}  // namespace pc::test

namespace pc::test {

// --- A command's output ------------------------------------------------------

// The colours of the command's SGR state as the PC shows them: the
// terminal's own while no colour is given and nothing is reversed (bold and
// blink in them stay in them); else the colour given, light grey for a
// foreground left to the terminal, black for such a background, bold the
// bright half, reverse swapping the two (the background never bright).
void StrictTerminal::output_sgr(const std::vector<int>& n) {
  for (std::size_t i = 0; i < n.size(); ++i) {
    // An empty parameter means 0, so "31;" ends in a reset.
    const int v = n[i] < 0 ? 0 : n[i];
    if (v == 0) fg_ = bg_ = -1, bold_ = blink_ = reverse_ = false;
    else if (v == 1) bold_ = true;
    else if (v == 22) bold_ = false;
    else if (v == 5) blink_ = true;
    else if (v == 25) blink_ = false;
    else if (v == 7) reverse_ = true;
    else if (v == 27) reverse_ = false;
    else if (v >= 30 && v <= 37) fg_ = kAnsiToPc[v - 30];
    else if (v == 39) fg_ = -1;
    else if (v >= 40 && v <= 47) bg_ = kAnsiToPc[v - 40];
    else if (v == 49) bg_ = -1;
    else if (v >= 90 && v <= 97) fg_ = kAnsiToPc[v - 90] | 8;
    else if ((v == 38 || v == 48) && i + 2 < n.size() && n[i + 1] == 5 && n[i + 2] >= 0 && n[i + 2] < 16) {
      const int k = n[i + 2];
      // The palette's first 16 are the ANSI colours, bit 3 being the bright one: 9 has low bits 1,
      // ANSI red, so PC 4, and with the 8 it becomes 12. A background drops that bit.
      if (v == 38) fg_ = kAnsiToPc[k & 7] | (k & 8);
      else bg_ = kAnsiToPc[k & 7];
      // Steps over the 5 and the index; otherwise the 5 would be read as blink.
      i += 2;
    } else {
      fault("an SGR code the oracle does not play: " + number(v));
    }
  }
  if (fg_ < 0 && bg_ < 0 && !reverse_) {
    colour_ = kDefaultColours;
    return;
  }
  // Bold is added before the swap, and the mask after it takes the bright bit off what became the
  // background. Bold red reversed: f = 12, b = 0, swapped to f = 0, b = 12, masked to 4, giving
  // 0x40.
  int f = (fg_ < 0 ? 7 : fg_) | (bold_ ? 8 : 0), b = bg_ < 0 ? 0 : bg_;
  if (reverse_) std::swap(f, b), b &= 7;
  colour_ = f | (b << 4) | (blink_ ? 0x80 : 0);
}

// The cell that an erase, insert or scroll leaves behind: default colours unless a command has set
// a background, then a space in light grey on it. Background 1 gives 0x17. Foreground and reverse
// play no part.
Shown StrictTerminal::blank() const {
  if (!output_ || bg_ < 0) return Shown{};
  return Shown{U' ', 7 | (bg_ << 4)};
}

// Plays a command's output, which may wrap, scroll and move freely. output_ is set for the whole
// call and switches glyph, erase, scroll_up and blank to that behaviour; it must be cleared at the
// end or the next feed would miss the writer's faults.
void StrictTerminal::feed_output(std::string_view s) {
  // The output starts in the colours the terminal has.
  output_ = true;
  bold_ = reverse_ = insert_ = false;
  // Takes the current attribute apart into SGR state. 0x9C gives blink, foreground 12 and
  // background 1; the bright bit stays inside fg_, so bold_ can start false without losing it.
  blink_ = colour_ != kDefaultColours && (colour_ & 0x80);
  fg_ = colour_ == kDefaultColours ? -1 : colour_ & 0x0F;
  bg_ = colour_ == kDefaultColours ? -1 : (colour_ >> 4) & 0x07;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b == 0x1B) {
      i = output_escape(s, i);
      continue;
    }
    // Already past the byte, which is why the UTF-8 decoding below starts from i - 1 and adds only
    // len - 1.
    ++i;
    switch (b) {
      case '\r': x_ = 1, pending_ = false; continue;
      case '\n': case '\v': case '\f':
        pending_ = false;
        // A line feed keeps the column; only a carriage return goes back to column 1.
        if (y_ == bottom_) scroll_up(top_, 1);
        else if (y_ < rows_) ++y_;
        continue;
      case '\b':
        // With a wrap pending, the backspace only cancels it and the cursor stays in the last
        // column.
        if (pending_) pending_ = false;
        else if (x_ > 1) --x_;
        continue;
      case '\t':
        pending_ = false;
        // Tab stops stand at columns 1, 9, 17 and so on: from 1 the sum gives 9, from 9 it gives
        // 17. Past the last stop the cursor halts at the right edge.
        x_ = std::min(columns_, ((x_ - 1) / 8 + 1) * 8 + 1);
        continue;
      case '\a': ++bells_; continue;
      default: break;
    }
    if (b < 0x20 || b == 0x7F) {
      fault("a control the oracle does not play: " + number(b));
      continue;
    }
    char32_t cp = b;
    if (utf8_) {
      const int len = decode_utf8(s.substr(i - 1), &cp);
      // Malformed bytes are the command's own doing, so they show as U+FFFD one at a time without
      // a fault.
      if (len == 0) cp = U'\uFFFD';
      else i += static_cast<std::size_t>(len - 1);
    }
    glyph(cp);
  }
  output_ = false;
}

// The counterpart of escape for a command's output, with the same contract: it returns the index
// of the first byte after the sequence.
std::size_t StrictTerminal::output_escape(std::string_view s, std::size_t i) {
  if (i + 1 >= s.size()) {
    fault("ESC at the end of the output");
    return s.size();
  }
  switch (s[i + 1]) {
    case 'D': case 'E':  // IND, NEL
      if (s[i + 1] == 'E') x_ = 1;
      pending_ = false;
      if (y_ == bottom_) scroll_up(top_, 1);
      else if (y_ < rows_) ++y_;
      return i + 2;
    case 'M':  // RI
      pending_ = false;
      // The mirror of IND: on the region's top row the region scrolls down, elsewhere the cursor
      // moves up as far as row 1.
      if (y_ == top_) scroll_down(top_, 1);
      else if (y_ > 1) --y_;
      return i + 2;
    case '7': case '8':
      return escape(s, i);
    case 'P': {  // a device control string, up to ST
      // The string's content is skipped unplayed. Without a terminator the rest of the output
      // belongs to it and is dropped.
      const std::size_t end = s.find("\x1b\\", i + 2);
      return end == std::string_view::npos ? s.size() : end + 2;
    }
    case '[':
      break;
    default:
      fault("an escape sequence the oracle does not play: " + printable(s.substr(i, 8)));
      return i + 2;
  }
  std::size_t j = i + 2;
  while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x20 && static_cast<unsigned char>(s[j]) <= 0x3F)
    ++j;
  // Only a missing final byte is caught here; one outside the usual range goes on to output_csi,
  // whose default case records it.
  if (j >= s.size()) {
    fault("an unfinished CSI in the output");
    return j;
  }
  output_csi(s.substr(i + 2, j - i - 2), s[j], s.substr(i, j - i + 1));
  return j + 1;
}

void StrictTerminal::output_csi(std::string_view params, char final, std::string_view whole) {
  if (!params.empty() && params[0] == '?') {
    private_mode(params, final, whole);
    return;
  }
  const std::vector<int> n = numbers(params);
  // A missing, empty or zero parameter takes the fallback, so ESC[C and ESC[0C both move by one.
  auto arg = [&](std::size_t k, int fallback) { return k < n.size() && n[k] > 0 ? n[k] : fallback; };
  const int count = arg(0, 1);
  // Moves stop at the edges of the screen, not at the margins of the scroll region.
  auto row_at = [&](int y) { return std::clamp(y, 1, rows_); };
  auto column_at = [&](int x) { return std::clamp(x, 1, columns_); };
  switch (final) {
    case 'H': case 'f': y_ = row_at(arg(0, 1)), x_ = column_at(arg(1, 1)); break;
    case 'A': y_ = row_at(y_ - count); break;
    case 'B': y_ = row_at(y_ + count); break;
    case 'C': x_ = column_at(x_ + count); break;
    case 'D': x_ = column_at(x_ - count); break;
    case 'G': x_ = column_at(count); break;
    case 'd': y_ = row_at(count); break;
    case 'J': {
      // Read directly instead of through arg, because 0 is a mode of its own here. The cursor does
      // not move in any mode.
      const int mode = n.empty() || n[0] < 0 ? 0 : n[0];
      if (mode == 0) {
        erase(x_, y_, columns_);
        for (int y = y_ + 1; y <= rows_; ++y) erase(1, y, columns_);
      } else if (mode == 1) {
        for (int y = 1; y < y_; ++y) erase(1, y, columns_);
        erase(1, y_, x_);
      } else if (mode == 2) {
        for (int y = 1; y <= rows_; ++y) erase(1, y, columns_);
      }
      return;
    }
    case 'K': {
      const int mode = n.empty() || n[0] < 0 ? 0 : n[0];
      // Mode 0 runs from the cursor to the end of the row, mode 1 from the start through the
      // cursor, and other values clear the whole row.
      erase(mode == 0 ? x_ : 1, y_, mode == 1 ? x_ : columns_);
      return;
    }
    case 'X': erase(x_, y_, std::min(columns_, x_ + count - 1)); return;
    case '@': case 'P': {
      // No more cells than remain from the cursor to the end of the row, so the loops below stay
      // inside it.
      const int k = std::min(count, columns_ - x_ + 1);
      if (final == '@') {
        // Inserting copies from the right end and deleting from the left, so that neither reads a
        // cell it has already overwritten.
        for (int x = columns_; x >= x_ + k; --x) cell(x, y_) = cell(x - k, y_);
        for (int x = x_; x < x_ + k; ++x) cell(x, y_) = blank();
      } else {
        for (int x = x_; x + k <= columns_; ++x) cell(x, y_) = cell(x + k, y_);
        for (int x = columns_ - k + 1; x <= columns_; ++x) cell(x, y_) = blank();
      }
      return;
    }
    case 'L': case 'M':
      // Outside the region the command is ignored without a fault, unlike the writer's DL in csi.
      if (y_ < top_ || y_ > bottom_) return;
      if (final == 'L') scroll_down(y_, std::min(count, bottom_ - y_ + 1));
      else scroll_up(y_, std::min(count, bottom_ - y_ + 1));
      x_ = 1;  // as xterm; tmux keeps the column
      break;
    case 'S': scroll_up(top_, std::min(count, bottom_ - top_ + 1)); return;
    case 'T': scroll_down(top_, std::min(count, bottom_ - top_ + 1)); return;
    case 'r': {
      const int top = arg(0, 1), bottom = arg(1, rows_);
      // A region that is empty, of one row or past the screen is ignored, and the cursor then
      // stays where it was.
      if (top >= bottom || bottom > rows_) return;
      top_ = top, bottom_ = bottom, x_ = y_ = 1;
      break;
    }
    case 'm': output_sgr(n.empty() ? std::vector<int>{0} : n); return;
    case 'h': case 'l':
      // Only insert mode is played; other modes fall through and are recorded as a fault.
      if (params == "4") {
        insert_ = final == 'h';
        return;
      }
      [[fallthrough]];
    default:
      fault("a CSI the oracle does not play: " + printable(whole));
      return;
  }
  // Reached by the cases that break, those that place the cursor. The erases, shifts, scrolls and
  // SGR return earlier and leave a pending wrap standing.
  pending_ = false;
}

}  // namespace pc::test
