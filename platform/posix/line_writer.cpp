// Line mode, and the program's own lines: the screen model's rows written
// out to standard output as plain text.
#include <cerrno>
#include <memory>
#include <string>

#include "platform/console.h"
#include "platform/lines.h"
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

// See line_writer in writer.h. After the first failed write nothing more goes
// out.
class LineWriter final : public Writer {
 public:
  LineWriter(Screen& screen, std::unique_ptr<LateAnswer> late)
      : lines_(screen, "\n", [this](const std::string& text) { write_out(text); }), late_(std::move(late)) {}

  void flush() override { lines_.flush(); }
  Handover release() override {
    lines_.flush_point();
    if (late_) late_->before_command();
    return {};
  }
  void reclaim(bool) override {
    if (late_) late_->after_command();
  }
  void suspend() override {
    lines_.flush();
    if (late_) late_->suspend();
  }
  bool resume(Terminal::Resume) override {
    if (late_) late_->resume();
    return true;
  }
  void restore() override {
    lines_.flush_point();
    if (late_) late_->finish();
  }
  int getch() override {
    lines_.flush_point();
    return read_key_from_stdin();
  }
  bool line_mode() const override { return true; }

 private:
  void write_out(const std::string& text) {
    if (!gone_ && output_closed_at_start()) {
      gone_ = true;
      write_failed(EBADF);
    }
    if (!gone_ && !write_output(text.data(), text.size())) gone_ = true;
  }

  Lines lines_;
  std::unique_ptr<LateAnswer> late_;
  bool gone_ = false;
};

}  // namespace

std::unique_ptr<Writer> line_writer(Screen& screen, std::unique_ptr<LateAnswer> late) {
  return std::make_unique<LineWriter>(screen, std::move(late));
}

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
