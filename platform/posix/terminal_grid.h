// The cells of the real terminal's screen as a command's output leaves them:
// the grid the tracker applies the output to (glyphs, erases, insertions and
// deletions, scrolls), starting from what the screen model says the terminal
// showed when the command started. A cell whose content is not known (the
// tracker lost the cursor before something was written, a sequence the
// tracker does not model drew, a row the model did not show) is marked
// unknown; the model keeps its own for it.
//
// Rows are copied from the model only when the output first changes them or
// moves them, so that a command that writes nothing, or a few lines, costs
// little; a scroll moves row indices, not cells.
//
// Coordinates are the terminal's, 1-based. Nothing fails: a request outside
// the grid is ignored.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/screen.h"

namespace pc::posix {

class TerminalGrid {
 public:
  // A flag of Cell::flags that only the grid uses: the cell's content is not
  // known.
  static constexpr std::uint8_t kUnknown = 0x80;

  // The command starts on a terminal of columns x rows whose row r shows
  // the model's row model_rows[r - 1] of screen (0: a row the model does not
  // hold), as far as the model's columns go; both must stay unchanged until
  // the grid has been taken. Without a screen every cell is unknown.
  void start(int columns, int rows, const pc::Screen* screen, const std::vector<int>* model_rows);

  int columns() const { return columns_; }
  int rows() const { return rows_; }

  // While the alternate screen is shown nothing the output does reaches the
  // normal screen's cells, which this grid holds.
  void set_hidden(bool hidden) { hidden_ = hidden; }

  // A glyph of width 1 or 2 in cell (x, y) (and x + 1), in c's colours; a
  // double-width glyph that loses a half loses the other too.
  void put(int x, int y, const pc::Cell& c, int width);
  // Printable ASCII from cell (x, y), a cell a byte, within the row, in c's
  // colours (as put of each).
  void put_ascii(int x, int y, std::string_view run, const pc::Cell& c);
  // Cells x..to of row y blank in blank's colours.
  void erase(int y, int x, int to, pc::Cell blank);
  // ICH and DCH: n cells inserted (blank) at x, the rest moving right and
  // off the row's end; or deleted at x, the rest moving left, blanks coming
  // in at the end.
  void insert_cells(int y, int x, int n, pc::Cell blank);
  void delete_cells(int y, int x, int n, pc::Cell blank);
  // Rows top..bottom move up (or down) n, the rows freed blank in blank's
  // colours: a scroll of the region, IL and DL.
  void scroll_up(int top, int bottom, int n, pc::Cell blank);
  void scroll_down(int top, int bottom, int n, pc::Cell blank);
  // Every cell blank, known (a full reset).
  void clear(pc::Cell blank);
  // The output wrapped from the last column of row y to the next row:
  // terminals that rewrap their rows when their width changes keep that
  // mark under whatever is drawn over the row later, and join the row with
  // the next one.
  void wrapped(int y);
  // Row y, or every row, unknown from now on.
  void forget_row(int y);
  // Cells first..last of row y unknown from now on (what the terminal shows
  // there is not the output's): the model keeps its own there.
  void forget_cells(int y, int first, int last);
  void forget_all();

  // Whether row y holds what the model's row model_rows[y - 1] holds and
  // the output changed nothing in it: there is nothing to take.
  bool as_seeded(int y) const;
  // The cells of row y (columns() of them), each known or marked kUnknown.
  // The rows moved from elsewhere are copied from the model first: call it
  // for every row before the model changes.
  const pc::Cell* row(int y);
  // Every row's cells made the grid's own, before the model takes them.
  void settle();

  // Each model row (of the rows the model had on the terminal) that stands
  // on a terminal row the output wrapped from: wrapped(y) hears of it.
  template <class Wrapped>
  void wrapped_rows(Wrapped&& wrapped) const {
    if (!model_rows_) return;
    const int rows = std::min(rows_, static_cast<int>(model_rows_->size()));
    for (int r = 1; r <= rows; ++r) {
      const int y = (*model_rows_)[static_cast<std::size_t>(r - 1)];
      if (y > 0 && wrapped_[static_cast<std::size_t>(line_[static_cast<std::size_t>(r - 1)])]) wrapped(y);
    }
  }

  // The model takes every cell the grid knows of the rows it had on the
  // terminal (Screen::take_row); shown(y, first, last) hears of each run of
  // model row y's columns taken.
  template <class Shown>
  void take_into(pc::Screen& screen, Shown&& shown) {
    if (screen_ != &screen || !model_rows_) return;
    settle();
    const int columns = std::min(columns_, screen.columns());
    const int rows = std::min(rows_, static_cast<int>(model_rows_->size()));
    for (int r = 1; r <= rows; ++r) {
      const int y = (*model_rows_)[static_cast<std::size_t>(r - 1)];
      if (y <= 0 || y > screen.rows() || as_seeded(r)) continue;
      const pc::Cell* cells = row(r);
      for (int x = 1; x <= columns; ++x) {
        if (cells[x - 1].flags & kUnknown) continue;
        int last = x;
        while (last < columns && !(cells[last].flags & kUnknown)) ++last;
        screen.take_row(y, x, last, cells + (x - 1));
        shown(y, x, last);
        x = last;
      }
    }
  }

 private:
  pc::Cell* cells_of(int y);
  void own(int line);
  bool splits_wide(const pc::Cell* row, int x) const;
  void put_cell(pc::Cell* row, int x, const pc::Cell& c);
  void fill(pc::Cell* cells, int n, pc::Cell c);

  int columns_ = 0, rows_ = 0;
  const pc::Screen* screen_ = nullptr;
  const std::vector<int>* model_rows_ = nullptr;
  bool hidden_ = false;
  bool forgotten_ = false;  // every row unknown, nothing known since
  std::vector<pc::Cell> cells_;  // rows_ lines of columns_ cells, in any order
  std::vector<int> line_;        // the line (0-based) that row y shows: line_[y - 1]
  // Per line: the model row its cells are still to be copied from (a row the
  // output has not changed), 0 when the line's cells are its own, -1 when
  // unknown and not yet filled.
  std::vector<int> source_;
  std::vector<std::uint8_t> wrapped_;  // per line: the output wrapped from it
  std::vector<pc::Cell> fill_;  // a row of the cell fill() wrote last
};

}  // namespace pc::posix
