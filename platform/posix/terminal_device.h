// The terminal on a device that is already open, and the locale test; the
// host's start-up (Terminal::open) and the tests use them.
#pragma once

#include <memory>

#include "platform/posix/terminal.h"

namespace pc::posix {

// A smart terminal on fd (a terminal device, kept open by the caller) of the
// given size; its present modes count as the modes found. The terminal is
// asked for its cursor at once; nullptr (modes as found) when it does not
// answer within about a second. With give_back, keys go back to the input
// queue through it (0 when taken) instead of TIOCSTI.
std::unique_ptr<Terminal> terminal_on_device(int fd, int columns, int rows, bool utf8,
                                             int (*give_back)(int fd, char byte) = nullptr);

// Whether glyphs go out as UTF-8, from the locale's names: the first
// non-empty of LC_ALL, LC_CTYPE and LANG names UTF-8 ("UTF-8" or "utf8", any
// case), or the locale's code set (nl_langinfo CODESET, may be null) is UTF-8.
bool locale_is_utf8(const char* lc_all, const char* lc_ctype, const char* lang,
                    const char* codeset);

}  // namespace pc::posix
