// The screen model: the PC's output rules, the console operations, and the
// change tracking the writers rely on.
#include "platform/screen.h"

#include <gtest/gtest.h>

#include <string>

namespace pc {
namespace {

// The text of a row (columns from..to), one character per cell, "~" for the
// right half of a wide glyph, non-ASCII as '#'.
std::string row_text(const Screen& s, int y, int from = 1, int to = 0) {
  if (to == 0) to = s.columns();
  std::string out;
  for (int x = from; x <= to; ++x) {
    const Cell& c = s.at(x, y);
    if (c.flags & CELL_WIDE_RIGHT) out += '~';
    else out += c.ch < 0x80 ? static_cast<char>(c.ch) : '#';
  }
  return out;
}

// A screen whose rows hold "r1", "r2", ... at column 1, written in colour 7.
Screen numbered(int columns, int rows) {
  Screen s(columns, rows);
  for (int y = 1; y <= rows; ++y) {
    s.gotoxy(1, y);
    s.put_text("r" + std::to_string(y));
  }
  s.clear_changes();
  return s;
}

TEST(ScreenOutput, ControlCodesActAndOtherCodesAreGlyphs) {
  Screen s(20, 5);
  s.put_literal("ab\rX\ncd");  // CR to the left edge, LF down with the column kept
  EXPECT_EQ(row_text(s, 1, 1, 4), "Xb  ");
  EXPECT_EQ(row_text(s, 2, 1, 4), " cd ");
  s.put_literal("\b\b\b\b\b");  // backspace stops at the left edge
  EXPECT_EQ(s.cursor_x(), 1);
  s.put_literal("\a");
  EXPECT_EQ(s.bells(), 1);
  EXPECT_EQ(s.cursor_x(), 1);
  s.put_code(9);  // a tab is a glyph, not a jump
  EXPECT_EQ(s.at(1, 2).ch, U'\u25CB');
  EXPECT_EQ(s.cursor_x(), 2);
  s.put_code(201);
  EXPECT_EQ(s.at(2, 2).ch, U'\u2554');
}

TEST(ScreenOutput, InsertedTextNeverMovesTheCursorByItsControls) {
  Screen s(40, 5);
  s.put_text("a\x1b[2J\r\n\b\a\x7f");
  // Every byte is one glyph on row 1: ESC as the PC's arrow glyph, and so on.
  EXPECT_EQ(s.cursor_y(), 1);
  EXPECT_EQ(s.cursor_x(), 1 + 10);
  EXPECT_EQ(s.at(2, 1).ch, U'\u2190');  // ESC
  EXPECT_EQ(s.at(3, 1).ch, U'[');
  EXPECT_EQ(s.at(6, 1).ch, U'\u266A');  // CR
  EXPECT_EQ(s.at(7, 1).ch, U'\u25D9');  // LF
  EXPECT_EQ(s.at(10, 1).ch, U'\u2302');  // DEL
  EXPECT_EQ(s.bells(), 0);
}

// A command's output in a window that does not start at the screen's left
// edge: line ends, carriage returns, backspaces and tabs act from the
// window's left edge, escape sequences do not show, every other control
// character (NUL, BEL) is a glyph, and the window scrolls alone.
TEST(ScreenOutput, ACommandsOutputActsOnLineEndsReturnsBackspacesAndTabs) {
  Screen s(30, 6);
  s.window(3, 2, 22, 4);  // 20 columns, 3 rows
  const char output[] = "ab\tc\td\n\tx\rY\n\0\a\x1b[2Jq\b\bz\b\b\b\b";
  s.put_stream(std::string(output, sizeof output - 1));
  EXPECT_EQ(row_text(s, 2, 3, 22), "ab      c       d   ");
  EXPECT_EQ(row_text(s, 3, 3, 22), "Y       x           ");
  EXPECT_EQ(row_text(s, 4, 3, 10), " zq     ");  // NUL a blank, BEL overwritten
  EXPECT_EQ(s.bells(), 0);
  EXPECT_EQ(s.cursor_x(), 3);  // backspaces stop at the window's left edge
  s.put_stream("\a");
  EXPECT_EQ(s.at(3, 4).ch, U'\u2022');
  // The window scrolls alone; a tab that reaches the right edge wraps and
  // stops at the next row's left edge.
  s.put_stream("\n\t\t\tzz");
  EXPECT_EQ(row_text(s, 2, 3, 10), "#zq     ");
  EXPECT_EQ(row_text(s, 3, 3, 22), std::string(20, ' '));
  EXPECT_EQ(row_text(s, 4, 3, 6), "zz  ");
  EXPECT_EQ(row_text(s, 1), std::string(30, ' '));  // outside the window: kept
}

TEST(ScreenOutput, Utf8DecodesAndOtherBytesAreCp437Glyphs) {
  struct Case {
    std::string bytes;
    std::u32string cells;
  } cases[] = {
      {"\xc3\xa9", U"\u00e9"},                   // é, one cell
      {"\xff\xfe", U"\u00a0\u25a0"},             // not UTF-8: the CP437 glyphs of 255 and 254
      {"\xc0\xaf", U"\u2514\u00bb"},             // an overlong "/" is two bad bytes
      {"\xed\xa0\x80", U"\u03c6\u00e1\u00c7"},   // a surrogate is three bad bytes
      {"\xc2\x9b", U"\ufffd"},                   // a C1 control (CSI) has no glyph
      {"\xe4\xb8\xad", U"\u4e2d\u4e2d"},         // a wide glyph takes two cells
  };
  for (const Case& c : cases) {
    Screen s(20, 2);
    s.put_text(c.bytes);
    std::u32string got;
    for (int x = 1; x <= static_cast<int>(c.cells.size()); ++x) got += s.at(x, 1).ch;
    EXPECT_EQ(got, c.cells) << "bytes of length " << c.bytes.size();
    EXPECT_EQ(s.cursor_x(), 1 + static_cast<int>(c.cells.size()));
  }
}

// Every code's glyph leads back to the code (the blank, which code 0 shows
// too, to 32); a glyph outside the code page to none; as a key, only the
// codes above ASCII count.
TEST(Cp437, EveryGlyphLeadsBackToItsCode) {
  EXPECT_EQ(cp437_code(cp437_glyph(0)), 32);
  for (int code = 1; code < 256; ++code)
    EXPECT_EQ(cp437_code(cp437_glyph(static_cast<unsigned char>(code))), code) << code;
  for (char32_t ch : {U'\u00c0', U'\u2503', U'\ufffd', U'\u4e2d', char32_t{0x7f}, char32_t{0x1f600}})
    EXPECT_EQ(cp437_code(ch), -1) << static_cast<unsigned>(ch);
  EXPECT_EQ(cp437_key(U'\u00e9'), 130);
  EXPECT_EQ(cp437_key(U'\u00a0'), 255);
  EXPECT_EQ(cp437_key(U'\u263a'), '?');  // code 1's glyph: typed, no PC key
  EXPECT_EQ(cp437_key(U'\u20ac'), '?');
}

TEST(ScreenOutput, WideGlyphAtTheRightEdgeStartsTheNextRow) {
  Screen s(10, 3);
  s.window(2, 1, 6, 3);
  s.put_text("abcd\xe4\xb8\xad");
  EXPECT_EQ(row_text(s, 1, 2, 6), "abcd ");
  EXPECT_EQ(row_text(s, 2, 2, 4), "#~ ");
  // Overwriting one half of a wide glyph blanks the other half.
  s.gotoxy(2, 2);
  s.put_text("x");
  EXPECT_EQ(row_text(s, 2, 2, 4), " x ");
}

TEST(ScreenOutput, EightyCharactersFromColumnOneWrapAndScrollOnTheBottomRow) {
  Screen s = numbered(80, 25);
  s.gotoxy(1, 24);
  s.put_text(std::string(80, 'x'));
  EXPECT_EQ(s.cursor_x(), 1);
  EXPECT_EQ(s.cursor_y(), 25);
  EXPECT_EQ(row_text(s, 1, 1, 3), "r1 ");

  s.gotoxy(1, 25);
  s.put_text(std::string(80, 'y'));
  // The screen scrolled: row 1 is the old row 2, the bottom row is blank.
  EXPECT_EQ(s.cursor_x(), 1);
  EXPECT_EQ(s.cursor_y(), 25);
  EXPECT_EQ(row_text(s, 1, 1, 3), "r2 ");
  EXPECT_EQ(row_text(s, 24, 1, 3), "yyy");
  EXPECT_EQ(row_text(s, 25), std::string(80, ' '));
}

TEST(ScreenOutput, WindowScrollsAloneAndEdgesOutsideItAreNotEnforced) {
  Screen s = numbered(20, 10);
  s.window(3, 4, 12, 6);
  s.put_literal("one\r\ntwo\r\nthree\r\nfour");
  EXPECT_EQ(row_text(s, 4, 3, 7), "two  ");
  EXPECT_EQ(row_text(s, 5, 3, 7), "three");
  EXPECT_EQ(row_text(s, 6, 3, 7), "four ");
  EXPECT_EQ(row_text(s, 3, 1, 2), "r3");
  EXPECT_EQ(row_text(s, 7, 1, 2), "r7");
  EXPECT_EQ(row_text(s, 4, 1, 2), "r4");  // columns left of the window stay

  // A cursor left outside the window (a command moved it) writes where it is;
  // a character written below the window scrolls the window and the cursor
  // goes on from the window's bottom row.
  s.set_cursor(1, 9);
  s.put_text("AB");
  EXPECT_EQ(row_text(s, 9, 1, 2), "A9");
  EXPECT_EQ(row_text(s, 6, 1, 2), "rB");
  EXPECT_EQ(row_text(s, 5, 3, 6), "four");
  // Past the right edge: the left edge of the next row.
  s.set_cursor(20, 1);
  s.put_text("Z");
  EXPECT_EQ(s.at(20, 1).ch, U'Z');
  EXPECT_EQ(s.cursor_x(), 3);
  EXPECT_EQ(s.cursor_y(), 2);
}

TEST(ScreenOutput, FreedRowTakesTheColoursOfItsFirstCell) {
  Screen s(10, 3);
  s.textbackground(1);
  s.textcolor(14);
  s.gotoxy(1, 3);
  s.put_text("T");  // yellow on blue in the bottom row's first cell
  s.textbackground(0);
  s.textcolor(7);
  s.put_literal("\r\n");
  for (int x = 1; x <= 10; ++x) {
    EXPECT_EQ(s.at(x, 3).attr, 0x1E) << x;
    EXPECT_EQ(s.at(x, 3).flags & CELL_DEFAULT, 0) << x;
  }
  // A freed row under a cell the program never wrote keeps the terminal's
  // own colours.
  Screen t(10, 3);
  t.put_literal("\n\n\n");
  EXPECT_TRUE(t.at(5, 3).flags & CELL_DEFAULT);
}

TEST(ScreenOperations, IgnoredRequestsChangeNothing) {
  Screen s(80, 25);
  s.gotoxy(5, 5);
  s.gotoxy(1, 0);
  EXPECT_EQ(s.cursor_x(), 5);
  EXPECT_EQ(s.cursor_y(), 5);
  s.window(1, 1, 81, 25);
  s.window(5, 5, 4, 10);
  s.window(1, 0, 80, 25);
  EXPECT_EQ(s.win_right(), 80);
  EXPECT_EQ(s.win_top(), 1);
  EXPECT_EQ(s.cursor_x(), 5);
  s.window(2, 3, 79, 11);
  EXPECT_EQ(s.cursor_x(), 2);
  EXPECT_EQ(s.cursor_y(), 3);
  s.gotoxy(79, 1);  // column 79 of a 78-column window
  EXPECT_EQ(s.cursor_x(), 2);
  s.gotoxy(78, 9);
  EXPECT_EQ(s.cursor_x(), 79);
  EXPECT_EQ(s.wherey(), 9);
}

TEST(ScreenOperations, ColoursKeepTheOtherHalf) {
  Screen s(10, 2);
  s.textbackground(1);
  s.textcolor(14 | 128);
  EXPECT_EQ(s.attribute(), 0x9E);
  s.textbackground(15);  // only bits 0-2 count
  EXPECT_EQ(s.attribute(), 0xFE);
  s.textcolor(7);
  EXPECT_EQ(s.attribute(), 0x77);
}

TEST(ScreenOperations, ClrscrClreolDelline) {
  Screen s = numbered(12, 8);
  s.window(2, 2, 11, 6);
  s.textbackground(1);
  s.clrscr();
  EXPECT_EQ(row_text(s, 2), "r" + std::string(11, ' '));
  EXPECT_EQ(s.at(2, 2).attr, 0x17);
  EXPECT_EQ(row_text(s, 7, 1, 2), "r7");

  s.put_literal("a\r\nb\r\nc\r\nd\r\ne");
  s.gotoxy(3, 2);
  s.clreol();
  EXPECT_EQ(row_text(s, 3, 2, 11), "b         ");

  s.gotoxy(4, 3);  // row 4 of the screen holds "c"
  s.textbackground(2);
  s.delline();
  EXPECT_EQ(row_text(s, 4, 2, 3), "d ");
  EXPECT_EQ(row_text(s, 5, 2, 3), "e ");
  EXPECT_EQ(row_text(s, 6, 2, 3), "  ");
  EXPECT_EQ(s.at(2, 6).attr, 0x17);  // the freed row takes its first cell's colours
  EXPECT_EQ(s.cursor_x(), 5);        // the cursor stays
  EXPECT_EQ(s.cursor_y(), 4);

  // On the bottom row delline only blanks it.
  s.gotoxy(1, 5);
  s.put_text("zz");
  s.gotoxy(1, 5);
  s.delline();
  EXPECT_EQ(row_text(s, 5, 2, 3), "e ");
  EXPECT_EQ(row_text(s, 6, 2, 3), "  ");
}

TEST(ScreenChanges, BandMovesAreRecordedAndChangedCellsMoveWithThem) {
  Screen s = numbered(10, 6);
  s.gotoxy(10, 3);
  s.put_text("X");
  s.clear_changes();
  s.window(2, 2, 9, 5);
  s.put_literal("\r\n\r\n\r\n\r\n\r\n");  // two scrolls of rows 2-5
  ASSERT_EQ(s.band_moves().size(), 1u);
  EXPECT_EQ(s.band_moves()[0].top, 2);
  EXPECT_EQ(s.band_moves()[0].bottom, 5);
  EXPECT_EQ(s.band_moves()[0].left, 2);
  EXPECT_EQ(s.band_moves()[0].right, 9);
  EXPECT_EQ(s.band_moves()[0].from, 2);
  EXPECT_EQ(s.band_moves()[0].count, 2);
  // Inside the window the moved cells are unchanged and the freed rows
  // changed; outside it the model changed nothing (what a writer's own way
  // of moving gets wrong there is the writer's to repair).
  EXPECT_FALSE(s.changed(5, 2));
  EXPECT_TRUE(s.changed(5, 4));
  EXPECT_TRUE(s.changed(5, 5));
  for (int y = 1; y <= 6; ++y) {
    EXPECT_FALSE(s.changed(1, y)) << y;
    EXPECT_FALSE(s.changed(10, y)) << y;
  }
  EXPECT_EQ(s.at(10, 3).ch, U'X');
  EXPECT_FALSE(s.row_changed(1));
  EXPECT_FALSE(s.row_changed(6));

  s.clear_changes();
  s.gotoxy(1, 2);
  s.delline();
  ASSERT_EQ(s.band_moves().size(), 1u);
  EXPECT_EQ(s.band_moves()[0].from, 3);
  EXPECT_FALSE(s.row_changed(2));

  // A changed cell moves with its row.
  s.clear_changes();
  Screen t(10, 4);
  t.gotoxy(3, 2);
  t.put_text("q");
  t.clear_row_changes(1);
  t.gotoxy(1, 4);
  t.put_literal("\n");
  EXPECT_TRUE(t.changed(3, 1));
  EXPECT_FALSE(t.changed(3, 2));
}

TEST(ScreenChanges, RowListenerHearsLineFeedsAndWraps) {
  struct Log : Screen::RowListener {
    std::string events;
    void row_left(int row, Screen::Leave how) override {
      events += std::to_string(row) + (how == Screen::Leave::WRAP        ? "w "
                                       : how == Screen::Leave::WIDE_WRAP ? "W "
                                                                         : "n ");
    }
  } log;
  Screen s(5, 3);
  s.set_row_listener(&log);
  s.put_literal("abcdefg\r\nh\n\n");
  EXPECT_EQ(log.events, "1w 2n 3n 3n ");
  s.put_literal("\rabcd\xe4\xb8\xad");
  EXPECT_EQ(log.events, "1w 2n 3n 3n 3W ");
}

}  // namespace
}  // namespace pc

