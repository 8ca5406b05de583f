// The DEC state machine for VT100-class output (after the parser DEC's
// terminals and tmux share), with UTF-8 decoded in ground state. See
// vt_parser.h.
#include "platform/vt_parser.h"

namespace pc {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr int kMaxNumber = 65535;

bool is_c0(unsigned char c) { return c < 0x20; }

}  // namespace

// Takes runs of 0x20-0x7E in ground state in one print_ascii call and hands the rest to byte()
// singly. All progress is in members, so a call may end inside a character or sequence and the
// next resumes there.
void VtParser::feed(std::string_view bytes) {
  // Plain text, the bulk of what commands write, goes straight to print.
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    // need_ must be 0 here: printable ASCII after an unfinished UTF-8 sequence has to reach
    // ground_byte, which prints U+FFFD for the broken one first.
    if (state_ == State::GROUND && need_ == 0 && *p >= 0x20 && *p < 0x7F) {
      const auto* run = p;
      while (p < end && *p >= 0x20 && *p < 0x7F) ++p;
      handler_.print_ascii(std::string_view(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run)));
    } else {
      byte(*p++);
    }
  }
}

void VtParser::clear() {
  marker_ = 0;
  params_.count = 0;
  params_.colon = 0;
  param_started_ = false;
  trailing_ = false;
  intermediate_count_ = 0;
}

// DCS_PASSTHROUGH empties data_ but keeps marker, parameters and intermediates, because end_string
// still has to report them with the string.
void VtParser::enter(State s) {
  state_ = s;
  if (s == State::ESCAPE || s == State::CSI_ENTRY || s == State::DCS_ENTRY) clear();
  if (s == State::OSC_STRING || s == State::DCS_PASSTHROUGH || s == State::SOS_STRING ||
      s == State::DCS_IGNORE)
    data_.clear();
  string_escape_ = false;
}

// A string has ended (ST, BEL for an OSC, or an ESC that starts something
// else): its event.
void VtParser::end_string() {
  std::string_view intermediates(intermediates_, static_cast<std::size_t>(intermediate_count_));
  // A string that ends in DCS_IGNORE or SOS_STRING matches neither test and gives no event.
  if (state_ == State::OSC_STRING) handler_.osc(data_);
  if (state_ == State::DCS_PASSTHROUGH) handler_.dcs(marker_, params_, intermediates, dcs_final_, data_);
  state_ = State::GROUND;
  string_escape_ = false;
}

void VtParser::param_byte(unsigned char c) {
  if (c >= '0' && c <= '9') {
    trailing_ = false;
    if (!param_started_) {
      // param_started_ stays false here, so the remaining digits of a 17th number are dropped too
      // and cannot alter the 16th.
      if (params_.count == VtParams::kMax) return;  // past the last kept: dropped
      params_.value[params_.count++] = 0;
      param_started_ = true;
    }
    int& v = params_.value[params_.count - 1];
    v = v * 10 + (c - '0');
    // Clipping after each digit keeps v * 10 + 9 at 655359 or less, so no length of digits
    // overflows the int. "70000" goes from 7000 to 70000 and is stored as 65535.
    if (v > kMaxNumber) v = kMaxNumber;
    return;
  }
  // ';' or ':' ends a parameter; one left out counts as -1, and so does the
  // one after the last separator when nothing follows it.
  if (!param_started_ && params_.count < VtParams::kMax) params_.value[params_.count++] = -1;
  // The mark goes on the parameter before the colon: "38:2:5" sets bits 0 and 1.
  if (c == ':' && params_.count > 0)
    params_.colon |= static_cast<std::uint16_t>(1u << (params_.count - 1));
  param_started_ = false;
  trailing_ = true;
}

