// The terminal writer: what the painter sends for the screen model (checked
// by feeding it to the tests' strict terminal, which behaves like tmux and
// fails on anything the painter must never rely on), key decoding, cursor reports
// among typed-ahead keys, and the device's modes on a pseudo-terminal.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <random>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/posix/clock.h"
#include "platform/posix/late_answer.h"
#include "platform/posix/launch.h"
#include "platform/posix/terminal.h"
#include "platform/posix/terminal_input.h"
#include "platform/posix/terminal_paint.h"
#include "platform/screen.h"
#include "platform/services.h"
#include "tests/support/strict_terminal.h"

namespace pc::posix {
namespace {

using test::differences;
using test::StrictTerminal;

std::string paint(Painter& painter, Screen& screen) {
  std::string out;
  painter.paint(screen, out);
  return out;
}

int count_of(const std::string& s, const std::string& part) {
  int n = 0;
  for (std::size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) ++n;
  return n;
}

// The sequences ESC [ ... final in s whose final byte is one of finals.
int count_csi(const std::string& s, const std::string& finals) {
  int n = 0;
  for (std::size_t at = s.find("\x1b["); at != std::string::npos; at = s.find("\x1b[", at + 1)) {
    std::size_t end = s.find_first_not_of("0123456789;", at + 2);
    if (end != std::string::npos && finals.find(s[end]) != std::string::npos) ++n;
  }
  return n;
}

// --- The painter ------------------------------------------------------------

// Random console work, drawn at random moments, on a large and the smallest
// screen: after every draw the terminal shows exactly the model.
TEST(Painter, TerminalShowsTheModelAfterEveryDraw) {
  for (auto [columns, rows] : {std::pair{80, 25}, std::pair{20, 13}}) {
    std::mt19937 rng(20261222u + columns);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    Screen model(columns, rows);
    Painter painter(columns, rows, true);
    StrictTerminal term(columns, rows);
    static const char* kTexts[] = {"hello", "\r\n", "line\r\n", "\x1b[31mred\r", "tab\there",
                                   "\xe6\x97\xa5\xe6\x9c\xac", "e\xcc\x81", "\xff\xc3(",
                                   "\xc2\x9b" "2J", "bell\a", "back\b\bx",
                                   "0123456789012345678901234567890123456789"};
    for (int step = 0; step < 3000; ++step) {
      switch (pick(0, 13)) {
        case 0: {
          int l = pick(1, columns), t = pick(1, rows);
          model.window(l, t, pick(l, columns), pick(t, rows));
          break;
        }
        case 1: model.window(1, 1, columns, rows); break;
        case 2: model.gotoxy(pick(1, columns), pick(1, rows)); break;
        case 3: model.textcolor(pick(0, 255)); break;
        case 4: model.textbackground(pick(0, 7)); break;
        case 5: model.clrscr(); break;
        case 6: model.clreol(); break;
        case 7: model.delline(); break;
        case 8: model.put_code(static_cast<unsigned char>(pick(0, 255))); break;
        case 9: model.put_text(kTexts[pick(0, 11)]); break;
        case 10: model.set_cursor(pick(1, columns + 1), pick(1, rows)); break;
        default: model.put_literal(kTexts[pick(0, 11)]); break;
      }
      if (pick(0, 4) == 0) {
        term.feed(paint(painter, model));
        std::string diff = differences(term, model);
        ASSERT_EQ(diff, "") << columns << "x" << rows << " after step " << step;
      }
    }
  }
}

// The terminal moves whole rows where the model moved the window's columns
// only: outside the window the painter draws again just the cells that the
// move left wrong (the freed rows, and where the row below held something
// else), not those that the row below had the same (a frame's side).
TEST(Painter, WindowMovesRepairOnlyWhatTheyGotWrongOutsideTheWindow) {
  Screen model(10, 7);  // the last row stays empty: nothing scrolls yet
  Painter painter(10, 7, true);
  StrictTerminal term(10, 7);
  for (int y = 1; y <= 6; ++y) {
    model.gotoxy(1, y);
    model.put_text(std::string("|........") + static_cast<char>('a' + y));
  }
  term.feed(paint(painter, model));
  model.window(2, 2, 9, 5);
  model.put_literal("\r\n\r\n\r\n\r\n\r\n");  // two scrolls of rows 2-5
  const std::string out = paint(painter, model);
  term.feed(out);
  EXPECT_EQ(differences(term, model), "");
  EXPECT_TRUE(term.faults().empty());
  EXPECT_EQ(count_of(out, "|"), 2);  // the freed rows 4 and 5
  EXPECT_EQ(count_of(out, "c") + count_of(out, "d") + count_of(out, "e") + count_of(out, "f"), 4);
}

TEST(Painter, ScrollRegionIsSentOnlyWhenItChanges) {
  Screen model(80, 25);
  Painter painter(80, 25, true);
  StrictTerminal term(80, 25);
  model.window(1, 6, 80, 12);
  for (int i = 0; i < 8; ++i) model.put_literal("row\r\n");
  std::string first = paint(painter, model);
  model.put_literal("more\r\n");
  std::string second = paint(painter, model);
  model.put_literal("more\r\n");
  painter.forget();  // a command ran
  std::string third = paint(painter, model);
  term.feed(first + second);

  EXPECT_EQ(count_of(first, "\x1b[6;12r"), 1);
  EXPECT_EQ(count_csi(second, "r"), 0);
  EXPECT_EQ(count_of(second, "\x1b" "D"), 1);
  EXPECT_EQ(count_of(third, "\x1b[6;12r"), 1);
  EXPECT_EQ(count_of(third, "\x1b[0;37;40m"), 1);  // the colours again, too
  EXPECT_TRUE(term.faults().empty());
}

// Blanks are written as spaces in their colours (a terminal's erase would
// leave cells whose colour tmux cannot report), each colour is sent once,
// and default cells go out with the terminal's own colours.
TEST(Painter, BlanksAreSpacesAndColoursAreSentOnChange) {
  Screen model(20, 13);
  Painter painter(20, 13, true);
  model.window(3, 2, 6, 3);
  model.textbackground(1);
  model.textcolor(14);
  model.clrscr();
  model.put_text("ab");
  model.window(1, 1, 20, 13);
  model.gotoxy(1, 5);
  model.clreol();  // the whole row, in the colours still current
  std::string out = paint(painter, model);

  EXPECT_EQ(out,
            "\x1b[2;3H\x1b[0;93;44mab  "
            "\x1b[3;3H    "
            "\x1b[5;1H                    "
            "\x1b[5;1H");  // after the last column the cursor is placed again
  EXPECT_EQ(count_csi(out, "KJX"), 0);

  Screen fresh(20, 13);
  Painter other(20, 13, true);
  fresh.put_text("x");
  fresh.textcolor(7);
  fresh.gotoxy(20, 13);
  fresh.window(20, 13, 20, 13);  // no change of cells: only the cursor
  EXPECT_EQ(paint(other, fresh), "\x1b[1;1H\x1b[0;37;40mx\x1b[13;20H");
}

TEST(Painter, InsertedControlBytesGoOutAsGlyphs) {
  Screen model(80, 25);
  Painter painter(80, 25, true);
  model.put_text("\x1b[31m\r\n\a\b\x9b\xc2\x9b");
  std::string out = paint(painter, model);
  EXPECT_EQ(out,
            "\x1b[1;1H\x1b[0;37;40m"
            "\xe2\x86\x90[31m"    // ESC as its glyph, then the bytes as text
            "\xe2\x99\xaa"        // CR
            "\xe2\x97\x99"        // LF
            "\xe2\x80\xa2"        // BEL
            "\xe2\x97\x98"        // BS
            "\xc2\xa2"            // a lone 0x9b: its code-page-437 glyph
            "\xef\xbf\xbd"        // U+009B (a C1 control) as U+FFFD
            "\x1b[1;12H");
}

// A glyph in the last column leaves a pending wrap: the cursor is always put
// again, so nothing wraps and the bottom-right cell never scrolls.
TEST(Painter, LastColumnIsFollowedByCursorPosition) {
  Screen model(80, 25);
  Painter painter(80, 25, true);
  StrictTerminal term(80, 25);
  model.window(1, 24, 80, 25);
  model.textbackground(2);
  model.clrscr();  // rows 24 and 25 green to the last cell
  model.gotoxy(80, 1);
  std::string out = paint(painter, model);
  term.feed(out);
  EXPECT_EQ(differences(term, model), "");
  EXPECT_NE(out.find(std::string(80, ' ') + "\x1b[25;1H" + std::string(80, ' ') + "\x1b[24;80H"),
            std::string::npos)
      << out;
}

TEST(Painter, AsciiTerminalGetsStandIns) {
  Screen model(20, 13);
  Painter painter(20, 13, false);
  for (unsigned char code : {201, 205, 187, 186, 200, 188, 196, 179, 218, 130, 27, 255})
    model.put_code(code);
  model.put_text("\xe6\x97\xa5");  // a wide glyph takes its two cells
  EXPECT_EQ(paint(painter, model), "\x1b[1;1H\x1b[0;37;40m+=+|++-|+?? ??\x1b[1;15H");
}

TEST(Painter, GlyphsAndColoursTable) {
  struct {
    char32_t ch;
    const char* bytes;
  } glyphs[] = {
      {U'A', "A"},          {U'\u2554', "\xe2\x95\x94"}, {0x1b, "\xef\xbf\xbd"},
      {0x7f, "\xef\xbf\xbd"}, {0x85, "\xef\xbf\xbd"},    {0x301, "\xef\xbf\xbd"},
      {0xD800, "\xef\xbf\xbd"}, {0xFFFE, "\xef\xbf\xbd"}, {0x2028, "\xef\xbf\xbd"},
      {0x65E5, "\xe6\x97\xa5"}, {0x1F600, "\xf0\x9f\x98\x80"},
  };
  for (auto& g : glyphs) {
    std::string out;
    append_glyph(out, g.ch, true);
    EXPECT_EQ(out, g.bytes) << "U+" << std::hex << static_cast<unsigned>(g.ch);
  }
  struct {
    unsigned char attr;
    const char* sgr;
  } colours[] = {
      {0x07, "\x1b[0;37;40m"}, {0x1E, "\x1b[0;93;44m"}, {0x1F, "\x1b[0;97;44m"},
      {0x8E, "\x1b[0;93;40;5m"}, {0x40, "\x1b[0;30;41m"}, {0x78, "\x1b[0;90;47m"},
      {0x66, "\x1b[0;33;43m"},
  };
  for (auto& c : colours) EXPECT_EQ(sgr_for_attribute(c.attr), c.sgr) << int(c.attr);
}

// Every code point goes out as the glyph a terminal shows for it, by the
// tests' own rules (U+FFFD for what no terminal shows, the ASCII stand-ins),
// and every attribute as an SGR the strict terminal reads back as it.
TEST(Painter, EveryGlyphAndAttributeGoesOutAsATerminalShowsIt) {
  std::string out;
  for (char32_t ch = 0; ch <= 0x110000; ++ch) {
    for (bool utf8 : {true, false}) {
      out.clear();
      append_glyph(out, ch, utf8);
      char32_t sent = 0;
      const int len = utf8 ? test::decode_utf8(out, &sent) : 1;
      if (!utf8) sent = static_cast<unsigned char>(out[0]);
      if (len != static_cast<int>(out.size()) || sent != test::shown_glyph(ch, utf8)) {
        ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(ch) << (utf8 ? " (UTF-8)" : " (ASCII)")
                      << " went out as " << testing::PrintToString(out);
        return;
      }
    }
  }
  for (int attr = 0; attr < 256; ++attr) {
    StrictTerminal term(20, 13);
    term.feed("\x1b[1;1H" + sgr_for_attribute(static_cast<unsigned char>(attr)) + "x");
    EXPECT_EQ(term.at(1, 1).colour, attr);
    EXPECT_EQ(term.faults(), std::vector<std::string>{}) << attr;
  }
}

// The oracle itself: each thing the painter must not send or rely on is a
// fault; what the writer does send is not.
TEST(StrictTerminal, FaultsOnWhatThePainterMustNotSendOrRelyOn) {
  struct {
    const char* what;
    std::string bytes;
    const char* fault;  // a part of one of the faults; "" for none
    bool utf8 = true;
  } cases[] = {
      {"a line feed", "a\nb", "raw control byte"},
      {"DEL", "a\x7f", "raw control byte"},
      {"a pending wrap taken", "\x1b[1;20Hxy", "after the last column wrapped"},
      {"a glyph scrolling the screen", "\x1b[13;20Hxy", "a glyph scrolled the screen"},
      {"a wide glyph in the last column", "\x1b[1;20H\xe6\x97\xa5", "wide glyph in the last column"},
      {"DL below the region", "\x1b[2;10r\x1b[12;1H\x1b[1M", "DL outside the scroll region"},
      {"DL with its default count", "\x1b[3;1H\x1b[M", "a bad DL"},
      {"a glyph after DL away from column 1", "\x1b[3;5H\x1b[1Mx", "a column a DL left unsure"},
      {"an erase after DL away from column 1", "\x1b[3;5H\x1b[1M\x1b[0m\x1b[K", "a column a DL left unsure"},
      {"an erase in colours", "\x1b[0;37;44m\x1b[K", "an erase in colours"},
      {"ED of the whole screen", "\x1b[2J", "an erase the writer does not send"},
      {"an SGR without a reset", "\x1b[31m", "does not start from a reset"},
      {"bold", "\x1b[0;1m", "an SGR code the writer does not send"},
      {"blink off", "\x1b[0;25m", "an SGR code the writer does not send"},
      {"DECRC with nothing saved", "\x1b" "8", "no cursor saved"},
      {"DECRC of a cursor before the alternate screen",
       "\x1b" "7\x1b[?1049h\x1b[?1049l\x1b" "8", "no cursor saved"},
      {"a CUP off the screen", "\x1b[14;1H", "a CUP off the screen"},
      {"a CUP by default", "\x1b[H", "a CUP off the screen"},
      {"a region of one row", "\x1b[5;5r", "a bad DECSTBM"},
      {"scroll up", "\x1b[S", "a CSI the writer does not send"},
      {"DECOM on", "\x1b[?6h", "a private mode the writer does not set"},
      {"DECCKM on", "\x1b[?1h", "a private mode the writer does not set"},
      {"insert mode", "\x1b[4h", "a CSI the writer does not send"},
      {"a reset", "\x1b" "c", "an escape sequence the writer does not send"},
      {"a character set", "\x1b(0", "an escape sequence the writer does not send"},
      {"an unfinished CSI", "\x1b[1;", "an unfinished CSI"},
      {"a control inside a CSI", "\x1b[1\n;1H", "an unfinished CSI"},
      {"ESC at the end", "x\x1b", "ESC at the end"},
      {"bytes that are not UTF-8", "\xc3(", "not UTF-8"},
      {"an overlong form", "\xc0\xaf", "not UTF-8"},
      {"a surrogate", "\xed\xa0\x80", "not UTF-8"},
      {"a C1 control", "\xc2\x9b", "no terminal shows"},
      {"a line separator", "\xe2\x80\xa8", "no terminal shows"},
      {"a combining mark alone", "\xcc\x81", "no terminal shows"},
      {"UTF-8 to an ASCII terminal", "\xe2\x95\x94", "not ASCII", false},
      {"what the writer sends",
       restore_sequence(13) + "\x1b[?25l\x1b[?1049h\x1b[?1049l\x1b[4l\x1b[?1l\x1b>\x1b[?7h\x1b[?6l" +
           "\x1b[1;13r\x1b[13;1H\x1b" "D\x1b[5;1H\x1b[2M\x1b[5;1H\x1b[0;93;44;5m\xe2\x95\x94\xe6\x97\xa5\a" +
           "\x1b[13;20Hz\x1b[13;1H\x1b[0m\x1b[K\x1b[J\x1b" "7\x1b[1;1H\x1b" "8\x1b[?25h",
       ""},
  };
  for (auto& c : cases) {
    StrictTerminal term(20, 13, c.utf8);
    term.feed(c.bytes);
    if (*c.fault == '\0') {
      EXPECT_EQ(term.faults(), std::vector<std::string>{}) << c.what;
    } else {
      const auto& faults = term.faults();
      EXPECT_TRUE(std::any_of(faults.begin(), faults.end(),
                              [&](const std::string& f) { return f.find(c.fault) != std::string::npos; }))
          << c.what << ": " << testing::PrintToString(faults);
    }
  }
}

// Rows a scroll or DL frees hold what no model cell is: a painter that
// leaves them to the terminal's erasing shows a difference. The alternate
// screen, entered and left, leaves the normal screen and its cursor as they
// were.
TEST(StrictTerminal, FreedRowsDifferFromEveryCellAndTheAlternateScreenComesBack) {
  Screen model(20, 13);
  StrictTerminal term(20, 13);
  term.feed("\x1b[1;13r\x1b[13;1H\x1b" "D\x1b[1;1H");
  EXPECT_EQ(term.at(1, 13).ch, test::kFreed);
  EXPECT_NE(differences(term, model).find("cell 1,13: shows a freed cell"), std::string::npos);

  term.feed("\x1b[0mab\x1b[?1049h\x1b[5;5Hzz\x1b[?1049l");
  EXPECT_EQ(term.at(1, 1), (test::Shown{U'a', test::kDefaultColours}));
  EXPECT_EQ(term.at(5, 5), test::Shown{});
  EXPECT_EQ(std::pair(term.x(), term.y()), std::pair(3, 1));
  EXPECT_EQ(term.faults(), std::vector<std::string>{});
}

TEST(Painter, ReleaseHandsOverTheWholeScreenWithTheCursorKept) {
  Screen model(80, 25);
  Painter painter(80, 25, true);
  model.window(1, 6, 80, 12);
  model.clrscr();
  for (int i = 0; i < 9; ++i) model.put_literal("x\r\n");
  model.gotoxy(4, 3);
  paint(painter, model);
  std::string out;
  painter.release(model, out);
  // The window's light grey on black is in force for the command's text.
  EXPECT_EQ(out, "\x1b[1;25r\x1b[8;4H\x1b[0;37;40m\x1b[?25h");
  // A cursor in a cell in the terminal's own colours hands those over.
  model.window(1, 1, 80, 25);
  model.gotoxy(40, 20);
  paint(painter, model);
  out.clear();
  painter.release(model, out);
  EXPECT_EQ(out, "\x1b[1;25r\x1b[20;40H\x1b[0m\x1b[?25h");
  EXPECT_EQ(restore_sequence(25),
            "\x1b" "7\x1b[1;25r\x1b" "8\x1b[0m\x1b[?25h\x1b[4l\x1b[?1l\x1b>\x1b[?7h");
}

// --- Input --------------------------------------------------------------------

TEST(Report, IsTheLastCursorReportBeforeTheAttributesReply) {
  struct {
    std::string input;
    bool answered;
    int row, column;
    std::string keys;
  } cases[] = {
      {"\x1b[5;10R\x1b[?6c", true, 5, 10, ""},
      {"abc\x1b[A" "de\x1b[5;19R\x1b[?6c", true, 5, 19, "abc\x1b[A" "de"},
      {"\x1b[1;2R\x1b[3;81R\x1b[?6cxy", true, 3, 81, "\x1b[1;2Rxy"},  // Shift-F3 typed first
      {"\x1b[12;1R\x1b[1;5R\x1b[?6c", true, 1, 5, "\x1b[12;1R"},    // the last one counts
      {"q\x1b[?6c", false, 0, 0, "q"},
      {"\x1b[7;7R", false, 0, 0, "\x1b[7;7R"},  // no attributes reply yet
      {"\x1b[7;7R\x1b[0n", false, 0, 0, "\x1b[7;7R\x1b[0n"},  // a status reply ends nothing
      {"\x1b[2;3R\x1b[?64;1;2;6;9;15;16;17;18;21;22;28c", true, 2, 3, ""},  // xterm's
      {"\x1b[2;3R\x1b[?1;2", false, 0, 0, "\x1b[2;3R\x1b[?1;2"},  // not whole yet
      {"\x1b[123456;1R\x1b[?6c", false, 0, 0, "\x1b[123456;1R"},  // no report has six digits
      // An answer is as long as any sequence may be (64 bytes), no longer.
      {"\x1b[4;5R\x1b[?" + std::string(60, '1') + "c", true, 4, 5, ""},
      {"\x1b[4;5R\x1b[?" + std::string(61, '1') + "c", false, 0, 0, "\x1b[4;5R\x1b[?" + std::string(61, '1') + "c"},
  };
  for (auto& c : cases) {
    int row = 0, column = 0;
    std::string keys;
    EXPECT_EQ(split_report(c.input, &row, &column, &keys), c.answered) << c.input;
    EXPECT_EQ(keys, c.keys) << c.input;
    if (c.answered) {
      EXPECT_EQ(std::pair(row, column), std::pair(c.row, c.column)) << c.input;
    }
  }
}

// Answers to questions given up (late answers) are taken out wherever they
// come, never count for a later question and are never keys; keys among
// them pass at once; the start of a sequence that may be an answer waits.
TEST(Report, LateAnswersAmongKeys) {
  Replies replies;
  std::string keys;
  int row = 0, column = 0;
  replies.asked();  // given up: its answer comes late, in pieces
  replies.sort("ab\x1b[5;", false, &keys);
  EXPECT_EQ(keys, "ab");
  EXPECT_TRUE(replies.holding());
  replies.sort("1Rc\x1b[?6", false, &keys);
  EXPECT_EQ(keys, "abc");
  EXPECT_EQ(replies.outstanding(), 1);
  replies.asked();  // a new question while the old answer is on its way
  replies.sort("c\x1b[9;4R", true, &keys);
  EXPECT_EQ(replies.outstanding(), 1);
  EXPECT_FALSE(replies.report(&row, &column));
  replies.sort("d\x1b[?6c\x1b[A", true, &keys);
  EXPECT_EQ(replies.outstanding(), 0);
  ASSERT_TRUE(replies.report(&row, &column));
  EXPECT_EQ(std::pair(row, column), std::pair(9, 4)) << "the new question's own answer";
  EXPECT_EQ(keys, "abcd\x1b[A");
  // With nothing outstanding everything is keys, a Shift-F3 too.
  replies.sort("\x1b[1;2R", false, &keys);
  EXPECT_EQ(keys, "abcd\x1b[A\x1b[1;2R");
  // A lone Escape typed while an answer is due is held until nothing more
  // comes, then it is a key.
  keys.clear();
  replies.asked();
  replies.sort("\x1b", false, &keys);
  EXPECT_EQ(keys, "");
  replies.release(&keys);
  EXPECT_EQ(keys, "\x1b");
}

// A report taken for the whole answer (nothing followed it for a while):
// the attributes reply that comes after all, in pieces, is no key, nor
// part of the next answer; a second one is a command's, and is a key.
TEST(Report, AttributesAfterAReportTakenAlone) {
  Replies replies;
  std::string keys;
  int row = 0, column = 0;
  replies.asked();
  replies.sort("a\x1b[4;1R", true, &keys);
  ASSERT_TRUE(replies.report_alone());
  ASSERT_TRUE(replies.end_at_reports(&keys));
  ASSERT_TRUE(replies.report(&row, &column));
  EXPECT_EQ(keys, "a");
  EXPECT_TRUE(replies.expecting());
  replies.sort("b\x1b", false, &keys);
  EXPECT_EQ(keys, "ab");
  replies.release(&keys);
  EXPECT_EQ(keys, "ab\x1b") << "a lone Escape is a key once nothing follows";
  replies.sort("\x1b[?1", false, &keys);
  EXPECT_EQ(keys, "ab\x1b");
  replies.sort(";2cc\x1b", false, &keys);
  EXPECT_EQ(keys, "ab\x1b" "c\x1b");
  EXPECT_FALSE(replies.expecting());
  replies.asked();
  replies.sort("\x1b[2;5R\x1b[?1;2c", true, &keys);
  ASSERT_TRUE(replies.report(&row, &column));
  EXPECT_EQ(std::pair(row, column), std::pair(2, 5));
  EXPECT_EQ(keys, "ab\x1b" "c\x1b\x1b[?1;2c");
}

// Every key of the input, as getch returns them; "at rest" is asked only
// when the bytes held make no whole key (nothing more came).
std::vector<int> keys_of(const std::string& input) {
  KeyDecoder decoder;
  decoder.push(input);
  std::vector<int> keys;
  while (!decoder.idle()) {
    int k = decoder.next(false);
    if (k < 0) k = decoder.next(true);
    if (k < 0) break;
    keys.push_back(k);
  }
  return keys;
}

TEST(Keys, SequencesDecodeToPcCodes) {
  struct {
    std::string bytes;
    std::vector<int> keys;
  } cases[] = {
      {"a\r\x03\x1a", {'a', 13, 3, 26}},
      {"\x7f", {8}},
      {std::string("\0", 1), {0, 3}},
      {"\x1b[A\x1b[B\x1b[C\x1b[D", {0, 72, 0, 80, 0, 77, 0, 75}},
      {"\x1bOA\x1bOD", {0, 72, 0, 75}},
      {"\x1b[H\x1b[1~\x1bOH\x1b[7~", {0, 71, 0, 71, 0, 71, 0, 71}},
      {"\x1b[F\x1b[4~\x1bOF\x1b[8~", {0, 79, 0, 79, 0, 79, 0, 79}},
      {"\x1b[2~\x1b[3~\x1b[5~\x1b[6~", {0, 82, 0, 83, 0, 73, 0, 81}},
      {"\x1bOP\x1bOQ\x1bOR\x1bOS", {0, 59, 0, 60, 0, 61, 0, 62}},
      {"\x1b[15~\x1b[17~\x1b[21~\x1b[23~\x1b[24~", {0, 63, 0, 64, 0, 68, 0, 133, 0, 134}},
      {"\x1b[[A\x1b[[E", {0, 59, 0, 63}},
      {"\x1b[1;2R\x1b[1;5R\x1b[1;3P", {0, 86, 0, 96, 0, 104}},
      {"\x1b[15;2~\x1b[24;5~", {0, 88, 0, 138}},
      {"\x1b[1;5D\x1b[1;5C\x1b[1;5H\x1b[1;5F", {0, 115, 0, 116, 0, 119, 0, 117}},
      {"\x1b[5;5~\x1b[6;5~\x1b[1;2A", {0, 132, 0, 118, 0, 72}},
      {"\x1b[Z\t", {0, 15, 9}},
      {"\x1bOM\x1bOq", {13, '1'}},
      {"\x1b", {27}},
      {"\x1b\x1b[A", {27, 0, 72}},
      {"\x1bx\x1b" "1", {0, 45, 0, 120}},
      {"\x1b[", {27, '['}},                      // a sequence broken off
      {"\x1b[?1;2cq\x1b[5;10R\x1b[?6cz", {'q', 'z'}},  // replies that came late are no keys
      {"\x1b[99~\x1b[1;2Xw", {'w'}},             // unknown sequences are dropped
      {"\xc3\xa9\xe2\x95\x94\xe2\x82\xac", {130, 201, '?'}},
      {"\xff\xc3", {0xff, 0xc3}},
  };
  for (auto& c : cases) EXPECT_EQ(keys_of(c.bytes), c.keys) << testing::PrintToString(c.bytes);
}

// A sequence longer than any terminal sends is cut at the same byte whether
// it comes in one read or byte by byte: the keys never depend on the reads.
TEST(Keys, OverlongSequenceIsCutWhereverTheReadsEnd) {
  const std::string input = "\x1b[" + std::string(70, '<') + "x";
  KeyDecoder decoder;
  std::vector<int> bytewise;
  for (char c : input) {
    decoder.push(std::string(1, c));
    for (int k; (k = decoder.next(false)) >= 0;) bytewise.push_back(k);
  }
  std::vector<int> expected(8, '<');  // the sequence's bytes past the first 64
  expected.push_back('x');
  EXPECT_EQ(bytewise, expected);
  EXPECT_EQ(keys_of(input), expected);
}

// --- The device ---------------------------------------------------------------

// A pseudo-terminal; its master side stands for the terminal.
struct Pty {
  int master = -1, slave = -1;
  explicit Pty(int columns = 80, int rows = 25) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(columns);
    ws.ws_row = static_cast<unsigned short>(rows);
    if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) ADD_FAILURE() << "openpty";
  }
  ~Pty() {
    ::close(master);
    ::close(slave);
  }
  termios modes() const {
    termios t{};
    tcgetattr(slave, &t);
    return t;
  }
};

