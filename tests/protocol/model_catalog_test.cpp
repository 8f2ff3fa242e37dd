#include "protocol/model_catalog.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvane::protocol {
namespace {

using Tags = std::vector<std::string>;

AgentCapabilityModel model(std::string id) {
  AgentCapabilityModel m;
  m.id = std::move(id);
  return m;
}

AgentCapabilitiesResponse answer(std::string default_model,
                                 std::vector<std::pair<std::string, std::string>> aliases,
                                 std::vector<std::string> model_ids) {
  AgentCapabilitiesResponse r;
  r.default_model = std::move(default_model);
  for (auto& [alias, target] : aliases) r.aliases.push_back({alias, target});
  for (auto& id : model_ids) r.models.push_back(model(id));
  return r;
}

TEST(IntoModelSummaries, ResolvesDefaultAndGroupsAliases) {
  struct Case {
    const char* name;
    AgentCapabilitiesResponse answer;
    std::vector<bool> is_default;
    std::vector<Tags> tags;
  };
  const Case cases[] = {
      {"alias names the default",
       answer("fast", {{"fast", "m2"}}, {"m1", "m2"}),
       {false, true},
       {{}, {"fast"}}},
      {"default is a model id", answer("m1", {}, {"m1", "m2"}), {true, false}, {{}, {}}},
      {"one step only", answer("a", {{"a", "b"}, {"b", "c"}}, {"b", "c"}), {true, false}, {{"a"}, {"b"}}},
      {"aliases consulted before model ids",
       answer("m1", {{"m1", "m2"}}, {"m1", "m2"}),
       {false, true},
       {{}, {"m1"}}},
      {"default matches nothing", answer("zzz", {}, {"m1"}), {false}, {{}}},
      {"no default: only an empty id is default", answer("", {}, {"m1", ""}), {false, true}, {{}, {}}},
      {"tags sorted and de-duplicated",
       answer("", {{"z", "m"}, {"a", "m"}, {"z", "m"}}, {"m"}),
       {false},
       {{"a", "z"}}},
      {"same alias for two models: first decides",
       answer("x", {{"x", "m1"}, {"x", "m2"}}, {"m1", "m2"}),
       {true, false},
       {{"x"}, {"x"}}},
      {"duplicate ids: both default, first takes aliases",
       answer("m", {{"t", "m"}}, {"m", "m"}),
       {true, true},
       {{"t"}, {}}},
      {"alias for an unknown model is used nowhere", answer("", {{"q", "nope"}}, {"m"}), {false}, {{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto summaries = AgentCapabilitiesResponse(c.answer).into_model_summaries();
    ASSERT_EQ(summaries.size(), c.answer.models.size());
    for (std::size_t i = 0; i < summaries.size(); ++i) {
      EXPECT_EQ(summaries[i].id, c.answer.models[i].id);
      EXPECT_EQ(summaries[i].is_default, c.is_default[i]) << i;
      EXPECT_EQ(summaries[i].selector_tags, c.tags[i]) << i;
    }
  }
}

TEST(IntoModelSummaries, EmptyAnswerGivesNoSummaries) {
  EXPECT_TRUE(AgentCapabilitiesResponse{}.into_model_summaries().empty());
}

TEST(IntoModelSummaries, FillsEveryField) {
  AgentCapabilitiesResponse r;
  AgentCapabilityModel m = model("m1");
  m.name = "Model One";
  m.limit = {16, 4};
  m.context_window_tokens = 8;
  m.recommended_for = {"code", "chat"};
  m.queue_eta_seconds = 30;
  m.supports_tools = true;
  m.supports_parallel_tool_calls = true;
  m.supports_streaming = true;
  m.queue_depth = 7;
  m.warm = true;
  m.busy_reason = "busy";
  r.models.push_back(m);

  auto s = std::move(r).into_model_summaries().at(0);
  ModelSummary want;
  want.id = "m1";
  want.display_name = "Model One";
  want.supports_chat = true;
  want.supports_tools = true;
  want.supports_streaming = true;
  want.supports_parallel_tool_calls = true;
  want.supports_tool_choice = true;
  want.supports_tool_json_schema = true;
  want.supports_tool_call_normalization = true;
  want.queue_depth = 7;
  want.estimated_start_wait_seconds = 30;
  want.warm = true;
  want.busy_reason = "busy";
  want.recommended_for = {"code", "chat"};
  want.max_context_tokens = 16;
  want.max_output_tokens = 4;
  EXPECT_EQ(s, want);
}

TEST(IntoModelSummaries, DerivedFields) {
  struct Case {
    const char* name;
    AgentCapabilityModel model;
    bool retryable;
    std::optional<std::int64_t> wait;
    std::uint32_t max_context;
    std::uint32_t max_output;
  };
  auto with = [](auto f) {
    AgentCapabilityModel m = model("m");
    f(m);
    return m;
  };
  const Case cases[] = {
      {"nothing set", model("m"), false, std::nullopt, 0, 0},
      {"retry_after 0 is retryable", with([](auto& m) { m.retry_after_seconds = 0; }), true, std::nullopt, 0,
       0},
      {"queueable is retryable", with([](auto& m) { m.queueable = true; }), true, std::nullopt, 0, 0},
      {"estimated wait wins over eta", with([](auto& m) {
         m.estimated_start_wait_seconds = -5;
         m.queue_eta_seconds = 30;
       }),
       false, -5, 0, 0},
      {"context window larger than limit", with([](auto& m) {
         m.context_window_tokens = 4294967295u;
         m.limit = {16, 0};
       }),
       false, std::nullopt, 4294967295u, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentCapabilitiesResponse r;
    r.models.push_back(c.model);
    auto s = std::move(r).into_model_summaries().at(0);
    EXPECT_EQ(s.retryable_when_busy, c.retryable);
    EXPECT_EQ(s.estimated_start_wait_seconds, c.wait);
    EXPECT_EQ(s.max_context_tokens, std::optional<std::uint32_t>(c.max_context));
    EXPECT_EQ(s.max_output_tokens, std::optional<std::uint32_t>(c.max_output));
  }
}

TEST(ModelSummary, EffectiveDisplayName) {
  struct Case {
    const char* display;
    const char* want;
  };
  const Case cases[] = {
      {"", "the-id"},
      {"  \t", "the-id"},
      {"\u00a0\u3000", "the-id"},  // Unicode White_Space, not only ASCII
      {"  Nice  ", "  Nice  "},
      {"Nice", "Nice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    ModelSummary s;
    s.id = "the-id";
    s.display_name = c.display;
    EXPECT_EQ(s.effective_display_name(), c.want);
  }
}

}  // namespace
}  // namespace kelvane::protocol
