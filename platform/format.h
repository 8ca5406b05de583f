// The formatter behind cprintf, the same on every host: the directives the
// program and its tests use, written into the screen model.
//
// A directive is %[-0][width][.precision]conversion with the conversions s, c,
// d, i, u, x, X, o and %. Text a directive inserts never moves the cursor (see
// Screen::put_text); a field's padding is put as padding, so that it does not
// count as written. The format's own bytes are put as literal text, so "\r\n"
// ends a line. An unknown directive is written as it stands and takes no
// argument.
#pragma once

#include <cstdarg>

namespace pc {

class Screen;

// Formats into the screen at its cursor. Returns the number of bytes formatted
// (the format's own, the inserted text as cut to its precision, and padding).
int vformat(Screen& screen, const char* format, va_list args);

}  // namespace pc
