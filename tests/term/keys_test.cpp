/*
 * Feeds terminal input bytes to a key decoder and compares the keys that come out. Bytes go in
 * through feed(), next() gives keys until what is left is empty or incomplete, and flush() says
 * that nothing more is coming, which turns a held ESC into a key and drops an unfinished sequence.
 * decode_pieces() runs that whole cycle; tests that look at the state between reads drive the
 * decoder themselves. The key table serves two tests, one taking its rows singly and cut at every
 * byte, the other joining them into one burst.
 */
#include "term/keys.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace kelvane::term {
namespace {

using namespace std::string_view_literals;

KeyEvent key(KeyCode code, std::uint8_t mods = 0) { return KeyEvent::key(code, mods); }
KeyEvent ch(char32_t c, std::uint8_t mods = 0) { return KeyEvent::character(c, mods); }
KeyEvent fn(std::uint8_t n, std::uint8_t mods = 0) { return KeyEvent::function(n, mods); }

// All keys decoded from `pieces` fed one after another, with the grace
// time passing after the last one.
std::vector<KeyEvent> decode_pieces(const std::vector<std::string_view>& pieces) {
  KeyDecoder decoder;
  std::vector<KeyEvent> keys;
  for (const auto piece : pieces) {
    // Keys are drained after each piece but flushed only after the last, so a piece that ends
    // inside a sequence must be held over to the next one.
    decoder.feed(piece);
    while (auto k = decoder.next()) keys.push_back(*k);
  }
  while (auto k = decoder.flush()) keys.push_back(*k);
  return keys;
}

// Gives one text per event, so a missing or extra key shows as a difference in length.
std::vector<std::string> names(const std::vector<KeyEvent>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) out.push_back(describe(k));
  return out;
}

// One row of the key table. In sequences with a modifier parameter, that number is 1 plus 1 for
// Shift, 2 for Alt and 4 for Control: in ESC [1;6D the 6 is 1 + 1 + 4, so Left with Control and
// Shift. Control bytes map to the character 0x60 above them, as 0x01 to a (0x61), or 0x40 above
// for signs, as 0x1c to the backslash (0x5c); Enter, Tab, Backspace and Null are keys of their
// own.
struct KeyCase {
  // A NUL byte is a valid input, so its row needs the sv suffix: built from a plain literal, the
  // view would end at the NUL and be empty. Literals are split where a letter from a to f follows
  // a hex escape, which would otherwise take the letter in as a digit.
  std::string_view bytes;
  KeyEvent expected;
};