// Reads the terminal's side and answers every cursor question with what the
// test gives (typed keys may come first), until it is told to stop. As a
// Terminal, it answers each of the queries ESC[6n, ESC[5n and ESC[c by itself
// instead, with what the test gives for it ("" for no answer).
class Answerer {
 public:
  Answerer(int master, std::function<std::string(int query)> reply)
      : master_(master), reply_(std::move(reply)), thread_([this] { run(); }) {}
  struct Terminal {
    std::function<std::string(const std::string& query)> reply;
  };
  Answerer(int master, Terminal terminal)
      : master_(master), each_(std::move(terminal.reply)), thread_([this] { run(); }) {}
  ~Answerer() {
    stop_ = true;
    thread_.join();
  }
  std::string seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  // Waits until what the program wrote ends with tail.
  bool wait_for_tail(const std::string& tail) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (seen_.size() >= tail.size() && seen_.compare(seen_.size() - tail.size(), tail.size(), tail) == 0)
          return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  void run() {
    // A terminal answers at once, whatever else the machine runs; after an
    // unanswered question the program waits only briefly for the next
    // answer, so this thread runs ahead of busy neighbours where it may.
    sched_param fifo{};
    fifo.sched_priority = sched_get_priority_min(SCHED_FIFO);
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo);  // best effort: unprivileged, it stays as it is
    static const std::string kQuery(kCursorQuestion);
    std::size_t answered_up_to = 0;
    int queries = 0;
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.append(buf, static_cast<std::size_t>(n));
      std::size_t at;
      if (each_) {
        for (;;) {
          std::size_t first = std::string::npos;
          std::string which;
          for (std::string q : {"\x1b[6n", "\x1b[5n", "\x1b[c"}) {
            std::size_t i = seen_.find(q, answered_up_to);
            if (i < first) first = i, which = q;
          }
          if (first == std::string::npos) break;
          answered_up_to = first + which.size();
          std::string r = each_(which);
          if (!r.empty() && ::write(master_, r.data(), r.size()) < 0) ADD_FAILURE() << "write";
        }
        continue;
      }
      while ((at = seen_.find(kQuery, answered_up_to)) != std::string::npos) {
        answered_up_to = at + kQuery.size();
        std::string r = reply_(++queries);
        if (!r.empty() && ::write(master_, r.data(), r.size()) < 0) ADD_FAILURE() << "write";
      }
    }
  }

  int master_;
  std::function<std::string(int)> reply_;
  std::function<std::string(const std::string&)> each_;
  std::mutex mutex_;
  std::string seen_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Keys given back reach the pty's input as if typed there, which is what
