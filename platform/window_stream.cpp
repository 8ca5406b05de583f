// A command's output in the window, read as a terminal reads it.
#include "platform/window_stream.h"

#include <algorithm>

namespace pc {

namespace {

// The PC's 16 colours as a VGA shows them.
constexpr int kPalette[16][3] = {
    {0, 0, 0},       {0, 0, 170},     {0, 170, 0},     {0, 170, 170},
    {170, 0, 0},     {170, 0, 170},   {170, 85, 0},    {170, 170, 170},
    {85, 85, 85},    {85, 85, 255},   {85, 255, 85},   {85, 255, 255},
    {255, 85, 85},   {255, 85, 255},  {255, 255, 85},  {255, 255, 255},
};

// ANSI colour order (black, red, green, yellow, blue, magenta, cyan, white)
// as PC colours.
constexpr int kFromAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};

int value(const VtParams& p, int i) { return i < p.count && p.value[i] > 0 ? p.value[i] : 0; }
bool colon_after(const VtParams& p, int i) { return (p.colon >> i) & 1u; }

// An extended colour (38, 48, 58) starting at parameter i: the PC colour or
// -1, and i moved to its last parameter.
int extended_colour(const VtParams& p, int& i, bool dark) {
  int mode, index = 0, r = 0, g = 0, b = 0;
  if (colon_after(p, i)) {  // 38:5:n, 38:2:r:g:b or 38:2:space:r:g:b
    int j = i;
    while (j + 1 < p.count && colon_after(p, j)) ++j;
    const int subs = j - i;
    mode = value(p, i + 1);
    if (mode == 5 && subs >= 2) index = value(p, i + 2);
    const int rgb = subs >= 5 ? i + 3 : i + 2;
    if (mode == 2 && subs >= 4) r = value(p, rgb), g = value(p, rgb + 1), b = value(p, rgb + 2);
    i = j;
    if ((mode == 5 && subs < 2) || (mode == 2 && subs < 4)) return -1;
  } else {  // 38;5;n or 38;2;r;g;b
    mode = value(p, i + 1);
    const int need = mode == 5 ? 2 : mode == 2 ? 4 : 1;
    if (i + need >= p.count) {
      i = p.count;
      return -1;
    }
    if (mode == 5) index = value(p, i + 2);
    if (mode == 2) r = value(p, i + 2), g = value(p, i + 3), b = value(p, i + 4);
    i += need;
  }
  if (mode == 5) return pc_colour_of_index(index, dark);
  if (mode == 2) return nearest_pc_colour(r, g, b, dark);
  return -1;
}

}  // namespace

int nearest_pc_colour(int r, int g, int b, bool dark) {
  int best = 0;
  long best_distance = -1;
  for (int c = 0; c < (dark ? 8 : 16); ++c) {
    const long dr = r - kPalette[c][0], dg = g - kPalette[c][1], db = b - kPalette[c][2];
    const long distance = dr * dr + dg * dg + db * db;
    if (best_distance < 0 || distance < best_distance) best = c, best_distance = distance;
  }
  return best;
}

int pc_colour_of_index(int index, bool dark) {
  if (index < 8) return kFromAnsi[std::max(index, 0)];
  if (index < 16) return kFromAnsi[index - 8] | (dark ? 0 : 8);
  if (index < 232) {
    static constexpr int kLevel[6] = {0, 95, 135, 175, 215, 255};
    const int k = std::min(index, 231) - 16;
    return nearest_pc_colour(kLevel[k / 36], kLevel[k / 6 % 6], kLevel[k % 6], dark);
  }
  const int grey = 8 + 10 * (std::min(index, 255) - 232);
  return nearest_pc_colour(grey, grey, grey, dark);
}

