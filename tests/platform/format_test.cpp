// The cprintf formatter, read back from the screen model cell by cell.
#include "platform/format.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

#include "platform/screen.h"

namespace {

using pc::Screen;

int format_into(Screen& s, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = pc::vformat(s, format, ap);
  va_end(ap);
  return n;
}

// Row y's glyphs from column 1 up to the last one written (blanks the row
// never got are left off).
std::u32string row(const Screen& s, int y) {
  std::u32string out;
  for (int x = 1; x <= s.columns(); ++x) out += s.at(x, y).ch;
  std::size_t end = out.find_last_not_of(U' ');
  return end == std::u32string::npos ? U"" : out.substr(0, end + 1);
}

TEST(Format, DirectivesTheProgramAndItsTestsUse) {
  // Each case formats into row 1 of a fresh 40 by 3 screen.
  struct {
    const char* name;
    int (*write)(Screen&);
    std::u32string shown;  // row 1 afterwards
    int returned;
    int written;           // the row's written extent: padding does not count
  } cases[] = {
      {"%s", [](Screen& s) { return format_into(s, "%s", "abc"); }, U"abc", 3, 3},
      {"%-15.15s cuts", [](Screen& s) { return format_into(s, "%-15.15s", "abcdefghijklmnopqrstu"); },
       U"abcdefghijklmno", 15, 15},
      {"%-15.15s pads after", [](Screen& s) { return format_into(s, "%-15.15s|", "ab"); },
       U"ab             |", 16, 16},
      {"%-15.15s padding is not text", [](Screen& s) { return format_into(s, "%-15.15s", "ab"); }, U"ab", 15, 2},
      {"%5s pads before", [](Screen& s) { return format_into(s, "%5s", "ab"); }, U"   ab", 5, 5},
      {"%.0s", [](Screen& s) { return format_into(s, "%.0sx", "abc"); }, U"x", 1, 1},
      {"%5.2s", [](Screen& s) { return format_into(s, "%5.2s", "abcdef"); }, U"   ab", 5, 5},
      {"null string", [](Screen& s) { return format_into(s, "%s", static_cast<const char*>(nullptr)); },
       U"(null)", 6, 6},
      {"%d %i negative", [](Screen& s) { return format_into(s, "%d %i", -42, 7); }, U"-42 7", 5, 5},
      {"%d of the least int", [](Screen& s) { return format_into(s, "%d", -2147483647 - 1); },
       U"-2147483648", 11, 11},
      {"%5d %-3d|", [](Screen& s) { return format_into(s, "%5d %-3d|", 12, 4); }, U"   12 4  |", 10, 10},
      {"%03d", [](Screen& s) { return format_into(s, "%03d %03d", 7, -7); }, U"007 -07", 7, 7},
      {"%x %X %o %u", [](Screen& s) { return format_into(s, "%x %X %o %u", 255, 255, 15, -1); },
       U"ff FF 17 4294967295", 19, 19},
      {"%c %-4c|", [](Screen& s) { return format_into(s, "%c %-4c|", 'A', 'B'); }, U"A B   |", 7, 7},
      {"%% and unknown", [](Screen& s) { return format_into(s, "100%% %q %"); }, U"100% %q %", 9, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Screen s(40, 3);
    const int n = c.write(s);
    EXPECT_EQ(row(s, 1), c.shown);
    EXPECT_EQ(n, c.returned);
    EXPECT_EQ(s.written_extent(1), c.written);
  }
}

TEST(Format, InsertedControlsAreGlyphsAndTheFormatsOwnAct) {
  Screen s(40, 3);
  format_into(s, "a%sb\r\nc", "\r\n\x1b");
  // The argument's CR, LF and ESC are glyphs on row 1; the format's CR LF ends it.
  EXPECT_EQ(row(s, 1), U"a\u266A\u25D9\u2190b");
  EXPECT_EQ(row(s, 2), U"c");
  EXPECT_EQ(s.cursor_x(), 2);
  EXPECT_EQ(s.cursor_y(), 2);
}

TEST(Format, FieldsCountCellsOfUtf8AndOfBytesThatDoNotDecode) {
  struct {
    const char* text;
    std::u32string shown;
  } cases[] = {
      {"\xc3\xa9t\xc3\xa9", U"\u00e9t\u00e9  |"},          // UTF-8: one cell each
      {"\xff\xfe" "ab", U"\u00a0\u25a0ab |"},              // undecodable bytes: CP437 glyphs
      {"\xe4\xb8\xad\xe6\x96\x87x", U"\u4e2d\u4e2d\u6587\u6587x|"},  // wide: two cells each
      {"\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97", U"\u4e2d\u4e2d\u6587\u6587 |"},  // a wide glyph that would pass the field is cut
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Screen s(40, 3);
    format_into(s, "%-5.5s|", c.text);
    EXPECT_EQ(row(s, 1), c.shown);
  }
}

}  // namespace
