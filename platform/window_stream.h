// A command's output as a terminal would show it, confined to the output
// window: text and line ends as the window's own rules have them, colours
// (SGR) as the window's PC attributes, erase in line, and cursor moves along
// the row. Every other sequence (moves off the row, modes, titles, strings,
// queries) is dropped whole: it neither shows nor reaches the terminal.
//
// One stream is one command's output: the parser's state carries over from
// one write to the next, so a sequence may come in parts, and end() forgets
// it all (a sequence cut off, the colours) before the next command's output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/screen.h"
#include "platform/vt_parser.h"

namespace pc {

// The SGR state of a stream: colours given by the command, on top of the
// window's own.
struct StreamColours {
  int fg = -1, bg = -1;  // PC colours 0-15 / 0-7; -1: the window's own
  bool bright = false, blink = false, reverse = false;

  void apply(const VtParams& params);
  // The PC attribute this state shows, over the window's attribute.
  std::uint8_t attribute(std::uint8_t window) const;
};

// The PC colour (0-15) nearest to an RGB colour; among 0-7 only with dark.
int nearest_pc_colour(int r, int g, int b, bool dark = false);
// The PC colour of an xterm 256-colour index.
int pc_colour_of_index(int index, bool dark = false);

class WindowStream {
 public:
  WindowStream() { parser_.emplace(handler_, true); }

  void write(Screen& screen, std::string_view bytes);
  // The command's output has ended.
  void end(Screen& screen);

 private:
  class Handler final : public VtHandler {
   public:
    void print(char32_t glyph) override;
    void control(unsigned char code) override;
    void esc(std::string_view, char) override {}
    void csi(char marker, const VtParams& params, std::string_view intermediates,
             char final) override;

    // Printable ASCII waits here to go to the screen as one run.
    void flush();

    Screen* screen = nullptr;
    std::string run;
    std::uint8_t window = 0x07;  // the window's attribute
    StreamColours colours;
  };
  Handler handler_;
  std::optional<VtParser> parser_;
};

}  // namespace pc
