#include "platform/lines.h"

#include <algorithm>
#include <utility>

namespace pc {

Lines::Lines(Screen& screen, std::string_view line_end, std::function<void(const std::string&)> send)
    : screen_(screen), line_end_(line_end), send_(std::move(send)) {
  screen_.set_row_listener(this);
}

void Lines::row_left(int row, Screen::Leave how) {
  const bool wrapped = how != Screen::Leave::LINE_FEED;
  if (screen_.row_changed(row)) {
    emit(row, wrapped, how == Screen::Leave::WIDE_WRAP ? screen_.win_right() - 1 : screen_.win_right());
    screen_.clear_row_changes(row);
  } else if (continued_ && !wrapped) {
    out_ += line_end_;
    continued_ = false;
  }
  if (out_.size() > 1 << 16) flush();
}

void Lines::flush_point() {
  for (int y = 1; y <= screen_.rows(); ++y)
    if (screen_.row_changed(y)) emit(y, false, screen_.win_right());
  if (continued_) out_ += line_end_;
  continued_ = false;
  screen_.clear_changes();
  flush();
}

void Lines::flush() {
  if (!out_.empty()) send_(out_);
  out_.clear();
}

// Writes the row's cells from the window's left edge up to column last (a
// wrapped row in full, since its blanks belong to the line that goes on;
// else up to the last cell a text wrote, so a name's own trailing blanks
// stay and padding goes). The window is the whole screen unless the
// terminal lost its frame during the run; then the frame's sides stay out.
void Lines::emit(int row, bool wrapped, int last) {
  const int first = screen_.win_left();
  if (!wrapped) {
    // On a row with the frame's sides the row's written extent is the
    // side's: then no blank at the row's end counts as written.
    const bool side = screen_.frame().sides_on(row);
    last = std::min(last, screen_.written_extent(row));
    while (last >= first && screen_.at(last, row).ch == U' ' &&
           (side || (screen_.at(last, row).flags & CELL_DEFAULT)))
      --last;
  }
  if (last < first) last = first - 1;
  for (int x = first; x <= last; ++x) {
    const Cell& c = screen_.at(x, row);
    if (c.flags & CELL_WIDE_RIGHT) continue;
    append_utf8(out_, c.ch);
  }
  if (wrapped) {
    continued_ = true;
  } else if (last >= first || continued_) {
    out_ += line_end_;
    continued_ = false;
  }
}

}  // namespace pc
