// The bytes that bring a terminal to show the screen model: band moves with
// the scroll region, changed cells with their colours, bells, the cursor. The
// painter remembers what the terminal is known to have (scroll region,
// colours, cursor), sends only what differs, and forgets it when told that
// someone else wrote to the terminal.
//
// Only sequences that tmux, xterm and pyte treat alike are used: CUP, SGR
// 0/5/30-37/40-47/90-97, DECSTBM, IND, DL, DECSC/DECRC, DECTCEM, DECAWM; to
// set back what a command may leave on, DECOM, IRM, DECCKM and DECKPNM off;
// and after a resize EL and ED (in the terminal's own colours).
// No byte of a cell's glyph is ever a control byte.
//
// Nothing here fails; nothing here writes: the caller sends what it appends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
// region the whole screen (of rows rows, its size now) with the cursor kept,
// colours reset, cursor visible, autowrap on, replace mode, normal cursor keys
// and keypad.
// The modes a command may leave changed that the end sets back where it
// cannot know whether one did: replace mode, normal cursor keys and
// keypad, autowrap on.
inline constexpr std::string_view kCommandModes = "\x1b[4l\x1b[?1l\x1b>\x1b[?7h";
std::string restore_sequence(int rows, std::string_view modes = kCommandModes);

// Where the model's rows stand on the terminal. At first each row stands on
// the terminal's row of the same number. When the frame has been drawn anew
// elsewhere (after a stop) or the terminal has moved it (a resize), the
// frame's band of rows (the title to the bottom border) stands shift rows
// lower; the model's rows above the band keep their distance from the
// screen's top, those below it their distance from the screen's bottom (so
// that the top row and the last row stay themselves), as far as they are not
// covered by the band. Rows that do not stand on the terminal are not drawn.
struct Placement {
  int model_rows = 0, rows = 0;  // the model's rows; the terminal's rows now
  int first = 1, last = 0;       // the band (model rows)
  int shift = 0;

  // The terminal row of model row y, 0 when it is not shown.
  int to_terminal(int y) const;
  // The model row shown on terminal row r, or the nearest one shown.
  int to_model(int r) const;
  // Whether every row stands where its number says.
  bool identity() const { return shift == 0 && rows == model_rows; }
};

