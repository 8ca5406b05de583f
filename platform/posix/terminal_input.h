// What a terminal sends the program: cursor-position reports mixed with keys
// typed ahead, and keys decoded into the codes getch gives (0-255, an
// extended key as 0 and then its PC scan code).
//
// Error convention: bytes that make no key are dropped; a device that is gone
// or at end of input gives the key 26 (the PC's end-of-file key).
#pragma once

#include <termios.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace pc::posix {

// The question the program asks for the cursor: the cursor-position report
// (ESC[6n), then device attributes (ESC[c). Every VT100-class terminal
// answers the second (ESC[?...c), and answers in order, so that reply marks
// the end of the answer; a key typed ahead that looks like a cursor report
// (Shift-F3 is ESC[1;2R) is told apart from the report by it.
inline constexpr std::string_view kCursorQuestion = "\x1b[6n\x1b[c";

// Where the first device-attributes reply (ESC [ ? digits and ';' c) starts
// in s, and its length; false when s holds none.
bool find_attributes_reply(std::string_view s, std::size_t* at, std::size_t* length);

// The terminal's answer to one cursor question: input is split at the first
// device-attributes reply. The cursor report is the last ESC[row;colR before
// it; every other byte (an earlier ESC[..R is a key such as Shift-F3) is a
// key typed ahead and goes to *keys in order. Returns false when input holds
// no attributes reply (then all of it goes to *keys), or no cursor report
// before it (all of it but the reply).
bool split_report(std::string_view input, int* row, int* column, std::string* keys);

// The answers to cursor questions among the keys a terminal sends. Questions
// are answered in order; an answer that comes after its question was given
// up (a terminal answering late) is taken out all the same and never counts
// for a later question, and its bytes are never keys.
// A terminal taken to answer the cursor report alone may yet send the
// attributes reply it was slow to give: the first that comes is no key
// either.
class Replies {
 public:
  // One more question went out.
  void asked();
  // Questions whose answer has not come in whole yet.
  int outstanding() const { return outstanding_; }
  // Bytes that may still be part of an answer on its way.
  bool holding() const { return !pending_.empty(); }
  // Whether what the terminal sends may still hold an answer (or the
  // attributes reply a terminal taken to answer reports alone may yet
  // send): then it must be sorted here before it is anyone's keys.
  bool expecting() const { return outstanding_ > 0 || !pending_.empty() || strays_ > 0; }
  // That attributes reply is not awaited any longer.
  void forget_strays() { strays_ = 0; }

  // Sorts what came from the terminal. Each whole answer is taken out; the
  // cursor report of the answer to the latest question is kept for report().
  // Every other byte is a key and is appended to *keys, in order. While an
  // answer is outstanding: with waiting (its question is being waited for)
  // the bytes after the last whole answer are held until it comes; else they
  // are keys at once, but for cursor reports (late answers, dropped) and an
  // unfinished sequence at the end that may still become part of an answer.
  void sort(std::string_view bytes, bool waiting, std::string* keys);
  // The rest of what is held, as keys: nothing more came for a while.
  void release(std::string* keys);

  // The cursor report of the answer to the latest question, when that
  // answer has come in whole and held one.
  bool report(int* row, int* column) const;

  // A terminal that answers the cursor report and not device attributes:
  // when the one answer outstanding holds a cursor report and no end, the
  // last report is taken as the whole answer (the bytes around it are keys),
  // and from then on every answer ends at its report (the question is then
  // ESC[6n alone); an attributes reply that still comes is dropped. False
  // when there is no such report.
  bool end_at_reports(std::string* keys);
  bool ends_at_reports() const { return ends_at_reports_; }
  // The terminal is known to answer the cursor report alone: every answer
  // ends at its report from the first (the question is ESC[6n alone).
  void expect_reports_only() { ends_at_reports_ = true; }
  // Whether the answer outstanding holds a cursor report and nothing after
  // it that may still become the device-attributes reply that ends it.
  bool report_alone() const;

 private:
  std::string pending_;
  bool ends_at_reports_ = false;
  int strays_ = 0;  // attributes replies that may still come, unasked
  int outstanding_ = 0;
  bool reported_ = false;
  int row_ = 0, column_ = 0;
};

// Keys from the bytes a terminal sends, in order.
class KeyDecoder {
 public:
  void push(std::string_view bytes) { queue_.append(bytes); }
  // The bytes held that make no key yet, taken out (a scan code that is due
  // stays: its key was taken).
  std::string take_bytes() {
    std::string bytes;
    bytes.swap(queue_);
    return bytes;
  }
  bool holds_bytes() const { return !queue_.empty(); }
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
  // With replies, what the device sends is sorted there first: answers to
  // cursor questions are never keys.
  explicit KeyReader(int fd, Replies* replies = nullptr) : fd_(fd), replies_(replies) {}
  // Keys that arrived elsewhere (with a cursor report), to be read first.
  void push(std::string_view bytes) { decoder_.push(bytes); }
  // The bytes that came and make no key the program took, in order; they
  // are no longer held.
  std::string take_bytes() { return decoder_.take_bytes(); }
  bool holds_bytes() const { return decoder_.holds_bytes(); }
  // One key as getch gives it; 26 at once when the input has ended or the
  // device is gone.
  int read_key();

 private:
  int fd_;
  Replies* replies_;
  KeyDecoder decoder_;
};

// The modes for reading one key or a report, from the modes in force: no
// echo, no line editing, no signal keys, no CR/LF translation, no flow
// control, one byte at a time.
termios raw_modes(const termios& modes);

// The modes while the program waits for a terminal's answer (to a cursor
// question, or one still on its way) or takes keys off its input: as
// raw_modes, but the keys that make signals in the modes found (Ctrl-C,
// Ctrl-\, Ctrl-Z) still make them, and without flushing what was typed
// before them, which the program reads and gives back.
termios asking_modes(const termios& found);

// Keys going back to a terminal's input queue, as if typed again. How they
// go: TIOCSTI, one byte at a time; tests put another in its place (0 when
// taken).
class KeysBack {
 public:
  using Give = int (*)(int fd, char byte);
  KeysBack();
  explicit KeysBack(Give give) : give_(give) {}
  // Into fd's input queue, in one piece and in order, after all that was
  // still queued, with found the terminal's modes as found; then (keys or
  // none) the modes are after. The keys are data: with signal keys, line editing, echo and
  // flow control off while they go in, the line discipline neither acts on
  // a literal Ctrl-C among them nor shows them twice; the input translation
  // stays as found (Enter is a line's end for a reader in those modes).
  // Once the terminal has refused a key, the rest are lost too.
  void give(int fd, const termios& found, const termios& after, std::string_view keys);
  // Whether the terminal has refused a key.
  bool refused() const { return refused_; }
  // The note at the end that says how many typed characters were lost, when
  // any were.
  void note_lost() const;

 private:
  Give give_;
  bool refused_ = false;
  int lost_ = 0;  // characters, not bytes
};

// While it lives, the device is in raw_modes of what it had (with
// signal_keys, asking_modes of it: the keys that make signals in the modes
// it had still make them); the modes found are put back at its end (TCSANOW
// both ways, so that keys typed ahead are kept). Nothing happens on a file
// or pipe.
class RawMode {
 public:
  explicit RawMode(int fd, bool signal_keys = false);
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
// is served (serve_termination; not with serve_signals false, where the
// caller serves it later) and the wait goes on until the same deadline.
int read_some(int fd, int timeout_ms, std::string* out, bool serve_signals = true);

}  // namespace pc::posix
