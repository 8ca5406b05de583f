// The command's pseudo-terminal and the relay to the real terminal. See
// command_terminal.h. The relay follows the model of sudo's and script's:
// the real terminal is raw while a command runs, so every key reaches the
// command's terminal as a byte and its line discipline decides what the key
// means there.
#include "platform/posix/command_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/posix/clock.h"
#include "platform/posix/fd_io.h"
#include "platform/posix/terminal_input.h"

namespace pc::posix {

namespace {

// How long the relay waits, after a command has ended, for the answers to
// the questions it asked the terminal (so that they reach no later reader):
// as long as a first answer may take (answers_take), and after a terminal
// left one unanswered, briefly.
constexpr int kLateAnswerWaitMs = 50;
// How long the start of an escape sequence from the real terminal waits for
// its rest while an answer to the program's question is due (as a key
// reader waits for a key's sequence).
constexpr int kHeldKeysMs = 50;
// What the session's process needs for the next start, in memory it
// shares with the program: the handover's bytes and modes, the interpreter
// and the command.
constexpr std::size_t kAreaSize = 1 << 20;

// The session's messages: a start (with the directory's descriptor), and
// its answers: started or not, then each stop and the end.
enum : int { kStarted, kFailed, kStatus };
struct Reply {
  int kind;
  pid_t pid;
  int value;  // the reason, or the wait status
  int took;   // the terminal took the handover's bytes
};

// Sends one message, with a descriptor when fd is not negative.
bool send_message(int socket, const void* data, std::size_t size, int fd) {
  iovec iov{const_cast<void*>(data), size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
  }
  for (;;) {
    const ssize_t n = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(size)) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// Receives one message (and its descriptor, else *fd is -1): its size, 0
// at the other end's end, -1 on an error (EINTR is the caller's).
ssize_t receive_message(int socket, void* data, std::size_t size, int* fd) {
  iovec iov{data, size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
  if (fd) *fd = -1;
  if (n > 0 && fd) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
        std::memcpy(fd, CMSG_DATA(c), sizeof(int));
  }
  return n;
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

std::unique_ptr<CommandTerminal> CommandTerminal::open(int fd, bool utf8, const bool replace[3]) {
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
  std::unique_ptr<CommandTerminal> terminal(new CommandTerminal(fd, master, slave, utf8));
  for (int i = 0; i < 3; ++i) terminal->replace_[i] = replace[i];
  if (!terminal->start_session()) return nullptr;
  return terminal;
}

CommandTerminal::CommandTerminal(int fd, int master, int slave, bool utf8)
    : fd_(fd), master_(master), slave_(slave), tracker_(utf8) {}

struct Area {
  std::size_t bytes, shell, command;  // the lengths of each in data, in order
  termios modes;
  int watch;
  bool pinned;         // the session's process is kept on one CPU:
  cpu_set_t affinity;  // the command gets the program's CPUs instead
  char data[1];
};

CommandTerminal::~CommandTerminal() {
  if (socket_ >= 0) ::close(socket_);  // the session's process ends
  if (area_) munmap(area_, kAreaSize);
  ::close(master_);
  ::close(slave_);
}

// The session's process, made by fork at the first command. Where the fork
// cannot be had, commands get the real terminal.
bool CommandTerminal::start_session() {
  void* area = mmap(nullptr, kAreaSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) return false;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    munmap(area, kAreaSize);
    return false;
  }
  area_ = static_cast<Area*>(area);
  sigset_t all, old;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &old);
  const pid_t pid = fork();
  if (pid == 0) {
    ::close(pair[0]);
    socket_ = pair[1];
    session_main();
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
  ::close(pair[1]);
  if (pid < 0) {
    ::close(pair[0]);
    munmap(area, kAreaSize);
    area_ = nullptr;
    return false;
  }
  socket_ = pair[0];
  session_ = pid;
  return true;
}

// The session's process: it leads the command terminal's session, and
// starts each command as a process group of its own in the terminal's
// foreground, in the directory the program sends; its own signals are those
// every command gets, which they inherit. Then it reports the command's
// stops and its end. It ends when
// the program does (its end of the socket closes, or the terminal hangs up).
void CommandTerminal::session_main() {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    signal(sig, ignored_at_start(sig) ? SIG_IGN : SIG_DFL);
  }
  // SIGTTOU stays blocked (see take_foreground); each command's new process
  // unblocks every signal before it becomes the interpreter.
  sigset_t ttou;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  sigprocmask(SIG_SETMASK, &ttou, nullptr);
  // Nothing of the program's but what starts commands: a pipe's end held
  // here would keep its reader from ever seeing its end.
  int keep[3] = {fd_, slave_, socket_};
  std::sort(keep, keep + 3);
  unsigned from = 3;
  for (int k : keep) {
    if (k < 3) continue;
    if (static_cast<unsigned>(k) > from) syscall(SYS_close_range, from, static_cast<unsigned>(k) - 1, 0);
    from = static_cast<unsigned>(k) + 1;
  }
  syscall(SYS_close_range, from, ~0U, 0);
  session_ = setsid();
  ioctl(slave_, TIOCSCTTY, 0);
  for (;;) {
    int request, directory;
    const ssize_t n = receive_message(socket_, &request, sizeof request, &directory);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) _exit(0);
    Reply reply{kFailed, -1, 0, 1};
    if (directory < 0 || fchdir(directory) != 0) reply.value = directory < 0 ? EBADF : errno;
    if (directory >= 0) ::close(directory);
    Area& a = *area_;
    Handover handover;
    handover.fd = fd_;
    handover.bytes.assign(a.data, a.bytes);
    handover.modes = a.modes;
    const std::string shell(a.data + a.bytes, a.shell), command(a.data + a.bytes + a.shell, a.command);
    pid_t pid = -1;
    if (reply.value == 0) {
      // Its new process hands the terminal over just before it becomes the
      // interpreter, as a command started by the program itself does.
      const Started started = start_in_group(shell.c_str(), command.c_str(), handover, slave_, replace_,
                                             a.pinned ? &a.affinity : nullptr);
      reply.took = started.terminal_took;
      reply.value = started.error;
      pid = started.pid;
    } else {
      reply.took = perform_handover(handover);
    }
    if (reply.value == 0) {
      reply.kind = kStarted;
      reply.pid = pid;
    }
    if (!send_message(socket_, &reply, sizeof reply, -1)) _exit(0);
    if (reply.kind != kStarted) continue;
    for (;;) {
      int status;
      const pid_t r = ::waitpid(pid, &status, WUNTRACED);
      if (r < 0 && errno == EINTR) continue;
      Reply news{kStatus, pid, r == pid ? status : 0, 1};
      if (!send_message(socket_, &news, sizeof news, -1)) _exit(0);
      if (r != pid || !WIFSTOPPED(status)) break;
    }
    take_foreground();
  }
}

// The command has ended: the terminal's foreground is this process's group
// again, so that no later hang-up reaches the groups it left (when this
// process ends, the kernel hangs up the pseudo-terminal's foreground group;
// a job that a non-interactive interpreter left in the background is of
// the command's group). On the real terminal, as here, such jobs live on.
// (SIGTTOU is blocked here: a process outside the foreground may take it.)
void CommandTerminal::take_foreground() {
  const pid_t own = session_;
  ioctl(slave_, TIOCSPGRP, &own);
}

Started CommandTerminal::start(const char* shell, const char* command, const Handover& handover) {
  Started started;
  if (session_ <= 0) {
    started.error = EAGAIN;
    started.terminal_took = perform_handover(handover);
    return started;
  }
  Area& a = *area_;
  const std::size_t shell_length = std::strlen(shell), command_length = std::strlen(command);
  const std::size_t room = kAreaSize - offsetof(Area, data);
  if (shell_length + command_length > room) {
    started.error = E2BIG;
    started.terminal_took = perform_handover(handover);
    return started;
  }
  std::size_t bytes = handover.bytes.size();
  if (bytes + shell_length + command_length > room) {
    // Too much to pass: written from here.
    started.terminal_took = write_all(handover.fd, handover.bytes.data(), bytes) == 0;
    bytes = 0;
  } else {
    std::memcpy(a.data, handover.bytes.data(), bytes);
  }
  a.bytes = bytes;
  a.shell = shell_length;
  a.command = command_length;
  std::memcpy(a.data + bytes, shell, shell_length);
  std::memcpy(a.data + bytes + shell_length, command, command_length);
  a.modes = handover.modes;
  a.watch = handover.watch;
  follow_me();
  const int directory = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  const int request = 0;
  const bool sent = directory >= 0 && send_message(socket_, &request, sizeof request, directory);
  if (directory >= 0) ::close(directory);
  Reply reply{kFailed, -1, EAGAIN, 1};
  ssize_t n = 0;
  if (sent) {
    do n = receive_message(socket_, &reply, sizeof reply, nullptr);
    while (n < 0 && errno == EINTR);
  }
  if (!sent || n != static_cast<ssize_t>(sizeof reply)) {
    // The session's process has gone: no more commands start here.
    ::close(socket_);
    socket_ = -1;
    session_ = -1;
    started.error = EAGAIN;
    if (!sent) started.terminal_took = perform_handover(handover) && started.terminal_took;
    return started;
  }
  started.terminal_took = started.terminal_took && reply.took != 0;
  if (reply.kind != kStarted) {
    started.error = reply.value;
    return started;
  }
  started.pid = reply.pid;
  running_ = reply.pid;
  return started;
}

// The session's process runs on the CPU the program runs on now. Each
// start and each end is a message from one process to the other while the
// sender goes on to wait for the answer: on one CPU the receiver runs as
// soon as the sender sleeps, where a wake on another CPU costs tens of
// microseconds each way (several per command). The command itself gets the
// CPUs the program has. Where the program's CPUs cannot be known or the
// session's process cannot be moved, it stays where the system puts it.
void CommandTerminal::follow_me() {
  if (!pinning_) return;
  Area& a = *area_;
  cpu_set_t program;
  const int cpu = sched_getcpu();
  if (sched_getaffinity(0, sizeof program, &program) == 0 && cpu >= 0 && cpu < CPU_SETSIZE) {
    a.affinity = program;
    if (cpu == session_cpu_) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (sched_setaffinity(session_, sizeof one, &one) == 0) {
      session_cpu_ = cpu;
      a.pinned = true;
      return;
    }
  }
  // From now on it runs where the system puts it: on the program's CPUs as
  // last known, or, where it cannot be moved back, its commands are.
  pinning_ = false;
  if (a.pinned && sched_setaffinity(session_, sizeof a.affinity, &a.affinity) == 0) a.pinned = false;
}

// A stop or the end of the command, reported by the session's process.
bool CommandTerminal::status_came(pid_t pid, int* status) {
  Reply news;
  const ssize_t n = receive_message(socket_, &news, sizeof news, nullptr);
  if (n < 0 && errno == EINTR) return false;
  if (n != static_cast<ssize_t>(sizeof news)) {
    // The session's process has gone, and the command's news with it.
    ::close(socket_);
    socket_ = -1;
    session_ = -1;
    *status = 0;
    return true;
  }
  if (news.pid != pid) return false;
  *status = news.value;
  return true;
}

void CommandTerminal::sync_size() {
  winsize size{}, now{};
  if (ioctl(fd_, TIOCGWINSZ, &size) != 0) return;
  if (ioctl(master_, TIOCGWINSZ, &now) == 0 && now.ws_row == size.ws_row && now.ws_col == size.ws_col &&
      now.ws_xpixel == size.ws_xpixel && now.ws_ypixel == size.ws_ypixel)
    return;
  ioctl(master_, TIOCSWINSZ, &size);
}

namespace {

bool same_modes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

}  // namespace

void CommandTerminal::prepare(const termios& modes, const std::string& keys) {
  // Each command gets the modes found, whatever the last one left; setting
  // them costs more than looking.
  termios now;
  if (tcgetattr(slave_, &now) != 0 || !same_modes(now, modes)) tcsetattr(slave_, TCSANOW, &modes);
  found_ = modes;
  sync_size();
  to_command_ = keys + take_typed_after() + to_command_;
}

void CommandTerminal::begin(int columns, int rows, int x, int y, const pc::Screen* screen,
                            const std::vector<int>* model_rows, const pc::Cell* colours) {
  tracker_.start(columns, rows, x, y, screen, model_rows);
  if (colours) tracker_.colours_are(*colours);
  resized_x_ = resized_y_ = 0;
  resized_ = wrote_since_resize_ = false;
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
  if (resized_) wrote_since_resize_ = true;
  // The terminal first: it draws these bytes while the tracker follows them.
  if (!gone_ && write_all(fd_, buffer, static_cast<std::size_t>(n)) != 0) gone_ = true;
  tracker_.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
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

// What came from the real terminal, without the answers to the program's
// own questions (and with the start of one held back until its rest comes).
std::string CommandTerminal::program_sorted(std::string_view input) {
  if (!program_answers_ || !program_answers_->expecting()) return std::string(input);
  std::string keys;
  program_answers_->sort(input, false, &keys);
  return keys;
}

void CommandTerminal::pass_keys() {
  char buffer[4096];
  const ssize_t n = ::read(fd_, buffer, sizeof buffer);
  if (n <= 0) {
    if (n == 0 || (errno != EINTR && errno != EAGAIN)) gone_ = true;
    return;
  }
  take_keys(program_sorted(std::string_view(buffer, static_cast<std::size_t>(n))));
}

void CommandTerminal::take_keys(std::string keys) {
  if (keys.empty()) return;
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
  for (;;) {
    if (socket_ < 0) {
      errno = ECHILD;
      return -1;
    }
    pollfd fds[3] = {
        {master_, static_cast<short>(POLLIN | (to_command_.empty() ? 0 : POLLOUT)), 0},
        {gone_ ? -1 : fd_, POLLIN, 0},
        {socket_, POLLIN, 0},
    };
    // The start of what may be an answer to the program's question waits
    // briefly for its rest; then it is keys.
    const bool held = program_answers_ && program_answers_->holding();
    const int n = ::poll(fds, 3, held ? kHeldKeysMs : -1);
    if (n < 0) {
      if (errno == EINTR) return -1;
      continue;
    }
    if (n == 0 && held) {
      std::string keys;
      program_answers_->release(&keys);
      take_keys(std::move(keys));
      continue;
    }
    if (fds[0].revents & POLLIN) {
      bool more = true;
      while (more) pass_output(&more);
    }
    if (fds[0].revents & POLLOUT) flush_keys();
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) pass_keys();
    if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) {
      if (status_came(pid, status)) {
        if (!WIFSTOPPED(*status)) finish();
        return pid;
      }
    }
  }
}

