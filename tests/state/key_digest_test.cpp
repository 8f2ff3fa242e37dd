/*
 * Checks that a digest depends on the bytes, their number and the seed, but not on how the bytes
 * were split between calls to add. Texts are built around multiples of 64 bytes, where a full
 * block and a pending tail meet.
 */
#include "state/key_digest.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace kelvane::state {
namespace {

Digest digest_of(std::string_view bytes, std::uint64_t seed = 0) {
  KeyDigester digester(seed);
  digester.add(bytes);
  return digester.digest();
}

// The i / 5 term makes the letters repeat every 65 bytes instead of every 26, so neighbouring
// 64-byte blocks differ and mixing them up would change the digest.
std::string sample(std::size_t length) {
  std::string s;
  for (std::size_t i = 0; i < length; ++i) s += static_cast<char>('a' + (i * 7 + i / 5) % 26);
  return s;
}

TEST(KeyDigester, PiecesDigestAsTheirConcatenation) {
  const std::string text = sample(300);
  const Digest whole = digest_of(text);
  // Splits around the 64-byte blocks and the pending tail.
  for (const std::size_t first : {0, 1, 31, 63, 64, 65, 127, 128, 200, 299, 300}) {
    for (const std::size_t second : {0, 1, 63, 64, 65, 130}) {
      SCOPED_TRACE(std::to_string(first) + "+" + std::to_string(second));
      // Keeps the middle piece inside the text: with first 299 and second 64 it is 1 byte and the
      // last piece is empty, so empty adds are covered too.
      const std::size_t middle = std::min(second, text.size() - first);
      KeyDigester digester;
      digester.add(std::string_view(text).substr(0, first));
      digester.add(std::string_view(text).substr(first, middle));
      digester.add(std::string_view(text).substr(first + middle));
      EXPECT_EQ(digester.digest(), whole);
    }
  }
  // Taking a digest does not end the stream.
  KeyDigester digester;
  digester.add(std::string_view(text).substr(0, 50));
  (void)digester.digest();
  digester.add(std::string_view(text).substr(50));
  EXPECT_EQ(digester.digest(), whole);
}

TEST(KeyDigester, EveryByteAndTheLengthCount) {
  std::set<Digest> seen;
  std::size_t texts = 0;
  for (const std::size_t length : {0, 1, 8, 63, 64, 65, 97, 128}) {
    const std::string base = sample(length);
    seen.insert(digest_of(base));
    ++texts;
    for (std::size_t i = 0; i < length; ++i) {
      for (const unsigned char flip : {0x01, 0x80}) {
        std::string changed = base;
        changed[i] = static_cast<char>(changed[i] ^ flip);
        seen.insert(digest_of(changed));
        ++texts;
      }
    }
    // Trailing zero bytes, one or up to the end of the block, are not
    // padding.
    for (const std::size_t zeros : std::set<std::size_t>{1, 64 - length % 64}) {
      // The set of counts matters at length 63, where both are 1: the same text digested twice
      // would raise texts but not seen.
      seen.insert(digest_of(base + std::string(zeros, '\0')));
      ++texts;
    }
  }
  seen.insert(digest_of("", 1));
  ++texts;
  // Equal sizes mean that no two texts, nor the two seeds of the empty text, share a digest.
  EXPECT_EQ(seen.size(), texts);
}

}  // namespace
}  // namespace kelvane::state
