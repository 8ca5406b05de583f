// A command's output in the window as a terminal would show it: colours as PC
// attributes, erase in line and moves along the row, every other sequence
// dropped, and sequences that come in parts.
#include "platform/window_stream.h"

#include <gtest/gtest.h>

#include <string>

namespace pc {
namespace {

std::string row_text(const Screen& s, int y, int from, int to) {
  std::string out;
  for (int x = from; x <= to; ++x) {
    const char32_t c = s.at(x, y).ch;
    out += c < 0x80 ? static_cast<char>(c) : '#';
  }
  return out;
}

// A 20 x 3 window at columns 3-22, rows 2-4, in the given colours.
Screen framed(std::uint8_t attr = 0x07) {
  Screen s(30, 6);
  s.window(3, 2, 22, 4);
  s.set_attribute(attr);
  return s;
}

TEST(WindowStream, SgrBecomesThePcAttribute) {
  struct Case {
    std::uint8_t window;
    const char* sgr;
    std::uint8_t attr;
  };
  const Case cases[] = {
      {0x07, "31", 0x04},               // ANSI red is PC 4
      {0x07, "32;43", 0x62},            // green on yellow: PC 2 on 6
      {0x07, "34;46", 0x31},            // blue on cyan: PC 1 on 3
      {0x07, "1;31", 0x0C},             // bold is bright
      {0x07, "1", 0x0F},                // bold over the window's own grey
      {0x07, "91", 0x0C},               // bright red
      {0x07, "104", 0x17},              // bright backgrounds: the colour alone
      {0x07, "7", 0x70},                // reverse
      {0x07, "31;7", 0x40},
      {0x07, "5", 0x87},                // blink
      {0x07, "38;5;9", 0x0C},           // 256 colours: the first 16 as they are
      {0x07, "38;5;196", 0x04},         // cube red (255,0,0)
      {0x07, "38;5;226", 0x0E},         // cube yellow (255,255,0)
      {0x07, "38;5;238", 0x08},         // grey ramp (68,68,68)
      {0x07, "48;5;15", 0x77},          // a background has no bright half
      {0x07, "38;2;255;255;255", 0x0F}, // true colour: the nearest of 16
      {0x07, "38;2;0;0;200", 0x01},
      {0x07, "38:2::0:200:0", 0x02},    // colon forms, with and without a colour space
      {0x07, "38:2:250:80:80", 0x0C},
      {0x07, "38:5:4", 0x01},
      {0x07, "48;2;0;0;255", 0x17},     // background: the nearest of 8
      {0x07, "38;5", 0x07},             // cut short: ignored
      {0x07, "4:3;31", 0x04},           // sub-parameters of another attribute skipped
      {0x07, "31;0", 0x07},             // reset
      {0x07, "31;", 0x07},              // an empty parameter is 0
      {0x07, "31;39", 0x07},
      {0x07, "44;49", 0x07},
      {0x07, "1;22", 0x07},
      {0x07, "7;27", 0x07},
      {0x07, "5;25", 0x07},
      {0x07, "3;4;9;53", 0x07},         // italic, underline and the like: no PC form
      {0x1E, "31", 0x14},               // over a window in yellow on blue
      {0x1E, "0", 0x1E},                // reset: back to the window's colours
      {0x1E, "7", 0x61},
      {0x1E, "45;39", 0x5E},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sgr);
    Screen s = framed(c.window);
    WindowStream w;
    w.write(s, std::string("\x1b[") + c.sgr + "mX\x1b[31m\x1b[mY");
    EXPECT_EQ(s.at(3, 2).ch, U'X');
    EXPECT_EQ(s.at(3, 2).attr, c.attr);
    EXPECT_EQ(s.at(4, 2).attr, c.window);  // ESC[m: the window's colours again
    EXPECT_EQ(row_text(s, 2, 3, 6), "XY  ");
    EXPECT_EQ(s.attribute(), c.window);  // the program's own text keeps its colours
  }
}

TEST(WindowStream, ColoursLastAcrossWritesAndEndWithTheCommand) {
  Screen s = framed();
  WindowStream w;
  w.write(s, "\x1b[1;33ma");
  w.write(s, "b");
  w.end(s);
  w.write(s, "c");
  EXPECT_EQ(s.at(3, 2).attr, 0x0E);
  EXPECT_EQ(s.at(4, 2).attr, 0x0E);
  EXPECT_EQ(s.at(5, 2).attr, 0x07);
}

// The row "abcdefgh", the cursor moved, then erased: what is left, and where
// the cursor stands.
TEST(WindowStream, EraseInLineAndMovesAlongTheRow) {
  struct Case {
    const char* tail;
    const char* row;
    int x;  // window column
  };
  const Case cases[] = {
      {"\r\x1b[3C\x1b[K", "abc                 ", 4},
      {"\x1b[5D\x1b[0K", "abc                 ", 4},
      {"\x1b[4G\x1b[1K", "    efgh            ", 4},
      {"\x1b[4G\x1b[2K", "                    ", 4},
      {"\x1b[4G\x1b[3K", "abcdefgh            ", 4},  // no such erase
      {"\x1b[99C!", "abcdefgh           !", 20},  // stays in the row: the wrap comes after
      {"\x1b[99D!", "!bcdefgh            ", 2},
      {"\x1b[G!", "!bcdefgh            ", 2},
      {"\x1b[2;9H!", "abcdefgh!           ", 10},  // moves off the row: dropped
      {"\x1b[A\x1b[B\x1b[E\x1b[d!", "abcdefgh!           ", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    Screen s = framed();
    WindowStream w;
    w.write(s, std::string("abcdefgh") + c.tail);
    EXPECT_EQ(row_text(s, 2, 3, 22), c.row);
    EXPECT_EQ(s.wherey(), c.x == 20 ? 2 : 1);
    if (c.x != 20) {
      EXPECT_EQ(s.wherex(), c.x);
    }
  }
  // An erase blanks in the command's colours, and the blanks do not count
  // as written.
  Screen s = framed();
  WindowStream w;
  w.write(s, "abcdefgh\x1b[44m\r\x1b[2C\x1b[K");
  EXPECT_EQ(s.at(5, 2).attr, 0x17);
  EXPECT_EQ(s.at(4, 2).attr, 0x07);
  EXPECT_EQ(s.written_extent(2), 4);
}

// Sequences that the window has no place for leave no trace between "a" and "b".
TEST(WindowStream, OtherSequencesAreDroppedWhole) {
  const char* const cases[] = {
      "\x1b]0;a title\x07",        "\x1b]8;;http://x/\x1b\\", "\x1bPq#0;2;0;0;0#0~~\x1b\\",
      "\x1b[?1049h",               "\x1b[?25l",               "\x1b[6n",
      "\x1b[2J",                   "\x1b[5;5H",               "\x1b[1;5r",
      "\x1b(0",                    "\x1b" "7",                "\x1b[>c",
      "\x1b_an APC\x1b\\",         "\x1b[>4;2m",              "\x1b[1 q",
      "\x1b[31\x18",               "\x1b]0;cut\x1a",
  };
  for (const char* seq : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(seq)));
    Screen s = framed();
    WindowStream w;
    w.write(s, std::string("a") + seq + "b");
    EXPECT_EQ(row_text(s, 2, 3, 6), "ab  ");
    EXPECT_EQ(s.at(4, 2).attr, 0x07);
    EXPECT_EQ(s.wherex(), 3);
    EXPECT_EQ(s.wherey(), 1);
  }
}

