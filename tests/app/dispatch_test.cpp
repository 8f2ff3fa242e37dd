// Which commands start loading the HTTP library at once: those that will
// talk to a service, and none of the ones that only read or write local
// state.
#include "app/dispatch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "cli/commands.hpp"

namespace kelvane::app {
namespace {

TEST(TalksToAService, OnlyCommandsThatSendARequest) {
  struct Case {
    std::vector<std::string> words;
    bool talks;
  };
  const Case cases[] = {
      {{}, true},
      {{"run", "hi"}, true},
      {{"resume", "s1"}, true},
      {{"status"}, true},
      {{"models"}, true},
      {{"doctor"}, true},
      {{"config", "init"}, true},
      {{"sessions", "--remote"}, true},
      {{"sessions"}, false},
      {{"transcript", "--session", "s1"}, false},
      {{"prune"}, false},
      {{"agents", "list"}, false},
      {{"memory", "list"}, false},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& w : c.words) line += w + " ";
    SCOPED_TRACE(line);
    auto parsed = cli::Cli::parse(c.words, cli::environment_from({}),
                                  cli::BuiltInDefaults{"https://default.test", "/bin/bash"});
    const auto* cli = std::get_if<cli::Cli>(&parsed);
    ASSERT_NE(cli, nullptr);
    EXPECT_EQ(talks_to_a_service(*cli), c.talks);
  }
}

}  // namespace
}  // namespace kelvane::app
