// The console operations on the Windows console: drawn into the console's
// screen buffer and read back cell by cell (ReadConsoleOutputW), keys given
// as injected key records (WriteConsoleInputW). The test program needs a
// console of its own (under wine: a pseudo-terminal, see wine-run --pty).
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/console.h"
#include "platform/screen.h"
#include "platform/services.h"
#include "platform/windows/host.h"

namespace {

constexpr int kColumns = 80, kRows = 25;

HANDLE conout() {
  static HANDLE h = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  return h;
}

HANDLE conin() {
  static HANDLE h = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  return h;
}

std::vector<CHAR_INFO> read_buffer() {
  std::vector<CHAR_INFO> cells(kColumns * kRows);
  SMALL_RECT region{0, 0, kColumns - 1, kRows - 1};
  EXPECT_TRUE(ReadConsoleOutputW(conout(), cells.data(), COORD{kColumns, kRows}, COORD{0, 0}, &region));
  return cells;
}

COORD console_cursor() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  GetConsoleScreenBufferInfo(conout(), &info);
  return info.dwCursorPosition;
}

// Every test starts on a blank 80 x 25 buffer in light grey on black, the
// cursor at the top-left corner, and a console made anew.
class Console : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(conout(), INVALID_HANDLE_VALUE) << "no console: run the tests with a console (wine-run --pty)";
    SMALL_RECT window{0, 0, kColumns - 1, kRows - 1};
    SetConsoleWindowInfo(conout(), TRUE, &window);
    SetConsoleScreenBufferSize(conout(), COORD{kColumns, kRows});
    SetConsoleTextAttribute(conout(), 0x07);
    DWORD n;
    FillConsoleOutputCharacterW(conout(), L' ', kColumns * kRows, COORD{0, 0}, &n);
    FillConsoleOutputAttribute(conout(), 0x07, kColumns * kRows, COORD{0, 0}, &n);
    SetConsoleCursorPosition(conout(), COORD{0, 0});
    FlushConsoleInputBuffer(conin());
    pc::windows::console_reset_for_test();
    pc::windows::services_reset_for_test();
  }
};

// The buffer shows what a screen model fed the same operations holds: every
// glyph as its character, every attribute byte as the cell's attribute.
void expect_buffer_shows(const pc::Screen& model) {
  std::vector<CHAR_INFO> cells = read_buffer();
  int wrong = 0;
  for (int y = 1; y <= kRows; ++y) {
    for (int x = 1; x <= kColumns; ++x) {
      const pc::Cell& want = model.at(x, y);
      const CHAR_INFO& got = cells[(y - 1) * kColumns + (x - 1)];
      const WORD attr = (want.flags & pc::CELL_DEFAULT) ? 0x07 : want.attr;
      if (got.Char.UnicodeChar != static_cast<WCHAR>(want.ch) || (got.Attributes & 0xFF) != attr) {
        if (++wrong <= 5)
          ADD_FAILURE() << "cell (" << x << "," << y << "): console U+" << std::hex << static_cast<int>(got.Char.UnicodeChar)
                        << " attr " << (got.Attributes & 0xFF) << ", model U+" << static_cast<unsigned>(want.ch)
                        << " attr " << attr;
      }
    }
  }
  EXPECT_EQ(wrong, 0);
  COORD c = console_cursor();
  EXPECT_EQ(c.X + 1, model.cursor_x());
  EXPECT_EQ(c.Y + 1, model.cursor_y());
}

TEST_F(Console, IsTheConsolesWindowAndNotALinePrinter) {
  pc::text_info info;
  pc::gettextinfo(&info);
  EXPECT_EQ(info.screenwidth, 80);
  EXPECT_EQ(info.screenheight, 25);
  EXPECT_FALSE(info.linemode);
}