namespace pc {
namespace {

TEST(ScreenChanges, WrittenExtentTellsTextBlanksFromPadding) {
  Screen s(20, 3);
  s.put_text("ab  ");  // a text's own trailing blanks are written
  EXPECT_EQ(s.written_extent(1), 4);
  s.put_padding(5);
  EXPECT_EQ(s.written_extent(1), 4);
  EXPECT_EQ(s.cursor_x(), 10);
  s.gotoxy(3, 1);
  s.clreol();
  EXPECT_EQ(s.written_extent(1), 2);
  s.gotoxy(1, 3);
  s.put_text("x");
  s.put_literal("\n");  // the scroll moves extents with their rows
  EXPECT_EQ(s.written_extent(2), 1);
  EXPECT_EQ(s.written_extent(3), 0);
}

TEST(ScreenChanges, AWindowMoveBlanksWideGlyphsItSplits) {
  Screen s(10, 3);
  s.gotoxy(2, 2);
  s.put_text("\xe4\xb8\xad");  // columns 2 and 3 of row 2
  s.window(3, 1, 8, 3);
  s.gotoxy(1, 1);
  s.delline();  // row 2 of columns 3-8 moves up: the glyph's right half goes
  EXPECT_EQ(s.at(2, 2).ch, U' ');
  EXPECT_EQ(s.at(2, 2).flags & CELL_WIDE_LEFT, 0);
  EXPECT_EQ(s.at(3, 1).flags & CELL_WIDE_RIGHT, 0);
  EXPECT_EQ(s.at(3, 1).ch, U' ');
}

}  // namespace
}  // namespace pc
