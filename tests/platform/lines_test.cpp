// Line mode: what the screen model's rows become as plain lines.
#include "platform/lines.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/screen.h"

namespace {

using pc::Lines;
using pc::Screen;

struct Case {
  const char* what;
  std::function<void(Screen&)> write;
  const char* lines;  // all that went out, after a flush point at the end
};

TEST(Lines, RowsBecomeLines) {
  const Case cases[] = {
      {"a line feed ends a line", [](Screen& s) { s.put_literal("one\r\ntwo\r\n"); }, "one|two|"},
      {"a row overwritten in place goes out once, as it ends",
       [](Screen& s) {
         s.put_literal("scan a\r");
         s.put_literal("scan bb\r");
         s.put_literal("done   ");
       },
       "done   |"},
      {"a wrapped row goes on in the same line",
       [](Screen& s) { s.put_literal("0123456789abc\r\n"); }, "0123456789abc|"},
      {"padding is left off, a text's own blanks stay",
       [](Screen& s) {
         s.put_text("name  ");
         s.put_padding(3);
         s.put_literal("\r\n");
       },
       "name  |"},
      {"a double-width glyph that does not fit wraps; a row nobody wrote is no line",
       [](Screen& s) {
         s.put_text("123456789\xe6\x97\xa5");
         s.put_literal("\r\n\r\n");
       },
       "123456789\xe6\x97\xa5|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Screen s(10, 4);
    std::string out;
    Lines lines(s, "|", [&](const std::string& text) { out += text; });
    c.write(s);
    lines.flush_point();
    EXPECT_EQ(out, c.lines);
  }
}

// A frame that went during the run (the terminal became too small): its
// window's rows go on as lines without the frame's sides, and as the side's
// cell is the row's last one written, blanks at the end of the text go too.
TEST(Lines, TheFramesSidesStayOut) {
  Screen s(12, 6);
  for (int y = 3; y <= 4; ++y) {
    s.gotoxy(1, y);
    s.put_code(186);
    s.gotoxy(12, y);
    s.put_code(186);
  }
  s.window(2, 3, 11, 4);
  s.set_frame(pc::Frame{1, 5});
  s.clear_changes();
  std::string out;
  Lines lines(s, "|", [&](const std::string& text) { out += text; });
  s.put_text("name  ");
  s.put_literal("\r\n");
  s.put_text("x");
  lines.flush_point();
  EXPECT_EQ(out, "name|x|");
}

}  // namespace
