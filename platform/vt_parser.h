// A parser for what programs write to a VT100-class terminal: the DEC state
// machine (ground, escape, control sequence, device control and operating
// system strings) over UTF-8 or 8-bit bytes. It only splits the bytes into
// events; what they do to a screen is the consumer's.
//
// Error convention: nothing fails. Bytes that are not UTF-8 print U+FFFD; a
// sequence cut off by CAN, SUB or ESC is dropped; parameters past the 16th
// and numbers past 65535 are clipped. The events do not depend on how the
// bytes are split into calls of feed().
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pc {

// A control sequence's parameters: up to 16 numbers, -1 where one was left
// out ("ESC[;5H" is -1, 5). A parameter followed by ':' (the sub-parameters
// of SGR 38:2:...) is marked in colon.
struct VtParams {
  static constexpr int kMax = 16;
  int value[kMax];
  int count = 0;
  std::uint16_t colon = 0;  // bit i: parameter i is followed by ':'

  // Parameter i, or fallback when it is absent or 0 where 0 means the default.
  int get(int i, int fallback) const {
    return i < count && value[i] > 0 ? value[i] : fallback;
  }
};

// What the parser finds, in order.
class VtHandler {
 public:
  virtual ~VtHandler() = default;
  // A glyph to show at the cursor (U+FFFD for bytes that are not UTF-8).
  virtual void print(char32_t glyph) = 0;
  // Printable ASCII (0x20-0x7E), a glyph a byte: as print() of each, in
  // order, which a handler may do faster all at once.
  virtual void print_ascii(std::string_view run) {
    for (char c : run) print(static_cast<unsigned char>(c));
  }
  // A C0 control (0x00-0x1F but ESC, CAN, SUB) or DEL, or a C1 control
  // (0x80-0x9F) that is not the start of a sequence.
  virtual void control(unsigned char code) = 0;
  // ESC, intermediates (0x20-0x2F), final (0x30-0x7E): ESC 7, ESC ( 0.
  virtual void esc(std::string_view intermediates, char final) = 0;
  // CSI: the private marker ('<', '=', '>', '?' or 0), the parameters, the
  // intermediates and the final byte (0x40-0x7E).
  virtual void csi(char marker, const VtParams& params, std::string_view intermediates,
                   char final) = 0;
  // A device control string's head (as csi) once it has ended; its data is
  // not kept beyond the first bytes given in data.
  virtual void dcs(char /*marker*/, const VtParams& /*params*/, std::string_view /*intermediates*/,
                   char /*final*/, std::string_view /*data*/) {}
  // An operating system command once it has ended (its first bytes), and a
  // SOS, PM or APC string, which are swallowed whole.
  virtual void osc(std::string_view /*data*/) {}
};

class VtParser {
 public:
  // With utf8, bytes are UTF-8 and 0x80-0x9F are not controls; else each
  // byte is a character of its own, 0x80-0x9F the C1 controls.
  VtParser(VtHandler& handler, bool utf8) : handler_(handler), utf8_(utf8) {}

  void feed(std::string_view bytes);
  // Whether the parser is in ground state with no UTF-8 sequence started.
  bool at_rest() const { return state_ == State::GROUND && need_ == 0; }

  // How much of a string's data is kept for dcs() and osc().
  static constexpr std::size_t kKeptData = 64;

 private:
  enum class State : std::uint8_t {
    GROUND, ESCAPE, ESCAPE_INTERMEDIATE, CSI_ENTRY, CSI_PARAM, CSI_INTERMEDIATE, CSI_IGNORE,
    DCS_ENTRY, DCS_PARAM, DCS_INTERMEDIATE, DCS_PASSTHROUGH, DCS_IGNORE, OSC_STRING,
    SOS_STRING,
  };
  void byte(unsigned char c);
  void ground_byte(unsigned char c);
  void clear();
  void param_byte(unsigned char c);
  void enter(State s);
  void end_string();

  VtHandler& handler_;
  bool utf8_;
  State state_ = State::GROUND;
  // A UTF-8 sequence under way.
  char32_t code_ = 0;
  int need_ = 0;
  char32_t min_ = 0;
  // The sequence under way.
  char marker_ = 0;
  VtParams params_;
  bool param_started_ = false;
  bool trailing_ = false;  // a separator ended the parameters so far
  char intermediates_[2] = {};
  int intermediate_count_ = 0;
  char dcs_final_ = 0;
  std::string data_;
  bool string_escape_ = false;  // an ESC inside a string: ST if a '\' follows
};

}  // namespace pc
