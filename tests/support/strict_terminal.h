// The tests' oracle for what the terminal writer sends: a strict terminal
// that plays the painter's bytes as tmux and xterm do, and the rules by which
// a terminal shows a cell of the screen model. The unit tests and the fuzz
// target both judge the painter by it.
//
// The rules here are the tests' own: what a glyph looks like on a terminal,
// which code points no terminal shows by themselves, the ASCII stand-ins and
// the PC colours of an SGR are written out again rather than taken from the
// painter, so that a fault there shows as a difference. Only the model's
// width table (which glyphs take two cells) is shared: the model lays out its
// cells by it, and a terminal that counted otherwise would be another
// terminal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/screen.h"

namespace pc::test {

// A C0 control, DEL or a C1 control.
bool is_control(char32_t cp);

// Whether no terminal shows cp as a glyph of its own in its cells: controls,
// surrogates, code points past U+10FFFF, non-characters, line and paragraph
// separators, bidirectional isolates, zero-width marks.
bool unshowable(char32_t cp);

// The glyph a terminal shows for one cell's character: itself, or U+FFFD for
// what no terminal shows; on a terminal that is not UTF-8 the ASCII stand-in
// ('+', '=', '|', '-' for box lines, a space for a no-break space, '?' for
// anything else not ASCII).
char32_t shown_glyph(char32_t ch, bool utf8);

// Decodes one UTF-8 sequence (shortest form, no surrogates, at most
// U+10FFFF): its length, or 0 for bytes that are not UTF-8.
int decode_utf8(std::string_view bytes, char32_t* cp);

constexpr char32_t kRightHalf = 0xFFFFFFFF;  // the second cell of a wide glyph
constexpr char32_t kFreed = 0xFFFFFFFE;      // a cell a scroll or DL freed
constexpr int kDefaultColours = -1;          // the terminal's own colours

// A cell as a terminal shows it: a glyph (or kRightHalf, kFreed) in a PC
// attribute's colours or the terminal's own.
struct Shown {
  char32_t ch = U' ';
  int colour = kDefaultColours;
  bool operator==(const Shown&) const = default;
};

// What a terminal shows for the model's cell x,y. A half of a double-width
// glyph without its partner (a band move in a window narrower than the
// screen can split one at the window's edge) is drawn alone: a right half
// blank, a left half as U+FFFD; a right half beside some left half is drawn
// with it, in the left half's colours. A double-width glyph in a cell not
// marked as one of its halves is U+FFFD.
Shown shown_cell(const pc::Screen& model, int x, int y, bool utf8);

// Plays bytes as tmux and xterm do and records a fault for anything the
// painter must not send or rely on: a raw control byte (but BEL), bytes that
// are not UTF-8 (or not ASCII on an ASCII terminal), a glyph no terminal
// shows, a pending wrap taken, a glyph scrolling the screen, a wide glyph in
// the last column, a glyph or erase at a column a DL left unsure (tmux keeps
// the column, xterm goes to column 1), a DECRC of a cursor no DECSC saved
// (or one the alternate screen may have taken), DL outside the scroll
// region, a CUP or DECSTBM off the screen, an SGR that does not start from a
// reset, an erase in colours other than the terminal's own, and every
// sequence it does not know. Cells a scroll or DL frees hold kFreed: the terminals fill them
// differently, so a painter that relies on them shows up.
//
// Known: CUP, SGR 0/5/30-37/40-47/90-97, DECSTBM, IND, DL, EL and ED (to the
// end), DECSC/DECRC, DECTCEM, DECAWM, DECOM off (it homes the cursor), IRM
// off, DECCKM off, DECKPNM, and the alternate screen (?1049h/l).
class StrictTerminal {
 public:
  StrictTerminal(int columns, int rows, bool utf8 = true);

  // Plays the bytes; returns the number of bells among them.
  int feed(std::string_view bytes);
  // Plays a command's output as tmux and xterm do, which may hold anything:
  // text (a wrap pending at the last column taken at the next glyph, the
  // screen scrolling), CR, LF, BS, TAB, BEL, CUP, CUU, CUD, CUF, CUB, CHA,
  // VPA, IND, NEL, RI, DECSC, DECRC, ED, EL, ECH, ICH, DCH, IL, DL, SU, SD,
  // DECSTBM, IRM, SGR (the 16 colours, the 256 colours' first 16, bold,
  // blink, reverse, the terminal's own), the alternate screen (?1049), and
  // device control strings (skipped). An erase, a scroll and an insertion
  // blank in the background colour. Each call is a command's whole output,
  // starting in the colours the terminal has. Anything else is a fault: the
  // oracle does not know it.
  void feed_output(std::string_view bytes);

  const Shown& at(int x, int y) const { return cells_[index(x, y)]; }
  int columns() const { return columns_; }
  int rows() const { return rows_; }
  bool utf8() const { return utf8_; }
  int x() const { return x_; }
  int y() const { return y_; }
  bool pending_wrap() const { return pending_; }
  bool column_unsure() const { return unsure_; }
  int bells() const { return bells_; }
  const std::vector<std::string>& faults() const { return faults_; }

 private:
  std::size_t index(int x, int y) const { return static_cast<std::size_t>((y - 1) * columns_ + (x - 1)); }
  Shown& cell(int x, int y) { return cells_[index(x, y)]; }
  void fault(std::string what);
  std::size_t escape(std::string_view s, std::size_t i);
  void csi(std::string_view params, char final, std::string_view whole);
  void private_mode(std::string_view params, char final, std::string_view whole);
  void sgr(const std::vector<int>& n, std::string_view whole);
  void erase(int from_x, int y, int to_x);
  void scroll_up(int from, int count);
  void break_wide(int x, int y);
  void glyph(char32_t cp);
  std::size_t output_escape(std::string_view s, std::size_t i);
  void output_csi(std::string_view params, char final, std::string_view whole);
  void output_sgr(const std::vector<int>& n);
  Shown blank() const;
  void scroll_down(int from, int count);

  int columns_, rows_;
  bool utf8_;
  std::vector<Shown> cells_;
  int x_ = 1, y_ = 1;
  bool pending_ = false;
  bool unsure_ = false;  // the column after a DL, where terminals differ
  bool autowrap_ = true;
  int top_ = 1, bottom_;
  int colour_ = kDefaultColours;
  struct Saved {
    int x = 1, y = 1, colour = kDefaultColours;
    bool unsure = false;
    bool valid = false;  // saved by a DECSC since the start
  } saved_;
  // The normal screen and its cursor while the alternate screen is shown.
  bool alternate_ = false;
  std::vector<Shown> normal_;
  Saved normal_cursor_;
  int bells_ = 0;
  std::vector<std::string> faults_;
  // Playing a command's output: its SGR state and modes.
  bool output_ = false;
  int fg_ = -1, bg_ = -1;  // ANSI-ordered PC colours, -1 the terminal's own
  bool bold_ = false, blink_ = false, reverse_ = false, insert_ = false;
};

// Empty when the terminal shows what the model holds (the cells both have,
// as shown_cell says), with no fault, and its cursor at the model's (inside
// the screen), sure and without a pending wrap; else what differs.
std::string differences(const StrictTerminal& terminal, const pc::Screen& model);

// Bytes for a message: printable ASCII as it is, the rest as \xNN (the first
// 48 bytes).
std::string printable(std::string_view bytes);

}  // namespace pc::test
