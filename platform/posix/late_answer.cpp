// The late answer of a terminal in line mode, taken off its input.
#include "platform/posix/late_answer.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "platform/posix/clock.h"
#include "platform/posix/fd_io.h"
#include "platform/posix/terminal.h"

namespace pc::posix {

namespace {

// How long the end waits for an answer still awaited: as long as the
// frame's end waits for one.
constexpr long long kEndWaitMs = 1000;

}  // namespace

LateAnswer::LateAnswer(int fd, bool owned, const termios& found, const Replies& replies,
                       const KeysBack& back, long long until_ms)
    : fd_(fd), owned_(owned), found_(found), quiet_(found), replies_(replies), back_(back), until_ms_(until_ms) {
  quiet_.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  set_modes(fd_, quiet_);
  arm_emergency_modes(fd_, found_);
}

LateAnswer::~LateAnswer() {
  finish();
  if (owned_) ::close(fd_);
}

bool LateAnswer::awaited() const { return !done_ && replies_.outstanding() > 0 && now_ms() < until_ms_; }

void LateAnswer::before_command() { take_out(0, false); }

void LateAnswer::after_command() {
  if (done_) return;
  if (awaited())
    set_modes(fd_, quiet_);
  else
    take_out(0, false);
}

void LateAnswer::suspend() {
  take_out(0, false);
  if (!done_) set_modes(fd_, found_);
}

// Going on after a stop, as after a command: the echo off again while the
// answer is awaited.
void LateAnswer::resume() { after_command(); }

void LateAnswer::finish() {
  if (finished_) return;
  finished_ = true;
  const long long left = std::min(kEndWaitMs, until_ms_ - now_ms());
  take_out(awaited() ? static_cast<int>(left) : 0, true);
  back_.note_lost();
}

// What the terminal holds, and for up to wait_ms what comes while the answer
// is awaited: read in the modes for an answer (in the modes found a part
// line could not be read), the answer taken out, the rest given back in
// order. The start of what may still become the answer waits for its rest
// while the answer is awaited, and so do the keys that came before it (given
// back, they would be read again after it); once it is not awaited (it
// came, its time is over, or last), all that is held is keys and the modes
// are those found from then on.
void LateAnswer::take_out(int wait_ms, bool last) {
  if (done_) return;
  set_modes(fd_, asking_modes(found_));
  std::string keys;
  keys.swap(before_);
  int queued = 0;
  if (wait_ms > 0 || (ioctl(fd_, FIONREAD, &queued) == 0 && queued > 0)) {
    const long long deadline = now_ms() + wait_ms;
    for (;;) {
      const long long left = replies_.outstanding() > 0 ? std::max(0LL, deadline - now_ms()) : 0;
      std::string input;
      // A signal meanwhile is served by the caller, after the modes are back.
      const int got = read_some(fd_, static_cast<int>(left), &input, false);
      if (got < 0) {
        // Gone: nothing goes back to it.
        done_ = true;
        disarm_emergency(fd_);
        return;
      }
      if (got == 0) break;
      replies_.sort(input, false, &keys);
    }
  }
  const bool over = last || !awaited();
  if (over) replies_.release(&keys);
  if (!over && replies_.holding()) {
    before_.swap(keys);
    keys.clear();
  }
  back_.give(fd_, found_, over ? found_ : quiet_, keys);
  if (over) {
    done_ = true;
    disarm_emergency(fd_);
  }
}

}  // namespace pc::posix