void VtParser::ground_byte(unsigned char c) {
  if (need_ > 0) {
    if ((c & 0xC0) == 0x80) {
      code_ = (code_ << 6) | (c & 0x3F);
      if (--need_ == 0) {
        char32_t cp = code_;
        // min_ is the least value that needs this many bytes, so overlong forms are refused: E0 80
        // AF decodes to 0x2F, below 0x800, and prints U+FFFD. Surrogates and values past 0x10FFFF
        // go the same way.
        if (cp < min_ || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
        // A C1 control written as two bytes still counts as a control: C2 85 gives control(0x85).
        if (cp >= 0x80 && cp < 0xA0)
          handler_.control(static_cast<unsigned char>(cp));
        else
          handler_.print(cp);
      }
      return;
    }
    // need_ is zeroed before byte(c), or the same byte would land here again without end. E2 82 41
    // prints one U+FFFD, then "A".
    need_ = 0;
    handler_.print(kReplacement);
    byte(c);  // this byte starts anew
    return;
  }
  if (c < 0x80) {
    if (c >= 0x20 && c < 0x7F)
      handler_.print(c);
    else
      handler_.control(c);
    return;
  }
  if (!utf8_) {
    if (c < 0xA0)
      handler_.control(c);
    else
      handler_.print(c);  // Latin-1
    return;
  }
  // C0 and C1 could only begin overlong forms and F5 and above only values past 0x10FFFF, so they
  // join stray continuation bytes in the last branch, one U+FFFD each.
  if (c >= 0xC2 && c <= 0xDF) {
    code_ = c & 0x1F, need_ = 1, min_ = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    code_ = c & 0x0F, need_ = 2, min_ = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    code_ = c & 0x07, need_ = 3, min_ = 0x10000;
  } else {
    handler_.print(kReplacement);
  }
}

void VtParser::byte(unsigned char c) {
  // Strings first: inside them nearly every byte is data.
  if (state_ == State::OSC_STRING || state_ == State::DCS_PASSTHROUGH ||
      state_ == State::DCS_IGNORE || state_ == State::SOS_STRING) {
    // The byte after an ESC decides. A backslash completes ST and is consumed; with any other byte
    // the string is still reported, then that byte is read as following an ESC, so ESC [ begins a
    // control sequence.
    if (string_escape_) {
      const bool st = c == '\\';
      end_string();
      if (st) return;
      enter(State::ESCAPE);
      byte(c);
      return;
    }
    if (c == 0x1B) {
      string_escape_ = true;
      return;
    }
    if (c == 0x18 || c == 0x1A) {  // CAN, SUB: the string is dropped
      state_ = State::GROUND;
      return;
    }
    // 0x9C ends a string only in 8-bit mode; in UTF-8 it may be a continuation byte within the
    // text.
    if ((c == 0x07 && state_ == State::OSC_STRING) || (!utf8_ && c == 0x9C)) {
      end_string();
      return;
    }
    if (state_ == State::OSC_STRING || state_ == State::DCS_PASSTHROUGH) {
      // Bytes past kKeptData are consumed but not stored, so an endless string cannot grow data_.
      if (!is_c0(c) && c != 0x7F && data_.size() < kKeptData) data_.push_back(static_cast<char>(c));
    }
    return;
  }

  // Anywhere else.
  if (c == 0x1B) {
    // The unfinished character is reported before the sequence starts, which keeps events in byte
    // order.
    if (need_ > 0) {
      need_ = 0;
      handler_.print(kReplacement);
    }
    enter(State::ESCAPE);
    return;
  }
  if (c == 0x18 || c == 0x1A) {
    if (need_ > 0) {
      need_ = 0;
      handler_.print(kReplacement);
    }
    state_ = State::GROUND;
    handler_.control(c);
    return;
  }
  // Tested ahead of the state switch, so an 8-bit C1 control also breaks off an escape or control
  // sequence under way, without an event for it.
  if (!utf8_ && c >= 0x80 && c < 0xA0) {
    switch (c) {
      case 0x90: enter(State::DCS_ENTRY); return;
      case 0x9B: enter(State::CSI_ENTRY); return;
      case 0x9D: enter(State::OSC_STRING); return;
      case 0x98: case 0x9E: case 0x9F: enter(State::SOS_STRING); return;
      case 0x9C: state_ = State::GROUND; return;
      default: state_ = State::GROUND; handler_.control(c); return;
    }
  }

  switch (state_) {
    case State::GROUND:
      ground_byte(c);
      return;

    case State::ESCAPE:
    case State::ESCAPE_INTERMEDIATE:
      if (is_c0(c)) {
        handler_.control(c);
      } else if (c >= 0x20 && c <= 0x2F) {
        // A third intermediate is dropped, yet the sequence is still reported with the first two.
        if (intermediate_count_ < 2) intermediates_[intermediate_count_++] = static_cast<char>(c);
        state_ = State::ESCAPE_INTERMEDIATE;
      } else if (c == 0x7F) {
      } else if (state_ == State::ESCAPE && c == '[') {
        enter(State::CSI_ENTRY);
      } else if (state_ == State::ESCAPE && c == ']') {
        enter(State::OSC_STRING);
      } else if (state_ == State::ESCAPE && c == 'P') {
        enter(State::DCS_ENTRY);
      } else if (state_ == State::ESCAPE && (c == 'X' || c == '^' || c == '_')) {
        enter(State::SOS_STRING);
      } else if (c >= 0x30 && c <= 0x7E) {
        handler_.esc(std::string_view(intermediates_, static_cast<std::size_t>(intermediate_count_)),
                     static_cast<char>(c));
        state_ = State::GROUND;
      } else {
        state_ = State::GROUND;  // a byte past 0x7E ends it
      }
      return;

    case State::CSI_ENTRY:
    case State::CSI_PARAM:
    case State::CSI_INTERMEDIATE:
    case State::CSI_IGNORE:
    case State::DCS_ENTRY:
    case State::DCS_PARAM:
    case State::DCS_INTERMEDIATE: {
      const bool dcs = state_ == State::DCS_ENTRY || state_ == State::DCS_PARAM ||
                       state_ == State::DCS_INTERMEDIATE;
      if (is_c0(c)) {
        // A C0 control acts at once and leaves the sequence intact: ESC [ 1 CR 2 H reports the
        // carriage return, then H with parameter 12. In a device control head it is dropped.
        if (!dcs) handler_.control(c);
        return;
      }
      if (c == 0x7F) return;
      if (c >= 0x80) {  // not part of any sequence: it ends this one
        state_ = State::GROUND;
        // No UTF-8 sequence can be pending within a control sequence, so this byte is free to
        // start a character.
        ground_byte(c);
        return;
      }
      if (state_ == State::CSI_IGNORE) {
        // A malformed sequence is swallowed through its final byte, so its tail is not printed as
        // text.
        if (c >= 0x40) state_ = State::GROUND;
        return;
      }
      const bool entry = state_ == State::CSI_ENTRY || state_ == State::DCS_ENTRY;
      const bool intermediate = state_ == State::CSI_INTERMEDIATE || state_ == State::DCS_INTERMEDIATE;
      if (c >= 0x30 && c <= 0x3F) {
        // A digit or separator after an intermediate, or a private marker anywhere but first,
        // makes the sequence malformed, as in ESC [ 1 ? h. The device control form is ignored as a
        // string, until its terminator.
        if (intermediate || (!entry && c >= 0x3C)) {
          state_ = dcs ? State::DCS_IGNORE : State::CSI_IGNORE;
          if (dcs) data_.clear();
          return;
        }
        if (entry && c >= 0x3C)
          marker_ = static_cast<char>(c);
        else
          param_byte(c);
        state_ = dcs ? State::DCS_PARAM : State::CSI_PARAM;
        return;
      }
      if (c >= 0x20 && c <= 0x2F) {
        if (intermediate_count_ < 2) intermediates_[intermediate_count_++] = static_cast<char>(c);
        state_ = dcs ? State::DCS_INTERMEDIATE : State::CSI_INTERMEDIATE;
        return;
      }
      // The final byte.
      if (trailing_ && params_.count < VtParams::kMax) params_.value[params_.count++] = -1;
      if (dcs) {
        dcs_final_ = static_cast<char>(c);
        enter(State::DCS_PASSTHROUGH);
      } else {
        handler_.csi(marker_, params_,
                     std::string_view(intermediates_, static_cast<std::size_t>(intermediate_count_)),
                     static_cast<char>(c));
        state_ = State::GROUND;
      }
      return;
    }

    default:
      return;
  }
}

}  // namespace pc
