// The two system-call loops every part of this host shares: writing all of a
// buffer, and setting a terminal's modes. Both are async-signal-safe (only
// write, poll and the ioctl that sets modes; errno is kept), so that a crash
// signal's handler and a child about to become a command may call them too. Each returns what
// happened; what to do about it is the caller's.
#pragma once

#include <termios.h>

#include <cstddef>

namespace pc::posix {

// Writes all n bytes at p to fd. A signal that interrupts the write (EINTR) is
// retried, unless stop is given and returns true then; a descriptor that is
// non-blocking and full (EAGAIN, as when a command made a shared pipe
// non-blocking) is waited on with poll until it takes more, under the same
// rule. Returns 0 when every byte went out; else the error that stopped it:
// the write's own (EPIPE, EIO, EBADF, ...), EINTR when stop said so, or EIO
// for a write that took nothing. When written is given, it is set to the
// bytes that went out, all or not.
int write_all(int fd, const void* p, std::size_t n, bool (*stop)() = nullptr,
              std::size_t* written = nullptr);

// Puts modes on the terminal fd now, again as long as a signal interrupts it.
// Whether the terminal took them.
bool set_modes(int fd, const termios& modes);

}  // namespace pc::posix
