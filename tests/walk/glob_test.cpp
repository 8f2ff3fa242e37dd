#include "walk/glob.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace kelvane::walk {
namespace {

struct GlobCase {
  std::string_view pattern;
  std::string_view text;
  bool matches;
};

TEST(Glob, MatchesLikeIgnoreFiles) {
  const GlobCase cases[] = {
      // Plain bytes, case-sensitively.
      {"foo", "foo", true},
      {"foo", "Foo", false},
      {"foo", "foox", false},
      // A star stays inside one component; a star before "/" takes one.
      {"*.c", "main.c", true},
      {"*.c", "src/main.c", false},
      {"src/*.c", "src/main.c", true},
      {"src/*.c", "src/a/main.c", false},
      {"*/b", "a/b", true},
      {"*/b", "a/x/b", false},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXb/c", false},
      {"*", "", true},
      // "**" as whole components crosses directories, none included.
      {"**/foo", "foo", true},
      {"**/foo", "a/b/foo", true},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "ab", false},
      {"a/**", "a/x/y", true},
      {"a/**", "a", false},
      {"**", "a/b/c", true},
      // Elsewhere "**" is a single star.
      {"a**b", "aXXb", true},
      {"a**b", "a/b", false},
      {"**foo", "x/foo", false},
      // "?" and sets take one byte other than "/".
      {"?.c", "a.c", true},
      {"?.c", "ab.c", false},
      {"a?b", "a/b", false},
      {"?", "\xC3\xA9", false},
      {"[abc].c", "b.c", true},
      {"[a-c].c", "d.c", false},
      {"[!a-c].c", "d.c", true},
      {"[^a-c].c", "a.c", false},
      {"[]]", "]", true},
      {"[!]]", "x", true},
      {"[a-]", "-", true},
      {"[[:digit:]]x", "7x", true},
      {"[[:upper:][:digit:]]", "q", false},
      {"a[/]b", "a/b", false},
      {"a[!x]b", "a/b", false},
      {"[\\]]", "]", true},
      // Escapes.
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"\\!x", "!x", true},
      {"a\\ ", "a ", true},
      // What cannot be read matches nothing.
      {"[abc", "a", false},
      {"[abc", "[abc", false},
      {"[[:nope:]]", "a", false},
      {"foo\\", "foo\\", false},
      {"foo\\", "foo", false},
  };
  for (const GlobCase& c : cases) {
    EXPECT_EQ(glob_match(c.pattern, c.text), c.matches) << c.pattern << " ~ " << c.text;
  }
}

TEST(Glob, ManyStarsGiveUpInsteadOfTryingEverySplit) {
  // Each star would otherwise retry every later start.
  const std::string text(200, 'a');
  EXPECT_FALSE(glob_match("*a*a*a*a*a*a*a*a*a*a*a*a*b", text));
  EXPECT_FALSE(glob_match("**/*a*a*a*a*a*a*a*a*a*a*a*b", text + "/" + text));
}

TEST(Glob, SyntaxIsOnlyStarsQuestionMarksSetsAndEscapes) {
  EXPECT_FALSE(has_glob_syntax("a/b.c!#{}"));
  for (std::string_view p : {"a*", "a?", "a[b]", "a\\b"}) EXPECT_TRUE(has_glob_syntax(p)) << p;
}

}  // namespace
}  // namespace kelvane::walk
