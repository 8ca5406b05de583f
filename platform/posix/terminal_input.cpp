// Cursor reports and keys from a terminal.
#include "platform/posix/terminal_input.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

#include "platform/posix/clock.h"
#include "platform/posix/fd_io.h"
#include "platform/posix/host.h"
#include "platform/screen.h"
#include "platform/services.h"

namespace pc::posix {

namespace {

constexpr char ESC = '\x1b';

// How long the rest of an escape sequence may take to follow its ESC before
// the ESC counts as the Escape key. Terminals send a key's whole sequence in
// one write; this only covers a slow line.
constexpr int kSequenceWaitMs = 50;

// No terminal sends a longer control sequence: one that has not ended by
// then is cut there, however its bytes arrive.
constexpr std::size_t kLongest = 64;

// The control sequence "ESC [ parameters intermediates final" at the start
// of s, read up to its final byte and no further than kLongest bytes:
// parameter bytes 0x30-0x3F (a private marker "<", "=", ">" or "?" first,
// then digits with ";" between numbers), intermediate bytes 0x20-0x2F, one
// final byte 0x40-0x7E. Keys, cursor reports and device-attributes replies
// are all of this form.
struct Csi {
  enum Ending {
    FINAL,       // at end, the final byte
    BROKEN_OFF,  // at end, a byte that no sequence holds
    UNFINISHED,  // s ends at end: more may come
    CUT,         // end is kLongest
  } ending = UNFINISHED;
  std::size_t end = 2;  // where the parameters and intermediates stop
  char final = 0;
  char marker = 0;       // the private marker, or 0
  bool numbers = true;   // after the marker only digits and ";", and no intermediates
  int count = 0;         // the numbers: each ";" ends one, an empty one is 1 (its default)
  int separators = 0;    // the ";"s
  int value[2] = {1, 1};   // the first two numbers (one stops growing once past 9999)
  int digits[2] = {0, 0};  // and how many digits each had
};

// Inlined into each caller, which asks only some of what it reads: each
// byte the terminal sends may pass here more than once.
[[gnu::always_inline]] inline Csi read_csi(std::string_view s) {
  Csi c;
  const std::size_t last = s.size() < kLongest ? s.size() : kLongest;
  std::size_t i = 2;
  if (i < last && s[i] >= 0x3c && s[i] <= 0x3f) c.marker = s[i++];
  // The number being read, kept here until it ends: its value and digits.
  bool in_number = false;
  int value = 0, digits = 0;
  auto end_number = [&] {
    if (c.count <= 2) c.value[c.count - 1] = value, c.digits[c.count - 1] = digits;
    in_number = false;
  };
  for (; i < last; ++i) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    const unsigned digit = b - '0';
    if (digit <= 9) {
      if (!in_number) ++c.count, in_number = true, value = 0, digits = 0;
      if (value < 10000) value = value * 10 + static_cast<int>(digit);
      ++digits;
    } else if (b == ';') {
      ++c.separators;
      if (in_number) end_number();
      else ++c.count;  // its value is the default, 1
    } else if (b >= 0x3a && b <= 0x3f) {
      c.numbers = false;
    } else {
      break;
    }
  }
  if (in_number) end_number();
  for (; i < last && s[i] >= 0x20 && s[i] <= 0x2f; ++i) c.numbers = false;
  c.end = i;
  if (i >= kLongest) {
    c.ending = Csi::CUT;
  } else if (i >= s.size()) {
    c.ending = Csi::UNFINISHED;
  } else if (s[i] >= 0x40 && s[i] <= 0x7e) {
    c.ending = Csi::FINAL;
    c.final = s[i];
  } else {
    c.ending = Csi::BROKEN_OFF;
  }
  return c;
}

bool starts_csi(std::string_view s) { return s.size() >= 2 && s[0] == ESC && s[1] == '['; }

// ESC [ row ; column R at the start of s, each number of 1 to 5 digits: its
// length, or 0.
std::size_t match_cursor_report(std::string_view s, int* row, int* column) {
  if (!starts_csi(s) || s.size() < 6 || s[2] < '0' || s[2] > '9') return 0;
  const Csi c = read_csi(s);
  if (c.ending != Csi::FINAL || c.final != 'R' || c.marker || !c.numbers || c.count != 2 || c.separators != 1)
    return 0;
  for (int d : c.digits)
    if (d < 1 || d > 5) return 0;
  *row = c.value[0];
  *column = c.value[1];
  return c.end + 1;
}

// The keys that have a PC scan code of their own, and their codes plain,
// with Shift, with Ctrl and with Alt (the PC BIOS values).
enum Named { UP, DOWN, LEFT, RIGHT, HOME, END, PGUP, PGDN, INS, DEL, F1 };  // F1..F12 follow

struct Codes {
  unsigned char plain, shift, ctrl, alt;
};

constexpr Codes kMoveCodes[] = {
    {72, 72, 141, 152},  // Up
    {80, 80, 145, 160},  // Down
    {75, 75, 115, 155},  // Left
    {77, 77, 116, 157},  // Right
    {71, 71, 119, 151},  // Home
    {79, 79, 117, 159},  // End
    {73, 73, 132, 153},  // PgUp
    {81, 81, 118, 161},  // PgDn
    {82, 82, 146, 162},  // Ins
    {83, 83, 147, 163},  // Del
};

// A key with the xterm modifier parameter m (1 none, then 1 + Shift 1,
// Alt 2, Ctrl 4): Ctrl wins over Alt, Alt over Shift, as one PC code can
// carry only one.
int scan_code(int key, int m) {
  int bits = m > 1 ? m - 1 : 0;
  bool shift = bits & 1, alt = bits & 2, ctrl = bits & 4;
  Codes c;
  if (key < F1) {
    c = kMoveCodes[key];
  } else if (key < F1 + 10) {
    int n = key - F1;
    c = {static_cast<unsigned char>(59 + n), static_cast<unsigned char>(84 + n),
         static_cast<unsigned char>(94 + n), static_cast<unsigned char>(104 + n)};
  } else {
    int n = key - (F1 + 10);  // F11, F12
    c = {static_cast<unsigned char>(133 + n), static_cast<unsigned char>(135 + n),
         static_cast<unsigned char>(137 + n), static_cast<unsigned char>(139 + n)};
  }
  if (ctrl) return c.ctrl;
  if (alt) return c.alt;
  if (shift) return c.shift;
  return c.plain;
}

// Alt with a letter or digit: the PC's scan code for it, or -1.
int alt_scan_code(unsigned char ch) {
  static constexpr char kRows[] = "qwertyuiop\0\0\0\0asdfghjkl\0\0\0\0\0zxcvbnm";  // from 16
  if (ch >= 'A' && ch <= 'Z') ch = static_cast<unsigned char>(ch - 'A' + 'a');
  if (ch >= 'a' && ch <= 'z') {
    for (std::size_t i = 0; i < sizeof kRows - 1; ++i)
      if (kRows[i] == ch) return 16 + static_cast<int>(i);
  }
  if (ch >= '1' && ch <= '9') return 120 + (ch - '1');
  if (ch == '0') return 129;
  return -1;
}

struct Decoded {
  enum Kind { KEY, SCAN, DROP, PARTIAL } kind;
  int value;
  std::size_t length;
};

// A key from "ESC [ numbers final" (c, of length bytes).
Decoded decode_csi(const Csi& c, std::size_t length) {
  const int first = c.value[0];
  const int m = c.value[1];
  int key = -1;
  switch (c.final) {
    case 'A': key = UP; break;
    case 'B': key = DOWN; break;
    case 'C': key = RIGHT; break;
    case 'D': key = LEFT; break;
    case 'H': key = HOME; break;
    case 'F': key = END; break;
    case 'P': key = F1; break;
    case 'Q': key = F1 + 1; break;
    case 'R': key = F1 + 2; break;
    case 'S': key = F1 + 3; break;
    case 'Z':
      if (first == 1) return {Decoded::SCAN, 15, length};  // Shift-Tab
      return {Decoded::DROP, 0, length};
    case '~':
      switch (first) {
        case 1: case 7: key = HOME; break;
        case 2: key = INS; break;
        case 3: key = DEL; break;
        case 4: case 8: key = END; break;
        case 5: key = PGUP; break;
        case 6: key = PGDN; break;
        case 11: case 12: case 13: case 14: case 15: key = F1 + (first - 11); break;
        case 17: case 18: case 19: case 20: case 21: key = F1 + 5 + (first - 17); break;
        case 23: case 24: key = F1 + 10 + (first - 23); break;
        default: break;
      }
      if (key < 0) return {Decoded::DROP, 0, length};
      return {Decoded::SCAN, scan_code(key, m), length};
    default:
      return {Decoded::DROP, 0, length};
  }
  // Letter forms carry a key only as "ESC [ final" or "ESC [ 1 ; m final";
  // anything else (a cursor report that came late, ESC[5;10R) is not a key.
  if (first != 1 || c.count > 2) return {Decoded::DROP, 0, length};
  return {Decoded::SCAN, scan_code(key, m), length};
}

// A key from "ESC O final" (the application-mode and keypad forms).
Decoded decode_ss3(char f) {
  switch (f) {
    case 'A': return {Decoded::SCAN, scan_code(UP, 1), 3};
    case 'B': return {Decoded::SCAN, scan_code(DOWN, 1), 3};
    case 'C': return {Decoded::SCAN, scan_code(RIGHT, 1), 3};
    case 'D': return {Decoded::SCAN, scan_code(LEFT, 1), 3};
    case 'H': return {Decoded::SCAN, scan_code(HOME, 1), 3};
    case 'F': return {Decoded::SCAN, scan_code(END, 1), 3};
    case 'P': case 'Q': case 'R': case 'S':
      return {Decoded::SCAN, scan_code(F1 + (f - 'P'), 1), 3};
    case 'M': return {Decoded::KEY, 13, 3};  // keypad Enter
    case 'X': return {Decoded::KEY, '=', 3};
    default:
      if (f >= 'j' && f <= 'y') return {Decoded::KEY, "*+,-./0123456789"[f - 'j'], 3};
      return {Decoded::DROP, 0, 3};
  }
}

Decoded decode_escape(std::string_view q) {
  if (q.size() < 2) return {Decoded::PARTIAL, 0, 0};
  unsigned char c = static_cast<unsigned char>(q[1]);
  if (c == 'O') {
    if (q.size() < 3) return {Decoded::PARTIAL, 0, 0};
    unsigned char f = static_cast<unsigned char>(q[2]);
    if (f >= 0x40 && f <= 0x7e) return decode_ss3(static_cast<char>(f));
    return {Decoded::KEY, 27, 1};
  }
  if (c != '[') {
    int alt = alt_scan_code(c);
    if (alt >= 0) return {Decoded::SCAN, alt, 2};
    return {Decoded::KEY, 27, 1};
  }
  std::size_t i = 2;
  if (i < q.size() && q[i] == '[') {  // the Linux console's F1-F5: ESC [ [ A..E
    if (i + 1 >= q.size()) return {Decoded::PARTIAL, 0, 0};
    char f = q[i + 1];
    if (f >= 'A' && f <= 'E') return {Decoded::SCAN, scan_code(F1 + (f - 'A'), 1), i + 2};
    return {Decoded::DROP, 0, i + 2};
  }
  const Csi csi = read_csi(q);
  switch (csi.ending) {
    case Csi::UNFINISHED: return {Decoded::PARTIAL, 0, 0};
    case Csi::CUT: return {Decoded::DROP, 0, csi.end};
    case Csi::BROKEN_OFF: return {Decoded::DROP, 0, csi.end};  // drop what came
    case Csi::FINAL: break;
  }
  // Private forms (ESC[?..) and intermediates are never keys.
  if (csi.marker || !csi.numbers) return {Decoded::DROP, 0, csi.end + 1};
  return decode_csi(csi, csi.end + 1);
}

// The first key of q (not empty).
Decoded decode(std::string_view q) {
  unsigned char b = static_cast<unsigned char>(q[0]);
  if (b == 0x1b) return decode_escape(q);
  if (b == 0x00) return {Decoded::SCAN, 3, 1};  // Ctrl-@ (Ctrl-Space) on the PC is 0, 3
  if (b == 0x7f) return {Decoded::KEY, 8, 1};   // the Backspace key
  if (b < 0x80) return {Decoded::KEY, b, 1};
  char32_t cp;
  auto* s = reinterpret_cast<const unsigned char*>(q.data());
  int len = decode_utf8(s, q.size(), &cp);
  if (len > 0) return {Decoded::KEY, cp437_key(cp), static_cast<std::size_t>(len)};
  // The start of a UTF-8 character whose rest has not come yet?
  std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
  if (need > q.size() && b <= 0xF4) {
    bool continuing = true;
    for (std::size_t i = 1; i < q.size(); ++i)
      if ((static_cast<unsigned char>(q[i]) & 0xC0) != 0x80) continuing = false;
    if (continuing) return {Decoded::PARTIAL, 0, 0};
  }
  return {Decoded::KEY, b, 1};  // a byte of another encoding, as it is
}

}  // namespace

