// The parser the relay follows commands' output with, and the tracker with
// its grid of the terminal's cells, against libvterm doing the same job: its
// state layer (the cursor after the output) and its screen layer (the cells
// too), on the same bytes: coloured listing lines, plain lines, a full-screen
// redraw.
//
//   g++ -O2 -std=c++20 -I. bench/vtparse.cpp platform/vt_parser.cpp \
//       platform/posix/terminal_tracker.cpp platform/posix/terminal_grid.cpp \
//       platform/window_stream.cpp platform/screen.cpp -lvterm -o /tmp/vtparse && /tmp/vtparse
#include <time.h>
#include <vterm.h>

#include <cstdio>
#include <string>

#include "platform/posix/terminal_tracker.h"

namespace {

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

std::string corpus() {
  std::string s;
  for (int i = 0; i < 200000; ++i) {
    if (i % 3 == 0)
      s += "-rw-r--r-- 1 user user  4096 Dec 25 12:00 \x1b[01;34mdirectory-" + std::to_string(i) +
           "\x1b[0m\r\n";
    else if (i % 3 == 1)
      s += "plain output line number " + std::to_string(i) + " with some words in it\r\n";
    else
      s += "\x1b[" + std::to_string(i % 25 + 1) + ";1H\x1b[K\x1b[7mstatus\x1b[m\tx\b\r";
  }
  return s;
}

}  // namespace

int main() {
  const std::string bytes = corpus();
  const double mb = bytes.size() / 1e6;
  for (int round = 0; round < 3; ++round) {
    double t0 = now();
    pc::posix::TerminalTracker tracker(true);
    tracker.start(80, 25, 1, 1);
    for (std::size_t at = 0; at < bytes.size(); at += 4096)
      tracker.feed(std::string_view(bytes).substr(at, 4096));
    int x = 0, y = 0;
    tracker.cursor(&x, &y);
    double t1 = now();
    VTerm* vt = vterm_new(25, 80);
    vterm_set_utf8(vt, 1);
    VTermState* state = vterm_obtain_state(vt);
    vterm_state_reset(state, 1);
    for (std::size_t at = 0; at < bytes.size(); at += 4096)
      vterm_input_write(vt, bytes.data() + at, std::min<std::size_t>(4096, bytes.size() - at));
    VTermPos pos;
    vterm_state_get_cursorpos(state, &pos);
    double t2 = now();
    vterm_free(vt);
    vt = vterm_new(25, 80);
    vterm_set_utf8(vt, 1);
    VTermScreen* screen = vterm_obtain_screen(vt);
    vterm_screen_reset(screen, 1);
    for (std::size_t at = 0; at < bytes.size(); at += 4096)
      vterm_input_write(vt, bytes.data() + at, std::min<std::size_t>(4096, bytes.size() - at));
    double t3 = now();
    vterm_free(vt);
    std::printf("%.1f MB: own parser and tracker %.0f MB/s (cursor %d,%d); libvterm state %.0f MB/s (cursor %d,%d), "
                "screen %.0f MB/s\n",
                mb, mb / (t1 - t0), x, y, mb / (t2 - t1), pos.col + 1, pos.row + 1, mb / (t3 - t2));
  }
}
