// Stand-in so that everything links before the terminal lands: line mode
// everywhere. The terminal's real implementation replaces this file whole.
#include <unistd.h>

#include "platform/posix/terminal.h"

namespace pc::posix {
std::unique_ptr<Terminal> Terminal::open() { return nullptr; }
int read_key_from_stdin() {
  unsigned char c;
  return ::read(0, &c, 1) == 1 ? c : 26;
}
void terminal_emergency_restore() {}
}  // namespace pc::posix