bool find_attributes_reply(std::string_view s, std::size_t* at, std::size_t* length) {
  for (std::size_t i = s.find("\x1b[?"); i != std::string_view::npos; i = s.find("\x1b[?", i + 1)) {
    const Csi c = read_csi(s.substr(i));
    if (c.ending == Csi::FINAL && c.final == 'c' && c.numbers) {
      *at = i;
      *length = c.end + 1;
      return true;
    }
  }
  return false;
}

namespace {

// Splits what came before an answer's end into its cursor report (the last
// one) and keys; true when there was a report.
bool split_before_end(std::string_view before, int* row, int* column, std::string* keys) {
  std::size_t found = std::string_view::npos, found_length = 0;
  int r = 0, c = 0;
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (before[i] != ESC) continue;
    int rr, cc;
    std::size_t len = match_cursor_report(before.substr(i), &rr, &cc);
    if (len > 0) found = i, found_length = len, r = rr, c = cc;
  }
  if (found == std::string_view::npos) {
    keys->append(before);
    return false;
  }
  keys->append(before.substr(0, found));
  keys->append(before.substr(found + found_length));
  *row = r;
  *column = c;
  return true;
}

// Whether s (from an ESC to the end of the input) may still grow into a
// cursor report or a device-attributes reply.
bool unfinished_answer(std::string_view s) {
  if (s.size() < 2) return true;
  if (s[1] != '[') return false;
  const Csi c = read_csi(s);
  if (c.ending != Csi::UNFINISHED || !c.numbers) return false;
  if (c.marker == '?') return true;
  return !c.marker && c.separators <= 1 && s.size() < 16;
}

}  // namespace