TEST_F(Console, AFrameIsDrawnInCellsWithPcAttributes) {
  pc::textbackground(1);
  pc::textcolor(14);
  pc::cprintf("\r\n   KORVEX! V2.6");
  pc::textcolor(15);
  pc::gotoxy(1, 3);
  pc::putch(201);
  for (int x = 2; x < 80; ++x) pc::putch(205);
  pc::putch(187);
  pc::textcolor(7 | 128);
  pc::textbackground(4);
  pc::gotoxy(5, 5);
  pc::cprintf("%s", "\x1b[31m\r\n");  // inserted text: glyphs, never a sequence
  pc::windows::console_flush();

  std::vector<CHAR_INFO> cells = read_buffer();
  auto at = [&](int x, int y) -> const CHAR_INFO& { return cells[(y - 1) * kColumns + (x - 1)]; };
  EXPECT_EQ(static_cast<int>(at(4, 2).Char.UnicodeChar), static_cast<int>(L'K'));
  EXPECT_EQ(at(4, 2).Attributes & 0xFF, 0x1E);
  EXPECT_EQ(static_cast<int>(at(1, 3).Char.UnicodeChar), static_cast<int>(0x2554));
  EXPECT_EQ(static_cast<int>(at(2, 3).Char.UnicodeChar), static_cast<int>(0x2550));
  EXPECT_EQ(static_cast<int>(at(80, 3).Char.UnicodeChar), static_cast<int>(0x2557));
  EXPECT_EQ(at(80, 3).Attributes & 0xFF, 0x1F);
  const wchar_t shown[] = {0x2190, L'[', L'3', L'1', L'm', 0x266A, 0x25D9};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(static_cast<int>(at(5 + i, 5).Char.UnicodeChar), static_cast<int>(shown[i])) << i;
    EXPECT_EQ(at(5 + i, 5).Attributes & 0xFF, 0xC7) << i;  // blink is the bright background
  }
  COORD c = console_cursor();
  EXPECT_EQ(c.X, 11);
  EXPECT_EQ(c.Y, 4);
}

// The same operations on the console and on a model of its own: a frame, the
// window inside it filled past its bottom (scrolls), rows deleted inside the
// window and on the whole screen, erasures, the last cell of the screen.
TEST_F(Console, ShowsWhatTheModelHoldsAfterScrollsAndDeletedRows) {
  pc::Screen model(kColumns, kRows);
  // Each step runs on the console and on the model.
  auto window = [&](int l, int t, int r, int b) { pc::window(l, t, r, b); model.window(l, t, r, b); };
  auto color = [&](int fg, int bg) {
    pc::textcolor(fg), pc::textbackground(bg);
    model.textcolor(fg), model.textbackground(bg);
  };
  auto text = [&](const char* s) {
    pc::cprintf("%s", s);
    model.put_text(s);
  };
  auto literal = [&](const char* s) {
    pc::cprintf(s);
    model.put_literal(s);
  };
  auto put = [&](int code) { pc::putch(code), model.put_code(static_cast<unsigned char>(code)); };
  auto go = [&](int x, int y) { pc::gotoxy(x, y), model.gotoxy(x, y); };

  literal("\r\n");
  color(15, 1);
  go(1, 3);
  for (int x = 1; x <= 80; ++x) put(x == 1 ? 201 : x == 80 ? 187 : 205);
  for (int y = 4; y <= 12; ++y) {
    go(1, y), put(186);
    go(80, y), put(186);
  }
  go(1, 13);
  for (int x = 1; x <= 80; ++x) put(x == 1 ? 200 : x == 80 ? 188 : 205);
  window(2, 4, 79, 12);
  color(7, 0);
  pc::clrscr(), model.clrscr();
  for (int i = 0; i < 14; ++i) {
    text(i % 3 == 0 ? "\xb3\xc4 \xcd a line of box glyphs" : "a path \\DIR\\SUB");
    literal("\r\n");
  }
  pc::windows::console_flush();
  expect_buffer_shows(model);

  go(1, 3);
  pc::delline(), model.delline();
  go(5, 2);
  pc::clreol(), model.clreol();
  text("\xe4\xb8\xad");  // outside code page 437: UTF-8 inserted text
  pc::windows::console_flush();
  expect_buffer_shows(model);

  window(1, 1, 80, 24);
  go(1, 3);
  for (int i = 0; i < 11; ++i) pc::delline(), model.delline();
  window(1, 1, 80, 25);
  color(14, 2);
  go(80, 25);
  put('Z');  // the last cell of the screen
  pc::windows::console_flush();
  expect_buffer_shows(model);
}

