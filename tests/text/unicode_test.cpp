#include "text/unicode.hpp"

#include <gtest/gtest.h>

namespace kelvane::text {
namespace {

TEST(Unicode, TrimUsesWhiteSpacePropertyNotCType) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  a b \t\n", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},                              // NBSP and ideographic space
      {"\xE2\x80\xA8\xE2\x80\x89y\xC2\x85", "y"},                  // line separator, thin space, NEL
      {"\xE2\x80\x8Bz\xE2\x80\x8B", "\xE2\x80\x8Bz\xE2\x80\x8B"},  // zero-width space is not White_Space
      {"\v\f", ""},
      {"\xFF a \xFF", "\xFF a \xFF"},  // invalid bytes are never trimmed
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trim(c.in), c.out);
  }
}

TEST(Unicode, LossyDecodingReplacesEachInvalidRunOnce) {
  EXPECT_EQ(utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(utf8_lossy("a\xE2\x82"), "a\xEF\xBF\xBD");                            // truncated 3-byte sequence
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_FALSE(is_valid_utf8("\xC0\x80"));
  EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x98\x80"));
}

TEST(Unicode, StreamDecoderCarriesSplitCharacters) {
  const std::string emoji = "\xF0\x9F\x98\x80";
  for (std::size_t cut = 1; cut < emoji.size(); ++cut) {
    Utf8StreamDecoder d;
    std::string out = d.push("x" + emoji.substr(0, cut));
    EXPECT_EQ(out, "x");
    EXPECT_TRUE(d.has_pending());
    out += d.push(emoji.substr(cut) + "y");
    EXPECT_EQ(out, "x" + emoji + "y");
    EXPECT_EQ(d.finish(), "");
    EXPECT_FALSE(d.replaced_any());
  }
  Utf8StreamDecoder d;
  EXPECT_EQ(d.push("a\xE2\x82"), "a");
  EXPECT_FALSE(d.replaced_any());
  EXPECT_EQ(d.finish(), "\xEF\xBF\xBD");
  EXPECT_TRUE(d.replaced_any());
}

TEST(Unicode, StreamDecoderTellsWhetherItReplacedAnything) {
  Utf8StreamDecoder valid;
  EXPECT_EQ(valid.push("\xEF\xBF\xBD ok"), "\xEF\xBF\xBD ok");  // a genuine U+FFFD is no replacement
  EXPECT_FALSE(valid.replaced_any());
  Utf8StreamDecoder invalid;
  EXPECT_EQ(invalid.push("a\xFF"), "a\xEF\xBF\xBD");
  EXPECT_TRUE(invalid.replaced_any());
  EXPECT_EQ(invalid.push("b"), "b");
  EXPECT_TRUE(invalid.replaced_any());
}

// A stream whose text is no longer kept is only counted: for every input
// and every place the stream is cut, `skip` counts exactly the bytes that
// `push` would have returned, flags the same replacements and carries the
// same split character into what follows.
TEST(Unicode, StreamDecoderCountsWhatItWouldHaveDecoded) {
  const std::string inputs[] = {
      "plain ascii text, longer than eight bytes",
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 end",
      "\xFF\xFE\x80\xC1\xF5 binary",
      "cut \xE2\x82 and \xF0\x9F\x98 and \xC3",
      "\xED\xA0\x80 surrogate, \xE0\x80\x80 overlong",
      std::string(40, '\xFF'),
  };
  for (const std::string& input : inputs) {
    for (std::size_t cut = 0; cut <= input.size(); ++cut) {
      SCOPED_TRACE(testing::Message() << input << " cut at " << cut);
      const std::string_view head = std::string_view(input).substr(0, cut);
      const std::string_view rest = std::string_view(input).substr(cut);
      Utf8StreamDecoder decoded;
      Utf8StreamDecoder counted;
      std::string text = decoded.push(head);
      EXPECT_EQ(counted.push(head), text);
      const std::string rest_text = decoded.push(rest);
      EXPECT_EQ(counted.skip(rest), rest_text.size());
      EXPECT_EQ(counted.has_pending(), decoded.has_pending());
      EXPECT_EQ(counted.replaced_any(), decoded.replaced_any());
      EXPECT_EQ(counted.finish(), decoded.finish());
      EXPECT_EQ(counted.replaced_any(), decoded.replaced_any());
    }
  }
  // Skipped bytes count as their text: each invalid byte as three.
  Utf8StreamDecoder d;
  EXPECT_EQ(d.skip("ab\xFF"), 5u);
  EXPECT_TRUE(d.replaced_any());
}

// Long valid runs are copied whole; an invalid byte anywhere in them, also
// past the first eight ASCII bytes, is still found.
TEST(Unicode, LossyDecodingOfLongRuns) {
  const std::string ascii(100, 'a');
  EXPECT_EQ(utf8_lossy(ascii), ascii);
  for (std::size_t at : {0u, 7u, 8u, 9u, 63u, 99u}) {
    std::string bad = ascii;
    bad[at] = '\xFF';
    std::string want = ascii.substr(0, at) + "\xEF\xBF\xBD" + ascii.substr(at + 1);
    EXPECT_EQ(utf8_lossy(bad), want) << at;
  }
  EXPECT_EQ(utf8_lossy(ascii + "\xC3\xA9" + ascii), ascii + "\xC3\xA9" + ascii);
}

TEST(Unicode, CountsAndTruncationRespectCharacterBoundaries) {
  const std::string s = "h\xC3\xA9llo";
  EXPECT_EQ(char_count(s), 5u);
  EXPECT_EQ(truncate_chars(s, 2), "h\xC3\xA9");
  EXPECT_EQ(truncate_bytes_at_char_boundary(s, 2), "h");
  EXPECT_EQ(truncate_bytes_at_char_boundary(s, 3), "h\xC3\xA9");
  EXPECT_EQ(truncate_bytes_at_char_boundary(s, 100), s);
}

TEST(Unicode, PopLastCharRemovesOneWholeCharacter) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"ab", "a"},
      {"a\xC3\xA9", "a"},                  // two bytes
      {"a\xE2\x82\xAC", "a"},              // three bytes
      {"a\xF0\x9F\x98\x80", "a"},          // four bytes
      {"\xF0\x9F\x98\x80", ""},            // the only character
      {"a\x80\x80\x80\x80\x80", "a\x80"},  // never more than four bytes at once
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string s = c.in;
    pop_last_char(s);
    EXPECT_EQ(s, c.out) << c.in;
  }
}

