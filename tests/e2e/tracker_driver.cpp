// Plays output on the terminal it runs in and asks that terminal where the
// cursor went, case after case, beside what the terminal tracker says: the
// tracker must never claim to know a cursor the terminal puts elsewhere.
//
//   tracker_driver OUT   writes one line per case to the file OUT:
//                        "<case> known <x>,<y> terminal <x>,<y>" or
//                        "<case> unknown terminal <x>,<y>", then "done".
//
// The cases are a table of the sequences commands write, and random mixes of
// them from a fixed seed. Each starts from a reset terminal (RIS) with the
// cursor at column 5, row 10 of an 80x25 screen.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "platform/posix/terminal_tracker.h"

namespace {

const char* const kTable[] = {
    "hi\r\n", "abc", "abc\b\b", "\tx", "a\tb\t", "\x1b[31mred\x1b[0m\x1b[K\r\n", "\x1b[3;7H",
    "\x1b[99;99H", "\x1b[2A\x1b[3C", "\x1b[20G\x1b[4d", "\x1b[2J\x1b[H", "\x1b[25;1H\n",
    "\x1b[5;8r", "\x1b[5;8r\x1b[7;1H\n\n\n", "\x1b[5;8r\x1b[?6h\x1b[2;3H", "\x1b[24;78Habc",
    "\x1b[24;78Habcd", "\x1b[24;78Habc\r\n", "\x1b" "7\x1b[1;1Hxy\x1b" "8",
    "\x1b[?1049h\x1b[H\x1b[2Jfull\x1b[?1049l", "\xe2\x95\x94\xe2\x95\x90\xe6\xbc\xa2", "x\x1b[3b",
    "\x1b[L\r", "\x1b[3g\t", "\x1b[11G\x1bH\r\x1b[10G\t", "\x1b[5;8r\x1b[8;1H\x1bM\x1b[5;1H\x1bM",
    "\x1b[5;8r\x1b[20;1H\n\n\x1b[A\x1b[A", "\x1b[5;8r\x1b[6;1H\x1b[9A\x1b[9B", "\x1b[3Z\x1b[70G\x1b[2I",
    "\x1b[?7l\x1b[1;70Habcdefghijklmnop", "\x1b[1;79H\xe6\xbc\xa2\xe6\xbc\xa2", "\x1b[4hab\x1b[4l",
    "\x1b[1;80Hx\x1b[1;1H", "\x1b[10;80Hx\x1b[C", "\x1b[10;80Hx\x1b[A", "\x1b[10;80Hx\x1b[K",
    "\x1b[10;80Hx\x1b" "7\x1b[H\x1b" "8y", "\x1b[20;80Hx\x1b[E", "\x1b[3E\x1b[2F", "\x1b" "E\x1b" "D",
};

// Pieces for the random cases.
const char* const kPieces[] = {
    "a", "word ", "\r", "\n", "\r\n", "\b", "\t", "\x1b[K", "\x1b[2J", "\x1b[A", "\x1b[3B",
    "\x1b[5C", "\x1b[2D", "\x1b[12G", "\x1b[7d", "\x1b[24;79H", "\x1b[1;1H", "\x1b[25;80H",
    "\x1b[3;12r", "\x1b[r", "\x1b[?6h", "\x1b[?6l", "\x1b[?7l", "\x1b[?7h", "\x1b" "7", "\x1b" "8",
    "\x1b[M", "\x1b[2L", "\x1b[P", "\x1b[@", "\x1b[X", "\xe6\xbc\xa2", "\xe2\x95\x90", "\x1bM", "\x1b" "D",
    "\x1b[31m", "\x1b[0m", "\x1b[4h", "\x1b[4l", "\x1b[?1049h", "\x1b[?1049l", "\x1b[s", "\x1b[u",
    "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", "\x1b[2b",
    "\x1b[3I", "\x1b[Z", "\x1bH", "\x1b[g", "\x1b" "E",
};

// The terminal's cursor: ESC[6n answered as ESC[row;colR (a column past the
// last is the last with a wrap pending).
bool ask(int fd, int* x, int* y) {
  if (write(fd, "\x1b[6n", 4) != 4) return false;
  std::string in;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 3000) <= 0) return false;
    char b[64];
    const ssize_t n = read(fd, b, sizeof b);
    if (n <= 0) return false;
    in.append(b, static_cast<std::size_t>(n));
    const std::size_t esc = in.rfind("\x1b[");
    if (esc != std::string::npos && in.back() == 'R' &&
        std::sscanf(in.c_str() + esc, "\x1b[%d;%dR", y, x) == 2) {
      if (*x > 80) *x = 80;
      return true;
    }
  }
}

// The case's bytes as text, for a message.
std::string shown(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == 0x1b) out += "\\e";
    else if (c < 0x20 || c >= 0x7f) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    } else out += static_cast<char>(c);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  FILE* out = std::fopen(argv[1], "w");
  if (!out) return 2;
  termios found, raw;
  tcgetattr(0, &found);
  raw = found;
  cfmakeraw(&raw);
  tcsetattr(0, TCSANOW, &raw);
  std::vector<std::string> cases(std::begin(kTable), std::end(kTable));
  std::mt19937 random(2718);
  for (int i = 0; i < 300; ++i) {
    std::string c;
    const int pieces = 1 + static_cast<int>(random() % 12);
    for (int k = 0; k < pieces; ++k) c += kPieces[random() % (sizeof kPieces / sizeof *kPieces)];
    cases.push_back(c);
  }
  int status = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string start = "\x1b" "c\x1b[10;5H";
    pc::posix::TerminalTracker tracker(true);
    tracker.start(80, 25, 5, 10);
    tracker.feed(cases[i]);
    // Origin mode's reset homes the cursor: such a case is played without
    // it and not compared (the terminals report rows differently then).
    std::string back = tracker.take_back();
    const bool origin = back.size() >= 5 && back.compare(back.size() - 5, 5, "\x1b[?6l") == 0;
    if (origin) back.resize(back.size() - 5);
    std::string bytes = start + cases[i] + back;
    if (write(1, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) status = 1;
    int tx = 0, ty = 0, x, y;
    if (!ask(0, &tx, &ty)) status = 1;
    if (tracker.cursor(&x, &y) && !origin)
      std::fprintf(out, "%zu known %d,%d terminal %d,%d %s\n", i, x, y, tx, ty, shown(cases[i]).c_str());
    else
      std::fprintf(out, "%zu unknown terminal %d,%d %s\n", i, tx, ty, shown(cases[i]).c_str());
  }
  std::fprintf(out, "done\n");
  std::fclose(out);
  (void)write(1, "\x1b" "c", 2);
  tcsetattr(0, TCSANOW, &found);
  return status;
}