// TIOCSTI does on the terminal a process controls; or the terminal refuses
// them, as the kernel does without legacy TIOCSTI.
std::atomic<int> g_typing_master{-1};
// A key typed back as TIOCSTI does it: in the input queue, taken in the
// modes of that moment, by the time the call returns. A write on the master
// reaches the line discipline later, in the kernel's own time, so this waits
// (bounded) until the byte is counted in the queue; the device is
// non-canonical while keys go back, so the count is of every byte queued.
int type_on_master(int to, char byte) {
  int before = 0;
  if (ioctl(to, FIONREAD, &before) != 0) return -1;
  if (::write(g_typing_master, &byte, 1) != 1) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (int now = before; now <= before; std::this_thread::sleep_for(std::chrono::microseconds(100))) {
    if (ioctl(to, FIONREAD, &now) != 0 || std::chrono::steady_clock::now() > deadline) return -1;
  }
  return 0;
}
int refuse(int, char) {
  errno = EIO;
  return -1;
}

// What the slave's reader gets within a short while (canonical mode: a line).
// What a command reads up to the end of a line: keys given back reach the
// terminal's input in pieces, so one read may see only the first.
std::string read_slave(int slave) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (got.empty() || got.back() != '\n') {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{slave, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char c[256];
    const ssize_t n = ::read(slave, c, sizeof c);
    if (n <= 0) break;
    got.append(c, static_cast<std::size_t>(n));
  }
  return got;
}

