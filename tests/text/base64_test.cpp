/*
 * Checks base64 encoding in one call and in pieces, the predicted encoded length, and decoding.
 * Both encoders append to a string the caller owns, and the result of the single call is the
 * reference for the piecewise writer.
 */
#include "text/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kelvane::text {
namespace {

std::string base64_of(std::string_view bytes) {
  std::string out;
  append_base64(out, bytes);
  return out;
}

TEST(Base64, EncodesWithTheStandardAlphabetAndPadding) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view out;
  };
  using namespace std::string_view_literals;
  // Inputs with NUL bytes need the sv suffix, since a view made from a plain literal ends at the
  // first NUL.
  const Case cases[] = {
      {"empty", "", ""},
      {"one byte, two pads", "f", "Zg=="},
      {"two bytes, one pad", "fo", "Zm8="},
      {"three bytes, no pad", "foo", "Zm9v"},
      {"four bytes", "foob", "Zm9vYg=="},
      {"five bytes", "fooba", "Zm9vYmE="},
      {"six bytes", "foobar", "Zm9vYmFy"},
      {"nul bytes", "\0\0\0\0"sv, "AAAAAA=="},
      {"the last two letters of the alphabet", "\xfb\xff\xbf", "+/+/"},
      {"high bytes in the tail", "\xff\xfe", "//4="},
      {"every 6-bit value once",
       "\x00\x10\x83\x10\x51\x87\x20\x92\x8b\x30\xd3\x8f\x41\x14\x93\x51\x55\x97"
       "\x61\x96\x9b\x71\xd7\x9f\x82\x18\xa3\x92\x59\xa7\xa2\x9a\xab\xb2\xdb\xaf"
       "\xc3\x1c\xb3\xd3\x5d\xb7\xe3\x9e\xbb\xf3\xdf\xbf"sv,
       "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base64_of(c.in), c.out);
    EXPECT_EQ(base64_length(c.in.size()), c.out.size());
  }
}

TEST(Base64, AppendsAfterWhatTheTextAlreadyHolds) {
  std::string out = "archive:";
  // Each call pads its own input, so "fo" ends in "=" even though more follows.
  append_base64(out, "fo");
  append_base64(out, "foo");
  EXPECT_EQ(out, "archive:Zm8=Zm9v");
}

TEST(Base64, PiecesOfAnySizeEncodeAsTheWholeAndDecodeBack) {
  std::string bytes;
  // The factor 131 is odd, so all 256 byte values occur before the sequence repeats.
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>((i * 131 + 7) % 256);
  const std::string whole = base64_of(bytes);
  // Sizes that are not multiples of 3 split groups between writes, and 8192 passes everything at
  // once.
  for (const std::size_t piece : {1u, 2u, 3u, 4u, 5u, 7u, 8192u}) {
    SCOPED_TRACE(piece);
    std::string out;
    Base64Writer writer(out);
    for (std::size_t at = 0; at < bytes.size(); at += piece)
      writer.write(std::string_view(bytes).substr(at, piece));
    // 1000 bytes are 333 groups and one byte over, whose padding is due only once the input ends.
    writer.finish();
    EXPECT_EQ(out, whole);
  }
  for (std::size_t size = 0; size <= 7; ++size) {
    SCOPED_TRACE(size);
    EXPECT_EQ(base64_decode(base64_of(bytes.substr(0, size))), bytes.substr(0, size));
  }
  EXPECT_EQ(base64_decode(whole), bytes);
}

}  // namespace
}  // namespace kelvane::text
