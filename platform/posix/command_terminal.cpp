// The command's pseudo-terminal and the relay to the real terminal. See
// command_terminal.h. The relay follows the model of sudo's and script's:
// the real terminal is raw while a command runs, so every key reaches the
// command's terminal as a byte and its line discipline decides what the key
// means there.
#include "platform/posix/command_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/fd_io.h"

namespace pc::posix {

namespace {

// How long the relay waits, after a command has ended, for the answers to
// the questions it asked the terminal (so that they reach no later reader):
// as long as a first answer may take, and after a terminal left one
// unanswered, briefly.
constexpr int kAnswerWaitMs = 1000;
constexpr int kLateAnswerWaitMs = 50;
// How often a running command is looked at for a stop (the process's end
// is seen at once through its descriptor; a stop is not).
constexpr int kStopCheckMs = 50;
constexpr int kSuspendCheckMs = 5;  // just after a Ctrl-Z went to it

long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1'000'000;
}

bool is_final(unsigned char c) { return c >= 0x40 && c <= 0x7E; }

}  // namespace

std::size_t answer_length(std::string_view s, bool* partial) {
  *partial = false;
  if (s.empty() || s[0] != '\x1b') return 0;
  if (s.size() == 1) {
    *partial = true;
    return 0;
  }
  const char kind = s[1];
  if (kind == '[') {
    std::size_t i = 2;
    while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x20 &&
           static_cast<unsigned char>(s[i]) <= 0x3F)
      ++i;
    if (i == s.size()) {
      *partial = true;
      return 0;
    }
    const char final = s[i];
    if (!is_final(static_cast<unsigned char>(final))) return 0;
    if (final == 'R' || final == 'c' || final == 'n' || final == 'y' || final == 't') return i + 1;
    return 0;
  }
  if (kind == ']' || kind == 'P') {
    for (std::size_t i = 2; i < s.size(); ++i) {
      if (kind == ']' && s[i] == '\x07') return i + 1;
      if (s[i] == '\x1b') {
        if (i + 1 == s.size()) break;
        return s[i + 1] == '\\' ? i + 2 : 0;
      }
    }
    *partial = true;
    return 0;
  }
  return 0;
}

std::unique_ptr<CommandTerminal> CommandTerminal::open(int fd, bool utf8) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return nullptr;
  char name[128];
  int slave = -1;
  if (grantpt(master) == 0 && unlockpt(master) == 0 && ptsname_r(master, name, sizeof name) == 0)
    slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    ::close(master);
    return nullptr;
  }
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  return std::unique_ptr<CommandTerminal>(new CommandTerminal(fd, master, slave, utf8));
}

CommandTerminal::CommandTerminal(int fd, int master, int slave, bool utf8)
    : fd_(fd), master_(master), slave_(slave), tracker_(utf8) {}

CommandTerminal::~CommandTerminal() {
  if (pidfd_ >= 0) ::close(pidfd_);
  ::close(master_);
  ::close(slave_);
}

void CommandTerminal::sync_size() {
  winsize size{};
  if (ioctl(fd_, TIOCGWINSZ, &size) == 0) ioctl(master_, TIOCSWINSZ, &size);
}

void CommandTerminal::prepare(const termios& modes, const std::string& keys) {
  tcsetattr(slave_, TCSANOW, &modes);
  sync_size();
  to_command_ = keys + take_typed_after() + to_command_;
}

void CommandTerminal::begin(int columns, int rows, int x, int y) {
  tracker_.start(columns, rows, x, y);
  interrupt_typed_ = quit_typed_ = suspend_typed_ = false;
  answers_ = 0;
  answer_tail_.clear();
  flush_keys();
}

bool CommandTerminal::typed(int sig) const {
  return sig == SIGINT ? interrupt_typed_ : sig == SIGQUIT ? quit_typed_ : false;
}

// What the command wrote and the terminal has not been given yet; *more
// when a read filled the buffer (more may wait).
void CommandTerminal::pass_output(bool* more) {
  *more = false;
  char buffer[65536];
  const ssize_t n = ::read(master_, buffer, sizeof buffer);
  if (n <= 0) return;
  tracker_.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
  if (!gone_ && write_all(fd_, buffer, static_cast<std::size_t>(n)) != 0) gone_ = true;
  *more = n == static_cast<ssize_t>(sizeof buffer);
}

// Counts the answers to the command's questions among the keys passed on,
// so that only those still due are waited for when it ends.
void CommandTerminal::count_answers(std::string_view keys) {
  if (tracker_.questions() <= answers_ && answer_tail_.empty()) return;
  std::string s = answer_tail_ + std::string(keys);
  answer_tail_.clear();
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\x1b') continue;
    bool partial;
    const std::size_t n = answer_length(std::string_view(s).substr(i), &partial);
    if (partial) {
      if (s.size() - i < 256) answer_tail_ = s.substr(i);
      return;
    }
    if (n > 0) {
      ++answers_;
      i += n - 1;
    }
  }
}

