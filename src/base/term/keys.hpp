#pragma once
// Key presses decoded from the bytes a terminal sends: plain characters
// (UTF-8), control characters (Ctrl-<letter>, Enter, Tab, Backspace), and
// the escape sequences of the xterm family for cursor, editing and
// function keys, with their Shift, Alt and Control modifiers. A sequence
// the decoder does not know is dropped whole: its bytes never turn into
// typed text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane::term {

enum class KeyCode : std::uint8_t {
  Char,  // `KeyEvent::ch` holds the character
  Enter,
  Tab,
  BackTab,
  Backspace,
  Esc,
  Left,
  Right,
  Up,
  Down,
  Home,
  End,
  PageUp,
  PageDown,
  Insert,
  Delete,
  F,  // a function key; `KeyEvent::f` holds its number
  Null,
};

/// Modifier bits of a key press.
enum Modifier : std::uint8_t {
  kShift = 1,
  kAlt = 2,
  kControl = 4,
};

/// Terminals without a key-release protocol (we enable none) send presses
/// only; the kind is kept so that users of keys can say which they take.
enum class KeyKind : std::uint8_t { Press, Repeat, Release };

struct KeyEvent {
  KeyCode code = KeyCode::Null;
  char32_t ch = 0;        // the character of KeyCode::Char
  std::uint8_t f = 0;     // the number of KeyCode::F
  std::uint8_t mods = 0;  // Modifier bits
  KeyKind kind = KeyKind::Press;

  static KeyEvent key(KeyCode code, std::uint8_t mods = 0) {
    return KeyEvent{code, 0, 0, mods, KeyKind::Press};
  }
  static KeyEvent character(char32_t c, std::uint8_t mods = 0) {
    return KeyEvent{KeyCode::Char, c, 0, mods, KeyKind::Press};
  }
  static KeyEvent function(std::uint8_t n, std::uint8_t mods = 0) {
    return KeyEvent{KeyCode::F, 0, n, mods, KeyKind::Press};
  }
  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

/// A readable name such as "Ctrl-Alt-Up", "Char(a)" or "F5", for test
/// messages and logs.
std::string describe(const KeyEvent& key);

/// Turns the bytes read from a terminal into key presses. Bytes may come in
/// any pieces: a sequence split between two reads is completed by the next
/// one. A lone Esc cannot be told from the start of a sequence until the
/// sender pauses; the reader calls `flush` when no byte followed within a
/// short grace time.
class KeyDecoder {
 public:
  /// Adds bytes read from the terminal.
  void feed(std::string_view bytes) { pending_.append(bytes); }
  /// The next complete key press, or nothing when the bytes held are none
  /// or only the start of a sequence. Unknown sequences are skipped.
  std::optional<KeyEvent> next();
  /// True while bytes are held waiting for the rest of a sequence.
  bool holds_partial() const { return !pending_.empty(); }
  /// No more bytes came: what is held is all there is. A lone ESC is the
  /// Esc key, ESC with "[" or "O" is Alt with that character; anything
  /// else held (a sequence cut short) is dropped.
  std::optional<KeyEvent> flush();

 private:
  std::string pending_;
};

}  // namespace kelvane::term