// The command has ended: the rest of its output (a read of the pseudo-
// terminal waits for what the command's last writes put on their way), then
// the answers to its questions, which are nobody's now.
void CommandTerminal::finish() {
  running_ = -1;
  bool more = true;
  while (more) pass_output(&more);
  if (gone_ || tracker_.questions() <= answers_) return;
  const long long deadline = now_ms() + (answering_ ? answer_wait_ms_ : kLateAnswerWaitMs);
  std::string input = answer_tail_;
  answer_tail_.clear();
  while (tracker_.questions() > answers_) {
    const long long left = deadline - now_ms();
    if (left <= 0) break;
    // A signal meanwhile is the caller's, once the command's end is told.
    std::string read;
    const int got = read_some(fd_, static_cast<int>(left), &read, false);
    if (got < 0) gone_ = true;
    if (got <= 0) break;
    input += program_sorted(read);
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
    keep_typed_after(keys);
    input.erase(0, i);
  }
  keep_typed_after(input);
  answering_ = tracker_.questions() <= answers_;
}

// Keys typed after the command ended, while the relay waited for the
// answers to its questions (the real terminal raw): a key that makes a
// signal in the modes found is no key for the next reader but that signal,
// as at any other time between commands; the keys around it stay in order.
void CommandTerminal::keep_typed_after(std::string_view keys) {
  const bool signal_keys = (found_.c_lflag & ISIG) != 0;
  for (const char c : keys) {
    const cc_t k = static_cast<cc_t>(c);
    int sig = 0;
    if (signal_keys && k != _POSIX_VDISABLE)
      sig = k == found_.c_cc[VINTR] ? SIGINT : k == found_.c_cc[VQUIT] ? SIGQUIT : k == found_.c_cc[VSUSP] ? SIGTSTP : 0;
    if (sig)
      signals_after_.push_back(sig);
    else
      typed_after_.push_back(c);
  }
}

