#include "log/filter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvane::log {
namespace {

TEST(Filter, DirectivesPickTheLevelOfEachTarget) {
  struct Case {
    const char* filter;
    const char* target;
    Level level;
    bool enabled;
  };
  const Case cases[] = {
      // The built-in filter: own targets from info, others from warn.
      {"kelvane=info,warn", "kelvane", Level::Info, true},
      {"kelvane=info,warn", "kelvane::client", Level::Info, true},
      {"kelvane=info,warn", "kelvane::client", Level::Debug, false},
      {"kelvane=info,warn", "hyper", Level::Info, false},
      {"kelvane=info,warn", "hyper", Level::Warn, true},
      {"kelvane=info,warn", "kelvanex", Level::Info, false},
      {"kelvane=info,warn", "kelvane_core", Level::Warn, true},
      // The longest matching target wins, whatever the order.
      {"kelvane=info,kelvane::client=debug", "kelvane::client", Level::Debug, true},
      {"kelvane::client=debug,kelvane=info", "kelvane::client::sse", Level::Debug, true},
      {"kelvane::client=debug,kelvane=info", "kelvane::session", Level::Debug, false},
      {"kelvane::client=debug,kelvane=info", "kelvane::clients", Level::Debug, false},
      // A later directive for the same target replaces the earlier one.
      {"kelvane=debug,kelvane=error", "kelvane", Level::Warn, false},
      {"kelvane=debug,kelvane=error", "kelvane", Level::Error, true},
      // Without a bare level, targets no directive names log nothing.
      {"kelvane=debug", "other", Level::Error, false},
      {"kelvane=debug", "kelvane::tools", Level::Debug, true},
      // A bare target enables all its levels.
      {"kelvane::client", "kelvane::client", Level::Trace, true},
      {"kelvane::client", "kelvane", Level::Error, false},
      // Levels ignore case; blanks around the parts are dropped.
      {"INFO", "anything", Level::Info, true},
      {" kelvane = Debug , warn ", "kelvane::x", Level::Debug, true},
      {" kelvane = Debug , warn ", "other", Level::Info, false},
      {"off", "kelvane", Level::Error, false},
      {"kelvane=off,trace", "kelvane", Level::Error, false},
      {"kelvane=off,trace", "other", Level::Trace, true},
      // An empty filter, or one with nothing usable, lets errors through only.
      {"", "kelvane", Level::Error, true},
      {"", "kelvane", Level::Warn, false},
      {"kelvane=loud", "kelvane", Level::Error, true},
      {"kelvane=loud", "kelvane", Level::Warn, false},
      // An unreadable directive is skipped; the rest applies.
      {"kelvane=loud,debug", "kelvane", Level::Debug, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + " / " + c.target + " / " + std::string(level_name(c.level)));
    EXPECT_EQ(Filter::parse(c.filter).enabled(c.target, c.level), c.enabled);
  }
}

TEST(Filter, ListsTheDirectivesItSkipped) {
  const Filter f = Filter::parse("kelvane=loud,,=info, a b ,x[span]=debug,y=,warn");
  EXPECT_EQ(f.invalid(), (std::vector<std::string>{"kelvane=loud", "=info", "a b", "x[span]=debug", "y="}));
  EXPECT_EQ(f.level_for("z"), Level::Warn);
  EXPECT_TRUE(Filter::parse("kelvane=info,warn").invalid().empty());
}

TEST(Filter, MostVerboseCoversEveryDirective) {
  EXPECT_EQ(Filter::parse("kelvane=info,warn").most_verbose(), Level::Info);
  EXPECT_EQ(Filter::parse("kelvane::client=trace,error").most_verbose(), Level::Trace);
  EXPECT_EQ(Filter::parse("off").most_verbose(), Level::Off);
}

}  // namespace
}  // namespace kelvane::log