bool split_report(std::string_view input, int* row, int* column, std::string* keys) {
  std::size_t at, length;
  if (!find_attributes_reply(input, &at, &length)) {
    keys->append(input);
    return false;
  }
  bool reported = split_before_end(input.substr(0, at), row, column, keys);
  keys->append(input.substr(at + length));
  return reported;
}

void Replies::asked() {
  ++outstanding_;
  reported_ = false;
}

bool Replies::report(int* row, int* column) const {
  if (outstanding_ > 0 || !reported_) return false;
  *row = row_;
  *column = column_;
  return true;
}

// Where the first cursor report in s starts, and its length.
bool find_cursor_report(std::string_view s, std::size_t* at, std::size_t* length) {
  for (std::size_t i = s.find(ESC); i != std::string_view::npos; i = s.find(ESC, i + 1)) {
    int row, column;
    if (std::size_t len = match_cursor_report(s.substr(i), &row, &column)) {
      *at = i;
      *length = len;
      return true;
    }
  }
  return false;
}

bool Replies::report_alone() const {
  if (outstanding_ == 0) return false;
  std::size_t last = std::string_view::npos, end = 0;
  for (std::size_t i = pending_.find(ESC); i != std::string::npos; i = pending_.find(ESC, i + 1)) {
    int row, column;
    if (std::size_t len = match_cursor_report(std::string_view(pending_).substr(i), &row, &column))
      last = i, end = i + len;
  }
  if (last == std::string_view::npos) return false;
  for (std::size_t i = pending_.find(ESC, end); i != std::string::npos; i = pending_.find(ESC, i + 1))
    if (unfinished_answer(std::string_view(pending_).substr(i))) return false;
  return true;
}

