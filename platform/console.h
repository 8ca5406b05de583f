// The PC text console: text windows, cursor, colours, formatted output, line
// deletion and key input, as the program module sees them.
//
// Error convention: none of these operations fails or reports anything; a
// request outside what the console can do (a window that does not fit, a
// position outside the window) is ignored, as on the PC.
//
// Coordinates are 1-based and inclusive. Colours are PC colour numbers:
// foreground in bits 0-3, background in bits 4-6, blink in bit 7 of the
// attribute byte. Codes given to putch are code page 437.
#pragma once

namespace pc {

// Makes the rectangle (screen coordinates) the text window and puts the cursor
// at its top-left corner; ignored unless 1 <= left <= right <= columns and
// 1 <= top <= bottom <= rows.
void window(int left, int top, int right, int bottom);

// Moves the cursor to column x, row y of the window; ignored outside it.
void gotoxy(int x, int y);

// The cursor's column / row relative to the window (not clamped).
int wherex();
int wherey();

// Foreground = colour & 15, blink = colour & 128; the background is kept.
void textcolor(int colour);
// Background = colour & 7; the rest is kept.
void textbackground(int colour);

// Writes one code: 13 goes to the window's left edge, 10 one row down, 8 one
// column left (not past the left edge), 7 sounds the bell; every other code is
// written as its glyph. Returns ch.
int putch(int ch);

// Formats like printf and writes the result. The format's own bytes follow
// putch's rules (so "\r\n" ends a line); text that a directive inserts ("%s",
// "%-15.15s", numbers) never moves the cursor by itself: each of its
// characters, control characters included, is written as a glyph. Inserted
// text is read as UTF-8 where it is valid; a byte that is not shows as its
// code-page-437 glyph. Returns the number of bytes formatted.
int cprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Blanks the window in the current attribute; cursor to (1,1).
void clrscr();
// Blanks the cursor's row from the cursor to the window's right edge.
void clreol();
// Removes the cursor's row from the window: the rows below move up one, the
// window's bottom row becomes blank. The cursor stays.
void delline();

// Waits for one key without echo and returns its code 0-255. An extended key
// (arrows, Home, End, PgUp, PgDn, Ins, Del, F1-F12) gives 0 and then its PC
// scan code at the next call. Ctrl-C is the key 3, never a break.
int getch();

// What the console is: the screen's size, and whether it is a terminal that
// draws the screen (false) or a line printer (true: plain lines, no frame).
struct text_info {
  int screenwidth;
  int screenheight;
  bool linemode;
};
void gettextinfo(text_info* info);

// Writes the text and a line end to standard output as it stands, outside the
// screen (for an answer that scripts read, such as the version).
void print_line(const char* text);

}  // namespace pc