// Where a terminal that rewraps its rows when its width changes put the
// first of a band of rows once it is columns wide: each row of the band of
// more than columns cells (widths, first to last) split into rows of columns
// cells, the cursor kept in its cell of row cursor_index of the band (in
// column cursor_x of it before), and standing on terminal row cursor_row
// now. The terminal row may be above the screen (the rows went to the
// scrollback).
int rewrapped_top(const std::vector<int>& widths, int cursor_index, int cursor_x, int columns,
                  int cursor_row);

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

  // The terminal shows the model's cells first..last of row y (a command
  // wrote them there, and the model took them).
  void shows(const Screen& screen, int y, int first, int last);
  // The terminal row that shows model row y was wrapped from by a command's
  // output. A terminal that rewraps its rows when its width changes (tmux,
  // and others like it) keeps that mark under what is drawn over the row and
  // would join it with the next row: the next paint erases the row (EL, which
  // clears the mark) and draws all of it again.
  void wrapped(const Screen& screen, int y);
  // Someone else wrote to the terminal: its region, colours and cursor are
  // unknown until sent again.
  void forget();
  // The terminal is back from a command that wrote to it: as forget, and
  // origin mode goes off (DECOM off, which homes the cursor) at the start of
  // the next paint, after the cursor has been asked for.
  void taken_back();

  // The terminal's size now; the model keeps its own. What the terminal is
  // known to show is forgotten.
  void resize(int columns, int rows);
  int terminal_columns() const { return columns_; }
  int terminal_rows() const { return place_.rows; }

  // The frame's band is the model's rows first..last, standing shift rows
  // lower on the terminal.
  void place(int first, int last, int shift);
  const Placement& placement() const { return place_; }

  // Appends what draws the band anew below terminal row `row` (as the
  // start does: the screen scrolls up when the band and a row below it would
  // not fit), every one of its cells, and then the model's other changes.
  void draw_below(Screen& screen, int row, std::string& out);
  // Appends what draws every visible cell of the band where it stands now,
  // and then the model's other changes.
  void redraw(Screen& screen, std::string& out);

  // Appends what blanks the screen below the band (erase_below), or the
  // band's rows and all below them (erase_band), in the terminal's own
  // colours: a terminal that rewraps its rows when its width changes leaves
  // the parts of the frame's old rows there. Erased rows are whole rows of
  // their own again on every terminal that rewraps (none is taken for the
  // first part of a row that goes on in the next).
  void erase_below(std::string& out);
  void erase_band(std::string& out);

  // Appends what scrolls every row of the screen into the scrollback, the
  // rows scrolled in blank in the terminal's own colours, and places the
  // band from the screen's first row.
  void scroll_away(std::string& out);

  // How many cells of the band's rows the terminal holds, first to last, at
  // its present width: each row up to its last cell in other than the
  // terminal's own colours (a full draw erases the rest of the row). What a
  // terminal that rewraps its rows splits when it gets narrower.
  std::vector<int> band_widths(const Screen& screen) const;

  // Appends what hands the terminal back to the shell while the program is
  // stopped: as release, but the cursor at column 1 of the row below the
  // band (the screen scrolls up one row when the band reaches its bottom).
  void leave(std::string& out);
  // Appends what deletes the frame's rows (the band but its first row, the
  // title) where they stand, and leaves the cursor at column 1 where the top
  // border was, scroll region the whole screen.
  void remove_frame(std::string& out);

  // The terminal row where the last paint left the cursor (or where a cursor
  // report found it since); 0 when unknown.
  int cursor_row() const { return final_y_; }
  int cursor_column() const { return final_x_; }
  void cursor_row_is(int row) { final_y_ = row; }
  void cursor_is(int column, int row) { final_x_ = column, final_y_ = row; }

 private:
  void reset_origin(std::string& out);
  void erase_from(int row, std::string& out);
  int drawn_width(const Screen& screen, int y) const;
  void move_band(const Screen& screen, const BandMove& m, std::string& out);
  void moved_rows(const Screen& screen, const BandMove& m);
  bool repairs(const Screen& screen, int y, std::vector<std::uint8_t>& due) const;
  void note_shown(const Screen& screen);
  void paint_row(const Screen& screen, int y, int row, const std::uint8_t* due, std::string& out);
  void paint_run(const Screen& screen, int y, int row, int first, int last, std::string& out);
  int shown_columns(const Screen& screen) const;
  void put_cell(const Cell& cell, char32_t ch, std::string& out);
  void move_to(int x, int y, std::string& out);
  void set_region(int top, int bottom, std::string& out);
  void set_attribute(const Cell& cell, std::string& out);

  int columns_;  // the terminal's
  Placement place_;
  bool utf8_;
  bool origin_reset_ = false;  // DECOM off is due
  // Model rows lo..hi to draw in full at the next paint; rows skip_lo..skip_hi
  // not to draw (a deletion already showed what the terminal has there).
  int full_lo_ = 1, full_hi_ = 0;
  int skip_lo_ = 1, skip_hi_ = 0;
  // What the terminal shows in each model cell: what the model held at the
  // end of the last paint (kUnknown before the first), moved as this paint's
  // own moves moved the terminal's rows. The terminal moves whole rows of its
  // scroll region where the model moved the window's columns only; outside
  // those columns the rows such a move reached (suspect_) are compared with
  // the model. inner_left_..inner_right_: the columns every narrow move of
  // this paint moved.
  std::vector<Cell> shown_;
  std::vector<std::uint8_t> suspect_;
  // Per model row: its terminal row is marked as wrapped into the next.
  std::vector<std::uint8_t> wrapped_;
  bool any_wrapped_ = false;
  bool suspects_ = false;
  int inner_left_ = 1, inner_right_ = 0;
  // What the terminal has; 0 (or -1 for the attribute) when unknown.
  int region_top_ = 0, region_bottom_ = 0;
  int attribute_ = -1;  // a PC attribute, or kDefaultColours
  int cursor_x_ = 0, cursor_y_ = 0;
  // Where the last paint left the cursor.
  int final_x_ = 0, final_y_ = 0;
};

}  // namespace pc::posix
