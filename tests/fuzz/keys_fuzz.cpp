// A libFuzzer target for what the terminal sends the program: the sorting of
// answers to cursor questions from keys (Replies) and the key decoder behind
// KeyReader (KeyDecoder), driven as KeyReader drives them: each read sorted,
// its keys pushed and decoded while more may follow; at the end the held
// bytes released and decoded at rest, or taken back with take_bytes.
//
// The first bytes choose the case, the rest is what the terminal sends.
// Two kinds of case:
//  - any bytes, with some questions outstanding: the same bytes are read
//    whole and in random pieces; the keys, the bytes taken back and the
//    questions outstanding do not depend on the pieces (nor, for a question
//    waited for, the cursor report), and the keys (all but scan
//    codes, a keypad key or Backspace as the byte it came from) are a
//    subsequence of the input;
//  - keys a user typed (bytes that are keys of their own, and whole key
//    sequences) with well-formed answers (a cursor report then device
//    attributes, or device attributes alone) put between them, each asked
//    before it comes, in random pieces: the keys are those of the typed
//    bytes alone, no answer byte among them; typed printable bytes come out
//    as themselves, in order, as keys or through take_bytes.
// A broken invariant prints what broke and aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/terminal_input.h"

#define NOT_FUZZED __attribute__((no_sanitize("coverage")))

