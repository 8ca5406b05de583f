// The cprintf formatter: one directive at a time, straight into the model.
#include "platform/format.h"

#include <string_view>

#include "platform/screen.h"

namespace pc {
namespace {

struct Directive {
  bool left = false;  // "-": padding after the text
  bool zeros = false; // "0": a number padded with zeros (not with "-")
  int width = 0;
  int precision = -1;  // -1: none
};

// How much of the text fits in precision cells, and in *cells how many cells
// that is: a UTF-8 character is one glyph, a wide one two; each byte that does
// not decode is one glyph.
std::size_t cut_to_cells(std::string_view text, int precision, int* cells) {
  auto* b = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  int used = 0;
  while (i < text.size()) {
    int len = 1, w = 1;
    if (b[i] < 0x20 || b[i] >= 0x7F) w = glyph_width(text_glyph(b + i, text.size() - i, &len)) == 2 ? 2 : 1;
    if (precision >= 0 && used + w > precision) break;
    used += w;
    i += static_cast<std::size_t>(len);
  }
  *cells = used;
  return i;
}

// A string field, padded or cut by cells, as a string argument is on the PC's
// screen.
int put_string(Screen& s, std::string_view text, const Directive& d) {
  int cells = 0;
  if (d.precision >= 0 || d.width > 0) text = text.substr(0, cut_to_cells(text, d.precision, &cells));
  const int pad = cells < d.width ? d.width - cells : 0;
  if (!d.left) s.put_padding(pad);
  s.put_text(text);
  if (d.left) s.put_padding(pad);
  return static_cast<int>(text.size()) + pad;
}

// A number in the base, with a sign when negative, at least precision digits,
// padded to the width with blanks (or zeros). A number's blanks are part of
// its text, as a printf'd number's are.
int put_number(Screen& s, unsigned long long magnitude, bool negative, unsigned base, bool upper,
               const Directive& d) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char reversed[24];
  int n = 0;
  do {
    reversed[n++] = digits[magnitude % base];
    magnitude /= base;
  } while (magnitude > 0);
  if (d.precision == 0 && n == 1 && reversed[0] == '0') n = 0;
  const int precision_zeros = d.precision > n ? d.precision - n : 0;
  const int body = (negative ? 1 : 0) + precision_zeros + n;
  const int pad = d.width > body ? d.width - body : 0;
  const bool zero_pad = d.zeros && !d.left && d.precision < 0;

  char text[96];
  int at = 0;
  auto add = [&](char c) {
    if (at < static_cast<int>(sizeof text)) text[at++] = c;
  };
  if (!d.left && !zero_pad)
    for (int i = 0; i < pad; ++i) add(' ');
  if (negative) add('-');
  if (zero_pad)
    for (int i = 0; i < pad; ++i) add('0');
  for (int i = 0; i < precision_zeros; ++i) add('0');
  while (n > 0) add(reversed[--n]);
  if (d.left)
    for (int i = 0; i < pad; ++i) add(' ');
  s.put_text(std::string_view(text, static_cast<std::size_t>(at)));
  return body + pad;
}

int read_number(const char*& p) {
  int v = 0;
  while (*p >= '0' && *p <= '9') {
    if (v < 100000) v = v * 10 + (*p - '0');
    ++p;
  }
  return v;
}

}  // namespace

int vformat(Screen& s, const char* format, va_list args) {
  va_list ap;
  va_copy(ap, args);
  int total = 0;
  const char* p = format;
  while (*p) {
    const char* q = p;
    while (*q && *q != '%') ++q;
    if (q > p) {
      s.put_literal(std::string_view(p, static_cast<std::size_t>(q - p)));
      total += static_cast<int>(q - p);
    }
    if (!*q) break;
    const char* at = q + 1;
    Directive d;
    for (;; ++at) {
      if (*at == '-')
        d.left = true;
      else if (*at == '0')
        d.zeros = true;
      else
        break;
    }
    d.width = read_number(at);
    if (*at == '.') {
      ++at;
      d.precision = read_number(at);
    }
    const char conversion = *at;
    if (!conversion) {
      // A directive cut off by the format's end is written as it stands.
      s.put_text(std::string_view(q, static_cast<std::size_t>(at - q)));
      total += static_cast<int>(at - q);
      break;
    }
    ++at;
    switch (conversion) {
      case '%':
        s.put_literal("%");
        total += 1;
        break;
      case 's': {
        const char* text = va_arg(ap, const char*);
        total += put_string(s, text ? text : "(null)", d);
        break;
      }
      case 'c': {
        const char c = static_cast<char>(va_arg(ap, int));
        Directive field = d;
        field.precision = -1;
        total += put_string(s, std::string_view(&c, 1), field);
        break;
      }
      case 'd':
      case 'i': {
        const int v = va_arg(ap, int);
        const unsigned long long magnitude =
            v < 0 ? 0ULL - static_cast<unsigned long long>(static_cast<long long>(v)) : static_cast<unsigned long long>(v);
        total += put_number(s, magnitude, v < 0, 10, false, d);
        break;
      }
      case 'u':
      case 'x':
      case 'X':
      case 'o': {
        const unsigned v = va_arg(ap, unsigned);
        const unsigned base = conversion == 'u' ? 10 : conversion == 'o' ? 8 : 16;
        total += put_number(s, v, false, base, conversion == 'X', d);
        break;
      }
      default:
        // An unknown directive is written as it stands.
        s.put_text(std::string_view(q, static_cast<std::size_t>(at - q)));
        total += static_cast<int>(at - q);
        break;
    }
    p = at;
  }
  va_end(ap);
  return total;
}

}  // namespace pc