// A buffer taller than its window, as a console's usually is: the screen is
// the window, and when the whole screen scrolls the window moves down the
// buffer, so that the rows above it stay in the buffer.
TEST_F(Console, AWholeScreenScrollKeepsTheRowsAboveInTheBuffer) {
  SetConsoleScreenBufferSize(conout(), COORD{kColumns, 40});
  SMALL_RECT window{0, 5, kColumns - 1, 5 + kRows - 1};
  ASSERT_TRUE(SetConsoleWindowInfo(conout(), TRUE, &window));
  SetConsoleCursorPosition(conout(), COORD{0, 5 + 20});  // row 21 of the window
  pc::windows::console_reset_for_test();
  EXPECT_EQ(pc::wherey(), 21);
  for (int i = 1; i <= 8; ++i) pc::cprintf("line %d\r\n", i);  // five rows past the bottom
  pc::windows::console_flush();
  CONSOLE_SCREEN_BUFFER_INFO info;
  GetConsoleScreenBufferInfo(conout(), &info);
  EXPECT_EQ(info.srWindow.Top, 5 + 4);
  EXPECT_EQ(info.dwCursorPosition.Y, 5 + 4 + 24);
  EXPECT_EQ(pc::wherey(), 25);
  std::vector<CHAR_INFO> cells(kColumns * 40);
  SMALL_RECT all{0, 0, kColumns - 1, 39};
  ASSERT_TRUE(ReadConsoleOutputW(conout(), cells.data(), COORD{kColumns, 40}, COORD{0, 0}, &all));
  auto row = [&](int y) {
    std::wstring text;
    for (int x = 0; x < 6; ++x) text += cells[y * kColumns + x].Char.UnicodeChar;
    return text;
  };
  for (int i = 1; i <= 8; ++i) EXPECT_EQ(row(5 + 19 + i), L"line " + std::to_wstring(i)) << i;
}

// A frame as the program draws one: a line above it, the title on row 3,
// borders on rows 4 and 14 around the window, a line on row 16 below.
void draw_frame() {
  pc::cprintf("above");
  pc::gotoxy(1, 3);
  pc::textcolor(14);
  pc::cprintf("   TITLE");
  pc::textcolor(15);
  for (int row : {4, 14}) {
    pc::gotoxy(1, row);
    for (int x = 1; x <= 80; ++x) pc::putch(205);
  }
  pc::gotoxy(1, 16);
  pc::textcolor(7);
  pc::cprintf("below");
  pc::window(2, 5, 79, 13);
  pc::cprintf("in the window\r\n");
}

std::wstring buffer_row(int y, int width = 16) {
  std::vector<CHAR_INFO> cells = read_buffer();
  std::wstring text;
  for (int x = 0; x < width; ++x) text += cells[(y - 1) * kColumns + x].Char.UnicodeChar;
  while (!text.empty() && text.back() == L' ') text.pop_back();
  return text;
}

TEST_F(Console, AWindowThatGrowsShowsTheFrameAgainWhereItWas) {
  draw_frame();
  pc::windows::console_flush();
  // The window grows, and the console rewraps the buffer's text meanwhile.
  ASSERT_TRUE(SetConsoleScreenBufferSize(conout(), COORD{100, 30}));
  SMALL_RECT bigger{0, 0, 99, 29};
  ASSERT_TRUE(SetConsoleWindowInfo(conout(), TRUE, &bigger));
  DWORD n;
  for (SHORT y : {2, 3, 4, 8, 14}) FillConsoleOutputCharacterW(conout(), L'x', 100, COORD{0, y}, &n);
  pc::cprintf("more");
  pc::windows::console_flush();
  pc::text_info info;
  pc::gettextinfo(&info);
  EXPECT_FALSE(info.linemode);
  EXPECT_EQ(buffer_row(1), L"above");
  EXPECT_EQ(buffer_row(3), L"   TITLE");
  EXPECT_EQ(buffer_row(4), std::wstring(16, L'\u2550'));
  EXPECT_EQ(buffer_row(5), L" in the window");
  EXPECT_EQ(buffer_row(6), L" more");
  EXPECT_EQ(buffer_row(14), std::wstring(16, L'\u2550'));
  EXPECT_EQ(buffer_row(16), L"below");
}