namespace {

using pc::posix::KeyDecoder;
using pc::posix::Replies;

std::string printable(std::string_view s) NOT_FUZZED;
std::string printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

std::string keys_text(const std::vector<int>& keys) NOT_FUZZED;
std::string keys_text(const std::vector<int>& keys) {
  std::string out;
  for (int k : keys) out += std::to_string(k) + " ";
  return out;
}

[[noreturn]] void broken(const std::string& what, std::string_view input) NOT_FUZZED;
void broken(const std::string& what, std::string_view input) {
  std::fprintf(stderr, "invariant broken: %s\ninput: \"%s\"\n", what.c_str(), printable(input).c_str());
  std::abort();
}

// Random choices from the case's first bytes.
struct Random {
  std::uint64_t state;
  std::uint64_t next() {
    state += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
};

// A key as the program gets it, and whether it is the scan code after a 0.
struct Key {
  int value;
  bool scan;
};

// What the terminal sends, read by read; an ask comes before the read it
// stands in front of.
struct Read {
  int asks;
  std::string bytes;
};

struct Outcome {
  std::vector<Key> keys;
  std::string taken;  // with take_bytes at the end: what was given back
  int outstanding;
  bool reported;
  int row, column;
};

void drain(KeyDecoder* decoder, bool at_rest, std::vector<Key>* keys) {
  bool scan = false;
  for (int k; (k = decoder->next(at_rest)) >= 0;) {
    keys->push_back({k, scan});
    scan = !scan && k == 0;
  }
  // A 0 is always followed by its scan code at once.
  if (scan) keys->push_back({-1, true});
}

// KeyReader's way through the reads; at the end either nothing more comes
// (held bytes released and decoded at rest) or the program takes the bytes
// back (released, then take_bytes).
Outcome read_all(const std::vector<Read>& reads, bool waiting, bool take) {
  Replies replies;
  KeyDecoder decoder;
  Outcome out;
  for (const Read& r : reads) {
    for (int i = 0; i < r.asks; ++i) replies.asked();
    std::string keys;
    replies.sort(r.bytes, waiting, &keys);
    decoder.push(keys);
    drain(&decoder, false, &out.keys);
  }
  std::string keys;
  replies.release(&keys);
  decoder.push(keys);
  if (take) {
    drain(&decoder, false, &out.keys);
    out.taken = decoder.take_bytes();
  } else {
    drain(&decoder, true, &out.keys);
    if (!decoder.idle()) out.taken = "(not idle)";
  }
  out.outstanding = replies.outstanding();
  out.row = out.column = 0;
  out.reported = replies.report(&out.row, &out.column);
  return out;
}

std::vector<int> values(const std::vector<Key>& keys) NOT_FUZZED;
std::vector<int> values(const std::vector<Key>& keys) {
  std::vector<int> v;
  for (const Key& k : keys) v.push_back(k.value);
  return v;
}

// The keys of bytes taken back, as the program would decode them.
std::vector<Key> decode_at_rest(std::string_view bytes) {
  KeyDecoder decoder;
  decoder.push(bytes);
  std::vector<Key> keys;
  drain(&decoder, true, &keys);
  return keys;
}

// Whether key k may stand for input byte b: the byte itself, Backspace for
// DEL, the keypad's keys for their final bytes (ESC O j..y, X, M), and a
// code-page-437 code or '?' for a byte of a UTF-8 character.
bool stands_for(int k, unsigned char b) NOT_FUZZED;
bool stands_for(int k, unsigned char b) {
  if (k == b) return true;
  if (k == 8 && b == 0x7f) return true;
  if (b >= 'j' && b <= 'y' && k == "*+,-./0123456789"[b - 'j']) return true;
  if (b == 'X' && k == '=') return true;
  if (b == 'M' && k == 13) return true;
  if (b >= 0x80 && (k >= 128 || k == '?')) return true;
  return false;
}

void check_subsequence(const std::vector<Key>& keys, std::string_view input) {
  std::size_t at = 0;
  for (const Key& k : keys) {
    if (k.scan || k.value == 0) continue;
    while (at < input.size() && !stands_for(k.value, static_cast<unsigned char>(input[at]))) ++at;
    if (at == input.size())
      broken("key " + std::to_string(k.value) + " is not from the input in order (keys " +
                 keys_text(values(keys)) + ")",
             input);
    ++at;
  }
}

std::vector<Read> pieces(std::string_view bytes, Random* random, int asks_first) {
  std::vector<Read> reads;
  std::size_t i = 0;
  do {
    std::size_t n = 1 + random->below(random->below(2) ? 4 : 24);
    if (n > bytes.size() - i) n = bytes.size() - i;
    reads.push_back({reads.empty() ? asks_first : 0, std::string(bytes.substr(i, n))});
    i += n;
  } while (i < bytes.size());
  return reads;
}

void same(const Outcome& a, const Outcome& b, bool waiting, const char* what, std::string_view input) {
  if (values(a.keys) != values(b.keys))
    broken(std::string(what) + ": keys " + keys_text(values(a.keys)) + "against " + keys_text(values(b.keys)),
           input);
  if (a.taken != b.taken)
    broken(std::string(what) + ": bytes taken back \"" + printable(a.taken) + "\" against \"" +
               printable(b.taken) + "\"",
           input);
  if (a.outstanding != b.outstanding)
    broken(std::string(what) + ": questions outstanding differ", input);
  // Not waiting, a report is a late answer's and dropped as it comes: the
  // report kept is only for a question waited for.
  if (waiting && (a.reported != b.reported || a.row != b.row || a.column != b.column))
    broken(std::string(what) + ": cursor report differs", input);
}

// Any bytes, whole and in pieces.
void any_bytes(std::string_view bytes, Random* random, int asks, bool waiting) {
  // Not waiting for an answer that is due, a cursor report is taken out as
  // it comes (a late answer's), but is a key (Shift-F3) when it comes before
  // the answer's end in the same read: what such a report is depends on the
  // reads by design, so these cases hold none (their R becomes S).
  std::string input(bytes);
  if (!waiting && asks > 0)
    for (char& c : input)
      if (c == 'R') c = 'S';
  for (bool take : {false, true}) {
    Outcome whole = read_all({{asks, std::string(input)}}, waiting, take);
    Outcome split = read_all(pieces(input, random, asks), waiting, take);
    same(whole, split, waiting, take ? "whole and in pieces, taken back" : "whole and in pieces", input);
    check_subsequence(split.keys, input);
    if (take) {
      // What is taken back decodes to the keys that draining would give.
      Outcome drained = read_all({{asks, std::string(input)}}, waiting, false);
      std::vector<Key> keys = whole.keys;
      for (const Key& k : decode_at_rest(whole.taken)) keys.push_back(k);
      if (values(keys) != values(drained.keys))
        broken("bytes taken back are not the keys left: " + keys_text(values(keys)) + "against " +
                   keys_text(values(drained.keys)),
               input);
    }
  }
}

// Whole key sequences a user may type: none can be taken for an answer.
constexpr std::string_view kTypedSequences[] = {
    "\x1b[A", "\x1b[1;5C", "\x1b[3~", "\x1b[15;2~", "\x1bOP", "\x1bOR", "\x1b[[A", "\x1b" "a", "\x1b[Z",
    "\x1bOj", "\x1b[H", "\x1b[24;5~", "\xc3\xa9", "\xe2\x94\x80",
};

std::string answer(Random* random) {
  std::string a;
  if (random->below(4) != 0)
    a += "\x1b[" + std::to_string(random->below(1000)) + ";" + std::to_string(random->below(1000)) + "R";
  a += "\x1b[?";
  static constexpr std::string_view kAttributes[] = {"1;2", "62;22", "65;1;9", "6", "64;1;2;6;9;15;18;21;22"};
  a += kAttributes[random->below(std::size(kAttributes))];
  a += "c";
  return a;
}

// Typed keys with answers among them.
void typed_with_answers(std::string_view input, Random* random, bool waiting, bool bytes_only) {
  // The typed tokens: bytes that are keys of their own (not NUL, ESC, DEL),
  // or, unless bytes_only, whole sequences picked by a byte of the input.
  std::vector<std::string> tokens;
  for (unsigned char b : input) {
    if (b >= 0x80 && !bytes_only) {
      tokens.emplace_back(kTypedSequences[b % std::size(kTypedSequences)]);
    } else {
      unsigned char c = b & 0x7f;
      if (c == 0 || c == 0x1b || c == 0x7f) c = 'x';
      tokens.emplace_back(1, static_cast<char>(c));
    }
  }
  std::string typed;
  for (const auto& t : tokens) typed += t;

  // Answers at random points between tokens, each asked at a random point
  // before it; some questions are never answered (asked last).
  std::size_t answers = random->below(5);
  std::vector<std::vector<std::string>> after(tokens.size() + 1);
  for (std::size_t i = 0; i < answers; ++i) after[random->below(tokens.size() + 1)].push_back(answer(random));
  std::vector<Read> reads;
  std::string stream;
  std::string current;
  int unanswered = static_cast<int>(random->below(2));
  auto cut = [&](int asks) {
    if (!current.empty() || asks > 0) reads.push_back({asks, current});
    current.clear();
  };
  // The asks: answer j is asked before the token its answer follows, or
  // at the very start.
  std::vector<int> asks_before(tokens.size() + 1, 0);
  {
    std::size_t j = 0;
    for (std::size_t slot = 0; slot <= tokens.size(); ++slot)
      for (std::size_t k = 0; k < after[slot].size(); ++k, ++j) ++asks_before[random->below(slot + 1)];
  }
  for (std::size_t slot = 0; slot <= tokens.size(); ++slot) {
    if (asks_before[slot] > 0) cut(asks_before[slot]);
    for (const auto& a : after[slot]) current += a, stream += a;
    if (slot < tokens.size()) {
      current += tokens[slot];
      stream += tokens[slot];
    }
    if (random->below(3) == 0) cut(0);
  }
  cut(0);
  if (unanswered) reads.push_back({unanswered, ""});
  // Finer pieces: split each read further at random.
  std::vector<Read> split;
  for (const Read& r : reads) {
    std::vector<Read> p = pieces(r.bytes, random, r.asks);
    split.insert(split.end(), p.begin(), p.end());
  }

  for (bool take : {false, true}) {
    Outcome alone = read_all({{0, typed}}, waiting, take);
    Outcome mixed = read_all(split, waiting, take);
    std::vector<Key> a = alone.keys, m = mixed.keys;
    for (const Key& k : decode_at_rest(alone.taken)) a.push_back(k);
    for (const Key& k : decode_at_rest(mixed.taken)) m.push_back(k);
    if (values(a) != values(m))
      broken("answers changed the typed keys: " + keys_text(values(m)) + "against " + keys_text(values(a)) +
                 "\nmixed stream: \"" + printable(stream) + "\"",
             typed);
    if (mixed.outstanding != unanswered)
      broken("questions outstanding: " + std::to_string(mixed.outstanding) + "\nmixed stream: \"" +
                 printable(stream) + "\"",
             typed);
    if (bytes_only) {
      std::string got;
      for (const Key& k : mixed.keys) got.push_back(static_cast<char>(k.value));
      got += mixed.taken;
      if (got != typed)
        broken("typed bytes lost or changed: \"" + printable(got) + "\"\nmixed stream: \"" + printable(stream) +
                   "\"",
               typed);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3 || size > 4096) return 0;
  Random random{static_cast<std::uint64_t>(data[1]) | static_cast<std::uint64_t>(data[2]) << 8};
  std::uint8_t mode = data[0];
  std::string_view input(reinterpret_cast<const char*>(data + 3), size - 3);
  bool waiting = mode & 1;
  switch ((mode >> 1) % 3) {
    case 0:
      any_bytes(input, &random, (mode >> 3) % 4, waiting);
      break;
    case 1:
      typed_with_answers(input, &random, waiting, false);
      break;
    default:
      typed_with_answers(input, &random, waiting, true);
      break;
  }
  return 0;
}