// Waits until the slave has input to read (a write to the master arrives a
// moment later).
bool slave_readable(int slave) {
  pollfd p{slave, POLLIN, 0};
  return ::poll(&p, 1, 2000) == 1;
}

// The terminal handed to a command as a command's start does it: the
// handover prepared, done, and its outcome taken.
void hand_over_to_command(Terminal& terminal, Screen& screen) {
  terminal.handover_done(perform_handover(terminal.release(screen)));
}

bool same_modes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME];
}

TEST(Device, CursorReportAmongTypedAheadKeys) {
  Pty pty;
  Answerer answerer(pty.master, [](int query) {
    // Keys typed ahead, one of them a Shift-F3 that looks like a report.
    return query == 1 ? std::string("ab\x1b[1;2R\x1b[7;9R\x1b[?6c") : std::string("\x1b[3;81R\x1b[?6c");
  });
  auto terminal = terminal_on_device(pty.slave, 80, 25, true);
  ASSERT_NE(terminal, nullptr);
  int x = 0, y = 0;
  ASSERT_TRUE(terminal->cursor(&x, &y));
  EXPECT_EQ(std::pair(x, y), std::pair(80, 3));  // column 81: the last one, wrap pending
  std::vector<int> keys;
  for (int i = 0; i < 4; ++i) keys.push_back(terminal->read_key());
  EXPECT_EQ(keys, (std::vector<int>{'a', 'b', 0, 86}));
}