TEST_F(Console, AWindowNarrowerThanTheScreenButAsWideAsTheFrameKeepsIt) {
  ASSERT_TRUE(SetConsoleScreenBufferSize(conout(), COORD{100, kRows}));
  SMALL_RECT wide{0, 0, 99, kRows - 1};
  ASSERT_TRUE(SetConsoleWindowInfo(conout(), TRUE, &wide));
  pc::windows::console_reset_for_test();
  draw_frame();
  pc::windows::console_flush();
  SMALL_RECT narrower{0, 0, 79, kRows - 1};
  ASSERT_TRUE(SetConsoleWindowInfo(conout(), TRUE, &narrower));
  ASSERT_TRUE(SetConsoleScreenBufferSize(conout(), COORD{kColumns, kRows}));
  pc::cprintf("more");
  pc::windows::console_flush();
  pc::text_info info;
  pc::gettextinfo(&info);
  EXPECT_FALSE(info.linemode);
  EXPECT_EQ(buffer_row(3), L"   TITLE");
  EXPECT_EQ(buffer_row(6), L" more");
  EXPECT_EQ(buffer_row(14, kColumns), std::wstring(kColumns, L'\u2550'));
  // One column fewer than the frame: the frame ends.
  SMALL_RECT too_narrow{0, 0, 78, kRows - 1};
  ASSERT_TRUE(SetConsoleWindowInfo(conout(), TRUE, &too_narrow));
  pc::windows::console_flush();
  pc::gettextinfo(&info);
  EXPECT_TRUE(info.linemode);
}

TEST_F(Console, AWindowTooSmallForTheScreenEndsTheFrameAndLinesFollow) {
  draw_frame();
  pc::windows::console_flush();
  SMALL_RECT smaller{0, 0, 59, 19};
  ASSERT_TRUE(SetConsoleWindowInfo(conout(), TRUE, &smaller));
  pc::windows::console_flush();  // the next draw finds the new size
  pc::text_info info;
  pc::gettextinfo(&info);
  EXPECT_TRUE(info.linemode);
  pc::cprintf("after\r\n");
  pc::windows::console_flush();
  // The rows from the title to the bottom border are gone, what stood below
  // moved up, and the lines go on where the title stood.
  EXPECT_EQ(buffer_row(1), L"above");
  EXPECT_EQ(buffer_row(2), L"");
  EXPECT_EQ(buffer_row(3), L"after");
  EXPECT_EQ(buffer_row(4), L"below");
  for (int y = 5; y <= kRows; ++y) EXPECT_EQ(buffer_row(y, kColumns), L"") << y;
}

TEST_F(Console, TheCursorAfterACommandIsWhereTheCommandLeftIt) {
  // The command's output goes to the console, as a command's does when the
  // program's standard output is the console.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);
  HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
  SetStdHandle(STD_OUTPUT_HANDLE, out);
  pc::window(2, 4, 79, 12);
  pc::cprintf("\\DIR\r\n");
  int rc = pc::system("echo from-the-command");
  SetStdHandle(STD_OUTPUT_HANDLE, saved);
  CloseHandle(out);
  EXPECT_EQ(rc, 0);
  // The command wrote at the cursor (column 2, row 5) and ended its line.
  std::vector<CHAR_INFO> cells = read_buffer();
  std::wstring row5;
  for (int x = 2; x <= 18; ++x) row5 += cells[4 * kColumns + (x - 1)].Char.UnicodeChar;
  EXPECT_EQ(row5, L"from-the-command ");
  EXPECT_EQ(pc::wherey(), 3);   // row 6 of the screen
  EXPECT_EQ(pc::wherex(), 0);   // column 1: left of the window, where cmd's line end took it
  pc::cprintf("next");
  pc::windows::console_flush();
  cells = read_buffer();
  EXPECT_EQ(static_cast<int>(cells[5 * kColumns + 0].Char.UnicodeChar), static_cast<int>(L'n'));
}

TEST_F(Console, ACommandWritesInTheColoursOfTheCellAtTheCursorAndTheConsolesAreKept) {
  // The console's own colours are yellow on blue (after "color 1e").
  SetConsoleTextAttribute(conout(), 0x1E);
  pc::windows::console_reset_for_test();
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);
  HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
  SetStdHandle(STD_OUTPUT_HANDLE, out);
  struct Case {
    int background, foreground;
    WORD attribute;
  } cases[] = {{0, 7, 0x07}, {4, 15, 0x4F}, {1, 14, 0x1E}, {2, 0, 0x20}};
  pc::window(2, 4, 79, 12);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attribute);
    pc::textbackground(c.background);
    pc::textcolor(c.foreground);
    pc::clrscr();
    pc::cprintf("\\DIR\r\n");
    EXPECT_EQ(pc::system("echo from-the-command"), 0);
    std::vector<CHAR_INFO> cells = read_buffer();
    for (int x = 2; x <= 17; ++x) EXPECT_EQ(cells[4 * kColumns + (x - 1)].Attributes & 0xFF, c.attribute) << x;
  }
  SetStdHandle(STD_OUTPUT_HANDLE, saved);
  CloseHandle(out);
  pc::windows::console_restore();
  CONSOLE_SCREEN_BUFFER_INFO info;
  ASSERT_TRUE(GetConsoleScreenBufferInfo(conout(), &info));
  EXPECT_EQ(info.wAttributes & 0xFF, 0x1E);
}