// Whether s (from an ESC to the end of the input) may still grow into a
// device-attributes reply.
static bool unfinished_attributes(std::string_view s) {
  if (s.size() < 2) return true;
  if (s[1] != '[') return false;
  if (s.size() == 2) return true;
  if (s[2] != '?' || s.size() >= 64) return false;
  for (std::size_t i = 3; i < s.size(); ++i)
    if (!((s[i] >= '0' && s[i] <= '9') || s[i] == ';')) return false;
  return true;
}

bool Replies::end_at_reports(std::string* keys) {
  if (outstanding_ != 1) return false;
  int row, column;
  std::string before;
  if (!split_before_end(pending_, &row, &column, &before)) return false;
  keys->append(before);
  pending_.clear();
  outstanding_ = 0;
  reported_ = true;
  row_ = row;
  column_ = column;
  ends_at_reports_ = true;
  strays_ = 1;
  return true;
}

void Replies::sort(std::string_view bytes, bool waiting, std::string* keys) {
  pending_.append(bytes);
  std::size_t at, length;
  if (strays_ > 0 && find_attributes_reply(pending_, &at, &length)) {
    // It comes before any later answer: terminals answer in order.
    pending_.erase(at, length);
    --strays_;
  }
  while (outstanding_ > 0 && (ends_at_reports_ ? find_cursor_report(pending_, &at, &length)
                                               : find_attributes_reply(pending_, &at, &length))) {
    int row, column;
    // An answer that ends at its report is the report alone.
    std::size_t end = ends_at_reports_ ? at + length : at;
    bool reported = split_before_end(std::string_view(pending_).substr(0, end), &row, &column, keys);
    pending_.erase(0, at + length);
    if (--outstanding_ == 0) {
      reported_ = reported;
      row_ = row;
      column_ = column;
    }
  }
  if (outstanding_ == 0) {
    std::size_t cut = pending_.size();
    const std::size_t last = pending_.rfind(ESC);
    // The start of an attributes reply still due waits for its rest.
    if (strays_ > 0 && last != std::string::npos &&
        unfinished_attributes(std::string_view(pending_).substr(last)))
      cut = last;
    keys->append(pending_, 0, cut);
    pending_.erase(0, cut);
    return;
  }
  if (waiting) return;
  // An answer is late: what came is keys at once, but for the answers' parts.
  std::string_view p = pending_;
  std::size_t i = 0, kept = 0;
  while (i < p.size()) {
    if (p[i] != ESC) {
      keys->push_back(p[i++]);
      continue;
    }
    int row, column;
    if (std::size_t len = match_cursor_report(p.substr(i), &row, &column)) {
      i += len;  // a late answer's report
      continue;
    }
    if (unfinished_answer(p.substr(i))) {
      kept = i;
      break;
    }
    keys->push_back(p[i++]);
  }
  if (i >= p.size()) kept = p.size();
  pending_.erase(0, kept);
}

