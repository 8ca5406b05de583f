// The terminal's cells under a command's output. See terminal_grid.h.
#include "platform/posix/terminal_grid.h"

#include <algorithm>
#include <cstring>

namespace pc::posix {

namespace {

constexpr pc::Cell kUnknownCell{U' ', 0x07, TerminalGrid::kUnknown};
constexpr std::uint8_t kHalves = pc::CELL_WIDE_LEFT | pc::CELL_WIDE_RIGHT;

}  // namespace

// Cells n from cells on, each c: copied from a row of them, which is much
// faster than writing each cell (a scroll blanks a whole row per line).
void TerminalGrid::fill(pc::Cell* cells, int n, pc::Cell c) {
  if (n <= 0) return;
  if (fill_.size() != static_cast<std::size_t>(columns_) || fill_[0].ch != c.ch || fill_[0].attr != c.attr ||
      fill_[0].flags != c.flags)
    fill_.assign(static_cast<std::size_t>(columns_), c);
  std::memcpy(static_cast<void*>(cells), fill_.data(), static_cast<std::size_t>(n) * sizeof(pc::Cell));
}

void TerminalGrid::start(int columns, int rows, const pc::Screen* screen,
                         const std::vector<int>* model_rows) {
  columns_ = std::max(columns, 1);
  rows_ = std::max(rows, 1);
  screen_ = screen;
  model_rows_ = model_rows;
  hidden_ = false;
  forgotten_ = false;
  const std::size_t size = static_cast<std::size_t>(columns_) * static_cast<std::size_t>(rows_);
  if (cells_.size() != size) cells_.assign(size, kUnknownCell);
  line_.resize(static_cast<std::size_t>(rows_));
  source_.resize(static_cast<std::size_t>(rows_));
  wrapped_.assign(static_cast<std::size_t>(rows_), 0);
  for (int y = 1; y <= rows_; ++y) {
    line_[static_cast<std::size_t>(y - 1)] = y - 1;
    int from = 0;
    if (screen && model_rows && static_cast<std::size_t>(y) <= model_rows->size())
      from = (*model_rows)[static_cast<std::size_t>(y - 1)];
    source_[static_cast<std::size_t>(y - 1)] = from > 0 && from <= screen->rows() ? from : -1;
  }
}

// The line's cells become its own: copied from the model row it still
// shows, or filled as unknown.
void TerminalGrid::own(int line) {
  int& source = source_[static_cast<std::size_t>(line)];
  if (source == 0) return;
  pc::Cell* cells = &cells_[static_cast<std::size_t>(line) * static_cast<std::size_t>(columns_)];
  int x = 1;
  if (source > 0) {
    const int shown = std::min(columns_, screen_->columns());
    for (; x <= shown; ++x) cells[x - 1] = screen_->at(x, source);
    // A double-width glyph the terminal had no room for was drawn otherwise.
    if (shown < screen_->columns() && (cells[shown - 1].flags & pc::CELL_WIDE_LEFT))
      cells[shown - 1] = kUnknownCell;
  }
  fill(cells + (x - 1), columns_ - x + 1, kUnknownCell);
  source = 0;
}

pc::Cell* TerminalGrid::cells_of(int y) {
  const int line = line_[static_cast<std::size_t>(y - 1)];
  own(line);
  return &cells_[static_cast<std::size_t>(line) * static_cast<std::size_t>(columns_)];
}

// Whether column x of the row holds the second half of a double-width glyph
// whose first half is left of it: an edge there cuts the glyph in two.
bool TerminalGrid::splits_wide(const pc::Cell* row, int x) const {
  return x >= 2 && x <= columns_ && (row[x - 1].flags & pc::CELL_WIDE_RIGHT);
}

void TerminalGrid::put_cell(pc::Cell* row, int x, const pc::Cell& c) {
  pc::Cell& old = row[x - 1];
  if ((old.flags & pc::CELL_WIDE_RIGHT) && x > 1) {
    row[x - 2].ch = U' ';
    row[x - 2].flags &= static_cast<std::uint8_t>(~kHalves);
  }
  if ((old.flags & pc::CELL_WIDE_LEFT) && x < columns_) {
    row[x].ch = U' ';
    row[x].flags &= static_cast<std::uint8_t>(~kHalves);
  }
  old = c;
}

void TerminalGrid::put(int x, int y, const pc::Cell& c, int width) {
  if (hidden_ || y < 1 || y > rows_ || x < 1 || x > columns_) return;
  forgotten_ = false;
  pc::Cell* row = cells_of(y);
  if (width == 2 && x < columns_) {
    put_cell(row, x, pc::Cell{c.ch, c.attr, static_cast<std::uint8_t>(c.flags | pc::CELL_WIDE_LEFT)});
    put_cell(row, x + 1, pc::Cell{c.ch, c.attr, static_cast<std::uint8_t>(c.flags | pc::CELL_WIDE_RIGHT)});
    return;
  }
  put_cell(row, x, c);
}

void TerminalGrid::put_ascii(int x, int y, std::string_view run, const pc::Cell& c) {
  const int last = x + static_cast<int>(run.size()) - 1;
  if (hidden_ || y < 1 || y > rows_ || x < 1 || last > columns_ || run.empty()) return;
  forgotten_ = false;
  pc::Cell* row = cells_of(y);
  // A double-width glyph the run's edges cut in two loses its other half
  // (put_cell of a half over itself blanks its partner).
  if ((row[x - 1].flags & pc::CELL_WIDE_RIGHT) && x > 1) put_cell(row, x, row[x - 1]);
  if ((row[last - 1].flags & pc::CELL_WIDE_LEFT) && last < columns_) put_cell(row, last, row[last - 1]);
  pc::Cell* cell = row + (x - 1);
  for (char ch : run) *cell++ = pc::Cell{static_cast<unsigned char>(ch), c.attr, c.flags};
}

void TerminalGrid::erase(int y, int x, int to, pc::Cell blank) {
  if (hidden_ || y < 1 || y > rows_) return;
  forgotten_ = false;
  x = std::max(x, 1);
  to = std::min(to, columns_);
  if (x > to) return;
  pc::Cell* row = cells_of(y);
  // Terminals differ on the half of a glyph an erase leaves.
  if (splits_wide(row, x) || splits_wide(row, to + 1)) {
    forget_row(y);
    return;
  }
  fill(row + (x - 1), to - x + 1, blank);
}

void TerminalGrid::insert_cells(int y, int x, int n, pc::Cell blank) {
  if (hidden_ || y < 1 || y > rows_ || x < 1 || x > columns_ || n < 1) return;
  forgotten_ = false;
  n = std::min(n, columns_ - x + 1);
  pc::Cell* row = cells_of(y);
  if (splits_wide(row, x) || splits_wide(row, columns_ - n + 1)) {
    forget_row(y);
    return;
  }
  std::copy_backward(row + (x - 1), row + (columns_ - n), row + columns_);
  fill(row + (x - 1), n, blank);
}

void TerminalGrid::delete_cells(int y, int x, int n, pc::Cell blank) {
  if (hidden_ || y < 1 || y > rows_ || x < 1 || x > columns_ || n < 1) return;
  forgotten_ = false;
  n = std::min(n, columns_ - x + 1);
  pc::Cell* row = cells_of(y);
  if (splits_wide(row, x) || splits_wide(row, x + n)) {
    forget_row(y);
    return;
  }
  std::copy(row + (x - 1 + n), row + columns_, row + (x - 1));
  fill(row + (columns_ - n), n, blank);
}

void TerminalGrid::scroll_up(int top, int bottom, int n, pc::Cell blank) {
  if (hidden_ || top < 1 || bottom > rows_ || top > bottom || n < 1) return;
  forgotten_ = false;
  n = std::min(n, bottom - top + 1);
  auto first = line_.begin() + (top - 1), last = line_.begin() + bottom;
  std::rotate(first, first + n, last);
  for (int y = bottom - n + 1; y <= bottom; ++y) {
    const int line = line_[static_cast<std::size_t>(y - 1)];
    source_[static_cast<std::size_t>(line)] = 0;
    wrapped_[static_cast<std::size_t>(line)] = 0;  // a new row of the terminal's
    pc::Cell* row = &cells_[static_cast<std::size_t>(line) * static_cast<std::size_t>(columns_)];
    fill(row, columns_, blank);
  }
}

void TerminalGrid::scroll_down(int top, int bottom, int n, pc::Cell blank) {
  if (hidden_ || top < 1 || bottom > rows_ || top > bottom || n < 1) return;
  forgotten_ = false;
  n = std::min(n, bottom - top + 1);
  auto first = line_.begin() + (top - 1), last = line_.begin() + bottom;
  std::rotate(first, last - n, last);
  for (int y = top; y < top + n; ++y) {
    const int line = line_[static_cast<std::size_t>(y - 1)];
    source_[static_cast<std::size_t>(line)] = 0;
    wrapped_[static_cast<std::size_t>(line)] = 0;  // a new row of the terminal's
    pc::Cell* row = &cells_[static_cast<std::size_t>(line) * static_cast<std::size_t>(columns_)];
    fill(row, columns_, blank);
  }
}

void TerminalGrid::clear(pc::Cell blank) {
  if (hidden_) return;
  forgotten_ = false;
  std::fill(cells_.begin(), cells_.end(), blank);
  std::fill(source_.begin(), source_.end(), 0);
  std::fill(wrapped_.begin(), wrapped_.end(), 0);
}

void TerminalGrid::wrapped(int y) {
  if (hidden_ || y < 1 || y > rows_) return;
  wrapped_[static_cast<std::size_t>(line_[static_cast<std::size_t>(y - 1)])] = 1;
}

void TerminalGrid::forget_row(int y) {
  if (hidden_ || y < 1 || y > rows_) return;
  source_[static_cast<std::size_t>(line_[static_cast<std::size_t>(y - 1)])] = -1;
}

void TerminalGrid::forget_cells(int y, int first, int last) {
  if (hidden_ || y < 1 || y > rows_) return;
  first = std::max(first, 1);
  last = std::min(last, columns_);
  if (first > last) return;
  fill(cells_of(y) + (first - 1), last - first + 1, kUnknownCell);
}

void TerminalGrid::forget_all() {
  // Output that keeps the cursor unknown forgets at every glyph: once is
  // enough until something is known again.
  if (hidden_ || forgotten_) return;
  std::fill(source_.begin(), source_.end(), -1);
  forgotten_ = true;
}

bool TerminalGrid::as_seeded(int y) const {
  if (y < 1 || y > rows_ || !model_rows_ || static_cast<std::size_t>(y) > model_rows_->size()) return false;
  const int source = source_[static_cast<std::size_t>(line_[static_cast<std::size_t>(y - 1)])];
  return source > 0 && source == (*model_rows_)[static_cast<std::size_t>(y - 1)];
}

const pc::Cell* TerminalGrid::row(int y) { return cells_of(y); }

void TerminalGrid::settle() {
  for (int y = 1; y <= rows_; ++y)
    if (!as_seeded(y)) own(line_[static_cast<std::size_t>(y - 1)]);
}

}  // namespace pc::posix