TEST_F(Console, WhenACommandsOutputMovesTheWindowDownTheScreenFollows) {
  SetConsoleScreenBufferSize(conout(), COORD{kColumns, 40});
  pc::windows::console_reset_for_test();
  pc::gotoxy(1, 10);
  pc::cprintf("Marker");
  pc::gotoxy(1, 23);
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);
  HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
  SetStdHandle(STD_OUTPUT_HANDLE, out);
  EXPECT_EQ(pc::system("echo a& echo b& echo c& echo d"), 0);  // rows 23 to 26: one past the screen
  SetStdHandle(STD_OUTPUT_HANDLE, saved);
  CloseHandle(out);
  CONSOLE_SCREEN_BUFFER_INFO info;
  GetConsoleScreenBufferInfo(conout(), &info);
  ASSERT_EQ(info.dwCursorPosition.Y, 26);  // buffer row 27
  EXPECT_EQ(pc::wherey(), 25);
  // The marker, on buffer row 10, is on the screen's row 8 now.
  pc::gotoxy(1, 8);
  pc::cprintf("X");
  pc::gotoxy(1, 25);
  pc::cprintf("next");
  pc::windows::console_flush();
  std::vector<CHAR_INFO> cells(kColumns * 40);
  SMALL_RECT all{0, 0, kColumns - 1, 39};
  ASSERT_TRUE(ReadConsoleOutputW(conout(), cells.data(), COORD{kColumns, 40}, COORD{0, 0}, &all));
  auto row = [&](int y, int n) {
    std::wstring text;
    for (int x = 0; x < n; ++x) text += cells[y * kColumns + x].Char.UnicodeChar;
    return text;
  };
  EXPECT_EQ(row(9, 6), L"Xarker");
  EXPECT_EQ(row(25, 2), L"d ");
  EXPECT_EQ(row(26, 4), L"next");
  GetConsoleScreenBufferInfo(conout(), &info);
  EXPECT_EQ(info.srWindow.Top, 2);
}

KEY_EVENT_RECORD key(WORD vk, WORD scan, WCHAR ch, DWORD state = 0, BOOL down = TRUE) {
  KEY_EVENT_RECORD k{};
  k.bKeyDown = down;
  k.wRepeatCount = 1;
  k.wVirtualKeyCode = vk;
  k.wVirtualScanCode = scan;
  k.uChar.UnicodeChar = ch;
  k.dwControlKeyState = state;
  return k;
}