void Replies::release(std::string* keys) {
  keys->append(pending_);
  pending_.clear();
}

int KeyDecoder::next(bool at_rest) {
  if (scan_ >= 0) {
    int s = scan_;
    scan_ = -1;
    return s;
  }
  while (!queue_.empty()) {
    Decoded d = decode(queue_);
    if (d.kind == Decoded::PARTIAL) {
      if (!at_rest) return -1;
      unsigned char b = static_cast<unsigned char>(queue_[0]);
      queue_.erase(0, 1);
      return b;
    }
    queue_.erase(0, d.length);
    if (d.kind == Decoded::DROP) continue;
    if (d.kind == Decoded::SCAN) {
      scan_ = d.value;
      return 0;
    }
    return d.value;
  }
  return -1;
}

int KeyReader::read_key() {
  int key = decoder_.next(false);
  if (key >= 0) return key;
  RawMode raw(fd_);
  for (;;) {
    std::string got;
    bool idle = decoder_.idle() && !(replies_ && replies_->holding());
    int n = read_some(fd_, idle ? -1 : kSequenceWaitMs, &got);
    if (n > 0) {
      if (replies_) {
        std::string keys;
        replies_->sort(got, false, &keys);
        got.swap(keys);
      }
      decoder_.push(got);
      key = decoder_.next(false);
    } else {
      if (replies_) {
        std::string keys;
        replies_->release(&keys);
        decoder_.push(keys);
      }
      key = decoder_.next(true);
      if (key < 0 && n < 0) return 26;  // end of input: never wait again
    }
    if (key >= 0) return key;
  }
}

