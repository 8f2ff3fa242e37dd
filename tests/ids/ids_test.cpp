/*
 * Checks that freshly made ids satisfy the matching form checks, and that those checks turn down
 * near misses. The creation tests draw many random ids and feed each to its recogniser, so
 * generator and recogniser must agree. The table tests then pin the recognisers with fixed
 * strings, independent of the generator. Session ids from elsewhere get a looser rule, tested both
 * as a yes/no answer and as a thrown Error.
 */
#include "ids/ids.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "error/error.hpp"

namespace kelvane::ids {
namespace {

TEST(NewId, IsAVersion4UuidIn32LowerHexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string hex = new_uuid_hex();
    // ASSERT leaves the test on failure, so the indexing below only runs on a string already
    // accepted as 32 digits.
    ASSERT_TRUE(is_uuid_hex(hex)) << hex;
    EXPECT_EQ(hex[12], '4') << "version nibble of " << hex;
    // The variant's top two bits are 10, which leaves 8, 9, a or b as the digit.
    EXPECT_NE(std::string("89ab").find(hex[16]), std::string::npos) << "variant nibble of " << hex;
    seen.insert(hex);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(NewId, PrefixesTheUuid) {
  for (const auto p :
       {prefix::kMemory, prefix::kMemorySuggestion, prefix::kAgenticArtifact, prefix::kDebugPacket}) {
    SCOPED_TRACE(p);
    const std::string id = new_id(p);
    EXPECT_EQ(id.size(), p.size() + 32);
    EXPECT_TRUE(has_id_form(id, p));
  }
  // A three-character prefix plus 32 digits gives 35.
  EXPECT_EQ(new_id(prefix::kAgenticArtifact).size(), 35u);
  EXPECT_TRUE(is_uuid_hex(new_session_id()));
}

TEST(NewId, AlphanumericIdsUseEveryLetterAndDigit) {
  std::set<std::string> seen;
  std::set<char> characters;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = new_alphanumeric_id(9);
    ASSERT_TRUE(is_alphanumeric_id(id, 9)) << id;
    seen.insert(id);
    characters.insert(id.begin(), id.end());
  }
  EXPECT_EQ(seen.size(), 2000u);
  // 26 lowercase, 26 uppercase and 10 digits make 62. The 2000 ids supply 18000 characters, about
  // 290 of each if drawn evenly, so a missing one points to the generator, not chance.
  EXPECT_EQ(characters.size(), 62u);
  EXPECT_EQ(new_alphanumeric_id(40).size(), 40u);
}

TEST(IdForm, AlphanumericIdsOfOneLength) {
  const struct {
    std::string_view text;
    // The case with é is nine bytes long in UTF-8, so it must fail on its characters, not its
    // length.
    bool nine;
  } cases[] = {{"aZ3kQ9x0B", true},  {"aZ3kQ9x0", false},  {"aZ3kQ9x0BC", false},
               {"aZ3k_9x0B", false}, {"aZ3k-9x0B", false}, {"aZ3kéx0B", false},
               {"", false}};
  for (const auto& c : cases) EXPECT_EQ(is_alphanumeric_id(c.text, 9), c.nine) << c.text;
  // Length zero is a valid request that the empty string meets.
  EXPECT_TRUE(is_alphanumeric_id("", 0));
}

TEST(IdForm, RecognisesOnlyTheCreatedForm) {
  struct Case {
    std::string_view text;
    bool hex;
  };
  const Case cases[] = {
      {"0123456789abcdef0123456789abcdef", true},
      {"0123456789ABCDEF0123456789abcdef", false},
      {"0123456789abcdef0123456789abcde", false},
      {"0123456789abcdef0123456789abcdef0", false},
      {"01234567-89ab-cdef-0123-456789abcdef", false},
      {"0123456789abcdeg0123456789abcdef", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_uuid_hex(c.text), c.hex);
  }
  EXPECT_TRUE(has_id_form("mem_0123456789abcdef0123456789abcdef", prefix::kMemory));
  EXPECT_FALSE(has_id_form("msug_0123456789abcdef0123456789abcdef", prefix::kMemory));
  EXPECT_FALSE(has_id_form("mem_", prefix::kMemory));
}

TEST(SessionIdValidation, RefusesIdsThatWouldLeaveTheSessionsDirectory) {
  struct Case {
    // An owning string, because some cases are built from temporaries that a view would outlive.
    // The embedded NUL case passes its length of 4, since otherwise the text would end at the NUL
    // and merely repeat "..".
    std::string text;
    bool safe;
  };
  const Case cases[] = {
      {"0123456789abcdef0123456789abcdef", true},
      {"remote-session_42", true},
      {"..hidden", true},
      {"s\u00e9ance", true},
      {std::string(255, 'a'), true},
      {"", false},
      {".", false},
      {"..", false},
      {"../x", false},
      {"a/b", false},
      {"/etc", false},
      {"x/", false},
      {"a\\b", false},
      {"..\\x", false},
      {std::string("..\0x", 4), false},
      {"a\nb", false},
      {"a\x7f", false},
      {std::string(256, 'a'), false},
      {"\xff\xfe", false},
  };
  for (const auto& c : cases) {
    // PrintToString escapes control bytes and NULs, keeping the trace readable.
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(is_safe_session_id(c.text), c.safe);
    if (c.safe) {
      EXPECT_NO_THROW(validate_session_id(c.text));
    } else {
      EXPECT_THROW(validate_session_id(c.text), Error);
    }
  }
}

TEST(SessionIdValidation, NamesTheIdWithControlCharactersEscaped) {
  try {
    validate_session_id("../a\nb");
    // Without this, a call that throws nothing would let the test pass.
    FAIL() << "expected an error";
  } catch (const Error& e) {
    // The newline becomes the four characters \x0a, and the b after them is the id's own last
    // letter.
    EXPECT_EQ(e.full_text(), "invalid session id `../a\\x0ab`");
  }
}

}  // namespace
}  // namespace kelvane::ids