// Output cut into two reads anywhere shows as if it came in one; the end of
// a command's output forgets a sequence cut off and shows a UTF-8 sequence
// cut off as U+FFFD.
TEST(WindowStream, SequencesSplitAcrossWrites) {
  const std::string output =
      "\x1b[1;38;2;0;0;200mX\x1b]0;t\x07Y\xe2\x94\x80\x1b[m\x1b[44mZ\x1b[K\x1b[1Gw";
  Screen whole = framed();
  WindowStream one;
  one.write(whole, output);
  for (std::size_t cut = 1; cut < output.size(); ++cut) {
    SCOPED_TRACE(cut);
    Screen s = framed();
    WindowStream w;
    w.write(s, output.substr(0, cut));
    w.write(s, output.substr(cut));
    for (int x = 3; x <= 22; ++x) {
      EXPECT_EQ(s.at(x, 2).ch, whole.at(x, 2).ch) << x;
      EXPECT_EQ(s.at(x, 2).attr, whole.at(x, 2).attr) << x;
    }
  }
  EXPECT_EQ(row_text(whole, 2, 3, 8), "wY#Z  ");
  EXPECT_EQ(whole.at(3, 2).attr, 0x17);
  EXPECT_EQ(whole.at(4, 2).attr, 0x09);
  EXPECT_EQ(whole.at(8, 2).attr, 0x17);

  Screen s = framed();
  WindowStream w;
  w.write(s, "a\x1b[3");
  w.end(s);
  w.write(s, "1mb\xe2\x94");
  w.end(s);
  EXPECT_EQ(row_text(s, 2, 3, 9), "a1mb#  ");
  EXPECT_EQ(s.at(7, 2).ch, U'\uFFFD');
  EXPECT_EQ(s.at(4, 2).attr, 0x07);
}

}  // namespace
}  // namespace pc
