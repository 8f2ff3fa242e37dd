#include "term/keys.hpp"

#include <array>

#include "text/unicode.hpp"

namespace kelvane::term {
namespace {

constexpr char kEsc = '\x1b';
// A sequence longer than this without its final byte is garbage, not a key
// still arriving.
constexpr std::size_t kMaxSequenceBytes = 32;

struct Parsed {
  enum Kind { Key, Drop, NeedMore } kind;
  std::size_t length = 0;  // bytes the key or the dropped sequence took
  KeyEvent key{};
};

Parsed key_of(std::size_t length, KeyEvent key) { return Parsed{Parsed::Key, length, key}; }
Parsed drop(std::size_t length) { return Parsed{Parsed::Drop, length, {}}; }
Parsed need_more() { return Parsed{Parsed::NeedMore, 0, {}}; }

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length of the UTF-8 character a lead byte starts; 0 for a byte that
// cannot start one.
std::size_t utf8_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

Parsed parse_utf8(std::string_view s) {
  const std::size_t len = utf8_length(static_cast<unsigned char>(s[0]));
  if (len == 0) return drop(1);
  for (std::size_t i = 1; i < len && i < s.size(); ++i) {
    if (!is_continuation(static_cast<unsigned char>(s[i]))) return drop(i);
  }
  if (s.size() < len) return need_more();
  std::size_t pos = 0;
  const char32_t c = text::decode_one(s.substr(0, len), pos);
  if (pos != len) return drop(len);  // overlong or surrogate
  if (c <= 0x9F) return drop(len);   // a C1 control
  return key_of(len, KeyEvent::character(c));
}

// A key that is not part of an escape sequence.
Parsed parse_plain(std::string_view s) {
  const auto b = static_cast<unsigned char>(s[0]);
  switch (b) {
    case '\r':
      return key_of(1, KeyEvent::key(KeyCode::Enter));
    case '\t':
      return key_of(1, KeyEvent::key(KeyCode::Tab));
    case 0x7F:
    case 0x08:
      return key_of(1, KeyEvent::key(KeyCode::Backspace));
    case 0x00:
      return key_of(1, KeyEvent::key(KeyCode::Null));
    default:
      break;
  }
  // 0x0A is Ctrl-j here, as carriage return (not line feed) is Enter in raw mode.
  if (b <= 0x1A) return key_of(1, KeyEvent::character(U'a' + (b - 1), kControl));
  if (b >= 0x1C && b <= 0x1F) {
    static constexpr std::array<char32_t, 4> kPunctuation = {U'\\', U']', U'^', U'_'};
    return key_of(1, KeyEvent::character(kPunctuation[b - 0x1C], kControl));
  }
  if (b < 0x80) return key_of(1, KeyEvent::character(b, b >= 'A' && b <= 'Z' ? kShift : 0));
  return parse_utf8(s);
}

// The modifier parameter of a sequence: 1 + a bit set (1 Shift, 2 Alt,
// 4 Control; higher bits, Meta and the like, are not kept).
std::uint8_t modifiers_of(unsigned param) {
  if (param < 2) return 0;
  const unsigned bits = param - 1;
  return static_cast<std::uint8_t>(((bits & 1) ? kShift : 0) | ((bits & 2) ? kAlt : 0) |
                                   ((bits & 4) ? kControl : 0));
}

// The key of a cursor-key or SS3 final byte, if it names one.
std::optional<KeyEvent> letter_key(char final, std::uint8_t mods) {
  switch (final) {
    case 'A':
      return KeyEvent::key(KeyCode::Up, mods);
    case 'B':
      return KeyEvent::key(KeyCode::Down, mods);
    case 'C':
      return KeyEvent::key(KeyCode::Right, mods);
    case 'D':
      return KeyEvent::key(KeyCode::Left, mods);
    case 'H':
      return KeyEvent::key(KeyCode::Home, mods);
    case 'F':
      return KeyEvent::key(KeyCode::End, mods);
    case 'P':
      return KeyEvent::function(1, mods);
    case 'Q':
      return KeyEvent::function(2, mods);
    case 'R':
      return KeyEvent::function(3, mods);
    case 'S':
      return KeyEvent::function(4, mods);
    default:
      return std::nullopt;
  }
}

// The key of "CSI n ~".
std::optional<KeyEvent> tilde_key(unsigned n, std::uint8_t mods) {
  switch (n) {
    case 1:
    case 7:
      return KeyEvent::key(KeyCode::Home, mods);
    case 2:
      return KeyEvent::key(KeyCode::Insert, mods);
    case 3:
      return KeyEvent::key(KeyCode::Delete, mods);
    case 4:
    case 8:
      return KeyEvent::key(KeyCode::End, mods);
    case 5:
      return KeyEvent::key(KeyCode::PageUp, mods);
    case 6:
      return KeyEvent::key(KeyCode::PageDown, mods);
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
      return KeyEvent::function(static_cast<std::uint8_t>(n - 10), mods);
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
      return KeyEvent::function(static_cast<std::uint8_t>(n - 11), mods);
    case 23:
    case 24:
      return KeyEvent::function(static_cast<std::uint8_t>(n - 12), mods);
    default:
      return std::nullopt;
  }
}

// "ESC [" parameters intermediates final. `s` starts with ESC [.
Parsed parse_csi(std::string_view s) {
  if (s.size() < 3) return need_more();
  if (s[2] == '[') {  // the Linux console's F1 to F5: ESC [ [ A to E
    if (s.size() < 4) return need_more();
    if (s[3] >= 'A' && s[3] <= 'E')
      return key_of(4, KeyEvent::function(static_cast<std::uint8_t>(s[3] - 'A' + 1)));
    return drop(4);
  }
  std::size_t i = 2;
  while (i < s.size() && s[i] >= 0x30 && s[i] <= 0x3F) ++i;
  const std::size_t params_end = i;
  while (i < s.size() && s[i] >= 0x20 && s[i] <= 0x2F) ++i;
  if (i >= s.size()) return i > kMaxSequenceBytes ? drop(i) : need_more();
  const char final = s[i];
  if (final < 0x40 || final > 0x7E) return drop(i);  // broken off: the byte that broke it stays
  const std::size_t length = i + 1;
  const std::string_view params = s.substr(2, params_end - 2);
  if (params_end != i) return drop(length);                       // intermediates: no key we know
  if (!params.empty() && params[0] >= 0x3C) return drop(length);  // private: mouse, focus, replies

  unsigned numbers[2] = {1, 1};
  std::size_t which = 0;
  bool in_sub = false;  // after ':' (sub-parameters, ignored)
  bool seen[2] = {false, false};
  for (const char c : params) {
    if (c == ';') {
      if (++which >= 2) return drop(length);
      in_sub = false;
    } else if (c == ':') {
      in_sub = true;
    } else if (c >= '0' && c <= '9') {
      if (in_sub) continue;
      if (!seen[which]) numbers[which] = 0;
      seen[which] = true;
      numbers[which] = numbers[which] * 10 + static_cast<unsigned>(c - '0');
      if (numbers[which] > 1000) return drop(length);
    } else {
      return drop(length);
    }
  }
  const std::uint8_t mods = modifiers_of(numbers[1]);
  std::optional<KeyEvent> key;
  if (final == '~') {
    key = tilde_key(numbers[0], mods);
  } else if (final == 'Z') {
    key = KeyEvent::key(KeyCode::BackTab, static_cast<std::uint8_t>(mods | kShift));
  } else if (numbers[0] == 1) {
    key = letter_key(final, mods);
  }
  return key ? key_of(length, *key) : drop(length);
}

// "ESC O" final: cursor keys in application mode, F1 to F4.
Parsed parse_ss3(std::string_view s) {
  if (s.size() < 3) return need_more();
  if (s[2] < 0x40 || s[2] > 0x7E) return drop(2);
  if (s[2] == 'M') return key_of(3, KeyEvent::key(KeyCode::Enter));  // keypad Enter
  const auto key = letter_key(s[2], 0);
  return key ? key_of(3, *key) : drop(3);
}

Parsed parse(std::string_view s) {
  if (s[0] != kEsc) return parse_plain(s);
  if (s.size() < 2) return need_more();
  if (s[1] == '[') return parse_csi(s);
  if (s[1] == 'O') return parse_ss3(s);
  if (s[1] == kEsc) return key_of(1, KeyEvent::key(KeyCode::Esc));
  // ESC before a key is how terminals send Alt with it.
  Parsed inner = parse_plain(s.substr(1));
  if (inner.kind == Parsed::NeedMore) return inner;
  inner.length += 1;
  inner.key.mods |= kAlt;
  return inner;
}

const char* code_name(KeyCode code) {
  switch (code) {
    case KeyCode::Char:
      return "Char";
    case KeyCode::Enter:
      return "Enter";
    case KeyCode::Tab:
      return "Tab";
    case KeyCode::BackTab:
      return "BackTab";
    case KeyCode::Backspace:
      return "Backspace";
    case KeyCode::Esc:
      return "Esc";
    case KeyCode::Left:
      return "Left";
    case KeyCode::Right:
      return "Right";
    case KeyCode::Up:
      return "Up";
    case KeyCode::Down:
      return "Down";
    case KeyCode::Home:
      return "Home";
    case KeyCode::End:
      return "End";
    case KeyCode::PageUp:
      return "PageUp";
    case KeyCode::PageDown:
      return "PageDown";
    case KeyCode::Insert:
      return "Insert";
    case KeyCode::Delete:
      return "Delete";
    case KeyCode::F:
      return "F";
    case KeyCode::Null:
      return "Null";
  }
  return "?";
}

}  // namespace

std::string describe(const KeyEvent& key) {
  std::string out;
  if (key.mods & kControl) out += "Ctrl-";
  if (key.mods & kAlt) out += "Alt-";
  if (key.mods & kShift) out += "Shift-";
  out += code_name(key.code);
  if (key.code == KeyCode::F) out += std::to_string(key.f);
  if (key.code == KeyCode::Char) {
    out += '(';
    text::append_utf8(out, key.ch);
    out += ')';
  }
  if (key.kind == KeyKind::Repeat) out += " repeat";
  if (key.kind == KeyKind::Release) out += " release";
  return out;
}

std::optional<KeyEvent> KeyDecoder::next() {
  while (!pending_.empty()) {
    const Parsed p = parse(pending_);
    if (p.kind == Parsed::NeedMore) return std::nullopt;
    pending_.erase(0, p.length);
    if (p.kind == Parsed::Key) return p.key;
  }
  return std::nullopt;
}

std::optional<KeyEvent> KeyDecoder::flush() {
  if (auto key = next()) return key;
  std::optional<KeyEvent> key;
  if (pending_ == "\x1b") {
    key = KeyEvent::key(KeyCode::Esc);
  } else if (pending_ == "\x1b[") {
    key = KeyEvent::character(U'[', kAlt);
  } else if (pending_ == "\x1bO") {
    key = KeyEvent::character(U'O', kAlt | kShift);
  }
  pending_.clear();
  return key;
}

}  // namespace kelvane::term