TEST(Unicode, ValidationFindsFaultsAnywhereInLongText) {
  const std::string ascii(37, 'a');
  struct Case {
    std::string middle;
    bool valid;
  } cases[] = {
      {"", true},
      {"\xC3\xA9", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xFF", false},
      {"\xC3", false},
      {"\xC0\x80", false},          // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {std::string("\0", 1), true},
  };
  for (const Case& c : cases) {
    // At every offset, so the fault falls inside and outside an 8-byte step.
    for (std::size_t at = 0; at <= 16; ++at) {
      const std::string s = ascii.substr(0, at) + c.middle + ascii;
      EXPECT_EQ(is_valid_utf8(s), c.valid) << at;
    }
  }
}

TEST(Unicode, StreamValidatorAgreesWithWholeTextHoweverItIsCut) {
  const std::string samples[] = {
      "ab\xC3\xA9"
      "cd",
      "\xF0\x9F\x98\x80\xE2\x82\xAC",
      "x\xF0\x9F\x98",
      "\xC3\xC3\xA9",
      "\xE2\x82\xACz\xFF",
      "plain"};
  for (const std::string& s : samples) {
    for (std::size_t i = 0; i <= s.size(); ++i) {
      for (std::size_t j = i; j <= s.size(); ++j) {
        Utf8Validator v;
        v.push(s.substr(0, i));
        v.push(s.substr(i, j - i));
        v.push(s.substr(j));
        EXPECT_EQ(v.finish(), is_valid_utf8(s)) << s << " cut at " << i << ", " << j;
      }
    }
  }
}

}  // namespace
}  // namespace kelvane::text
