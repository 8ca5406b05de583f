// The cursor, the cells and the modes a command's output leaves on the
// terminal, from the parser's events. See terminal_tracker.h; the cursor
// and cell rules follow what tmux and xterm both do.
#include "platform/posix/terminal_tracker.h"

#include <algorithm>

namespace pc::posix {

namespace {

// The report modes a command may leave on that change what the keyboard
// sends: X10 and normal mouse, highlight, button and any-event tracking,
// focus events, UTF-8, SGR and urxvt mouse encodings, SGR pixel positions,
// bracketed paste.
constexpr int kReportModes[] = {9, 1000, 1001, 1002, 1003, 1004, 1005, 1006, 1015, 1016, 2004};

bool is_report_mode(int mode) {
  return std::find(std::begin(kReportModes), std::end(kReportModes), mode) != std::end(kReportModes);
}

bool in(char32_t c, char32_t lo, char32_t hi) { return c >= lo && c <= hi; }

}  // namespace

bool sure_width(char32_t g, bool utf8, int* width) {
  *width = 1;
  if (g < 0x7F) return g >= 0x20;
  if (!utf8) return g >= 0xA0 && g <= 0xFF;
  // One cell everywhere: Latin, Greek, Cyrillic (but their combining
  // marks), general punctuation, box drawing and blocks, the replacement.
  if ((in(g, 0xA0, 0x2FF) && g != 0xAD) || in(g, 0x370, 0x482) || in(g, 0x48A, 0x52F) ||
      in(g, 0x2010, 0x2027) || in(g, 0x2030, 0x205E) || in(g, 0x2500, 0x259F) || g == 0xFFFD)
    return true;
  // Two cells everywhere: CJK ideographs, kana, Hangul syllables, fullwidth
  // forms.
  if (in(g, 0x3041, 0x3096) || in(g, 0x30A1, 0x30FA) || in(g, 0x3400, 0x4DBF) ||
      in(g, 0x4E00, 0x9FFF) || in(g, 0xAC00, 0xD7A3) || in(g, 0xFF01, 0xFF60)) {
    *width = 2;
    return true;
  }
  return false;
}

void TerminalTracker::start(int columns, int rows, int x, int y, const pc::Screen* screen,
                            const std::vector<int>* model_rows) {
  columns_ = std::max(columns, 1);
  rows_ = std::max(rows, 1);
  x_ = x >= 1 && x <= columns_ ? x : 0;
  y_ = y >= 1 && y <= rows_ ? y : 0;
  if (x_ == 0 || y_ == 0) x_ = y_ = 0;
  reset_state();
  grid_.start(columns_, rows_, screen, model_rows);
  wrote_ = false;
  modes_known_ = true;
  questions_ = 0;
  lost_at_.clear();
}

// The modes, the region, the tabs and the colours as a command finds them.
void TerminalTracker::reset_state() {
  wrap_ = Wrap::NO;
  top_ = 1, bottom_ = rows_;
  origin_ = newline_mode_ = insert_ = cursor_keys_ = keypad_ = hidden_ = false;
  autowrap_ = true;
  alternate_ = alternate_saves_ = g0_other_ = shifted_ = false;
  reports_on_.clear();
  saved_ = Saved{};
  tabs_.assign(static_cast<std::size_t>(columns_) + 1, 0);
  for (int c = 9; c <= columns_; c += 8) tabs_[static_cast<std::size_t>(c)] = 1;
  tabs_known_ = true;
  colours_ = pc::StreamColours{};
  colours_changed();
}

// The cells a glyph and an erase make in the colours now, as the PC's
// attributes show them: the terminal's own colours (no colour given, not
// reversed) as CELL_DEFAULT, bold in them included; a colour of the 256 or
// a direct one as the nearest of the 16 (StreamColours); a foreground left
// to the terminal beside a background that is not as light grey, a
// background left to the terminal under a colour as black. An erase, a
// scroll and an insertion blank cells in the background now (tmux and
// xterm alike).
void TerminalTracker::colours_changed() {
  const bool plain = colours_.fg < 0 && colours_.bg < 0 && !colours_.reverse;
  glyph_ = plain ? pc::Cell{U' ', 0x07, pc::CELL_DEFAULT} : pc::Cell{U' ', colours_.attribute(0x07), 0};
  blank_ = colours_.bg < 0 ? pc::Cell{U' ', 0x07, pc::CELL_DEFAULT}
                           : pc::Cell{U' ', static_cast<std::uint8_t>((colours_.bg & 7) << 4 | 7), 0};
}

void TerminalTracker::colours_are(const pc::Cell& c) {
  colours_ = pc::StreamColours{};
  if (!(c.flags & pc::CELL_DEFAULT)) {
    colours_.fg = c.attr & 0x0F;
    colours_.bg = (c.attr >> 4) & 0x07;
    colours_.blink = (c.attr & 0x80) != 0;
  }
  colours_changed();
}

void TerminalTracker::forget_cells() { grid_.forget_all(); }

// What an operation at the cursor changed is not known: its row's cells,
// or all of them when the row is not known either.
void TerminalTracker::forget_at_cursor() {
  if (y_ != 0)
    grid_.forget_row(y_);
  else
    grid_.forget_all();
}

void TerminalTracker::feed(std::string_view bytes) {
  if (bytes.empty()) return;
  wrote_ = true;
  parser_.feed(bytes);
}

bool TerminalTracker::cursor(int* x, int* y) const {
  // Leaving the alternate screen puts a cursor back on some terminals only.
  if (alternate_ || x_ == 0 || y_ == 0) return false;
  *x = x_;
  *y = y_;
  return true;
}

std::string TerminalTracker::take_back(bool origin) const {
  std::string s;
  if (alternate_) s += alternate_saves_ ? "\x1b[?1049l" : "\x1b[?1047l";
  if (insert_) s += "\x1b[4l";            // IRM off
  if (cursor_keys_) s += "\x1b[?1l";      // DECCKM off
  if (keypad_) s += "\x1b>";              // DECKPNM
  if (!autowrap_) s += "\x1b[?7h";        // DECAWM on
  if (hidden_) s += "\x1b[?25h";          // DECTCEM on
  for (int mode : reports_on_) s += "\x1b[?" + std::to_string(mode) + "l";
  if (g0_other_) s += "\x1b(B";           // G0 ASCII
  if (shifted_) s += "\x0f";              // SI: G0 in use
  if (origin_ && origin) s += "\x1b[?6l";           // DECOM off (homes the cursor)
  return s;
}

void TerminalTracker::lose(const char* why) {
  x_ = y_ = 0;
  wrap_ = Wrap::NO;
  lost_at_ = why;
}

// A sequence that is not modelled may also have drawn anything anywhere.
void TerminalTracker::lose_modes(const char* why) {
  lose(why);
  modes_known_ = false;
  forget_cells();
}

void TerminalTracker::print(char32_t glyph) {
  int width;
  if (!sure_width(glyph, utf8_, &width)) {
    // Either width fits in the cursor's row, and a mark that combines
    // stays in it.
    if (x_ > 1 && x_ < columns_ && y_ != 0 && wrap_ == Wrap::NO)
      grid_.forget_row(y_);
    else
      forget_cells();
    lose("glyph width");
    return;
  }
  if (x_ == 0) {
    forget_cells();
    y_ = 0;  // whether it wrapped is not known
    return;
  }
  if (wrap_ == Wrap::MAYBE) {
    forget_cells();
    lose("glyph after an unsure wrap");
    return;
  }
  if (wrap_ == Wrap::YES) {
    if (y_ != 0) grid_.wrapped(y_);
    x_ = 1;
    line_feed();
    wrap_ = Wrap::NO;
    if (x_ == 0) return;
  }
  if (width == 2 && x_ == columns_) {
    forget_cells();
    lose("wide glyph in the last column");
    return;
  }
  if (y_ == 0) {
    forget_cells();
  } else {
    pc::Cell c = glyph_;
    c.ch = glyph;
    // Another character set draws its own glyphs for these codes.
    if (g0_other_ || shifted_) c.flags |= TerminalGrid::kUnknown;
    if (insert_) grid_.insert_cells(y_, x_, width, blank_);
    grid_.put(x_, y_, c, width);
  }
  x_ += width;
  if (x_ > columns_) {
    x_ = columns_;
    if (autowrap_) wrap_ = Wrap::YES;
  }
}

// Text that fits in the cursor's row goes into the grid's cells at once.
void TerminalTracker::print_ascii(std::string_view run) {
  while (!run.empty()) {
    if (x_ == 0 || y_ == 0 || wrap_ != Wrap::NO || insert_ || g0_other_ || shifted_) {
      print(static_cast<unsigned char>(run[0]));
      run.remove_prefix(1);
      continue;
    }
    const std::size_t k = std::min(run.size(), static_cast<std::size_t>(columns_ - x_ + 1));
    grid_.put_ascii(x_, y_, run.substr(0, k), glyph_);
    x_ += static_cast<int>(k);
    if (x_ > columns_) {
      x_ = columns_;
      if (autowrap_) wrap_ = Wrap::YES;
    }
    run.remove_prefix(k);
  }
}

void TerminalTracker::line_feed() {
  if (wrap_ == Wrap::YES) wrap_ = Wrap::MAYBE;  // tmux keeps the wrap pending, xterm not
  if (y_ == 0) {
    forget_cells();  // a scroll or not
    return;
  }
  if (y_ == bottom_) {
    grid_.scroll_up(top_, bottom_, 1, blank_);  // the region scrolls
    return;
  }
  if (y_ < rows_) ++y_;
}

void TerminalTracker::reverse_index() {
  if (wrap_ != Wrap::NO) wrap_ = Wrap::MAYBE;
  if (y_ == 0) {
    forget_cells();
    return;
  }
  if (y_ == top_) {
    grid_.scroll_down(top_, bottom_, 1, blank_);  // the region scrolls down
    return;
  }
  if (y_ > 1) --y_;
}

void TerminalTracker::carriage_return() {
  x_ = 1;
  wrap_ = Wrap::NO;
}

void TerminalTracker::move_x(int x) {
  x_ = std::clamp(x, 1, columns_);
  wrap_ = Wrap::NO;
}

void TerminalTracker::move_y(int y) {
  y_ = std::clamp(y, 1, rows_);
  wrap_ = Wrap::NO;
}

void TerminalTracker::tab_forward(int n) {
  if (x_ == 0) return;
  if (!tabs_known_ || wrap_ != Wrap::NO) {
    lose("tab");
    return;
  }
  while (n-- > 0 && x_ < columns_) {
    do ++x_;
    while (x_ < columns_ && !tabs_[static_cast<std::size_t>(x_)]);
  }
}

void TerminalTracker::control(unsigned char code) {
  switch (code) {
    case 0x08:  // BS
      if (x_ == 0) return;
      if (wrap_ != Wrap::NO) {
        lose("backspace after a wrap");  // tmux stays in the last column, xterm not
        return;
      }
      if (x_ > 1) --x_;
      return;
    case 0x09:
      tab_forward(1);
      return;
    case 0x0A: case 0x0B: case 0x0C:  // LF, VT, FF
      line_feed();
      if (newline_mode_) carriage_return();
      return;
    case 0x0D:
      carriage_return();
      return;
    case 0x0E:  // SO
      shifted_ = true;
      return;
    case 0x0F:  // SI
      shifted_ = false;
      return;
    case 0x1A:  // SUB shows a glyph on some terminals
      forget_cells();
      lose("SUB");
      return;
    default:
      if (code >= 0x80) lose_modes("C1 control");  // not modelled
      return;  // BEL, NUL, ENQ and the rest move nothing
  }
}

void TerminalTracker::save_cursor() {
  saved_ = Saved{x_, y_, wrap_, origin_, true};
}

void TerminalTracker::restore_cursor() {
  if (!saved_.valid) {
    lose("restore without save");
    return;
  }
  x_ = saved_.x, y_ = saved_.y, wrap_ = saved_.wrap, origin_ = saved_.origin;
  if (wrap_ != Wrap::NO) lose("restored wrap");  // terminals differ on keeping it
}

// RIS: the normal screen, blank, the cursor home, modes and colours reset.
void TerminalTracker::full_reset() {
  x_ = y_ = 1;
  reset_state();
  grid_.set_hidden(false);
  grid_.clear(blank_);
  modes_known_ = true;
  questions_ = 0;
  lost_at_.clear();
}

void TerminalTracker::esc(std::string_view intermediates, char final) {
  if (intermediates.empty()) {
    switch (final) {
      case '7': save_cursor(); return;         // DECSC
      case '8': restore_cursor(); return;      // DECRC
      case 'D': line_feed(); return;           // IND
      case 'E': line_feed(); carriage_return(); return;  // NEL
      case 'M': reverse_index(); return;       // RI
      case 'H':                                // HTS
        if (x_ == 0) tabs_known_ = false;
        else tabs_[static_cast<std::size_t>(x_)] = 1;
        return;
      case '=': keypad_ = true; return;        // DECKPAM
      case '>': keypad_ = false; return;       // DECKPNM
      case 'c': full_reset(); return;          // RIS
      case 'N': case 'O': case '\\': return;   // SS2, SS3, ST
      case 'Z': ++questions_; return;          // DECID
      default: lose_modes("escape"); return;
    }
  }
  if (intermediates.size() == 1) {
    switch (intermediates[0]) {
      case '(':  // G0
        g0_other_ = final != 'B';
        return;
      case ')': case '*': case '+': case '-': case '.': case '/':  // G1-G3: only with SO
        return;
      case ' ':  // S7C1T, S8C1T, ANSI conformance
        return;
      case '#':
        if (final == '8') {  // DECALN fills the screen with E and homes the cursor
          forget_cells();
          x_ = y_ = 1;
          wrap_ = Wrap::NO;
          return;
        }
        break;
      default:
        break;
    }
  }
  lose_modes("escape with intermediates");
}

void TerminalTracker::private_mode(int mode, bool set) {
  switch (mode) {
    case 1: cursor_keys_ = set; return;
    case 6:  // DECOM: homes the cursor
      origin_ = set;
      x_ = 1, y_ = set ? top_ : 1;
      wrap_ = Wrap::NO;
      return;
    case 7:
      autowrap_ = set;
      if (wrap_ == Wrap::YES) wrap_ = Wrap::MAYBE;
      return;
    case 25: hidden_ = !set; return;
    case 66: keypad_ = set; return;
    case 47: case 1047:
      if (set == alternate_) return;
      alternate_ = set;
      alternate_saves_ = false;
      grid_.set_hidden(alternate_);
      return;
    case 1048:
      if (set) save_cursor();
      else restore_cursor();
      return;
    case 1049:
      // Again, or left when not entered: tmux puts back a cursor saved
      // long ago, xterm its own.
      if (set == alternate_) {
        lose("alternate screen twice");
        return;
      }
      if (set) {
        alternate_ = alternate_saves_ = true;
      } else {
        // GNU screen without its alternate screen restores no cursor.
        lose("alternate screen left");
        alternate_ = alternate_saves_ = false;
      }
      grid_.set_hidden(alternate_);
      return;
    case 3:   // DECCOLM resizes and clears
    case 45:  // reverse wraparound changes backspace
    case 69:  // left and right margins
      if (set || mode == 3) lose_modes("margins or columns");
      return;
    default:
      if (is_report_mode(mode)) {
        auto at = std::find(reports_on_.begin(), reports_on_.end(), mode);
        if (set && at == reports_on_.end()) reports_on_.push_back(mode);
        if (!set && at != reports_on_.end()) reports_on_.erase(at);
      }
      return;  // other modes move nothing
  }
}

void TerminalTracker::csi(char marker, const pc::VtParams& p, std::string_view intermediates,
                          char final) {
  if (marker == '?') {
    if (!intermediates.empty()) {
      if (intermediates == "$" && final == 'p') ++questions_;  // DECRQM
      return;
    }
    switch (final) {
      case 'h': case 'l':
        for (int i = 0; i < p.count; ++i)
          if (p.value[i] > 0) private_mode(p.value[i], final == 'h');
        return;
      case 'n': ++questions_; return;  // DSR, private
      case 'J': case 'K':              // DECSED, DECSEL: cells DECSCA protects stay
        if (wrap_ == Wrap::YES) wrap_ = Wrap::MAYBE;
        if (final == 'K') forget_at_cursor();
        else forget_cells();
        return;
      case 's': return;                // XTSAVE
      case 'u': ++questions_; return;  // the keyboard protocol's query
      default: lose_modes("private sequence"); return;
    }
  }
  if (marker == '>' || marker == '=') {
    if (final == 'c' || final == 'q') ++questions_;  // DA2, DA3, XTVERSION
    return;  // key, title and keyboard protocol modes move nothing
  }
  if (marker == '<') return;
  if (!intermediates.empty()) {
    if (intermediates == " " && final == 'q') return;  // DECSCUSR
    if (intermediates == "\"" && final == 'q') return; // DECSCA
    if (intermediates == "$" && final == 'p') {        // DECRQM
      ++questions_;
      return;
    }
    if (intermediates == "$" && (final == 'x' || final == 'z' || final == '{' || final == 'v' ||
                                 final == 'r' || final == 't')) {
      forget_cells();  // rectangle operations move nothing, but fill, erase and copy cells
      return;
    }
    if (intermediates == "'" && (final == '}' || final == '~')) {  // DECIC, DECDC
      if (wrap_ == Wrap::YES) wrap_ = Wrap::MAYBE;
      forget_cells();
      return;
    }
    lose_modes("sequence with intermediates");  // DECSTR among them
    return;
  }
  const int n = p.get(0, 1);
  // A relative move from a pending wrap: GNU screen counts from the next row.
  if (wrap_ != Wrap::NO && (final == 'A' || final == 'B' || final == 'C' || final == 'D' ||
                            final == 'a' || final == 'e')) {
    lose("move after a wrap");
    return;
  }
  switch (final) {
    case 'A': case 'B': case 'e': {  // CUU, CUD, VPR
      if (y_ == 0) return;
      const int to = final == 'A' ? y_ - n : y_ + n;
      // A margin stops CUU and CUD on tmux and xterm, not on st.
      if ((y_ >= top_ && to < top_ && top_ > 1) || (y_ <= bottom_ && to > bottom_ && bottom_ < rows_)) {
        lose("move across a margin");
        return;
      }
      move_y(to);
      return;
    }
    case 'C': case 'a':  // CUF, HPR
      if (x_) move_x(x_ + n);
      return;
    case 'D':  // CUB
      if (x_) move_x(x_ - n);
      return;
    case 'E': case 'F': {  // CNL, CPL
      const int to = final == 'F' ? y_ - n : y_ + n;
      if (y_ != 0 && ((y_ >= top_ && to < top_ && top_ > 1) || (y_ <= bottom_ && to > bottom_ && bottom_ < rows_))) {
        lose("move across a margin");
        return;
      }
      if (y_ != 0) move_y(to);
      x_ = 1;
      wrap_ = Wrap::NO;
      return;
    }
    case 'G': case '`':  // CHA, HPA
      move_x(n);
      return;
    case 'H': case 'f': {  // CUP, HVP
      const int row = p.get(0, 1), column = p.get(1, 1);
      y_ = origin_ ? std::min(top_ + row - 1, bottom_) : std::min(row, rows_);
      x_ = std::min(column, columns_);
      wrap_ = Wrap::NO;
      return;
    }
    case 'd':  // VPA
      y_ = origin_ ? std::min(top_ + n - 1, bottom_) : std::min(n, rows_);
      wrap_ = Wrap::NO;
      return;
    case 'I': case 'Z':  // CHT, CBT: tmux moves nothing
      x_ = 0;
      lost_at_ = "CHT or CBT";
      return;
    case 'J': case 'K': case 'X': case '@': case 'P':  // ED, EL, ECH, ICH, DCH
      edit(final, p);
      if (wrap_ == Wrap::YES) wrap_ = Wrap::MAYBE;  // terminals differ on keeping it
      return;
    case 'L': case 'M':  // IL, DL: tmux keeps the column, xterm goes to column 1
      if (y_ == 0) {
        forget_cells();
      } else if (y_ >= top_ && y_ <= bottom_) {
        if (final == 'L') grid_.scroll_down(y_, bottom_, n, blank_);
        else grid_.scroll_up(y_, bottom_, n, blank_);
      }
      x_ = 0;
      wrap_ = Wrap::NO;
      lost_at_ = "IL or DL";
      return;
    case 'S':  // SU, SD move nothing but the region's rows
      grid_.scroll_up(top_, bottom_, n, blank_);
      return;
    case 'T':
      grid_.scroll_down(top_, bottom_, n, blank_);
      return;
    case 'b':  // REP: urxvt does not repeat, tmux only just after the glyph
      forget_cells();
      lose("REP");
      return;
    case 'm':  // SGR
      colours_.apply(p);
      colours_changed();
      return;
    case 'r': {        // DECSTBM: homes the cursor
      const int top = p.get(0, 1), bottom = p.get(1, rows_);
      if (top >= bottom || bottom > rows_) return;
      top_ = top, bottom_ = bottom;
      x_ = 1, y_ = origin_ ? top_ : 1;
      wrap_ = Wrap::NO;
      return;
    }
    case 's': save_cursor(); return;     // SCOSC
    case 'u': restore_cursor(); return;  // SCORC
    case 'h': case 'l':
      for (int i = 0; i < p.count; ++i) {
        if (p.value[i] == 4) insert_ = final == 'h';
        if (p.value[i] == 20) newline_mode_ = final == 'h';
      }
      return;
    case 'g':  // TBC
      if (p.get(0, 0) == 3) {
        std::fill(tabs_.begin(), tabs_.end(), 0);
        tabs_known_ = true;
      } else if (x_ == 0) {
        tabs_known_ = false;
      } else {
        tabs_[static_cast<std::size_t>(x_)] = 0;
      }
      return;
    case 'n':  // DSR
      if (n == 5 || n == 6) ++questions_;
      return;
    case 'c': ++questions_; return;  // DA
    case 't': {                      // window operations
      const int op = p.get(0, 0);
      if (op == 11 || op == 13 || op == 14 || op == 15 || op == 16 || op == 18 || op == 19 ||
          op == 20 || op == 21) {
        ++questions_;
        return;
      }
      if (op == 22 || op == 23) return;  // title stack
      lose_modes("window operation");
      return;
    }
    case 'q': return;  // DECLL
    case 'i': return;  // media copy
    default:
      lose_modes("control sequence");
      return;
  }
}

// ED, EL, ECH, ICH and DCH on the grid, in the background now. Where the
// cursor is not known, neither are the cells it reaches.
void TerminalTracker::edit(char final, const pc::VtParams& p) {
  const int mode = p.get(0, 0), n = p.get(0, 1);
  // ED 3 erases the scrollback only; other modes past 2 do nothing.
  if ((final == 'J' || final == 'K') && mode > 2) return;
  if (final == 'J' && mode == 2) {
    for (int y = 1; y <= rows_; ++y) grid_.erase(y, 1, columns_, blank_);
    return;
  }
  if (y_ == 0) {
    forget_cells();
    return;
  }
  if (final == 'J') {
    const int from = mode == 1 ? 1 : y_ + 1, to = mode == 1 ? y_ - 1 : rows_;
    for (int y = from; y <= to; ++y) grid_.erase(y, 1, columns_, blank_);
  }
  if ((final == 'J' || final == 'K') && mode == 2) {
    grid_.erase(y_, 1, columns_, blank_);
    return;
  }
  if (x_ == 0) {
    grid_.forget_row(y_);
    return;
  }
  switch (final) {
    case 'J': case 'K':
      if (mode == 1) grid_.erase(y_, 1, x_, blank_);
      else grid_.erase(y_, x_, columns_, blank_);
      return;
    case 'X': grid_.erase(y_, x_, x_ + n - 1, blank_); return;
    case '@': grid_.insert_cells(y_, x_, n, blank_); return;
    default: grid_.delete_cells(y_, x_, n, blank_); return;
  }
}

void TerminalTracker::dcs(char marker, const pc::VtParams&, std::string_view intermediates,
                          char final, std::string_view) {
  // DECRQSS and XTGETTCAP ask; anything else (sixel images, passthrough)
  // may draw.
  if (marker == 0 && intermediates.size() == 1 && (intermediates[0] == '$' || intermediates[0] == '+') &&
      final == 'q') {
    ++questions_;
    return;
  }
  lose_modes("device control string");
}

void TerminalTracker::osc(std::string_view data) {
  // A colour or clipboard query ends in "?": the terminal answers it.
  if (!data.empty() && data.back() == '?') ++questions_;
}

}  // namespace pc::posix
