// Where the model's rows stand on a terminal that has moved the frame (after
// a stop or a resize), and what the painter sends for them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/posix/terminal_paint.h"
#include "platform/screen.h"
#include "tests/support/strict_terminal.h"

namespace pc::posix {
namespace {

// A model of 25 rows whose band (a title on row 13, the frame on 14 to 24)
// stands shift rows lower on a terminal of `rows` rows.
Placement placed(int rows, int shift) { return Placement{25, rows, 13, 24, shift}; }

TEST(Placement, RowsStandAboveInTheBandAndBelowAsTheirEdgeSays) {
  struct Case {
    Placement p;
    std::vector<std::pair<int, int>> rows;  // model row, terminal row (0: not shown)
  };
  const Case cases[] = {
      // No band: every row where its number says.
      {Placement{25, 25, 1, 0, 0}, {{1, 1}, {13, 13}, {25, 25}}},
      // The band drawn anew 10 rows higher: rows above it that it now covers
      // are not shown, rows below it keep their distance from the bottom.
      {placed(25, -10), {{1, 1}, {2, 2}, {3, 0}, {12, 0}, {13, 3}, {24, 14}, {25, 25}}},
      // Where it was drawn first, on a terminal as high as the model.
      {placed(25, 0), {{12, 12}, {13, 13}, {24, 24}, {25, 25}}},
      // 5 rows lower on a terminal 5 rows higher.
      {placed(30, 5), {{1, 1}, {12, 12}, {13, 18}, {24, 29}, {25, 30}}},
      // A lower terminal that moved the band up 7 rows: the bottom row is
      // still the last.
      {placed(18, -7), {{1, 1}, {5, 5}, {6, 0}, {13, 6}, {24, 17}, {25, 18}}},
      // The band partly above the screen.
      {placed(25, -14), {{13, 0}, {14, 0}, {15, 1}, {24, 10}, {25, 25}}},
  };
  for (const Case& c : cases) {
    for (auto [model, terminal] : c.rows) {
      EXPECT_EQ(c.p.to_terminal(model), terminal)
          << "model row " << model << ", shift " << c.p.shift << ", rows " << c.p.rows;
      if (terminal) {
        EXPECT_EQ(c.p.to_model(terminal), model)
            << "terminal row " << terminal << ", shift " << c.p.shift << ", rows " << c.p.rows;
      }
    }
  }
  // A terminal row no model row is shown on counts as the nearest one that is.
  EXPECT_EQ(placed(25, -10).to_model(20), 25);  // below the band, where only the last row is
  EXPECT_EQ(placed(25, 10).to_model(15), 12);       // in the gap above the band
}

// The frame of a run on a 25-row model: title on row 13, top border 14,
// window 15 to 23, bottom border 24.
Screen framed_model() {
  Screen s(80, 25);
  s.gotoxy(1, 13);
  s.put_text("   KORVEX! V2.6");
  s.window(2, 15, 79, 23);
  s.clrscr();
  s.put_literal("Finished!");
  s.clear_changes();
  return s;
}

// The end's removal: the window every row but the last, eleven deletions
// at the top border, in as many draws as the console happens to make.
std::string removal(Painter& painter, Screen& s, int first_draw_after) {
  std::string out;
  s.window(1, 1, 80, 24);
  s.gotoxy(1, 14);
  for (int i = 0; i < 11; ++i) {
    s.delline();
    if (i + 1 == first_draw_after) painter.paint(s, out);
  }
  painter.paint(s, out);
  return out;
}

TEST(Painter, RemovalDeletesTheFrameWhereItStandsHoweverTheDrawsFall) {
  for (int split : {0, 1, 3, 10}) {
    // The frame moved up 5 rows: it stands on rows 9 to 19 of the terminal.
    {
      Screen s = framed_model();
      Painter painter(80, 25, true);
      painter.place(13, 24, -5);
      std::string out = removal(painter, s, split);
      test::StrictTerminal term(80, 25);
      term.feed(out);
      EXPECT_EQ(term.faults(), std::vector<std::string>{}) << split;
      EXPECT_NE(out.find("\x1b[1;24r"), std::string::npos) << split;  // down to the last row but one
      EXPECT_NE(out.find("\x1b[9;1H"), std::string::npos) << split;
      int deleted = 0;
      for (std::size_t at = out.find("\x1b["); at != std::string::npos; at = out.find("\x1b[", at + 1)) {
        std::size_t end = out.find_first_not_of("0123456789", at + 2);
        if (end != std::string::npos && out[end] == 'M') deleted += std::stoi(out.substr(at + 2, end - at - 2));
      }
      EXPECT_EQ(deleted, 11) << split;
    }
    // The top border and three rows of the window above the screen: the
    // seven rows of it on the screen go, and no row below it.
    {
      Screen s = framed_model();
      Painter painter(80, 25, true);
      painter.place(13, 24, -17);
      std::string out = removal(painter, s, split);
      test::StrictTerminal term(80, 25);
      term.feed(out);
      EXPECT_EQ(term.faults(), std::vector<std::string>{}) << split;
      int deleted = 0;
      for (std::size_t at = out.find("\x1b["); at != std::string::npos; at = out.find("\x1b[", at + 1)) {
        std::size_t end = out.find_first_not_of("0123456789", at + 2);
        if (end != std::string::npos && out[end] == 'M') deleted += std::stoi(out.substr(at + 2, end - at - 2));
      }
      EXPECT_EQ(deleted, 7) << split << ": " << out;
    }
  }
}

TEST(Painter, FrameDrawnBelowTheCursorScrollsAsTheStartDoes) {
  struct Case {
    int cursor_row;
    int scrolls;  // IND on the last row
    int title_row;
  };
  for (const Case& c : {Case{3, 0, 4}, Case{12, 0, 13}, Case{13, 1, 13}, Case{25, 13, 13}}) {
    Screen s = framed_model();
    Painter painter(80, 25, true);
    painter.place(13, 24, 0);
    std::string out;
    painter.draw_below(s, c.cursor_row, out);
    test::StrictTerminal term(80, 25);
    term.feed(out);
    EXPECT_EQ(term.faults(), std::vector<std::string>{}) << c.cursor_row;
    int inds = 0;
    for (std::size_t at = out.find("\x1b" "D"); at != std::string::npos; at = out.find("\x1b" "D", at + 1)) ++inds;
    EXPECT_EQ(inds, c.scrolls) << c.cursor_row;
    EXPECT_EQ(painter.placement().to_terminal(13), c.title_row) << c.cursor_row;
    EXPECT_NE(out.find("\x1b[" + std::to_string(c.title_row) + ";1H"), std::string::npos) << c.cursor_row;
    // The cursor after "Finished!", on the window's first row.
    EXPECT_EQ(painter.cursor_row(), c.title_row + 2) << c.cursor_row;
  }
}

// A terminal that grew and moved the frame, leaving parts of old rows to the
// right of the frame and below it: the band drawn anew where it stands, the
// rest of its rows and the screen below it blanked, the terminal left to the
// shell and the frame drawn below the shell's cursor, then removed. The
// terminal shows each model row where the placement puts it, and the writer
// sends nothing a terminal may take otherwise.
TEST(Painter, RelocatedFrameIsShownWhereItStands) {
  Screen s = framed_model();
  s.window(1, 1, 80, 25);
  s.put_text("top");
  s.window(2, 15, 79, 23);
  s.gotoxy(10, 1);  // after "Finished!"
  test::StrictTerminal term(100, 30);
  std::string out;
  Painter painter(80, 25, true);
  painter.redraw(s, out);  // the whole model, as the terminal showed it
  out += "\x1b[0m";
  for (int r = 1; r <= 30; ++r)
    out += "\x1b[" + std::to_string(r) + (r <= 25 ? ";81H" + std::string(20, 'x') : ";1H" + std::string(100, 'x'));
  painter.resize(100, 30);
  painter.place(13, 24, 3);
  painter.redraw(s, out);
  term.feed(out);
  EXPECT_EQ(std::pair(term.x(), term.y()), std::pair(11, 18)) << "after \"Finished!\"";
  out.clear();
  painter.erase_below(out);
  term.feed(out);
  EXPECT_EQ(term.faults(), std::vector<std::string>{});
  const Placement& p = painter.placement();
  for (int y = 1; y <= 25; ++y) {
    const int r = p.to_terminal(y);
    if (r == 0) continue;
    const bool blanked = r >= p.first + p.shift;  // the band's rows and those below it
    for (int x = 1; x <= (blanked ? 100 : 80); ++x) {
      const test::Shown want = x <= 80 ? test::shown_cell(s, x, y, true) : test::Shown{};
      ASSERT_EQ(term.at(x, r), want) << "model row " << y << " on terminal row " << r << ", column " << x;
    }
  }

  out.clear();
  painter.leave(out);
  term.feed(out);
  EXPECT_EQ(std::pair(term.x(), term.y()), std::pair(1, 28)) << "the row below the band";
  out.clear();
  painter.taken_back();
  painter.draw_below(s, 29, out);  // the shell's prompt on row 29
  painter.remove_frame(out);
  term.feed(out);
  EXPECT_EQ(term.faults(), std::vector<std::string>{});
  EXPECT_EQ(std::pair(term.x(), term.y()), std::pair(1, painter.placement().to_terminal(14)))
      << "where the top border was";
}

// Where the first row of a band stands once a terminal that rewraps its rows
// has taken a smaller width, from where the cursor stands now.
TEST(Rewrap, FirstRowStandsAsHighAsTheRowsAboveTheCursorBecame) {
  struct Case {
    const char* what;
    std::vector<int> widths;
    int cursor_index, cursor_x, columns, cursor_row, top;
  };
  const std::vector<int> frame{15, 80, 80, 80, 80, 80, 80, 80, 80, 80, 80, 80};
  const Case cases[] = {
      {"the title fits, each 80-cell row is two", frame, 7, 2, 60, 14, 14 - 1 - 6 * 2},
      {"the rows above the screen are counted too", frame, 7, 2, 60, 4, 4 - 13},
      {"the cursor's own row split before the cursor", frame, 7, 70, 60, 14, 14 - 1 - 13},
      {"a row three times as wide, an empty row, a row that just fits",
       {80, 0, 30, 5}, 3, 1, 30, 10, 10 - 3 - 1 - 1},
      {"the cursor on the first row", frame, 0, 2, 60, 5, 5},
  };
  for (const Case& c : cases)
    EXPECT_EQ(rewrapped_top(c.widths, c.cursor_index, c.cursor_x, c.columns, c.cursor_row), c.top) << c.what;
}

// What the terminal holds of each of the band's rows: up to the row's last
// cell in other than the terminal's own colours, no wider than the terminal.
// A full draw erases the rest of each row, so that a terminal that rewraps
// holds that much and no more; drawn after a change of width over the rows
// erased, the band shows the model where it stands.
TEST(Rewrap, FullDrawsLeaveTheBandsRowsAsWideAsTheirCells) {
  Screen s = framed_model();  // the title's 15 cells; the window's columns 2 to 79
  Painter painter(80, 25, true);
  painter.place(13, 24, 0);
  std::string out;
  painter.redraw(s, out);
  std::vector<int> widths{15, 0, 79, 79, 79, 79, 79, 79, 79, 79, 79, 0};
  EXPECT_EQ(painter.band_widths(s), widths);
  EXPECT_NE(out.find("   KORVEX! V2.6\x1b[0m\x1b[K"), std::string::npos) << "the rest of the title's row erased";

  painter.resize(60, 25);
  std::fill(widths.begin() + 2, widths.end() - 1, 60);
  EXPECT_EQ(painter.band_widths(s), widths);
  test::StrictTerminal term(60, 25);
  term.feed("\x1b[0m");
  for (int r = 1; r <= 25; ++r) term.feed("\x1b[" + std::to_string(r) + ";1H" + std::string(60, 'x'));
  painter.place(13, 24, -10);
  out.clear();
  painter.erase_band(out);
  painter.redraw(s, out);
  term.feed(out);
  EXPECT_EQ(term.faults(), std::vector<std::string>{});
  EXPECT_EQ(out.find("\x1b[1;1H\x1b[0m\x1b[J"), std::string::npos)
      << "the whole screen is not erased at once (tmux would push it into the scrollback)";
  for (int r = 1; r <= 25; ++r) {
    // The band stands 10 rows higher, on terminal rows 3 to 14; above it
    // the rows it does not reach, below it the rows erased.
    for (int x = 1; x <= 60; ++x) {
      const test::Shown want = r < 3     ? test::Shown{U'x', test::kDefaultColours}
                               : r <= 14 ? test::shown_cell(s, x, r + 10, true)
                                         : test::Shown{};
      ASSERT_EQ(term.at(x, r), want) << "terminal row " << r << ", column " << x;
    }
  }
}

// Where nothing tells where the terminal put the frame's rows: all the
// screen shows scrolls away, and the band is drawn from the first row with
// nothing of what stood there before below it.
TEST(Rewrap, ScrolledAwayTheBandStandsAloneFromTheFirstRow) {
  Screen s = framed_model();
  Painter painter(60, 25, true);
  painter.place(13, 24, 3);
  test::StrictTerminal term(60, 25);
  term.feed("\x1b[0m");
  for (int r = 1; r <= 25; ++r) term.feed("\x1b[" + std::to_string(r) + ";1H" + std::string(60, 'x'));
  std::string out;
  painter.scroll_away(out);
  EXPECT_LT(out.find("\x1b[0m"), out.find("\x1b" "D")) << "the rows scrolled in take the terminal's own colours";
  painter.redraw(s, out);
  term.feed(out);
  EXPECT_EQ(term.faults(), std::vector<std::string>{});
  EXPECT_EQ(painter.placement().to_terminal(13), 1);
  for (int r = 1; r <= 25; ++r)
    for (int x = 1; x <= 60; ++x) {
      // Below it the rows scrolled in (in the terminal's own colours: SGR 0 went first).
      const test::Shown want = r <= 12 ? test::shown_cell(s, x, r + 12, true)
                                       : test::Shown{test::kFreed, test::kDefaultColours};
      ASSERT_EQ(term.at(x, r), want) << "terminal row " << r << ", column " << x;
    }
}

}  // namespace
}  // namespace pc::posix