void StreamColours::apply(const VtParams& p) {
  if (p.count == 0) {
    *this = StreamColours{};
    return;
  }
  for (int i = 0; i < p.count; ++i) {
    const int v = value(p, i);
    if (v == 38 || v == 48 || v == 58) {
      const int colour = extended_colour(p, i, v == 48);
      if (colour >= 0 && v == 38) fg = colour;
      if (colour >= 0 && v == 48) bg = colour;
      continue;
    }
    // A colon after anything else: sub-parameters this state has no use for.
    const bool subs = colon_after(p, i);
    while (i + 1 < p.count && colon_after(p, i)) ++i;
    if (subs) continue;
    if (v == 0) *this = StreamColours{};
    else if (v == 1) bright = true;
    else if (v == 22) bright = false;
    else if (v == 5 || v == 6) blink = true;
    else if (v == 25) blink = false;
    else if (v == 7) reverse = true;
    else if (v == 27) reverse = false;
    else if (v >= 30 && v <= 37) fg = kFromAnsi[v - 30];
    else if (v == 39) fg = -1;
    else if (v >= 40 && v <= 47) bg = kFromAnsi[v - 40];
    else if (v == 49) bg = -1;
    else if (v >= 90 && v <= 97) fg = kFromAnsi[v - 90] | 8;
    else if (v >= 100 && v <= 107) bg = kFromAnsi[v - 100];  // no bright backgrounds
  }
}

std::uint8_t StreamColours::attribute(std::uint8_t window) const {
  int f = fg < 0 ? (window & 0x0F) : fg;
  int b = bg < 0 ? ((window >> 4) & 0x07) : bg;
  if (bright) f |= 8;
  if (reverse) std::swap(f, b), b &= 7;
  return static_cast<std::uint8_t>((blink ? 0x80 : 0) | (b << 4) | f);
}

void WindowStream::write(Screen& screen, std::string_view bytes) {
  handler_.screen = &screen;
  handler_.window = screen.attribute();
  screen.set_attribute(handler_.colours.attribute(handler_.window));
  parser_->feed(bytes);
  handler_.flush();
  screen.set_attribute(handler_.window);
}

void WindowStream::end(Screen& screen) {
  // CAN shows a UTF-8 sequence cut off as U+FFFD and drops any other.
  write(screen, "\x18");
  handler_.colours = StreamColours{};
  parser_.emplace(handler_, true);
}

void WindowStream::Handler::flush() {
  if (run.empty()) return;
  screen->put_text(run);
  run.clear();
}

void WindowStream::Handler::print(char32_t glyph) {
  if (glyph >= 0x20 && glyph < 0x7F) {
    run.push_back(static_cast<char>(glyph));
    return;
  }
  flush();
  screen->put_glyph(glyph >= 0x80 && glyph < 0xA0 ? U'\uFFFD' : glyph);
}

void WindowStream::Handler::control(unsigned char code) {
  flush();
  switch (code) {
    case '\n':
      screen->carriage_return();
      screen->new_line();
      break;
    case '\r': screen->carriage_return(); break;
    case '\b': screen->backspace(); break;
    case '\t': screen->tab(); break;
    case 0x18:  // CAN and SUB cut a sequence off and show nothing
    case 0x1A: break;
    default:
      // Every other control character is its PC glyph; a C1 control has none.
      screen->put_glyph(code >= 0x80 ? U'\uFFFD' : cp437_glyph(code));
  }
}

void WindowStream::Handler::csi(char marker, const VtParams& params,
                                std::string_view intermediates, char final) {
  flush();
  if (marker != 0 || !intermediates.empty()) return;
  const int width = screen->win_right() - screen->win_left() + 1;
  const int x = screen->wherex(), y = screen->wherey();
  switch (final) {
    case 'm':
      colours.apply(params);
      screen->set_attribute(colours.attribute(window));
      break;
    case 'K':
      if (value(params, 0) <= 2) screen->erase_in_line(value(params, 0));
      break;
    case 'C': screen->gotoxy(std::min(x + params.get(0, 1), width), y); break;
    case 'D': screen->gotoxy(std::max(x - params.get(0, 1), 1), y); break;
    case 'G': screen->gotoxy(std::min(params.get(0, 1), width), y); break;
    default: break;  // moves off the row, modes, queries: dropped
  }
}

}  // namespace pc
