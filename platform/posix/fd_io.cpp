#include "platform/posix/fd_io.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pc::posix {

int write_all(int fd, const void* p, std::size_t n, bool (*stop)(), std::size_t* written) {
  const int saved = errno;
  const char* const start = static_cast<const char*>(p);
  const char* at = start;
  int error = 0;
  while (n > 0) {
    const ssize_t w = ::write(fd, at, n);
    if (w > 0) {
      at += w;
      n -= static_cast<std::size_t>(w);
      continue;
    }
    if (w == 0) {
      error = EIO;
      break;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd out{fd, POLLOUT, 0};
      if (::poll(&out, 1, -1) >= 0 || errno != EINTR) continue;
    }
    if (errno == EINTR) {
      if (stop && stop()) {
        error = EINTR;
        break;
      }
      continue;
    }
    error = errno;
    break;
  }
  if (written) *written = static_cast<std::size_t>(at - start);
  errno = saved;
  return error;
}

namespace {

#if defined(__linux__) && (defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || \
                           defined(__arm__) || defined(__riscv))
// The kernel's own record of a terminal's modes on these machines (its
// generic layout): the C library's without the speeds, which the kernel
// keeps in c_cflag, and with 19 control characters.
struct KernelModes {
  tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
  cc_t c_line;
  cc_t c_cc[19];
};

// The modes in one call: the C library's tcsetattr reads them before and
// after (three calls), a check for modes a pseudo-terminal silently refuses,
// which the program never asks for (its modes come from the terminal's own).
int put_modes(int fd, const termios& modes) {
  KernelModes k{};
  k.c_iflag = modes.c_iflag;
  k.c_oflag = modes.c_oflag;
  k.c_cflag = modes.c_cflag;
  k.c_lflag = modes.c_lflag;
  k.c_line = modes.c_line;
  static_assert(sizeof modes.c_cc >= sizeof k.c_cc);
  std::memcpy(k.c_cc, modes.c_cc, sizeof k.c_cc);
  return ::ioctl(fd, TCSETS, &k);
}
#else
int put_modes(int fd, const termios& modes) { return tcsetattr(fd, TCSANOW, &modes); }
#endif

}  // namespace

bool set_modes(int fd, const termios& modes) {
  const int saved = errno;
  int r;
  while ((r = put_modes(fd, modes)) != 0 && errno == EINTR) {
  }
  errno = saved;
  return r == 0;
}

}  // namespace pc::posix