void CommandTerminal::pass_keys() {
  char buffer[4096];
  const ssize_t n = ::read(fd_, buffer, sizeof buffer);
  if (n <= 0) {
    if (n == 0 || (errno != EINTR && errno != EAGAIN)) gone_ = true;
    return;
  }
  const std::string_view keys(buffer, static_cast<std::size_t>(n));
  // A key the command's line discipline turns into a signal: the keyboard's.
  termios modes;
  if (tcgetattr(slave_, &modes) == 0 && (modes.c_lflag & ISIG)) {
    for (char c : keys) {
      const cc_t k = static_cast<cc_t>(c);
      if (k == _POSIX_VDISABLE) continue;
      if (k == modes.c_cc[VINTR]) interrupt_typed_ = true;
      if (k == modes.c_cc[VQUIT]) quit_typed_ = true;
      if (k == modes.c_cc[VSUSP]) suspend_typed_ = true;
    }
  }
  count_answers(keys);
  to_command_.append(keys);
  flush_keys();
}

// As much of the keys as the command's terminal takes now.
void CommandTerminal::flush_keys() {
  while (!to_command_.empty()) {
    const ssize_t n = ::write(master_, to_command_.data(), to_command_.size());
    if (n <= 0) return;  // full (EAGAIN), or interrupted: later
    to_command_.erase(0, static_cast<std::size_t>(n));
  }
}

pid_t CommandTerminal::wait(pid_t pid, int* status) {
  if (watched_ != pid) {
    if (pidfd_ >= 0) ::close(pidfd_);
    pidfd_ = -1;
#ifdef SYS_pidfd_open
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#endif
    watched_ = pid;
  }
  for (;;) {
    const pid_t r = ::waitpid(pid, status, WNOHANG | WUNTRACED);
    if (r == pid) {
      if (!WIFSTOPPED(*status)) finish();
      return r;
    }
    if (r < 0 && errno != EINTR) return r;
    pollfd fds[3];
    int count = 0;
    fds[count++] = pollfd{master_, static_cast<short>(POLLIN | (to_command_.empty() ? 0 : POLLOUT)), 0};
    fds[count++] = pollfd{gone_ ? -1 : fd_, POLLIN, 0};
    if (pidfd_ >= 0) fds[count++] = pollfd{pidfd_, POLLIN, 0};
    const int timeout = suspend_typed_ ? kSuspendCheckMs : kStopCheckMs;
    const int n = ::poll(fds, static_cast<nfds_t>(count), timeout);
    if (n < 0) {
      if (errno == EINTR) return -1;
      continue;
    }
    if (fds[0].revents & POLLIN) {
      bool more = true;
      while (more) pass_output(&more);
    }
    if (fds[0].revents & POLLOUT) flush_keys();
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) pass_keys();
    if (n == 0) suspend_typed_ = false;
  }
}

// The command has ended: the rest of its output (a read of the pseudo-
// terminal waits for what the command's last writes put on their way), then
// the answers to its questions, which are nobody's now.
void CommandTerminal::finish() {
  if (pidfd_ >= 0) {
    ::close(pidfd_);
    pidfd_ = -1;
  }
  watched_ = -1;
  bool more = true;
  while (more) pass_output(&more);
  if (gone_ || tracker_.questions() <= answers_) return;
  const long long deadline = now_ms() + (answering_ ? kAnswerWaitMs : kLateAnswerWaitMs);
  std::string input = answer_tail_;
  answer_tail_.clear();
  while (tracker_.questions() > answers_) {
    const long long left = deadline - now_ms();
    if (left <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char buffer[4096];
    const ssize_t got = ::read(fd_, buffer, sizeof buffer);
    if (got <= 0) break;
    input.append(buffer, static_cast<std::size_t>(got));
    // Answers are taken out, keys kept; an answer cut off waits for more.
    std::string keys;
    std::size_t i = 0;
    while (i < input.size()) {
      if (input[i] == '\x1b' && tracker_.questions() > answers_) {
        bool partial;
        const std::size_t len = answer_length(std::string_view(input).substr(i), &partial);
        if (partial) break;
        if (len > 0) {
          ++answers_;
          i += len;
          continue;
        }
      }
      keys.push_back(input[i++]);
    }
    typed_after_ += keys;
    input.erase(0, i);
  }
  typed_after_ += input;
  answering_ = tracker_.questions() <= answers_;
}

void CommandTerminal::continued() {
  sync_size();
  tracker_.lose_cursor();
  const pid_t foreground = tcgetpgrp(slave_);
  if (foreground > 0) ::kill(-foreground, SIGCONT);
}

void CommandTerminal::resized() {
  sync_size();
  tracker_.lose_cursor();
}

std::string CommandTerminal::take_unread() {
  termios modes;
  if (tcgetattr(slave_, &modes) != 0) return {};
  // Non-canonical, so that a line not ended is read as well.
  termios raw = modes;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  tcsetattr(slave_, TCSANOW, &raw);
  std::string keys = to_command_;
  to_command_.clear();
  std::string unread;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(slave_, buffer, sizeof buffer);
    if (n <= 0) break;
    unread.append(buffer, static_cast<std::size_t>(n));
  }
  tcsetattr(slave_, TCSANOW, &modes);
  return unread + keys + take_typed_after();
}

}  // namespace pc::posix
