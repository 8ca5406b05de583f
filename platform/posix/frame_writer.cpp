// The frame on a smart terminal: the Terminal draws the model, at most about
// 30 times a second while output goes on (the draw throttle), and at once
// whenever the program waits or hands the terminal over.
#include <memory>
#include <utility>

#include "platform/posix/clock.h"
#include "platform/posix/writer.h"

namespace pc::posix {
namespace {

// Output reaches the terminal through one of two paths: a throttled one, where output_done marks
// it pending and tick draws it once the interval has passed, and a forced one through flush. No
// timer runs here, so output held back stays pending until a later call draws it or hands the
// terminal over. The remaining calls are forwarded to the owned Terminal.
constexpr std::int64_t kDrawIntervalNs = 33'000'000;  // about 30 draws a second

class FrameWriter final : public Writer {
 public:
  // The interval counts from construction, so output in the first 33 ms is held back too.
  FrameWriter(std::unique_ptr<Terminal> terminal, Screen& screen)
      : terminal_(std::move(terminal)), screen_(screen), last_draw_(coarse_now_ns()) {}

  void output_done() override {
    pending_ = true;
    tick();
  }

  void tick() override {
    if (!pending_) return;
    const std::int64_t now = coarse_now_ns();
    // With the last draw at 100 ms, output at 120 ms stays pending and a tick at 133 ms draws it.
    if (now - last_draw_ >= kDrawIntervalNs) {
      terminal_->draw(screen_);
      drawn(now);
    }
  }

  void flush() override {
    terminal_->draw(screen_);
    drawn(coarse_now_ns());
  }

  Handover release() override {
    Handover handover = terminal_->release(screen_);
    // Clearing pending_ keeps a later tick from drawing until output_done is called again.
    drawn(coarse_now_ns());
    return handover;
  }

  void handover_done(bool took) override { terminal_->handover_done(took); }

  void reclaim(bool resized) override {
    // The request must precede the reclaim it applies to.
    if (resized) terminal_->relocate_at_reclaim(true);
    terminal_->reclaim(screen_);
  }

  void stopped_with_command() override { terminal_->relocate_at_reclaim(false); }
  pid_t wait_command(pid_t pid, int* status) override { return terminal_->wait_command(pid, status); }
  bool typed(int sig) const override { return terminal_->typed(sig); }
  void command_stops() override { terminal_->command_stops(); }
  void command_goes_on(bool seen) override { terminal_->command_goes_on(seen); }
  void command_resized() override { terminal_->command_resized(); }

  void suspend() override {
    terminal_->suspend(screen_);
    drawn(coarse_now_ns());
  }
  bool resume(Terminal::Resume how) override { return terminal_->resume(screen_, how); }
  bool resized() override { return terminal_->resized(screen_); }
  bool busy() const override { return terminal_->busy(); }

  void restore() override {
    flush();
    terminal_->restore();
  }

  int getch() override {
    flush();
    return terminal_->read_key();
  }

  bool line_mode() const override { return false; }

 private:
  // tick passes the time read before its draw, while flush reads the clock afterwards, so a slow
  // forced draw does not shorten the next interval.
  void drawn(std::int64_t now) {
    last_draw_ = now;
    pending_ = false;
  }

  std::unique_ptr<Terminal> terminal_;
  // Borrowed: the screen must outlive this writer.
  Screen& screen_;
  std::int64_t last_draw_;
  bool pending_ = false;  // output not drawn yet
};

}  // namespace

std::unique_ptr<Writer> frame_writer(std::unique_ptr<Terminal> terminal, Screen& screen) {
  return std::make_unique<FrameWriter>(std::move(terminal), screen);
}

}  // namespace pc::posix
