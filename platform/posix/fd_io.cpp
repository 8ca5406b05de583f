#include "platform/posix/fd_io.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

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

bool set_modes(int fd, const termios& modes) {
  const int saved = errno;
  int r;
  while ((r = tcsetattr(fd, TCSANOW, &modes)) != 0 && errno == EINTR) {
  }
  errno = saved;
  return r == 0;
}

}  // namespace pc::posix
