// The VT parser's events, and what the terminal tracker makes of a command's
// output: where the cursor ends, which modes go back, and where it cannot
// know.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/posix/command_terminal.h"
#include "platform/posix/terminal_tracker.h"
#include "platform/vt_parser.h"

namespace {

// Every event as one short word, for comparing whole runs.
class Log final : public pc::VtHandler {
 public:
  std::string out;
  void print(char32_t g) override {
    if (g < 0x80) out += static_cast<char>(g);
    else out += "<U+" + hex(g) + ">";
  }
  void control(unsigned char c) override { out += "<C" + hex(c) + ">"; }
  void esc(std::string_view i, char f) override { out += "<E" + std::string(i) + f + ">"; }
  void csi(char m, const pc::VtParams& p, std::string_view i, char f) override {
    out += "<[";
    if (m) out += m;
    for (int k = 0; k < p.count; ++k) {
      if (k) out += (p.colon >> (k - 1)) & 1 ? ":" : ";";
      out += std::to_string(p.value[k]);
    }
    out += std::string(i) + f + ">";
  }
  void dcs(char m, const pc::VtParams&, std::string_view i, char f, std::string_view d) override {
    out += "<P";
    if (m) out += m;
    out += std::string(i) + f + "|" + std::string(d) + ">";
  }
  void osc(std::string_view d) override { out += "<]" + std::string(d) + ">"; }

 private:
  static std::string hex(unsigned v) {
    char b[16];
    std::snprintf(b, sizeof b, "%X", v);
    return b;
  }
};

std::string events(const std::string& bytes, bool utf8 = true) {
  Log log;
  pc::VtParser parser(log, utf8);
  parser.feed(bytes);
  return log.out;
}

TEST(VtParser, SplitsBytesIntoEvents) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"ab\r\n", "ab<CD><CA>"},
      {"\x1b[H\x1b[12;5H\x1b[;7f", "<[H><[12;5H><[-1;7f>"},
      {"\x1b[5;H", "<[5;-1H>"},
      {"\x1b[?1049h\x1b[?25;1l", "<[?1049h><[?25;1l>"},
      {"\x1b[38:2:1:2:3m", "<[38:2:1:2:3m>"},
      {"\x1b[2 q\x1b[!p", "<[2 q><[!p>"},
      {"\x1b" "7\x1b(0\x1b#8\x1b=", "<E7><E(0><E#8><E=>"},
      {"\x1b]0;title\x07x\x1b]11;?\x1b\\y", "<]0;title>x<]11;?>y"},
      {"\x1bP$qm\x1b\\z", "<P$q|m>z"},
      {"\x1b_apc\x1b\\w", "w"},
      // C0 controls inside a sequence act, CAN and SUB cut it off, ESC starts anew.
      {"\x1b[1\n2H", "<CA><[12H>"},
      {"\x1b[12\x18H", "<C18>H"},
      {"\x1b[1\x1b[2J", "<[2J>"},
      // A marker after parameters, or a parameter after an intermediate, spoils it.
      {"\x1b[1?hX\x1b[ 1qY", "XY"},
      // UTF-8: whole, cut by a control, not UTF-8, an encoded C1 control.
      {"\xc3\xa9\xe2\x95\x94", "<U+E9><U+2554>"},
      {"\xe2\x95\r", "<U+FFFD><CD>"},
      {"\xff\xc0\x80", "<U+FFFD><U+FFFD><U+FFFD>"},
      {"\xc2\x9b", "<C9B>"},
      {"\xed\xa0\x80", "<U+FFFD>"},
  };
  for (const Case& c : cases) EXPECT_EQ(events(c.in), c.want) << c.in;
}

TEST(VtParser, EightBitControlsWithoutUtf8) {
  EXPECT_EQ(events("\x9b" "3A\xe9\x85", false), "<[3A><U+E9><C85>");
  EXPECT_EQ(events("\x9d" "0;t\x9cz", false), "<]0;t>z");
}