void CommandTerminal::continued(bool seen) {
  sync_size();
  if (seen) tracker_.lose_cursor();
  // The command's group (and, should it have made groups of its own, the
  // one in the terminal's foreground): a stop of the command's own making
  // stopped it, and nobody else continues it.
  if (running_ > 0) ::kill(-running_, SIGCONT);
  pid_t foreground = -1;
  if (ioctl(master_, TIOCGPGRP, &foreground) == 0 && foreground > 0 && foreground != running_)
    ::kill(-foreground, SIGCONT);
}

void CommandTerminal::resized() {
  sync_size();
  if (!resized_ && !tracker_.cursor(&resized_x_, &resized_y_)) resized_x_ = resized_y_ = 0;
  resized_ = true;
  tracker_.lose_cursor();
}

bool CommandTerminal::cursor_at_resize(int* x, int* y) const {
  if (!resized_ || wrote_since_resize_ || resized_x_ == 0) return false;
  *x = resized_x_;
  *y = resized_y_;
  return true;
}

bool CommandTerminal::cursor_at_stop(int* x, int* y) {
  if (!tracker_.cursor(x, y)) return false;
  termios modes;
  if (!suspend_typed_ || *x < 3 || tcgetattr(slave_, &modes) != 0 ||
      (modes.c_lflag & (ECHO | ECHOCTL)) != (ECHO | ECHOCTL) || modes.c_cc[VSUSP] >= 0x20)
    return true;
  const pc::Cell* cells = grid().row(*y);
  if (cells[*x - 3].ch == U'^' && cells[*x - 2].ch == static_cast<char32_t>(modes.c_cc[VSUSP] + 0x40)) {
    *x -= 2;
    // The echo is the line discipline's, not the command's output: the
    // model keeps what it had there (a frame's border, say).
    grid().forget_cells(*y, *x, *x + 1);
  }
  return true;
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
