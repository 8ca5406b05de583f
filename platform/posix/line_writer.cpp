// Line mode, and the program's own lines: the screen model's rows written
// out to standard output as plain text.
#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

#include "platform/console.h"
#include "platform/posix/fd_io.h"
#include "platform/posix/host.h"
#include "platform/posix/writer.h"

namespace pc::posix {
namespace {

// Writes the bytes to standard output, waiting while a descriptor a command
// made non-blocking (the pipe's file description is shared) is full. False,
// with the failure reported, when they cannot all go out; a termination that
// arrives meanwhile gives the rest up.
bool write_output(const char* p, std::size_t n) {
  const int error = write_all(1, p, n, termination_pending);
  if (error != 0 && error != EINTR) write_failed(error);
  return error == 0;
}

// See line_writer in writer.h. Rows go out through the model's row listener.
class LineWriter final : public Writer, Screen::RowListener {
 public:
  explicit LineWriter(Screen& screen) : screen_(screen) { screen_.set_row_listener(this); }

  void flush() override { write_out(); }
  void release(Handover*) override { flush_point(); }
  void suspend() override { write_out(); }
  void restore() override { flush_point(); }
  int getch() override {
    flush_point();
    return read_key_from_stdin();
  }
  bool line_mode() const override { return true; }

  void row_left(int row, Screen::Leave how) override {
    const bool wrapped = how != Screen::Leave::LINE_FEED;
    if (screen_.row_changed(row)) {
      emit(row, wrapped, how == Screen::Leave::WIDE_WRAP ? screen_.win_right() - 1 : screen_.win_right());
      screen_.clear_row_changes(row);
    } else if (continued_ && !wrapped) {
      out_ += '\n';
      continued_ = false;
    }
    if (out_.size() > 1 << 16) write_out();
  }

  // Every changed row, top to bottom, ends as a line; the buffer goes out.
  void flush_point() {
    for (int y = 1; y <= screen_.rows(); ++y)
      if (screen_.row_changed(y)) emit(y, false, screen_.win_right());
    if (continued_) out_ += '\n';
    continued_ = false;
    screen_.clear_changes();
    write_out();
  }

  // After the first failed write nothing more goes out.
  void write_out() {
    if (!out_.empty() && !gone_ && output_closed_at_start()) {
      gone_ = true;
      write_failed(EBADF);
    }
    if (!gone_ && !write_output(out_.data(), out_.size())) gone_ = true;
    out_.clear();
  }

 private:
  // Writes the row's cells from the window's left edge up to column last (a
  // wrapped row in full, since its blanks belong to the line that goes on;
  // else up to the last cell a text wrote, so a name's own trailing blanks
  // stay and padding goes). The window is the whole screen unless the
  // terminal lost its frame during the run; then the frame's sides stay out.
  void emit(int row, bool wrapped, int last) {
    const int first = screen_.win_left();
    if (!wrapped) {
      // What was written beyond the window's right edge is the frame's side:
      // then no blank at the row's end counts as written.
      const bool side = screen_.written_extent(row) > screen_.win_right();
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
      out_ += '\n';
      continued_ = false;
    }
  }

  Screen& screen_;
  std::string out_;
  bool continued_ = false;
  bool gone_ = false;
};

}  // namespace

std::unique_ptr<Writer> line_writer(Screen& screen) { return std::make_unique<LineWriter>(screen); }

}  // namespace pc::posix

namespace pc {

void print_line(const char* text) {
  if (posix::output_closed_at_start()) {
    posix::write_failed(EBADF);
    return;
  }
  std::string line(text);
  line += '\n';
  posix::write_output(line.data(), line.size());
}

}  // namespace pc