TEST(VtParser, EventsDoNotDependOnHowBytesAreSplit) {
  const std::string bytes =
      "x\x1b[12;34Hy\xe2\x95\x94\x1b]2;t\x1b\\\x1bP+q54\x1b\\\x1b[?2004h\r\n\xc3\xa9\x1b(B";
  const std::string whole = events(bytes);
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    Log log;
    pc::VtParser parser(log, true);
    parser.feed(bytes.substr(0, cut));
    parser.feed(bytes.substr(cut));
    EXPECT_EQ(log.out, whole) << "cut at " << cut;
  }
}

TEST(VtParser, ParametersAreBounded) {
  std::string many = "\x1b[";
  for (int i = 0; i < 20; ++i) many += std::to_string(i + 1) + ";";
  many += "m";
  EXPECT_EQ(events(many), "<[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16m>");
  EXPECT_EQ(events("\x1b[99999999A"), "<[65535A>");
}

// The tracker, from a cursor at 5,10 on 80x25 (where the program hands the
// terminal over), after a command's output.
struct Outcome {
  bool known;
  int x, y;
};

Outcome track(const std::string& out, std::string* back = nullptr, int questions_want = -1) {
  pc::posix::TerminalTracker t(true);
  t.start(80, 25, 5, 10);
  t.feed(out);
  Outcome o{};
  o.known = t.cursor(&o.x, &o.y);
  if (back) *back = t.take_back();
  if (questions_want >= 0) {
    EXPECT_EQ(t.questions(), questions_want) << out;
  }
  return o;
}

TEST(TerminalTracker, KnowsTheCursorAfterWhatEveryTerminalDoesAlike) {
  struct Case {
    const char* out;
    int x, y;
  } cases[] = {
      {"hi\r\n", 1, 11},
      {"abc", 8, 10},
      {"abc\b\b", 6, 10},
      {"\tx", 10, 10},
      {"a\tb\t", 17, 10},
      {"\x1b[31mred\x1b[0m\x1b[K\r\n", 1, 11},
      {"\x1b[3;7H", 7, 3},
      {"\x1b[99;99H", 80, 25},
      {"\x1b[2A\x1b[3C", 8, 8},
      {"\x1b[20G\x1b[4d", 20, 4},
      {"\x1b[2J\x1b[H", 1, 1},
      {"\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n", 1, 25},  // scrolls at the bottom
      {"\x1b[25;1H\n", 1, 25},
      {"\x1b[5;8r", 1, 1},                   // DECSTBM homes
      {"\x1b[5;8r\x1b[7;1H\n\n\n", 1, 8},   // the region scrolls
      {"\x1b[5;8r\x1b[?6h\x1b[2;3H", 3, 6},  // origin mode
      {"\x1b[24;78Habc", 80, 24},            // a wrap pending: the last column
      {"\x1b[24;78Habcd", 2, 25},
      {"\x1b[24;78Habc\r\n", 1, 25},
      {"\x1b" "7\x1b[1;1Hxy\x1b" "8", 5, 10},
      {"\x1b[s\x1b[H\x1b[u", 5, 10},
      {"\xe2\x95\x94\xe2\x95\x90\xe6\xbc\xa2", 9, 10},  // box lines, a wide ideograph
      {"\x1b]0;title\x07\x1b[>4;1m\x1b[2 q", 5, 10},
      {"\x1b[L\r", 1, 10},  // IL's column is the terminal's, CR makes it known
      {"\x1b[3g\t", 80, 10},   // no tab stop left: the last column
      {"\x1b[11G\x1bH\r\x1b[10G\t", 11, 10},  // HTS
  };
  for (const Case& c : cases) {
    const Outcome o = track(c.out);
    EXPECT_TRUE(o.known) << c.out;
    EXPECT_EQ(o.x, c.x) << c.out;
    EXPECT_EQ(o.y, c.y) << c.out;
  }
}

