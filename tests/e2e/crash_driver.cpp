// Draws in the console as a run does (a window of its own that has scrolled,
// everything sent to the terminal), then overflows its stack, for the
// end-to-end test that a crash puts the terminal back even then.
#include "platform/console.h"
#include "platform/services.h"

namespace {

volatile int g_bottom = -1;  // never reached: the stack ends first

// Deeper and deeper, each call with a frame of its own that stays in use.
int deeper(int depth) {
  if (depth == g_bottom) return 0;
  volatile char frame[512];
  frame[depth % sizeof frame] = static_cast<char>(depth);
  return deeper(depth + 1) + frame[0];
}

}  // namespace

int main() {
  pc::window(3, 4, 60, 10);
  pc::textcolor(14);
  for (int i = 1; i <= 12; ++i) pc::cprintf("line %d\r\n", i);
  pc::sleep(0);  // everything drawn
  return deeper(0);
}
