// The screen model: the grid of cells that holds the truth of what the program
// wrote, with the cursor, the text window and the current attribute, and the
// rules of PC console output. It needs no terminal; the host's writers read it.
//
// Coordinates are 1-based screen positions unless a name says "window".
// Nothing here fails: requests the console ignores are ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pc {

struct Cell {
  char32_t ch = U' ';      // the glyph, as a Unicode code point
  std::uint8_t attr = 0x07;  // PC attribute: fg bits 0-3, bg 4-6, blink 7
  std::uint8_t flags = 0;    // CELL_* bits
};

enum : std::uint8_t {
  // The terminal's own colours: a cell the program never wrote, blanked in
  // the colours of such a cell, or a glyph a command wrote in them. attr is
  // not used for it.
  CELL_DEFAULT = 1,
  // The left and right halves of a double-width glyph; the right half's ch
  // is the same glyph and is never drawn by itself.
  CELL_WIDE_LEFT = 2,
  CELL_WIDE_RIGHT = 4,
};

// How many cells a glyph takes: 2 for East Asian wide and fullwidth forms,
// 0 for combining marks and other glyphs a terminal would not advance over,
// 1 otherwise. Writers draw a 0-width glyph with a stand-in in one cell.
int glyph_width(char32_t ch);

// Decodes one UTF-8 sequence at s (n > 0 bytes left) into *out. Returns its
// length, or 0 when the byte at s does not begin a valid, shortest-form
// sequence of a code point (surrogates and values above U+10FFFF are invalid).
int decode_utf8(const unsigned char* s, std::size_t n, char32_t* out);

// The glyph that inserted text shows for the character at s (n > 0 bytes
// left), and in *length the bytes it takes: a UTF-8 character as itself, a
// control character (C0 or DEL) as its PC glyph, a C1 control as U+FFFD, and
// a byte that does not begin a valid sequence as its code-page-437 glyph.
char32_t text_glyph(const unsigned char* s, std::size_t n, int* length);

// Appends the UTF-8 form of ch.
void append_utf8(std::string& out, char32_t ch);

// The glyph of a code-page-437 code (0-255): control codes have their PC
// glyphs (1 is U+263A, 27 is U+2190, ...), 201 is U+2554 and so on.
char32_t cp437_glyph(unsigned char code);
// The reverse: the code whose glyph is ch (32 for the blank, which code 0
// shows too), or -1 when code page 437 has no such glyph.
int cp437_code(char32_t ch);
// A character typed beyond ASCII as the PC's key: its code (128-255), or '?'
// when none of those codes has it for its glyph.
int cp437_key(char32_t ch);

// What a scroll of the window or a deleted row did: the window's rows
// from+count..bottom moved up to from..bottom-count within the window's
// columns left..right, and the band's bottom count rows were blanked; cells
// outside the window stayed. A scroll has from == top; a deleted row has
// from == the cursor's row. The cells the move gave new content are marked
// changed where their content came from a changed cell (a changed cell moves
// with its row) and on the blanked rows; a writer that performs the move its
// own way repairs what that way gets wrong (see Painter).
struct BandMove {
  int top, bottom;  // the band: the window's rows
  int left, right;  // the window's columns
  int from;
  int count;
};

// The frame around the text window, as the console records it when the
// program sets its window: the rows from the title (two above the window) to
// the bottom border (one below), within the screen, with the frame's sides on
// the rows between the borders. No frame (first > last) while the window is
// the whole screen.
struct Frame {
  int first = 1, last = 0;

  bool framed() const { return first <= last; }
  // Whether row y is one of the window's, between the two borders, where the
  // frame's sides stand beside the window.
  bool sides_on(int y) const { return framed() && first + 1 < y && y < last; }
};

class Screen {
 public:
  // A screen of columns x rows, every cell CELL_DEFAULT and unchanged, the
  // window the whole screen, the cursor at (1,1), attribute 7 (light grey on
  // black).
  Screen(int columns, int rows);

  int columns() const { return columns_; }
  int rows() const { return rows_; }

  // The console operations (window coordinates where the console says so).
  void window(int left, int top, int right, int bottom);
  void gotoxy(int x, int y);
  int wherex() const { return cx_ - left_ + 1; }
  int wherey() const { return cy_ - top_ + 1; }
  void textcolor(int colour);
  void textbackground(int colour);
  void clrscr();
  void clreol();
  void delline();