TEST(TerminalTracker, DoesNotGuessWhereTerminalsDiffer) {
  const char* cases[] = {
      "\x1b[24;78Habc\b",      // tmux stays in column 80, xterm goes to 79
      "\x1b[24;78Habc\nx",    // a raw LF under a pending wrap
      "\x1b[24;78Habc\x1b[D",  // CUB from a pending wrap
      "\x1b[M",                // DL: the column is each terminal's
      "\xf0\x9f\x98\x80",      // an emoji
      "e\xcc\x81",             // a combining mark
      "\x1b[!p",               // DECSTR
      "\x1b[?69h",             // left and right margins
      "\x1bPq#0;2;0;0;0#0~~\x1b\\",  // a sixel image
      "\x1b" "8",              // DECRC with nothing saved
      "\x1b[8;30;100t",        // a resize
      "\x1b[?1049h\x1b[2Jx\x1b[?1049l",  // GNU screen without an alternate screen
      "\x1b[?1049hx",         // left on: take_back leaves it, and then the same
      "x\x1b[3b",             // REP: urxvt does not repeat
      "\x1b[5;8r\x1b[6;1H\x1b[9A",  // a margin stops CUU on tmux and xterm, not on st
      "\x1b[10;80Hx\x1b[C",   // a relative move from a pending wrap: GNU screen's next row
      "\x1b[M\x1bH\x1b[1;1H\t",  // a tab stop set where the cursor was unknown
  };
  for (const char* c : cases) {
    const Outcome o = track(c);
    EXPECT_FALSE(o.known) << c;
  }
}

TEST(TerminalTracker, SetsBackOnlyTheModesLeftChanged) {
  struct Case {
    const char* out;
    const char* back;
  } cases[] = {
      {"plain text\r\n", ""},
      {"\x1b[4h\x1b[?1h\x1b=", "\x1b[4l\x1b[?1l\x1b>"},
      {"\x1b[4h\x1b[4l\x1b=\x1b>", ""},
      {"\x1b[?7l\x1b[?25l", "\x1b[?7h\x1b[?25h"},
      {"\x1b[?1000;1006h\x1b[?2004h", "\x1b[?1000l\x1b[?1006l\x1b[?2004l"},
      {"\x1b(0\x0e", "\x1b(B\x0f"},
      {"\x1b[5;8r\x1b[?6h", "\x1b[?6l"},
      {"\x1b[?1049hx", "\x1b[?1049l"},
      {"\x1b[?1049hx\x1b[?1049l", ""},
      {"\x1b[4h\x1b" "c", ""},  // RIS put everything back itself
  };
  for (const Case& c : cases) {
    std::string back;
    track(c.out, &back);
    EXPECT_EQ(back, c.back) << c.out;
  }
}

TEST(TerminalTracker, CountsTheQuestionsAsked) {
  track("\x1b[c", nullptr, 1);
  track("\x1b[6n\x1b[>c\x1b[5n", nullptr, 3);
  track("\x1b]11;?\x07\x1bP$qm\x1b\\\x1b[?2004$p\x1b[18t", nullptr, 4);
  track("\x1b[6 q\x1b]0;x\x07\x1b[?25n", nullptr, 1);
}

TEST(AnswerLength, FindsTheTerminalsAnswers) {
  struct Case {
    const char* in;
    std::size_t length;
    bool partial;
  } cases[] = {
      {"\x1b[12;40Rab", 8, false},
      {"\x1b[?64;1;2c", 10, false},
      {"\x1b[0n", 4, false},
      {"\x1b[?2004;2$y", 11, false},
      {"\x1b]11;rgb:0/0/0\x07", 15, false},
      {"\x1b]11;rgb:0/0/0\x1b\\", 16, false},
      {"\x1bP1$r0m\x1b\\", 9, false},
      {"\x1b[A", 0, false},   // a key
      {"\x1b[15~", 0, false},
      {"\x1bx", 0, false},
      {"\x1b[12;4", 0, true},
      {"\x1b", 0, true},
      {"\x1b]11;rgb", 0, true},
  };
  for (const Case& c : cases) {
    bool partial;
    EXPECT_EQ(pc::posix::answer_length(c.in, &partial), c.length) << c.in + 1;
    EXPECT_EQ(partial, c.partial) << c.in + 1;
  }
}

}  // namespace
