// The bytes that bring a terminal to show the screen model: band moves with
// the scroll region, changed cells with their colours, bells, the cursor. The
// painter remembers what the terminal is known to have (scroll region,
// colours, cursor), sends only what differs, and forgets it when told that
// someone else wrote to the terminal.
//
// Only sequences that tmux, xterm and pyte treat alike are used: CUP, SGR
// 0/5/30-37/40-47/90-97, DECSTBM, IND, DL, DECSC/DECRC, DECTCEM, DECAWM; and
// to set back what a command may leave on, DECOM, IRM, DECCKM and DECKPNM off.
// No byte of a cell's glyph is ever a control byte.
//
// Nothing here fails; nothing here writes: the caller sends what it appends.
#pragma once

#include <string>

#include "platform/screen.h"

namespace pc::posix {

// Appends the bytes that show ch in one cell (two for a double-width glyph):
// its UTF-8 form, where a glyph no terminal would show by itself (controls,
// zero-width marks, surrogates, non-characters) is U+FFFD; or, for a
// terminal that is not UTF-8, an ASCII stand-in ('+', '=', '|', '-' for box
// lines, '?' for anything else).
void append_glyph(std::string& out, char32_t ch, bool utf8);

// The select-graphic-rendition sequence for a PC attribute: the full state,
// reset first, e.g. ESC[0;93;44m (yellow on blue) and ";5" for blink.
std::string sgr_for_attribute(unsigned char attr);

// What puts the terminal back at the end (or from a signal handler): scroll
// region the whole screen with the cursor kept, colours reset, cursor
// visible, autowrap on, replace mode, normal cursor keys and keypad.
std::string restore_sequence(int rows);

class Painter {
 public:
  Painter(int columns, int rows, bool utf8);

  // Appends what takes the terminal from what it is known to show to what the
  // model shows, and clears the model's changes.
  void paint(Screen& screen, std::string& out);

  // Appends what hands the terminal to a command: region the whole screen,
  // cursor where the last paint left it, the colours of the model's cell at
  // the cursor (the terminal's own for a cell in them), cursor visible. A
  // command's text then shows in the colours of the cells it lands in.
  void release(const Screen& screen, std::string& out);

  // Someone else wrote to the terminal: its region, colours and cursor are
  // unknown until sent again.
  void forget();
  // The terminal is back from a command that wrote to it: as forget, and
  // origin mode goes off (DECOM off, which homes the cursor) at the start of
  // the next paint, after the cursor has been asked for.
  void taken_back();

 private:
  void move_band(const BandMove& m, std::string& out);
  void paint_row(const Screen& screen, int y, std::string& out);
  void paint_run(const Screen& screen, int y, int first, int last, std::string& out);
  void put_cell(const Cell& cell, char32_t ch, std::string& out);
  void move_to(int x, int y, std::string& out);
  void set_region(int top, int bottom, std::string& out);
  void set_attribute(const Cell& cell, std::string& out);

  int columns_, rows_;
  bool utf8_;
  bool origin_reset_ = false;  // DECOM off is due
  // What the terminal has; 0 (or -1 for the attribute) when unknown.
  int region_top_ = 0, region_bottom_ = 0;
  int attribute_ = -1;  // a PC attribute, or kDefaultColours
  int cursor_x_ = 0, cursor_y_ = 0;
  // Where the last paint left the cursor.
  int final_x_ = 0, final_y_ = 0;
};

}  // namespace pc::posix