  // putch: one code-page-437 code; 13, 10, 8 and 7 act, the rest are glyphs.
  void put_code(unsigned char code);
  // Text that a format inserts: every character a glyph, none acts. UTF-8 where
  // valid; each other byte is its code-page-437 glyph.
  void put_text(std::string_view bytes);
  // Blanks that pad a field: written like text, but they do not count as
  // written (see written_extent).
  void put_padding(int count);
  // A format's own text: bytes 13, 10, 8 and 7 act as in put_code, the rest is
  // read as put_text reads it.
  void put_literal(std::string_view bytes);
  // A command's whole output, as the window shows it (see WindowStream, which
  // reads output that comes in parts).
  void put_stream(std::string_view bytes);
  // One glyph at the cursor, as text shows it.
  void put_glyph(char32_t ch) { write_glyph(ch); }
  // The cursor to the window's left edge; one column left, not past it; a
  // line feed.
  void carriage_return() { act(13); }
  void backspace() { act(8); }
  void new_line() { act(10); }
  // Blanks to the next column that is a multiple of 8 from the window's left
  // edge (at least one).
  void tab();
  // Blanks in the current attribute within the window's row: from the cursor
  // to the right edge (0), from the left edge to the cursor (1), or the whole
  // row (2). The cursor stays.
  void erase_in_line(int mode);
  void set_attribute(std::uint8_t attr) { attr_ = attr; }

  // The frame around the window (see Frame); the console records it.
  const Frame& frame() const { return frame_; }
  void set_frame(const Frame& frame) { frame_ = frame; }

  // Window and cursor in screen coordinates.
  int win_left() const { return left_; }
  int win_top() const { return top_; }
  int win_right() const { return right_; }
  int win_bottom() const { return bottom_; }
  int cursor_x() const { return cx_; }
  int cursor_y() const { return cy_; }
  std::uint8_t attribute() const { return attr_; }
  // Puts the cursor where the terminal says it is (after a command wrote to
  // the screen), clamped to the screen.
  void set_cursor(int x, int y);
  // What the terminal shows in columns first..last of row y since a command
  // wrote there (cells[0] for column first): the model holds it from now on
  // as what the terminal shows, not as changes to draw. A half of a double-
  // width glyph that has lost its partner is blanked (and drawn).
  void take_row(int y, int first, int last, const Cell* cells);

  const Cell& at(int x, int y) const { return cells_[index(x, y)]; }
  // The last column of row y that a glyph was written into since the row was
  // blanked there (0: none), so that blanks a text wrote are told from blanks
  // nobody wrote.
  int written_extent(int y) const { return extent_[y - 1]; }

  // Change tracking for the writers. A cell is changed when the terminal may
  // show it otherwise than the model; band moves are listed in order.
  bool changed(int x, int y) const { return changed_[index(x, y)] != 0; }
  bool row_changed(int y) const { return row_changed_[y - 1] != 0; }
  void clear_row_changes(int y);
  void touch_row(int y);  // every cell of row y changed
  void clear_changes();  // every cell unchanged, no band moves, no bells
  const std::vector<BandMove>& band_moves() const { return moves_; }
  int bells() const { return bells_; }

  // How the cursor left a row: by a line feed, by passing the window's right
  // edge, or ahead of a double-width glyph that did not fit in the row's last
  // cell (which stays as it was).
  enum class Leave { LINE_FEED, WRAP, WIDE_WRAP };
  // Called when the cursor leaves its row by a line feed or a wrap, before
  // anything scrolls; row is the row it leaves.
  class RowListener {
   public:
    virtual void row_left(int row, Leave how) = 0;

   protected:
    ~RowListener() = default;
  };
  void set_row_listener(RowListener* listener) { listener_ = listener; }
  // On a borrowed terminal: rows that a move of the whole screen's width
  // frees (the start's line feeds, the end's deletions) are blank in the
  // terminal's own colours, not in those of the row's first cell (a rule of
  // the PC's screen memory that would leave the terminal coloured).
  void set_plain_freed_rows(bool plain) { plain_freed_rows_ = plain; }

 private:
  int index(int x, int y) const { return (y - 1) * columns_ + (x - 1); }
  void write_glyph(char32_t ch);
  std::size_t put_ascii_run(const unsigned char* s, std::size_t n, bool padding);
  void act(unsigned char code);
  void after_glyph();
  void line_feed();
  void scroll_window();
  void move_band_up(int from);
  void put_cell(int x, int y, Cell c);
  void blank(int x, int y, Cell c);
  void mark(int x, int y);
  void blanked(int y, int from, int to);
  void split_wide_at_edges(int y);

  int columns_, rows_;
  std::vector<Cell> cells_;
  std::vector<std::uint8_t> changed_;
  std::vector<std::uint8_t> row_changed_;
  std::vector<int> extent_;
  std::vector<BandMove> moves_;
  int bells_ = 0;
  int left_ = 1, top_ = 1, right_, bottom_;
  int cx_ = 1, cy_ = 1;
  std::uint8_t attr_ = 0x07;
  RowListener* listener_ = nullptr;
  bool plain_freed_rows_ = false;
  Frame frame_;
};

}  // namespace pc