termios raw_modes(const termios& modes) {
  termios raw = modes;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
  raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | IXON | INLCR | IGNCR);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  return raw;
}

termios asking_modes(const termios& found) {
  termios asking = raw_modes(found);
  asking.c_lflag |= (found.c_lflag & ISIG) | NOFLSH;
  return asking;
}

KeysBack::KeysBack() : give_([](int to, char byte) { return ioctl(to, TIOCSTI, &byte); }) {}

void KeysBack::give(int fd, const termios& found, const termios& after, std::string_view keys) {
  if (!keys.empty()) {
    termios data = found;
    data.c_lflag &= ~static_cast<tcflag_t>(ISIG | ICANON | ECHO | IEXTEN);
    data.c_iflag &= ~static_cast<tcflag_t>(IXON);
    data.c_cc[VMIN] = 1;
    data.c_cc[VTIME] = 0;
    set_modes(fd, data);
  }
  for (const char byte : keys) {
    if (!refused_ && give_(fd, byte) == 0) continue;
    refused_ = true;
    if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80) ++lost_;
  }
  set_modes(fd, after);
}

void KeysBack::note_lost() const {
  if (lost_ == 0) return;
  const std::string note = std::to_string(lost_) +
                           (lost_ == 1 ? " typed character was" : " typed characters were") +
                           " lost: the terminal refused to take keys back";
  pc::exit_note(pc::NOTE_KEYS, note.c_str());
}

RawMode::RawMode(int fd, bool signal_keys) : fd_(fd) {
  if (tcgetattr(fd, &found_) != 0) return;
  saved_ = true;
  const termios raw = signal_keys ? asking_modes(found_) : raw_modes(found_);
  set_modes(fd, raw);
}

RawMode::~RawMode() {
  if (!saved_) return;
  set_modes(fd_, found_);
}

int read_some(int fd, int timeout_ms, std::string* out, bool serve_signals) {
  const long long deadline = timeout_ms > 0 ? now_ms() + timeout_ms : 0;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, timeout_ms);
    if (r < 0) {
      if (errno == EINTR) {
        if (serve_signals) serve_termination();
        if (timeout_ms > 0) timeout_ms = static_cast<int>(std::max(0LL, deadline - now_ms()));
        continue;
      }
      return -1;
    }
    if (r == 0) return 0;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out->append(buf, static_cast<std::size_t>(n));
      return static_cast<int>(n);
    }
    if (n == 0) return -1;
    if (errno == EINTR) {
      if (serve_signals) serve_termination();
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return -1;
  }
}

}  // namespace pc::posix
