// The terminal's cells under a command's output: the tracker's grid, taken
// into the screen model, against the tests' strict terminal playing the same
// bytes as tmux and xterm do.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/posix/terminal_grid.h"
#include "platform/posix/terminal_paint.h"
#include "platform/posix/terminal_tracker.h"
#include "platform/screen.h"
#include "tests/support/strict_terminal.h"

namespace pc::posix {
namespace {

using test::StrictTerminal;

constexpr int kColumns = 20, kRows = 8;

// A model with something on every row (a frame-like border in colours and
// text in the terminal's own), drawn on the terminal; the cursor at (3, 2).
Screen drawn_model(Painter& painter, StrictTerminal& terminal) {
  Screen model(kColumns, kRows);
  model.set_attribute(0x1F);
  for (int y = 1; y <= kRows; ++y) {
    model.gotoxy(1, y);
    model.put_text(y % 2 ? "#" : "|");
  }
  model.window(2, 1, kColumns, kRows);
  model.set_attribute(0x07);
  for (int y = 1; y <= kRows; ++y) {
    model.gotoxy(1, y);
    model.put_text("row" + std::to_string(y));
  }
  model.set_cursor(3, 2);
  std::string out;
  painter.paint(model, out);
  painter.release(model, out);
  terminal.feed(out);
  EXPECT_TRUE(terminal.faults().empty()) << terminal.faults().front();
  return model;
}

struct Case {
  const char* name;
  std::string output;
  std::set<int> unknown;  // rows the model keeps its own for
};

TEST(TerminalGrid, ModelTakesWhatTheTerminalShowsAfterACommand) {
  const std::vector<Case> cases = {
      {"lines", "one\r\ntwo\r\n", {}},
      {"colours",
       "\x1b[31mred\x1b[0m \x1b[1;44mbold\x1b[m\x1b[7mrev\x1b[27m \x1b[1mb\x1b[22m\x1b[38;5;10mg\x1b[49m\x1b[39m\r\n",
       {}},
      {"a wrap and the screen scrolling", "abcdefghijklmnopqrstuvwxy\r\n1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n", {}},
      {"a scroll in colour", "\x1b[8;1H\x1b[43m\nz\x1b[m", {}},
      {"blanks in the terminal's own colours", "\x1b[m\x1b[2;4H\x1b[K\x1b[3;1H\x1b[2@\x1b[8;1H\n", {}},
      {"the scroll region", "\x1b[3;6r\x1b[6;1Hx\ny\nz\x1b[r\x1b[2;2H", {}},
      {"erases", "\x1b[2;5H\x1b[K\x1b[4;3H\x1b[1K\x1b[6;10H\x1b[J\x1b[1;2H\x1b[3X\x1b[44m\x1b[3;1H\x1b[2K\x1b[m", {}},
      {"the whole screen erased", "\x1b[2J\x1b[Htop", {}},
      {"inserted and deleted cells", "\x1b[2;1Habcdef\x1b[2;3H\x1b[2@\x1b[2;1H\x1b[P\x1b[1;18H\x1b[5@", {}},
      {"inserted and deleted rows", "\x1b[3;1H\x1b[2L\x1b[6;1H\x1b[M\x1b[1;1H", {}},
      {"insert mode", "\x1b[2;1H\x1b[4hXY\x1b[4l", {}},
      {"backspace and tab", "ab\bc\tX\r\n", {}},
      {"double-width glyphs", "\xe6\x97\xa5\xe6\x9c\xac\x1b[2;4Hx\x1b[5;19H\xe6\x97\xa5", {}},
      {"index and reverse index", "\x1b[1;1H\x1bMtop\x1b[8;1H\x1b" "D\x1b" "Ebottom", {}},
      {"scrolled up and down", "\x1b[2S\x1b[1T", {}},
      {"the alternate screen", "keep\x1b[?1049h\x1b[2Jgone\x1b[?1049l\x1b[1;1H", {}},
      // Where terminals disagree on a glyph's width, its row is not known.
      {"a glyph of unsure width", "\x1b[4;6H\xf0\x9f\x98\x80x\x1b[6;1Hafter", {4}},
      // What a sequence that is not modelled drew is not known anywhere.
      {"a device control string", "\x1bPq#0~~\x1b\\\x1b[3;3H", {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Painter painter(kColumns, kRows, true);
    StrictTerminal terminal(kColumns, kRows);
    Screen model = drawn_model(painter, terminal);
    const Screen before = model;
    std::vector<int> rows;
    for (int r = 1; r <= kRows; ++r) rows.push_back(r);
    TerminalTracker tracker(true);
    tracker.start(kColumns, kRows, terminal.x(), terminal.y(), &model, &rows);
    tracker.colours_are(model.at(3, 2));
    tracker.feed(c.output);
    terminal.feed_output(c.output);
    for (const std::string& f : terminal.faults()) ADD_FAILURE() << f;
    tracker.grid().take_into(model, [](int, int, int) {});
    int x, y;
    ASSERT_TRUE(tracker.cursor(&x, &y));
    EXPECT_EQ(x, terminal.x());
    EXPECT_EQ(y, terminal.y());
    for (int r = 1; r <= kRows; ++r) {
      for (int col = 1; col <= kColumns; ++col) {
        const test::Shown want = c.unknown.count(r) ? test::shown_cell(before, col, r, true) : terminal.at(col, r);
        const test::Shown got = test::shown_cell(model, col, r, true);
        EXPECT_EQ(got.ch, want.ch) << "cell " << col << "," << r;
        EXPECT_EQ(got.colour, want.colour) << "cell " << col << "," << r;
      }
    }
    // Nothing the model took is a change to draw.
    for (int r = 1; r <= kRows; ++r) EXPECT_FALSE(model.row_changed(r)) << "row " << r;
  }
}

// A row the model does not show on the terminal (its frame stands lower
// after a resize) is unknown wherever the output moves it, and the model
// keeps its own there; the rows it shows move with the output.
TEST(TerminalGrid, RowsTheModelDoesNotShowStayUnknown) {
  Screen model(kColumns, kRows);
  for (int y = 1; y <= kRows; ++y) {
    model.gotoxy(1, y);
    model.put_text("r" + std::to_string(y));
  }
  std::vector<int> rows = {0, 1, 2, 3, 4, 5, 6, 7};  // terminal row 1 is not the model's
  TerminalGrid grid;
  grid.start(kColumns, kRows, &model, &rows);
  grid.scroll_down(1, kRows, 1, Cell{U' ', 0x07, CELL_DEFAULT});
  EXPECT_TRUE(grid.row(1)[0].flags & CELL_DEFAULT);
  EXPECT_TRUE(grid.row(2)[0].flags & TerminalGrid::kUnknown);
  grid.take_into(model, [](int, int, int) {});
  std::vector<std::string> shown;
  for (int y = 1; y <= kRows; ++y) {
    std::string row;
    for (int x = 1; x <= 2; ++x) row += static_cast<char>(model.at(x, y).ch);
    shown.push_back(row);
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"r1", "r1", "r2", "r3", "r4", "r5", "r6", "r8"}));
}

// The rows a command's output wrapped from (autowrap at the last column)
// are the model's rows the painter later erases and draws again; the mark
// goes with the row as the screen scrolls and goes when the row does.
TEST(TerminalGrid, RowsTheOutputWrappedFromAreKnown) {
  const std::string twenty_five(25, 'x'), twenty(20, 'x');
  const std::vector<std::pair<std::string, std::set<int>>> cases = {
      {twenty_five, {2}},
      {twenty_five + "\r\n" + twenty_five + twenty_five, {2, 4, 5}},
      {"\x1b[2;1H" + twenty + "\r\n", {}},          // the last column filled, no glyph after it
      {"\x1b[8;1H" + twenty_five, {7}},            // wrapped on the last row: the screen scrolls
      {"\x1b[8;1H" + twenty_five + "\n\n\n\n\n\n\n\n", {}},  // and the row scrolls away
      {"\x1b[3;6r\x1b[6;1H" + twenty_five + "\x1b[r", {5}},  // in a scroll region
      {"\x1b[?7l" + twenty_five + "\x1b[?7h", {}},  // autowrap off
      {twenty_five + "\x1b" "c", {}},              // a full reset
      {"\x1b[?1049h" + twenty_five + "\x1b[?1049l", {}},  // on the alternate screen
  };
  for (const auto& [output, want] : cases) {
    SCOPED_TRACE(output);
    Painter painter(kColumns, kRows, true);
    StrictTerminal terminal(kColumns, kRows);
    Screen model = drawn_model(painter, terminal);
    std::vector<int> rows;
    for (int r = 1; r <= kRows; ++r) rows.push_back(r);
    TerminalTracker tracker(true);
    tracker.start(kColumns, kRows, terminal.x(), terminal.y(), &model, &rows);
    tracker.feed(output);
    std::set<int> got;
    tracker.grid().wrapped_rows([&](int y) { got.insert(y); });
    EXPECT_EQ(got, want);
  }
  // The model's rows as they stand on the terminal: terminal row 1 is none.
  Screen model(kColumns, kRows);
  std::vector<int> rows = {0, 1, 2, 3, 4, 5, 6, 7};
  TerminalTracker tracker(true);
  tracker.start(kColumns, kRows, 1, 1, &model, &rows);
  tracker.feed(twenty_five + twenty);
  std::set<int> got;
  tracker.grid().wrapped_rows([&](int y) { got.insert(y); });
  EXPECT_EQ(got, (std::set<int>{1}));
}

// The next paint erases each such row from its first column and draws all
// of it again, where the row stands after the window's own moves, and once.
TEST(TerminalGrid, PaintErasesAndRedrawsWrappedRows) {
  Painter painter(kColumns, kRows, true);
  StrictTerminal terminal(kColumns, kRows);
  Screen model = drawn_model(painter, terminal);
  const std::string output = "\x1b[5;2H" + std::string(25, 'w') + "\r\n";
  std::vector<int> rows;
  for (int r = 1; r <= kRows; ++r) rows.push_back(r);
  TerminalTracker tracker(true);
  tracker.start(kColumns, kRows, terminal.x(), terminal.y(), &model, &rows);
  tracker.feed(output);
  terminal.feed_output(output);
  tracker.grid().take_into(model, [&](int y, int first, int last) { painter.shows(model, y, first, last); });
  tracker.grid().wrapped_rows([&](int y) { painter.wrapped(model, y); });
  painter.taken_back();
  // The window scrolls up one row: what was on row 5 is on row 4 now.
  model.gotoxy(1, kRows);
  model.new_line();
  model.put_text("next");
  std::string out;
  painter.paint(model, out);
  terminal.feed(out);
  for (const std::string& f : terminal.faults()) ADD_FAILURE() << f;
  EXPECT_NE(out.find("\x1b[4;1H\x1b[0m\x1b[K"), std::string::npos) << out;
  EXPECT_EQ(out.find("\x1b[5;1H\x1b[0m\x1b[K"), std::string::npos) << out;
  for (int r = 1; r <= kRows; ++r)
    for (int col = 1; col <= kColumns; ++col) {
      EXPECT_EQ(test::shown_cell(model, col, r, true).ch, terminal.at(col, r).ch) << col << "," << r;
    }
  std::string again;
  painter.paint(model, again);
  EXPECT_EQ(again.find("\x1b[K"), std::string::npos) << again;
}

}  // namespace
}  // namespace pc::posix