// Every sequence the interface's bindings need, and the common variants
// terminals send for them.
const KeyCase kKeyTable[] = {
    {"a", ch(U'a')},
    {"Z", ch(U'Z', kShift)},
    {" ", ch(U' ')},
    {"~", ch(U'~')},
    {"\xC3\xA9", ch(U'\u00E9')},
    {"\xE4\xB8\xAD", ch(U'\u4E2D')},
    {"\xF0\x9F\x98\x80", ch(U'\U0001F600')},
    {"\r", key(KeyCode::Enter)},
    {"\t", key(KeyCode::Tab)},
    {"\x7f", key(KeyCode::Backspace)},
    {"\x08", key(KeyCode::Backspace)},
    {"\0"sv, key(KeyCode::Null)},
    {"\n", ch(U'j', kControl)},
    {"\x01", ch(U'a', kControl)},
    {"\x03", ch(U'c', kControl)},
    {"\x05", ch(U'e', kControl)},
    {"\x10", ch(U'p', kControl)},
    {"\x11", ch(U'q', kControl)},
    {"\x12", ch(U'r', kControl)},
    {"\x14", ch(U't', kControl)},
    {"\x1a", ch(U'z', kControl)},
    {"\x1c", ch(U'\\', kControl)},
    {"\x1f", ch(U'_', kControl)},
    {"\x1b", key(KeyCode::Esc)},
    {"\x1b"
     "a",
     ch(U'a', kAlt)},
    {"\x1b"
     "B",
     ch(U'B', kAlt | kShift)},
    {"\x1b\r", key(KeyCode::Enter, kAlt)},
    {"\x1b\x7f", key(KeyCode::Backspace, kAlt)},
    {"\x1b\x05", ch(U'e', kAlt | kControl)},
    {"\x1b\xC3\xA9", ch(U'\u00E9', kAlt)},
    {"\x1b[", ch(U'[', kAlt)},
    {"\x1bO", ch(U'O', kAlt | kShift)},
    {"\x1b[A", key(KeyCode::Up)},
    {"\x1b[B", key(KeyCode::Down)},
    {"\x1b[C", key(KeyCode::Right)},
    {"\x1b[D", key(KeyCode::Left)},
    {"\x1b[H", key(KeyCode::Home)},
    {"\x1b[F", key(KeyCode::End)},
    {"\x1bOA", key(KeyCode::Up)},
    {"\x1bOB", key(KeyCode::Down)},
    {"\x1bOC", key(KeyCode::Right)},
    {"\x1bOD", key(KeyCode::Left)},
    {"\x1bOH", key(KeyCode::Home)},
    {"\x1bOF", key(KeyCode::End)},
    {"\x1bOM", key(KeyCode::Enter)},
    {"\x1bOP", fn(1)},
    {"\x1bOQ", fn(2)},
    {"\x1bOR", fn(3)},
    {"\x1bOS", fn(4)},
    {"\x1b[1;2A", key(KeyCode::Up, kShift)},
    {"\x1b[1;3B", key(KeyCode::Down, kAlt)},
    {"\x1b[1;5C", key(KeyCode::Right, kControl)},
    {"\x1b[1;6D", key(KeyCode::Left, kControl | kShift)},
    {"\x1b[1;7H", key(KeyCode::Home, kControl | kAlt)},
    {"\x1b[1;8F", key(KeyCode::End, kControl | kAlt | kShift)},
    {"\x1b[1;5P", fn(1, kControl)},
    {"\x1b[1;2S", fn(4, kShift)},
    {"\x1b[1~", key(KeyCode::Home)},
    {"\x1b[7~", key(KeyCode::Home)},
    {"\x1b[2~", key(KeyCode::Insert)},
    {"\x1b[3~", key(KeyCode::Delete)},
    {"\x1b[3;5~", key(KeyCode::Delete, kControl)},
    {"\x1b[4~", key(KeyCode::End)},
    {"\x1b[8~", key(KeyCode::End)},
    {"\x1b[5~", key(KeyCode::PageUp)},
    {"\x1b[6~", key(KeyCode::PageDown)},
    {"\x1b[6;3~", key(KeyCode::PageDown, kAlt)},
    {"\x1b[11~", fn(1)},
    {"\x1b[15~", fn(5)},
    {"\x1b[17~", fn(6)},
    {"\x1b[21~", fn(10)},
    {"\x1b[23~", fn(11)},
    {"\x1b[24~", fn(12)},
    {"\x1b[24;2~", fn(12, kShift)},
    {"\x1b[[A", fn(1)},
    {"\x1b[[E", fn(5)},
    {"\x1b[Z", key(KeyCode::BackTab, kShift)},
    {"\x1b[1;2Z", key(KeyCode::BackTab, kShift)},
};

TEST(KeyDecoder, DecodesEverySequenceWholeAndSplitAtEveryByte) {
  for (const auto& c : kKeyTable) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.bytes)));
    EXPECT_EQ(names(decode_pieces({c.bytes})), names({c.expected}));
    // Both parts hold at least one byte, so a one-byte row has no cut. ESC [A is tried as ESC then
    // [A, and as ESC [ then A; neither first part may come out as a key of its own.
    for (std::size_t cut = 1; cut < c.bytes.size(); ++cut) {
      EXPECT_EQ(names(decode_pieces({c.bytes.substr(0, cut), c.bytes.substr(cut)})), names({c.expected}))
          << "cut after " << cut;
    }
  }
}

TEST(KeyDecoder, DecodesAllKeysOfABurstAtOnce) {
  std::string burst;
  std::vector<KeyEvent> expected;
  for (const auto& c : kKeyTable) {
    // ESC alone, ESC [ and ESC O are only keys when nothing follows them.
    if (c.bytes == "\x1b" || c.bytes == "\x1b[" || c.bytes == "\x1bO") continue;
    // Nothing separates the rows, so each key must end exactly at its last byte; taking one more
    // would spoil the row after it.
    burst += c.bytes;
    expected.push_back(c.expected);
  }
  KeyDecoder decoder;
  decoder.feed(burst);
  // There is no flush() here: complete sequences must come out without waiting for the grace time.
  std::vector<KeyEvent> keys;
  while (auto k = decoder.next()) keys.push_back(*k);
  EXPECT_EQ(names(keys), names(expected));
  EXPECT_FALSE(decoder.holds_partial());
}

