// What a terminal sends the program: cursor-position reports mixed with keys
// typed ahead, and keys decoded into the codes getch gives (0-255, an
// extended key as 0 and then its PC scan code).
//
// Error convention: bytes that make no key are dropped; a device that is gone
// or at end of input gives the key 26 (the PC's end-of-file key).
#pragma once

#include <termios.h>

#include <string>
#include <string_view>

namespace pc::posix {

// The terminal's answer to ESC[6n ESC[5n (cursor-position report, then status
// report): input is split at the first status reply ESC[0n. The cursor
// report is the last ESC[row;colR before it; every other byte (an earlier
// ESC[..R is a key such as Shift-F3) is a key typed ahead and goes to *keys in
// order. Returns false when input holds no status reply (then all of it goes
// to *keys), or no cursor report before it (all of it but the reply).
bool split_report(std::string_view input, int* row, int* column, std::string* keys);

// Keys from the bytes a terminal sends, in order.
class KeyDecoder {
 public:
  void push(std::string_view bytes) { queue_.append(bytes); }
  // Whether nothing is waiting: no bytes and no scan code.
  bool idle() const { return queue_.empty() && scan_ < 0; }

  // The next key, or -1 when the bytes held make no whole key yet. With
  // at_rest (no more bytes came within a short wait), what is held is taken
  // as it stands: a lone ESC is the Escape key (27), a started sequence is
  // ESC followed by its bytes as keys.
  int next(bool at_rest);

 private:
  std::string queue_;
  int scan_ = -1;  // the scan code that follows a 0
};

// getch on one terminal device (or a file or pipe): the device's modes are
// raw only while it waits, and put back at once.
class KeyReader {
 public:
  explicit KeyReader(int fd) : fd_(fd) {}
  // Keys that arrived elsewhere (with a cursor report), to be read first.
  void push(std::string_view bytes) { decoder_.push(bytes); }
  // One key as getch gives it; 26 at once when the input has ended or the
  // device is gone.
  int read_key();

 private:
  int fd_;
  KeyDecoder decoder_;
};

// The modes for reading one key or a report, from the modes in force: no
// echo, no line editing, no signal keys, no CR/LF translation, no flow
// control, one byte at a time.
termios raw_modes(const termios& modes);

// While it lives, the device is in raw_modes of what it had; the modes found
// are put back at its end (TCSANOW both ways, so that keys typed ahead are
// kept). Nothing happens on a file or pipe.

class RawMode {
 public:
  explicit RawMode(int fd);
  ~RawMode();
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

 private:
  int fd_;
  bool saved_ = false;
  termios found_;
};

// Waits up to timeout_ms (negative: without end) for bytes on fd and appends
// what one read() gives to *out. Returns the number of bytes read, 0 when
// the time ran out, -1 at end of input or when the device is gone. A signal
// is served (serve_termination) and the wait goes on.
int read_some(int fd, int timeout_ms, std::string* out);

}  // namespace pc::posix