TEST_F(Console, KeysGivePcCodesAndExtendedKeysZeroThenTheScanCode) {
  struct Case {
    const char* name;
    std::vector<KEY_EVENT_RECORD> records;
    std::vector<int> codes;
  };
  const std::vector<Case> cases = {
      {"a", {key('A', 0x1E, L'a'), key('A', 0x1E, L'a', 0, FALSE)}, {97}},
      {"Shift-Z", {key(VK_SHIFT, 0x2A, 0, SHIFT_PRESSED), key('Z', 0x2C, L'Z', SHIFT_PRESSED)}, {90}},
      {"Enter", {key(VK_RETURN, 0x1C, L'\r')}, {13}},
      {"Escape without a character", {key(VK_ESCAPE, 0x01, 0)}, {27}},
      {"Ctrl-C is a key", {key('C', 0x2E, 3, LEFT_CTRL_PRESSED)}, {3}},
      {"F1", {key(VK_F1, 0x3B, 0)}, {0, 59}},
      {"F12", {key(VK_F12, 0x58, 0)}, {0, 134}},
      {"Shift-F1", {key(VK_F1, 0x3B, 0, SHIFT_PRESSED)}, {0, 84}},
      {"Up", {key(VK_UP, 0x48, 0, ENHANCED_KEY)}, {0, 72}},
      {"Ctrl-Left", {key(VK_LEFT, 0x4B, 0, ENHANCED_KEY | RIGHT_CTRL_PRESSED)}, {0, 115}},
      {"Home, End", {key(VK_HOME, 0x47, 0), key(VK_END, 0x4F, 0)}, {0, 71, 0, 79}},
      {"Shift-Tab", {key(VK_TAB, 0x0F, L'\t', SHIFT_PRESSED)}, {0, 15}},
      {"Alt-X", {key('X', 0x2D, L'x', LEFT_ALT_PRESSED)}, {0, 45}},
      {"e acute", {key(0, 0, 0x00E9)}, {130}},
      {"box drawing", {key(0, 0, 0x2500)}, {196}},
      {"not in code page 437", {key(0, 0, 0x4E2D)}, {'?'}},
  };
  // An injected Ctrl-C record would be a break with processed input on.
  DWORD before;
  GetConsoleMode(conin(), &before);
  const DWORD found = before & ~static_cast<DWORD>(ENABLE_PROCESSED_INPUT);
  SetConsoleMode(conin(), found);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<INPUT_RECORD> records;
    for (const KEY_EVENT_RECORD& k : c.records) {
      INPUT_RECORD r{};
      r.EventType = KEY_EVENT;
      r.Event.KeyEvent = k;
      records.push_back(r);
    }
    DWORD n = 0;
    ASSERT_TRUE(WriteConsoleInputW(conin(), records.data(), static_cast<DWORD>(records.size()), &n));
    for (int code : c.codes) EXPECT_EQ(pc::getch(), code);
    DWORD mode;
    GetConsoleMode(conin(), &mode);
    EXPECT_EQ(mode, found);  // the input modes as found, after every key
    FlushConsoleInputBuffer(conin());
  }
  SetConsoleMode(conin(), before);
}

int g_breaks = 0;
int count_break() {
  ++g_breaks;
  return 1;  // resume
}

TEST_F(Console, CtrlCIsRecordedAndServedAtTheNextServiceCall) {
  g_breaks = 0;
  pc::setcbrk(1);
  pc::ctrlbrk(count_break);
  ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
  pc::sleep(1);  // the handler's thread records it; the pause serves it
  EXPECT_EQ(g_breaks, 1);

  // With checking off it waits.
  pc::setcbrk(0);
  ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
  pc::sleep(1);
  EXPECT_EQ(g_breaks, 1);
  pc::setcbrk(1);
  pc::sleep(0);
  EXPECT_EQ(g_breaks, 2);
  pc::windows::services_reset_for_test();
}

// This test program as a command that ignores Ctrl-C: started with
// KORVEX_TEST_CHILD naming a file, it makes the file and lives a second more.
const bool g_child = [] {
  wchar_t marker[MAX_PATH + 1];
  DWORD n = GetEnvironmentVariableW(L"KORVEX_TEST_CHILD", marker, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return false;
  SetConsoleCtrlHandler(nullptr, TRUE);
  CloseHandle(CreateFileW(marker, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  Sleep(1000);
  ExitProcess(7);
}();

TEST_F(Console, ACtrlCWhileACommandRunsIsTheBreakWhateverTheCommandDoes) {
  g_breaks = 0;
  pc::setcbrk(1);
  pc::ctrlbrk(count_break);
  wchar_t self[MAX_PATH + 1], temp[MAX_PATH + 1];
  GetModuleFileNameW(nullptr, self, MAX_PATH + 1);
  GetTempPathW(MAX_PATH + 1, temp);
  const std::wstring marker = std::wstring(temp) + L"korvex-child-" + std::to_wstring(GetCurrentProcessId());
  DeleteFileW(marker.c_str());
  SetEnvironmentVariableW(L"KORVEX_TEST_CHILD", marker.c_str());
  // The event is sent once the command runs. The command ignores it and ends
  // with its own status (cmd under wine ends with 0); the event counts as the
  // break all the same.
  std::thread keyboard([&] {
    for (int i = 0; i < 1000 && GetFileAttributesW(marker.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(10);
    GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
  });
  const std::string command = "\"" + pc::windows::utf8(self) + "\"";
  pc::system(command.c_str());
  keyboard.join();
  SetEnvironmentVariableW(L"KORVEX_TEST_CHILD", nullptr);
  EXPECT_NE(GetFileAttributesW(marker.c_str()), INVALID_FILE_ATTRIBUTES);
  pc::sleep(1);  // the handler's thread has recorded it by now; the pause serves it
  EXPECT_EQ(g_breaks, 1);
  DeleteFileW(marker.c_str());
  pc::windows::services_reset_for_test();
}

}  // namespace
