// What the console operations, the same on every host (platform/console.cpp),
// need of the host's console. Not for the program module.
#pragma once

namespace pc {

class Screen;

namespace host {

// The screen model, made at the first call.
Screen& screen();
// The model has changed: the host draws or writes it when it sees fit.
void output_done();
// One key, as getch gives it.
int read_key();
// Whether the console writes plain lines rather than drawing a screen.
bool line_mode();

}  // namespace host
}  // namespace pc
