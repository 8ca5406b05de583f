// Drives the console through one scripted sequence, named by the first
// argument, for the end-to-end tests; then waits for a key (so that the test
// can look at the screen) and exits with status 0.
//
//   script [stepped]  text in a window, a window scroll, delline, colours
//                     and blink, a glyph in column 80 of the last row (which
//                     scrolls the screen), a last row in colour; "stepped"
//                     pauses between the steps so that each is drawn by itself
//   inserted          text inserted by "%s" that holds ESC, CR, LF, BEL, BS,
//                     bytes that are not UTF-8 and a C1 control, then a box
//                     of code-page-437 line codes
//   command           a command that moves the cursor, sets a scroll region
//                     and a colour, between two scrolls of a window
//   rewrite           one row rewritten 100,000 times
//   keys              the code of every key, one a line, until "q"
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/console.h"
#include "platform/services.h"

namespace {

bool stepped = false;

void step_done() {
  if (stepped) std::this_thread::sleep_for(std::chrono::milliseconds(40));
}

void script() {
  pc::cprintf("start at row %d\r\n", pc::wherey());
  step_done();
  pc::textcolor(7);
  for (int row = 6; row <= 12; ++row) {
    pc::gotoxy(50, row);
    pc::cprintf("outside %d", row);
  }
  step_done();
  pc::window(5, 6, 44, 12);
  pc::textbackground(1);
  pc::textcolor(15);
  pc::clrscr();
  step_done();
  for (int i = 1; i <= 9; ++i) {
    pc::cprintf(i > 1 ? "\r\nline %d" : "line %d", i);  // the last two scroll the window
    step_done();
  }
  pc::gotoxy(1, 2);
  pc::delline();
  step_done();
  pc::gotoxy(1, 7);
  pc::textcolor(14 | 128);
  pc::textbackground(4);
  pc::cprintf("blink");
  step_done();
  pc::window(1, 1, 80, 25);
  pc::textcolor(7);
  pc::textbackground(0);
  pc::gotoxy(80, 25);
  pc::putch('Z');  // past the last column of the last row: the screen scrolls
  step_done();
  pc::window(1, 25, 80, 25);
  pc::textbackground(2);
  pc::textcolor(0);
  pc::clrscr();
  pc::cprintf("bottom");
}

void inserted() {
  pc::cprintf("[%s]\r\n", "a\x1b[31mred\r\nb\a\bc\xff\xc3(d\x9b" "2J\xc2\x9b" "e\xe6\x97\xa5" "f");
  pc::putch(201);
  for (int i = 0; i < 4; ++i) pc::putch(205);
  pc::putch(187);
  pc::cprintf("\r\n");
  pc::putch(186);
  pc::cprintf(" %s ", "ok");
  pc::putch(186);
  pc::cprintf("\r\n");
  pc::putch(200);
  for (int i = 0; i < 4; ++i) pc::putch(205);
  pc::putch(188);
}

void command() {
  pc::window(1, 5, 80, 7);
  pc::cprintf("w1\r\nw2\r\nw3\r\nw4");
  pc::window(1, 1, 80, 25);
  pc::cprintf("before");
  // The command writes on row 2 and leaves the terminal with a scroll region
  // of rows 3 to 20 and a red background, the cursor on row 3.
  pc::system("printf '\\033[2;1Hfrom the command\\n\\0337\\033[3;20r\\0338\\033[41m'");
  pc::cprintf("after");
  pc::window(1, 5, 80, 7);
  pc::gotoxy(1, 3);
  pc::cprintf("\r\nw5");
}

void rewrite() {
  pc::cprintf("rewriting\r\n");
  char name[16];
  for (int i = 0; i < 100000; ++i) {
    // "dir" and six digits, without the C library's printf
    std::strcpy(name, "dir000000");
    for (int n = i, at = 8; n > 0; n /= 10, --at) name[at] = static_cast<char>('0' + n % 10);
    pc::cprintf("\r%-15.15s", name);
  }
  pc::cprintf("\r\ndone");
}

void keys() {
  pc::cprintf("ready\r\n");
  for (;;) {
    int key = pc::getch();
    pc::cprintf("%d\r\n", key);
    if (key == 'q') break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* which = argc > 1 ? argv[1] : "";
  stepped = argc > 2 && std::strcmp(argv[2], "stepped") == 0;
  if (std::strcmp(which, "script") == 0) {
    script();
  } else if (std::strcmp(which, "inserted") == 0) {
    inserted();
  } else if (std::strcmp(which, "command") == 0) {
    command();
  } else if (std::strcmp(which, "rewrite") == 0) {
    rewrite();
  } else if (std::strcmp(which, "keys") == 0) {
    keys();
    pc::exit(0);
  } else {
    pc::cprintf("unknown sequence\r\n");
    pc::exit(2);
  }
  pc::getch();
  pc::exit(0);
}