// A terminal that never answers is no smart terminal once the start's wait
// is over; a line typed meanwhile is the next reader's, as typed.
TEST(Device, NoAnswerMeansNoSmartTerminal) {
  Pty pty;
  termios found = pty.modes();
  g_typing_master = pty.master;
  ASSERT_EQ(::write(pty.master, "ls\n", 3), 3);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(terminal_on_device(pty.slave, 80, 25, true, type_on_master, 300), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(same_modes(pty.modes(), found));
  EXPECT_EQ(read_slave(pty.slave), "ls\n");
}

// Waits (bounded) until the line discipline has queued at least n bytes
// of what was written on the master: the slave is non-canonical for the
// count (a part line counts only then), and then as it was.
void wait_queued(int slave, int n) {
  termios was{};
  tcgetattr(slave, &was);
  termios counting = was;
  counting.c_lflag &= ~static_cast<tcflag_t>(ICANON);
  tcsetattr(slave, TCSANOW, &counting);
  int queued = 0;
  for (int i = 0; i < 5000 && (ioctl(slave, FIONREAD, &queued) != 0 || queued < n); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  tcsetattr(slave, TCSANOW, &was);
}

// What the terminal wrote (its echo), read without waiting.
std::string echoed(int master) {
  std::string got;
  char c[256];
  pollfd p{master, POLLIN, 0};
  while (::poll(&p, 1, 0) == 1) {
    const ssize_t n = ::read(master, c, sizeof c);
    if (n <= 0) break;
    got.append(c, static_cast<std::size_t>(n));
  }
  return got;
}

// A terminal in line mode whose start asked one question and stopped waiting
// for the answer: start gives the filter that takes the answer off its input
// until deadline_ms; the keys it holds go back typed on the master.
struct AskedOnce {
  Pty pty;
  const termios found = pty.modes();
  Replies replies;
  std::optional<LateAnswer> late;
  AskedOnce() {
    g_typing_master = pty.master;
    replies.asked();
  }
  LateAnswer& start(long long deadline_ms) {
    return late.emplace(pty.slave, false, found, replies, KeysBack(type_on_master), deadline_ms);
  }
};

// A start's answer that comes after the start stopped waiting (line mode):
// whole among keys, or in two parts with a command between them, it is
// taken off the input before the next command; a part line that was there
// is kept. Nothing of it is ever echoed, the keys go back in order, and the
// modes are those found once it has come.
TEST(LateAnswer, TakenOffTheInputBeforeACommand) {
  struct {
    const char* name;
    std::vector<std::string> arrivals;  // each before a command
    std::string back;
  } cases[] = {
      {"whole, among keys", {"ab\x1b[3;1R\x1b[?1;2ccd\n"}, "abcd\n"},
      {"in two parts", {"ab\x1b[3;1R\x1b[?1;", "2cx\n"}, "abx\n"},
      {"after a part line", {"ls -", "\x1b[3;1R\x1b[?1;2cl\n"}, "ls -l\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    AskedOnce t;
    const Pty& pty = t.pty;
    LateAnswer& late = t.start(now_ms() + 60000);
    EXPECT_FALSE(pty.modes().c_lflag & ECHO);
    for (const std::string& arrival : c.arrivals) {
      EXPECT_TRUE(late.awaited());
      ASSERT_EQ(::write(pty.master, arrival.data(), arrival.size()), static_cast<ssize_t>(arrival.size()));
      wait_queued(pty.slave, static_cast<int>(arrival.size()));
      late.before_command();
      late.after_command();
    }
    EXPECT_FALSE(late.awaited());
    EXPECT_TRUE(same_modes(pty.modes(), t.found));
    EXPECT_EQ(read_slave(pty.slave), c.back);
    late.finish();
    EXPECT_EQ(echoed(pty.master), "");
  }
}

// An answer still awaited at the end is waited for there (here it comes once
// the end reads the terminal for it), and taken out; the keys after it go
// back. When its time is over, what was held for it is keys after all.
TEST(LateAnswer, AtTheEnd) {
  {
    AskedOnce t;
    const Pty& pty = t.pty;
    LateAnswer& late = t.start(now_ms() + 60000);
    std::thread link([&] {
      termios now{};
      for (int i = 0; i < 5000 && tcgetattr(pty.slave, &now) == 0 && (now.c_lflag & ICANON); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (::write(pty.master, "\x1b[3;1R\x1b[?1;2ck\n", 16) != 16) ADD_FAILURE() << "write";
    });
    late.finish();
    link.join();
    EXPECT_TRUE(same_modes(pty.modes(), t.found));
    EXPECT_EQ(read_slave(pty.slave), "k\n");
    EXPECT_EQ(echoed(pty.master), "");
  }
  {
    AskedOnce t;
    const Pty& pty = t.pty;
    std::string keys;
    t.replies.sort("\x1b[", false, &keys);  // an Escape key, or an answer's start
    ASSERT_EQ(keys, "");
    LateAnswer& late = t.start(now_ms() - 1);
    ASSERT_EQ(::write(pty.master, "x\n", 2), 2);
    wait_queued(pty.slave, 2);
    late.before_command();
    EXPECT_TRUE(same_modes(pty.modes(), t.found));
    EXPECT_EQ(read_slave(pty.slave), "\x1b[x\n");
  }
}

// The start's answer over a slow link: the whole answer late, its end late
// (split inside the attributes reply), or a cursor report alone (term.el)
// with an attributes reply that comes after all, long after the start took
// the report for the whole answer. Each time the frame's terminal is had
// with the cursor where it is, and nothing of the answer is ever a key: the
// first key read is the one typed after it.
TEST(Device, StartAnswerOverASlowLink) {
  struct Part {
    int after_ms;
    std::string bytes;
  };
  struct {
    const char* name;
    std::vector<Part> parts;
    int at_least_ms;
  } cases[] = {
      {"1.5 s round trip", {{1500, "\x1b[4;1R\x1b[?6c"}, {0, "k"}}, 1400},
      {"split, its end 1.5 s late", {{0, "\x1b[4;1R\x1b[?6"}, {1500, ";2c"}, {0, "k"}}, 1400},
      {"a report alone, then attributes", {{0, "\x1b[4;1R"}, {1500, "\x1b[?6c"}, {0, "k"}}, 900},
  };
  for (auto& c : cases) {
    Pty pty;
    std::thread link([&] {
      // The question, then the parts as they come.
      std::string seen;
      for (int i = 0; i < 500 && seen.find("\x1b[6n") == std::string::npos; ++i) {
        pollfd p{pty.master, POLLIN, 0};
        char buf[256];
        if (::poll(&p, 1, 10) == 1) {
          const ssize_t n = ::read(pty.master, buf, sizeof buf);
          if (n > 0) seen.append(buf, static_cast<std::size_t>(n));
        }
      }
      for (const Part& part : c.parts) {
        std::this_thread::sleep_for(std::chrono::milliseconds(part.after_ms));
        if (::write(pty.master, part.bytes.data(), part.bytes.size()) < 0) ADD_FAILURE() << "write";
      }
    });
    auto start = std::chrono::steady_clock::now();
    auto terminal = terminal_on_device(pty.slave, 80, 25, true);
    const auto took = std::chrono::steady_clock::now() - start;
    link.join();
    ASSERT_NE(terminal, nullptr) << c.name;
    EXPECT_GE(took, std::chrono::milliseconds(c.at_least_ms)) << c.name;
    int x = 0, y = 0;
    EXPECT_TRUE(terminal->start_cursor(&x, &y)) << c.name;
    EXPECT_EQ(std::pair(x, y), std::pair(1, 4)) << c.name;
    EXPECT_EQ(terminal->read_key(), 'k') << c.name;
  }
}

TEST(Device, TermNamesTermElAsAnsweringReportsOnly) {
  for (auto [term, only] : {std::pair("eterm-color", true), {"eterm", true}, {"xterm", false},
                            {"screen.xterm-256color", false}, {"tmux-256color", false}})
    EXPECT_EQ(answers_reports_only(term), only) << term;
}

// Echo is off while the program runs; the modes found come back whenever the
// terminal is handed over, and at the end.
TEST(Device, ModesAsFoundWhenHandedOverAndAtTheEnd) {
  Pty pty;
  termios found = pty.modes();
  ASSERT_TRUE(found.c_lflag & ECHO);
  Answerer answerer(pty.master, [](int query) {
    return query == 1 ? std::string("\x1b[1;1R\x1b[?6c") : std::string("\x1b[20;5R\x1b[?6c");
  });
  auto terminal = terminal_on_device(pty.slave, 80, 25, true);
  ASSERT_NE(terminal, nullptr);
  EXPECT_FALSE(pty.modes().c_lflag & ECHO);
  EXPECT_TRUE(pty.modes().c_lflag & ICANON);

  Screen screen(80, 25);
  screen.put_text("hi");
  hand_over_to_command(*terminal, screen);  // draws "hi" and hands over, in one write
  EXPECT_TRUE(same_modes(pty.modes(), found));
  ASSERT_EQ(::write(pty.slave, "out", 3), 3);  // the command's output
  terminal->reclaim(screen);  // it left the cursor at row 20, column 5
  EXPECT_FALSE(pty.modes().c_lflag & ECHO);
  EXPECT_EQ(std::pair(screen.cursor_x(), screen.cursor_y()), std::pair(5, 20));

  terminal->restore();
  terminal->restore();
  EXPECT_TRUE(same_modes(pty.modes(), found));
  // No command changed a mode: the end sets back only what the program set.
  const std::string end = restore_sequence(25, {});
  ASSERT_TRUE(answerer.wait_for_tail(end));
  std::string seen = answerer.seen();
  EXPECT_EQ(seen.find(end), seen.size() - end.size()) << "restored once";
  EXPECT_NE(seen.find("\x1b[1;1H\x1b[0;37;40mhi\x1b[1;25r\x1b[1;3H\x1b[0m\x1b[?25h"),
            std::string::npos)
      << testing::PrintToString(seen);
}

// After a command the terminal is asked for its cursor only when someone read
// or wrote the terminal meanwhile, or a key was typed (its echo may have
// moved the cursor); else the cursor stays where the handover left it.
TEST(Device, CursorAskedAfterACommandOnlyWhenTheTerminalWasTouched) {
  Pty pty;
  Answerer answerer(pty.master, [](int) { return std::string("\x1b[7;9R\x1b[?6c"); });
  g_typing_master = pty.master;
  auto terminal = terminal_on_device(pty.slave, 80, 25, true, type_on_master);
  ASSERT_NE(terminal, nullptr);
  const std::string query(kCursorQuestion);
  auto queries = [&] {
    std::string seen = answerer.seen();
    int n = 0;
    for (std::size_t at = seen.find(query); at != std::string::npos; at = seen.find(query, at + 1)) ++n;
    return n;
  };
  Screen screen(80, 25);
  auto command = [&](const std::function<void()>& runs) {
    screen.gotoxy(3, 4);
    screen.put_text("x");
    hand_over_to_command(*terminal, screen);
    runs();
    terminal->reclaim(screen);
    return std::pair(screen.cursor_x(), screen.cursor_y());
  };
  const int at_start = queries();

  // A process of a session of its own on terminal, writing through its
  // /dev/tty (a node every terminal shares).
  auto through_dev_tty = [](int terminal) {
    const pid_t pid = fork();
    if (pid == 0) {
      setsid();
      ioctl(terminal, TIOCSCTTY, 0);
      const int tty = ::open("/dev/tty", O_WRONLY | O_NOCTTY);
      _exit(tty >= 0 && ::write(tty, "y", 1) == 1 ? 0 : 1);
    }
    int status = -1;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(status, 0);
  };
  Pty other;
  EXPECT_EQ(command([] {}), std::pair(4, 4)) << "a command that wrote nothing";
  EXPECT_EQ(command([&] { through_dev_tty(other.slave); }), std::pair(4, 4))
      << "another terminal written through its /dev/tty";
  EXPECT_EQ(queries(), at_start);

  const std::pair<const char*, std::function<void()>> touched[] = {
      {"wrote", [&] { EXPECT_EQ(::write(pty.slave, "y", 1), 1); }},
      {"wrote through /dev/tty", [&] { through_dev_tty(pty.slave); }},
      {"typed ahead", [&] {
         // Typed while the command ran: its echo tells that it has arrived.
         EXPECT_EQ(::write(pty.master, "k", 1), 1);
         EXPECT_TRUE(answerer.wait_for_tail("k"));
       }},
      {"read a typed key", [&] {
         // The key typed ahead, read with the last cursor report, was put
         // back before this command: it comes first.
         EXPECT_EQ(::write(pty.master, "z\n", 2), 2);
         EXPECT_EQ(read_slave(pty.slave), "kz\n");
       }},
  };
  int expected = at_start;
  for (auto& [what, runs] : touched) {
    EXPECT_EQ(command(runs), std::pair(9, 7)) << what;
    EXPECT_EQ(queries(), ++expected) << what;
  }
  EXPECT_EQ(command([] {}), std::pair(4, 4)) << "nothing again";
  EXPECT_EQ(queries(), expected);
}

// Where the frame is drawn again after a resize, from the one cursor report,
// as the terminals measured move their rows: the frame's title on row 2, its
// band to row 13, the cursor on row 12 in column 2 before.
TEST(Device, ResizedTheFrameIsDrawnAgainWhereTheTerminalPutIt) {
  struct Case {
    const char* what;
    int narrowest;  // the width the terminal had for a while meanwhile (0: none)
    int columns, rows;  // and has now
    const char* report;
    int title;  // the row the title is drawn on again
  };
  const Case cases[] = {
      // The title's row and the nine above the cursor's split in two.
      {"kitty keeps the top rows: the cursor went down with its cell (and a column)", 0, 60, 25,
       "\x1b[21;3R", 2},
      {"the cursor went down by another count: from the screen's first row", 0, 60, 25,
       "\x1b[22;3R", 1},
      {"tmux pushed the rows above the cursor up, out of the screen", 0, 60, 25, "\x1b[10;2R", 1},
      {"xterm cut the rows, the cursor in its row: from the screen's first row", 0, 60, 25,
       "\x1b[12;2R", 1},
      {"xterm kept the rows it cut while narrower", 60, 80, 25, "\x1b[12;2R", 2},
      {"xterm.js joined its rows again and put the cursor a row lower", 60, 80, 25, "\x1b[13;2R", 2},
      {"wider, the cursor in its row", 0, 100, 25, "\x1b[12;2R", 2},
      {"wider, the cursor a row lower (GNU screen): from the screen's first row", 0, 100, 25,
       "\x1b[13;2R", 1},
      {"wider and higher, five rows back from the scrollback (tmux)", 0, 100, 30, "\x1b[17;2R", 7},
  };
  const std::string query(kCursorQuestion);
  for (const Case& c : cases) {
    Pty pty;
    Answerer answerer(pty.master, [&](int n) {
      return std::string(n == 1 ? "\x1b[1;1R" : c.report) + "\x1b[?6c";
    });
    auto terminal = terminal_on_device(pty.slave, 80, 25, true);
    ASSERT_NE(terminal, nullptr);
    Screen screen(80, 25);
    screen.gotoxy(1, 2);
    screen.put_text("   KORVEX! V2.6");
    for (int y : {3, 13}) {
      screen.gotoxy(1, y);
      screen.put_text(std::string(79, '='));
    }
    screen.window(2, 4, 79, 12);
    screen.clrscr();
    screen.set_frame(Frame{2, 13});
    screen.gotoxy(1, 9);
    terminal->draw(screen);
    ASSERT_TRUE(answerer.wait_for_tail("\x1b[12;2H")) << c.what;
    auto size = [&](int columns, int rows) {
      winsize ws{};
      ws.ws_col = static_cast<unsigned short>(columns);
      ws.ws_row = static_cast<unsigned short>(rows);
      ioctl(pty.master, TIOCSWINSZ, &ws);
    };
    if (c.narrowest) {
      size(c.narrowest, 25);
      terminal->command_resized();
    }
    size(c.columns, c.rows);
    const std::size_t before = answerer.seen().size();
    ASSERT_TRUE(terminal->resized(screen)) << c.what;
    // Done when the cursor is back in its cell of the window.
    EXPECT_TRUE(answerer.wait_for_tail("\x1b[" + std::to_string(c.title + 10) + ";2H")) << c.what;
    std::string drawn = answerer.seen().substr(before);
    const std::size_t asked = drawn.find(query);
    EXPECT_NE(asked, std::string::npos) << c.what << ": the cursor asked";
    if (asked != std::string::npos) drawn.erase(asked, query.size());
    // What the terminal shows of the bytes drawn after the question: the
    // band's rows in full, from the title's row on.
    test::StrictTerminal shown(c.columns, c.rows);
    shown.feed(drawn);
    int title = 0;
    for (int y = 1; y <= 25 && !title; ++y)
      if (shown.at(4, y).ch == U'K' && shown.at(5, y).ch == U'O') title = y;
    EXPECT_EQ(title, c.title) << c.what;
    EXPECT_EQ(shown.at(2, c.title + 10).colour, screen.at(2, 12).attr) << c.what << ": the band whole";
  }
}

// Every terminal that answers the cursor report gets the frame at once,
// whatever else it answers: the answer ends at the device-attributes reply
// (st answers no status report ESC[5n). One that answers only the device
// attributes is no smart terminal, and that is known at once too. One that
// answers the cursor report alone costs the first wait, once.
TEST(Device, AnswerEndsAtTheDeviceAttributes) {
  struct {
    const char* name;
    std::string cursor, attributes, status;
    bool smart, stalls;
    const char* term = "xterm";
  } terminals[] = {
      {"st", "\x1b[4;1R", "\x1b[?6c", "", true, false},
      {"xterm", "\x1b[4;1R", "\x1b[?64;1;2;6;9;15;16;17;18;21;22;28c", "\x1b[0n", true, false},
      {"tmux", "\x1b[4;1R", "\x1b[?1;2c", "\x1b[0n", true, false},
      {"no cursor report", "", "\x1b[?1;2c", "\x1b[0n", false, false},
      {"cursor report alone", "\x1b[4;1R", "", "", true, true},
      // Asked for the report alone, by its name: no wait.
      {"term.el", "\x1b[4;1R", "", "\x1b[1;1R", true, false, "eterm-color"},
  };
  const char* term = std::getenv("TERM");
  const std::string term_before = term ? term : "";
  for (auto& t : terminals) {
    setenv("TERM", t.term, 1);
    Pty pty;
    Answerer answerer(pty.master, Answerer::Terminal{[&](const std::string& q) {
                        return q == "\x1b[6n" ? t.cursor : q == "\x1b[c" ? t.attributes : t.status;
                      }});
    auto start = std::chrono::steady_clock::now();
    auto terminal = terminal_on_device(pty.slave, 80, 25, true);
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(t.stalls ? 3000 : 500)) << t.name;
    EXPECT_EQ(terminal != nullptr, t.smart) << t.name;
    if (!terminal) continue;
    int x = 0, y = 0;
    start = std::chrono::steady_clock::now();
    EXPECT_TRUE(terminal->cursor(&x, &y)) << t.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500)) << t.name;
    EXPECT_EQ(std::pair(x, y), std::pair(1, 4)) << t.name;
    EXPECT_EQ(answerer.seen().find("\x1b[5n"), std::string::npos) << t.name;
  }
  if (term)
    setenv("TERM", term_before.c_str(), 1);
  else
    unsetenv("TERM");
}

// A terminal that stops answering costs one full wait, then only brief ones,
// and no question joins one still unanswered; its late answer is taken out
// of the input before the next command (which gets only the keys typed) and
// never counts for a later question; once it answers in time again, its
// answers count again.
TEST(Device, LateAnswersAreDrainedAndCostLittle) {
  Pty pty;
  std::atomic<bool> answering{true};
  Answerer answerer(pty.master, [&](int) {
    return answering ? std::string("\x1b[2;1R\x1b[?6c") : std::string();
  });
  g_typing_master = pty.master;
  auto terminal = terminal_on_device(pty.slave, 80, 25, true, type_on_master);
  ASSERT_NE(terminal, nullptr);
  const std::string query(kCursorQuestion);
  auto questions = [&] {
    std::string seen = answerer.seen();
    int n = 0;
    for (std::size_t at = seen.find(query); at != std::string::npos; at = seen.find(query, at + 1)) ++n;
    return n;
  };
  Screen screen(80, 25);
  // A command that writes to the terminal; what it reads, when it reads.
  auto command = [&](bool reads) {
    screen.gotoxy(3, 4);
    screen.put_text("x");
    hand_over_to_command(*terminal, screen);
    std::string got = reads ? read_slave(pty.slave) : "";
    EXPECT_EQ(::write(pty.slave, "y", 1), 1);
    auto start = std::chrono::steady_clock::now();
    terminal->reclaim(screen);
    return std::pair(got, std::chrono::steady_clock::now() - start);
  };

  answering = false;
  command(false);  // the first unanswered question: the full wait
  EXPECT_EQ(std::pair(screen.cursor_x(), screen.cursor_y()), std::pair(4, 4)) << "the model's cursor";
  const int asked = questions();
  for (int i = 0; i < 3; ++i) {
    auto [got, took] = command(false);
    EXPECT_LT(took, std::chrono::milliseconds(1000)) << "less than the full wait for an answer";
    EXPECT_EQ(std::pair(screen.cursor_x(), screen.cursor_y()), std::pair(4, 4));
  }
  EXPECT_EQ(questions(), asked) << "no question joins an unanswered one";

  // The late answer comes, with a line typed after it.
  const std::string late = "\x1b[5;1R\x1b[?6cls\n";
  ASSERT_EQ(::write(pty.master, late.data(), late.size()), static_cast<ssize_t>(late.size()));
  ASSERT_TRUE(slave_readable(pty.slave));
  answering = true;
  auto [got, took] = command(true);
  EXPECT_EQ(got, "ls\n") << "the command gets the keys, not the answer";
  EXPECT_EQ(std::pair(screen.cursor_x(), screen.cursor_y()), std::pair(1, 2)) << "answered again";
  EXPECT_EQ(questions(), asked + 1);
  EXPECT_EQ(answerer.seen().find("5;1R"), std::string::npos) << "the late answer is not echoed";
}

// Keys the program read with cursor reports and did not take go back to the
// terminal's input before the next command and at the end, in order, after
// what was still queued, and without echo; where the terminal refuses them,
// one line after the end says how many typed characters were lost.
TEST(Device, KeysReadAheadGoBackToTheTerminal) {
  Pty pty;
  Answerer answerer(pty.master, [](int query) {
    return query == 3 ? std::string("ab\x1b[1;2R\x1b[3;3R\x1b[?6c") : std::string("\x1b[3;3R\x1b[?6c");
  });
  g_typing_master = pty.master;
  termios found = pty.modes();
  auto terminal = terminal_on_device(pty.slave, 80, 25, true, type_on_master);
  ASSERT_NE(terminal, nullptr);
  Screen screen(80, 25);
  int x, y;
  ASSERT_TRUE(terminal->cursor(&x, &y));
  ASSERT_TRUE(terminal->cursor(&x, &y));  // "ab" and a Shift-F3 came with this answer
  ASSERT_EQ(::write(pty.master, "cd\n", 3), 3);  // typed later, still queued
  ASSERT_TRUE(slave_readable(pty.slave));
  hand_over_to_command(*terminal, screen);
  EXPECT_TRUE(same_modes(pty.modes(), found));
  EXPECT_EQ(read_slave(pty.slave), "ab\x1b[1;2Rcd\n");
  std::string seen = answerer.seen();
  EXPECT_EQ(seen.find("ab"), std::string::npos) << "nothing is echoed twice";

  // A key the program reads is its own; the rest goes back at the end.
  ASSERT_EQ(::write(pty.master, "pqr", 3), 3);
  EXPECT_EQ(terminal->read_key(), 'p');
  terminal->restore();
  EXPECT_TRUE(same_modes(pty.modes(), found));
  ASSERT_EQ(::write(pty.master, "\n", 1), 1);
  // Given back with line editing off, they are a read of their own; the
  // line goes on with what is typed after them.
  std::string line = read_slave(pty.slave);
  if (line.find('\n') == std::string::npos) line += read_slave(pty.slave);
  EXPECT_EQ(line, "qr\n");

  // Refused: in a process of its own, whose standard error is read.
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  pid_t child = fork();
  if (child == 0) {
    dup2(err[1], 2);
    Pty own;
    Answerer refusing(own.master, [](int query) {
      return query == 2 ? std::string("h\xc3\xa9!\x1b[3;3R\x1b[?6c") : std::string("\x1b[3;3R\x1b[?6c");
    });
    auto refused = terminal_on_device(own.slave, 80, 25, true, refuse);
    int cx, cy;
    if (!refused || !refused->cursor(&cx, &cy)) _exit(3);
    refused->restore();
    pc::exit(0);
  }
  ::close(err[1]);
  std::string note;
  char buf[256];
  for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) note.append(buf, static_cast<std::size_t>(n));
  ::close(err[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(note, "korvex: 3 typed characters were lost: the terminal refused to take keys back\n");
}

// While it waits for a key the device is raw (no echo, no line editing, no
// signal keys, no CR translation), and the running modes come back after it.
TEST(Device, KeyWaitIsRawAndPutBack) {
  Pty pty;
  Answerer answerer(pty.master, [](int) { return std::string("\x1b[1;1R\x1b[?6c"); });
  auto terminal = terminal_on_device(pty.slave, 80, 25, true);
  ASSERT_NE(terminal, nullptr);
  termios running = pty.modes();
  termios waiting{};
  std::thread typist([&] {
    for (int i = 0; i < 1000 && (pty.modes().c_lflag & ICANON); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    waiting = pty.modes();
    if (::write(pty.master, "\x03\r\x1b[A", 5) != 5) ADD_FAILURE() << "write";
  });
  std::vector<int> keys;
  for (int i = 0; i < 4; ++i) keys.push_back(terminal->read_key());
  typist.join();
  EXPECT_EQ(keys, (std::vector<int>{3, 13, 0, 72}));
  EXPECT_EQ(waiting.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(waiting.c_iflag & (ICRNL | IXON | INLCR | IGNCR), 0u);
  EXPECT_TRUE(same_modes(pty.modes(), running));
}

// While the program waits for the terminal's answer (to a question of its
// own, to the question after a command, or at the end for an answer still
// on its way), the keys that make signals make them, the keys typed before
// and after them are kept, in order, and go back at the end. Each case runs
// in a process of its own that has the terminal as its controlling one, as
// the program has, so that its signals come there; the cases run side by
// side, since the end's case waits out an unanswered question first.
TEST(Device, SignalKeysActWhileAnAnswerIsAwaited) {
  enum Wait { QUESTION, AFTER_COMMAND, END };
  const std::pair<const char*, Wait> waits[] = {
      {"a question", QUESTION}, {"after a command", AFTER_COMMAND}, {"the end's wait", END}};
  const std::pair<char, int> signal_keys[] = {{'\x03', SIGINT}, {'\x1c', SIGQUIT}, {'\x1a', SIGTSTP}};
  struct Case {
    std::string name;
    int sig;
    pid_t pid;
    int result;  // the pipe the case's process writes the signal it got and the keys back to
  };
  std::vector<Case> cases;
  for (auto [name, wait] : waits) {
    for (auto [key, sig] : signal_keys) {
      int out[2];
      ASSERT_EQ(pipe(out), 0);
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(out[0]);
        Pty pty;
        setsid();
        if (ioctl(pty.slave, TIOCSCTTY, 0) != 0) _exit(2);
        static volatile sig_atomic_t got = 0;
        struct sigaction note {};
        note.sa_handler = [](int s) { got = s; };
        sigemptyset(&note.sa_mask);
        for (int s : {SIGINT, SIGQUIT, SIGTSTP}) sigaction(s, &note, nullptr);
        g_typing_master = pty.master;
        const std::string typed = std::string("ab") + key + "cd\n";
        const Wait w = wait;
        Answerer answerer(pty.master, [&](int query) {
          if (query == 1) return std::string("\x1b[1;1R\x1b[?6c");
          return w == END ? std::string() : typed + "\x1b[7;9R\x1b[?6c";
        });
        auto terminal = terminal_on_device(pty.slave, 80, 25, true, type_on_master);
        if (!terminal) _exit(3);
        Screen screen(80, 25);
        int x, y;
        if (w == QUESTION) {
          if (!terminal->cursor(&x, &y)) _exit(4);
        } else {
          screen.gotoxy(3, 4);
          screen.put_text("x");
          hand_over_to_command(*terminal, screen);
          if (::write(pty.slave, "y", 1) != 1) _exit(5);
          terminal->reclaim(screen);
        }
        // At the end the answer comes, after the keys, while it is awaited.
        std::thread link([&] {
          if (w != END) return;
          termios now{};
          for (int i = 0; i < 5000 && tcgetattr(pty.slave, &now) == 0 && (now.c_lflag & ICANON); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          const std::string late = typed + "\x1b[5;1R\x1b[?6c";
          if (::write(pty.master, late.data(), late.size()) != static_cast<ssize_t>(late.size())) _exit(6);
        });
        terminal->restore();
        link.join();
        const std::string result = std::string(1, static_cast<char>(got)) + read_slave(pty.slave);
        _exit(::write(out[1], result.data(), result.size()) == static_cast<ssize_t>(result.size()) ? 0 : 7);
      }
      ::close(out[1]);
      cases.push_back({std::string(name) + ", signal " + std::to_string(sig), sig, pid, out[0]});
    }
  }
  for (const Case& c : cases) {
    std::string got;
    char buf[256];
    for (ssize_t n; (n = ::read(c.result, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(c.result);
    int status = -1;
    EXPECT_EQ(waitpid(c.pid, &status, 0), c.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name << ": " << status;
    EXPECT_EQ(got, std::string(1, static_cast<char>(c.sig)) + "abcd\n") << c.name;
  }
}

TEST(Device, EmergencyRestoreWritesTheEndAndTheModesFound) {
  Pty pty;
  termios found = pty.modes();
  Answerer answerer(pty.master, [](int) { return std::string("\x1b[1;1R\x1b[?6c"); });
  auto terminal = terminal_on_device(pty.slave, 80, 25, true);
  ASSERT_NE(terminal, nullptr);
  terminal_emergency_restore();
  EXPECT_TRUE(same_modes(pty.modes(), found));
  EXPECT_TRUE(answerer.wait_for_tail(restore_sequence(25)));
}

TEST(Device, KeysFromAPipeEndWith26) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(::write(p[1], "a\x1b[A", 4), 4);
  ::close(p[1]);
  KeyReader reader(p[0]);
  std::vector<int> keys;
  for (int i = 0; i < 5; ++i) keys.push_back(reader.read_key());
  ::close(p[0]);
  EXPECT_EQ(keys, (std::vector<int>{'a', 0, 72, 26, 26}));
}

// A wait for input keeps its deadline while signals keep interrupting it
// (every 5 ms here, for up to 3 s: a wait that started over at each one
// would last until they stop), whether it serves them or leaves them to its
// caller; and bytes that come are read.
TEST(Device, ReadSomeKeepsItsDeadlineThroughSignals) {
  struct sigaction interrupt {}, old {};
  interrupt.sa_handler = [](int) {};  // no SA_RESTART: poll returns EINTR
  ASSERT_EQ(sigaction(SIGUSR2, &interrupt, &old), 0);
  for (bool serve : {false, true}) {
    SCOPED_TRACE(serve ? "served" : "left to the caller");
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::atomic<bool> done{false};
    const pthread_t waiter = pthread_self();
    std::thread signaller([&] {
      for (int i = 0; i < 600 && !done; ++i) {
        pthread_kill(waiter, SIGUSR2);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    std::string got;
    const auto start = std::chrono::steady_clock::now();
    const int n = read_some(p[0], 100, &got, serve);
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(::write(p[1], "k", 1), 1);
    const int m = read_some(p[0], 1000, &got, serve);
    done = true;
    signaller.join();
    ::close(p[0]);
    ::close(p[1]);
    EXPECT_EQ(n, 0);
    EXPECT_LT(waited, std::chrono::milliseconds(2000));
    EXPECT_EQ(m, 1);
    EXPECT_EQ(got, "k");
  }
  sigaction(SIGUSR2, &old, nullptr);
}

TEST(Locale, Utf8FromTheFirstNamedLocaleOrTheCodeSet) {
  EXPECT_TRUE(locale_is_utf8(nullptr, nullptr, "C.UTF-8", nullptr));
  EXPECT_TRUE(locale_is_utf8("", "", "en_US.utf8", "ANSI_X3.4-1968"));
  EXPECT_TRUE(locale_is_utf8(nullptr, "C.UTF-8", "C", nullptr));
  EXPECT_FALSE(locale_is_utf8(nullptr, "C", "C.UTF-8", "ANSI_X3.4-1968"));
  EXPECT_FALSE(locale_is_utf8("C", nullptr, "C.UTF-8", "ANSI_X3.4-1968"));
  EXPECT_FALSE(locale_is_utf8(nullptr, nullptr, nullptr, nullptr));
  EXPECT_TRUE(locale_is_utf8(nullptr, nullptr, nullptr, "UTF-8"));
}

}  // namespace
}  // namespace pc::posix
