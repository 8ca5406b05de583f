// What a command's output does to the terminal, as far as the program needs
// to know it afterwards: where the cursor ends, what the screen's cells
// hold (its grid), which of the modes the program relies on are left
// changed, how many questions the command asked the terminal, and whether
// all of it was understood. Fed the same bytes the terminal gets, through
// the VT parser.
//
// Only what tmux and xterm do alike counts as known: where they differ (a
// wrap pending under a line feed or backspace, the column after IL or DL, a
// glyph whose width terminals disagree on) or the parser meets a sequence it
// does not model, the cursor is unknown until an absolute move (CR, CUP,
// CHA, VPA) makes it known again. Cells written while the cursor is unknown
// are unknown in the grid; so is everything after a sequence that is not
// modelled.
//
// Error convention: nothing fails; what is not known is reported as such.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/terminal_grid.h"
#include "platform/screen.h"
#include "platform/vt_parser.h"
#include "platform/window_stream.h"

namespace pc::posix {

class TerminalTracker final : public pc::VtHandler {
 public:
  explicit TerminalTracker(bool utf8) : parser_(*this, utf8), utf8_(utf8) {}

  // A command starts on a terminal of this size, its cursor at x, y (0:
  // unknown), scroll region the whole screen, colours and modes as the
  // program leaves them (replace mode, normal cursor keys and keypad,
  // autowrap on, cursor visible, the normal screen, G0 ASCII, the
  // terminal's own colours). Its row r shows the screen model's row
  // model_rows[r - 1] (see TerminalGrid::start; without them the grid's
  // cells are unknown).
  void start(int columns, int rows, int x, int y, const pc::Screen* screen = nullptr,
             const std::vector<int>* model_rows = nullptr);
  // The colours the terminal has at the start (the handover sets those of
  // the model's cell at the cursor): those of c, or the terminal's own for a
  // CELL_DEFAULT cell.
  void colours_are(const pc::Cell& c);
  void feed(std::string_view bytes);
  // Something beside the output moved the cursor (a stop with the shell's
  // lines, a resize): it is unknown, and so are the cells.
  void lose_cursor() {
    x_ = y_ = 0;
    grid_.forget_all();
  }

  // Whether any byte was written since start.
  bool wrote() const { return wrote_; }
  // Where the cursor is: column 1..columns (the last with a wrap pending),
  // row 1..rows. False when unknown, as after the alternate screen (GNU
  // screen without one puts no cursor back).
  bool cursor(int* x, int* y) const;
  // What sets back the modes the output left changed that the program
  // relies on or that change the keys it reads: the alternate screen, replace
  // mode, cursor keys, keypad, autowrap, cursor visibility, mouse and paste
  // reports, the G0 character set and shift, origin mode (its reset homes
  // the cursor; the painter moves it anyway, and leaves it out with origin
  // false where the cursor is still to be asked). Empty when none changed.
  std::string take_back(bool origin = true) const;
  // Whether the modes are known: false after a sequence that resets modes
  // as each terminal likes (DECSTR, XTRESTORE) or one not modelled; then
  // take_back does not say it all.
  bool modes_known() const { return modes_known_; }
  // Questions asked of the terminal (DSR, DA, DECRQM, window reports, OSC
  // colour queries, DECRQSS, XTGETTCAP): each is answered by one reply.
  int questions() const { return questions_; }
  // The reason the cursor became unknown last (for tests), or empty.
  const std::string& lost_at() const { return lost_at_; }
  // The screen's cells as the output left them (on the normal screen).
  TerminalGrid& grid() { return grid_; }

  // The parser's events.
  void print(char32_t glyph) override;
  void print_ascii(std::string_view run) override;
  void control(unsigned char code) override;
  void esc(std::string_view intermediates, char final) override;
  void csi(char marker, const pc::VtParams& params, std::string_view intermediates,
           char final) override;
  void dcs(char marker, const pc::VtParams& params, std::string_view intermediates, char final,
           std::string_view data) override;
  void osc(std::string_view data) override;

 private:
  enum class Wrap : std::uint8_t { NO, YES, MAYBE };
  void lose(const char* why);
  void lose_modes(const char* why);
  void line_feed();
  void reverse_index();
  void carriage_return();
  void move_x(int x);
  void move_y(int y);
  void tab_forward(int n);
  void private_mode(int mode, bool set);
  void save_cursor();
  void restore_cursor();
  void full_reset();
  void reset_state();
  void edit(char final, const pc::VtParams& p);
  void colours_changed();
  void forget_cells();
  void forget_at_cursor();

  pc::VtParser parser_;
  bool utf8_;
  int columns_ = 80, rows_ = 25;
  int x_ = 0, y_ = 0;  // each 0 when unknown
  Wrap wrap_ = Wrap::NO;
  int top_ = 1, bottom_ = 25;
  bool origin_ = false, autowrap_ = true, newline_mode_ = false;
  bool insert_ = false, cursor_keys_ = false, keypad_ = false, hidden_ = false;
  bool alternate_ = false, alternate_saves_ = false;  // entered by ?1049h
  bool g0_other_ = false, shifted_ = false;
  std::vector<int> reports_on_;  // mouse, focus and paste report modes left on
  struct Saved {
    int x = 0, y = 0;
    Wrap wrap = Wrap::NO;
    bool origin = false;
    bool valid = false;
  } saved_;
  std::vector<std::uint8_t> tabs_;
  bool tabs_known_ = true;
  bool wrote_ = false;
  bool modes_known_ = true;
  int questions_ = 0;
  std::string lost_at_;
  TerminalGrid grid_;
  pc::StreamColours colours_;
  // A glyph's cell and an erased cell in the colours now.
  pc::Cell glyph_{U' ', 0x07, pc::CELL_DEFAULT}, blank_{U' ', 0x07, pc::CELL_DEFAULT};
};

// Whether every terminal shows glyph in this many cells (1 or 2): false for
// a glyph whose width terminals disagree on (emoji, ambiguous East Asian
// widths, combining marks, unassigned code points), which is then asked for.
bool sure_width(char32_t glyph, bool utf8, int* width);

}  // namespace pc::posix