TEST(KeyDecoder, LoneEscIsAKeyOnlyWhenNothingFollowsInTime) {
  KeyDecoder decoder;
  decoder.feed("\x1b");
  // No key yet does not mean no input: holds_partial() is what tells the two apart.
  EXPECT_EQ(decoder.next(), std::nullopt);
  EXPECT_TRUE(decoder.holds_partial());
  decoder.feed("[A");
  // The ESC held from the earlier feed and these two bytes make one Up, with no Esc before it.
  EXPECT_EQ(decoder.next(), key(KeyCode::Up));

  decoder.feed("\x1b");
  EXPECT_EQ(decoder.flush(), key(KeyCode::Esc));
  EXPECT_FALSE(decoder.holds_partial());
  // The first flush() used up the ESC, so a second one must not report it again.
  EXPECT_EQ(decoder.flush(), std::nullopt);

  // An ESC in front of another ESC is not taken as Alt: it becomes a key, and the second one
  // starts afresh, alone here and as the head of a sequence below.
  EXPECT_EQ(names(decode_pieces({"\x1b\x1b"})), names({key(KeyCode::Esc), key(KeyCode::Esc)}));
  EXPECT_EQ(names(decode_pieces({"\x1b\x1b[B"})), names({key(KeyCode::Esc), key(KeyCode::Down)}));
}

TEST(KeyDecoder, DropsUnknownAndBrokenSequencesWhole) {
  struct Case {
    const char* name;
    std::string_view bytes;
  };
  const Case cases[] = {
      {"unknown final", "\x1b[1;5X"},
      {"unknown tilde number", "\x1b[99~"},
      {"modifier on an unnumbered key", "\x1b[2;5A"},
      {"focus report", "\x1b[I"},
      {"SGR mouse report", "\x1b[<0;12;7M"},
      {"cursor position reply", "\x1b[?12;40R"},
      {"kitty key", "\x1b[97;5u"},
      {"intermediate byte", "\x1b[1 q"},
      {"too many parameters", "\x1b[1;2;3A"},
      {"unknown SS3", "\x1bOx"},
      {"unknown console function key", "\x1b[[Z"},
      {"C1 control as UTF-8", "\xC2\x9B"},
      {"stray continuation byte", "\x80"},
      {"8-bit CSI", "\x9b"},
      {"overlong encoding", "\xE0\x80\xAF"},
      {"surrogate", "\xED\xA0\x80"},
      {"invalid lead byte", "\xFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes(c.bytes);
    // The letters on both sides mark the extent of what is dropped: a missing b would mean too
    // much was taken, an extra key that part of the sequence came through as text.
    EXPECT_EQ(names(decode_pieces({"a" + bytes + "b"})), names({ch(U'a'), ch(U'b')}));
    // The same sequence arriving in two reads.
    const std::size_t cut = (bytes.size() + 1) / 2;
    // The cut rounds up: six bytes split into 3 and 3, three into 2 and 1, and a single byte goes
    // whole into the first read, leaving only b for the second.
    EXPECT_EQ(names(decode_pieces({"a" + bytes.substr(0, cut), bytes.substr(cut) + "b"})),
              names({ch(U'a'), ch(U'b')}));
  }
}

TEST(KeyDecoder, KeepsTheByteThatBreaksASequence) {
  // A sequence cut off by a control byte or by a new sequence loses only
  // what came before that byte.
  EXPECT_EQ(names(decode_pieces({"\x1b[1;\r"})), names({key(KeyCode::Enter)}));
  // The second ESC ends the unfinished sequence and also begins the new one, so it must not be
  // thrown away with the old bytes.
  EXPECT_EQ(names(decode_pieces({"\x1b[1\x1b[A"})), names({key(KeyCode::Up)}));
  // These are two bytes of a three-byte character; x cannot continue it, so they are dropped and x
  // is read by itself.
  EXPECT_EQ(names(decode_pieces({"\xE4\xB8"
                                 "x"})),
            names({ch(U'x')}));
}

TEST(KeyDecoder, DropsASequenceCutShortWhenNothingMoreComes) {
  // ESC [ alone flushes as Alt and a bracket, but with one more byte it counts as a sequence under
  // way and gives no key.
  for (const auto bytes : {"\x1b[1;5"sv, "\x1b[15"sv, "\x1b[["sv, "\xE4\xB8"sv}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(bytes)));
    EXPECT_EQ(names(decode_pieces({bytes})), names({}));
  }
}

TEST(KeyDecoder, GivesUpOnAnEndlessSequence) {
  KeyDecoder decoder;
  decoder.feed("\x1b[" + std::string(100, '1'));
  EXPECT_EQ(decoder.next(), std::nullopt);
  // The decoder must have let go of the long sequence by now; if it were still waiting for an end,
  // x would be taken as the final byte and lost.
  decoder.feed("x");
  EXPECT_EQ(decoder.next(), ch(U'x'));
}

}  // namespace
}  // namespace kelvane::term
