/*
 * Checks the reading of model lists and capability answers, and the step that turns a capability
 * answer into model summaries. into_model_summaries resolves the default model through the
 * aliases, collects each model's aliases as sorted tags, and derives waits, limits and flags; its
 * tests build answers in code with model() and answer(). The reader tests start from JSON text
 * instead and fix defaults, number ranges, positional forms and error messages. One reader test
 * joins both halves by converting an answer that it has just read.
 */
#include "protocol/model_catalog.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/read_message.hpp"

namespace kelvane::protocol {
namespace {

using test_support::read_message;

using Tags = std::vector<std::string>;

// Everything but the id stays at its default, so a test row shows only the fields it depends on.
AgentCapabilityModel model(std::string id) {
  AgentCapabilityModel m;
  m.id = std::move(id);
  return m;
}

// Each alias pair is the alias followed by the model id it points to. Repeated ids and aliases for
// unknown models go in unchecked, since several rows need just that.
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
    // One entry per model, in the order of the answer's models; the same holds for `tags`.
    std::vector<bool> is_default;
    std::vector<Tags> tags;
  };
  // The default is looked up among the aliases first and followed for one step. With a to b and b
  // to c, default "a" ends at b, not c, and with m1 to m2, default "m1" picks m2 although a model
  // m1 exists. A tag is an alias that points at the model, so a model may have tags without being
  // the default. When two models share an id, both are the default but only the first gets the
  // tags.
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
    // The conversion runs on a temporary copy, because the row is const and its answer is read
    // again below.
    auto summaries = AgentCapabilitiesResponse(c.answer).into_model_summaries();
    // Asserted first, since the loop uses one index for the summaries and for the row's lists.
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
  // The first number is the context limit and the second the output limit. The window of 8 tokens
  // set next is smaller than 16, so 16 is what the summary must show.
  m.limit = {16, 4};
  m.context_window_tokens = 8;
  m.recommended_for = {"code", "chat"};
  // No estimated wait is set, so this value has to turn up as the summary's
  // estimated_start_wait_seconds.
  m.queue_eta_seconds = 30;
  m.supports_tools = true;
  m.supports_parallel_tool_calls = true;
  m.supports_streaming = true;
  m.queue_depth = 7;
  m.warm = true;
  m.busy_reason = "busy";
  r.models.push_back(m);

  auto s = std::move(r).into_model_summaries().at(0);
  // Whole summaries are compared, so a field not named here must keep its default; one filled by
  // mistake fails the test too.
  ModelSummary want;
  want.id = "m1";
  want.display_name = "Model One";
  // Chat, tool choice, JSON schema and call normalization have no matching line in the model
  // above: the conversion fills them in.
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
  // Applies a small change to a fresh model and returns it, so each row can state its difference
  // in place.
  auto with = [](auto f) {
    AgentCapabilityModel m = model("m");
    f(m);
    return m;
  };
  // For retry_after_seconds it counts that a value is present, so 0 still makes the model
  // retryable. An estimated wait wins even when it is negative: -5 is kept over the eta of 30. The
  // context limit is the larger of the two inputs, here 4294967295 over 16.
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
    // Wrapped in an optional so that 0 means "present and zero"; a summary that left the limit
    // unset would not be equal.
    EXPECT_EQ(s.max_context_tokens, std::optional<std::uint32_t>(c.max_context));
    EXPECT_EQ(s.max_output_tokens, std::optional<std::uint32_t>(c.max_output));
  }
}

TEST(ModelSummaryReader, OnlyIdGivesDefaults) {
  ModelSummary want;
  want.id = "m";
  EXPECT_EQ(read_model_summary(R"({"id":"m"})"), want);
  // A positional record may stop early; the fields after its last value take their defaults.
  EXPECT_EQ(read_model_summary(R"(["m"])"), want);
  // All 29 values written out as their defaults, with null for the optional ones, so this also
  // fixes the order of the fields.
  EXPECT_EQ(
      read_model_summary(
          R"(["m","",null,false,false,false,false,false,false,false,false,false,false,0,null,false,false,null,null,[],[],false,[],[],null,null,"",[],0])"),
      want);
  // Keys match by exact case, so "Display_Name" is an unknown key and its number is skipped
  // instead of being refused as a display name.
  EXPECT_EQ(
      read_model_summary(R"({"id":"m","busy_reason":null,"available_nodes":null,"max_context_tokens":null,)"
                         R"("Display_Name":5,"extra":{"nested":[1,{"a":null}]},"more":[[]]})"),
      want);
}

TEST(ModelSummaryReader, ReadsEveryField) {
  // Several numbers sit at the end of their range: 2^64 - 1 for the queue depth, the lowest 64-bit
  // signed value for the wait, 4294967295 for the context and 65535 for the priority.
  const char* text =
      R"({"id":"m","display_name":"M","available_nodes":2,"is_default":true,"supports_chat":true,)"
      R"("supports_embeddings":true,"supports_tools":true,"supports_streaming":true,)"
      R"("supports_parallel_tool_calls":true,"supports_tool_choice":true,"supports_tool_json_schema":true,)"
      R"("supports_tool_call_normalization":true,"retryable_when_busy":true,"queue_depth":18446744073709551615,)"
      R"("estimated_start_wait_seconds":-9223372036854775808,"queueable":true,"warm":true,"busy_reason":"b",)"
      R"("retry_after_seconds":0,"recommended_for":["r"],"compatibility_flags":["c"],)"
      R"("ephemeral_registration":true,"online_build_versions":["1"],"online_tool_protocol_versions":["2"],)"
      R"("max_context_tokens":4294967295,"max_output_tokens":0,"runtime_backend":"rb","selector_tags":["t"],)"
      R"("selector_priority":65535})";
  // Filled by position, in the same order as the keys in the text above. Many neighbours are bool,
  // so reordering the struct's members could still compile and pair the values with the wrong
  // fields. The two 0u values must read as present, not as unset.
  ModelSummary want{"m",       "M",   2,     true,        true, true,  true,
                    true,      true,  true,  true,        true, true,  18446744073709551615u,
                    INT64_MIN, true,  true,  "b",         0u,   {"r"}, {"c"},
                    true,      {"1"}, {"2"}, 4294967295u, 0u,   "rb",  {"t"},
                    65535};
  EXPECT_EQ(read_model_summary(text), want);
}

TEST(ModelSummaryReader, Refuses) {
  struct Case {
    const char* text;
    const char* message;  // nullptr: any error (the type phrases are the reader's own)
  };
  // 65536, 4294967296 and 9223372036854775808 are each one above what their field can hold. Null
  // is refused for fields that are not optional, and a bool does not accept 1. The long positional
  // row has a 30th value, one more than the record has fields.
  const Case cases[] = {
      {R"({"id":"a","id":"b"})", "duplicate field `id`"},
      {R"({"display_name":"x"})", "missing field `id`"},
      {"[]", "invalid length 0, expected struct ModelSummary with 29 elements"},
      {R"({"id":"m","selector_priority":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"id":"m","max_output_tokens":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":"m","selector_priority":-1})", nullptr},
      {R"({"id":"m","selector_priority":1.5})", nullptr},
      {R"({"id":"m","queue_depth":-1})", nullptr},
      {R"({"id":"m","display_name":null})", nullptr},
      {R"({"id":"m","queue_depth":null})", nullptr},
      {R"({"id":"m","selector_tags":null})", nullptr},
      {R"({"id":"m","warm":null})", nullptr},
      {R"({"id":"m","warm":1})", nullptr},
      {R"({"id":"m","selector_tags":["a",1]})", nullptr},
      {R"({"id":"m","estimated_start_wait_seconds":9223372036854775808})", nullptr},
      {R"(["m","",null,false,false,false,false,false,false,false,false,false,false,0,null,false,false,null,null,[],[],false,[],[],null,null,"",[],0,1])",
       nullptr},
      {R"({"id":"m"} x)", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto message = read_message(read_model_summary, c.text);
    // A row without a message only requires some error, so the reader may reword those texts
    // freely.
    if (c.message) {
      EXPECT_EQ(message, c.message);
    } else {
      EXPECT_NE(message, "<no error>");
    }
  }
}

// OpenAI-compatible servers' lists: a bare list (Together) is the data
// list, and the window and output limit each states in its own words are
// the entry's limits unless it states kelvane's own.
TEST(CatalogueAnswers, PlainServersListsInTheirOwnWords) {
  EXPECT_TRUE(read_models_response("[]").data.empty());
  const auto bare = read_models_response(R"([{"id":"a","context_length":32768},{"id":"b"}])").data;
  ASSERT_EQ(bare.size(), 2u);
  EXPECT_EQ(bare[0].max_context_tokens, 32768u);
  // An entry that states no limit leaves it unset, not 0, which keeps "unknown" apart from a real
  // number.
  EXPECT_EQ(bare[1].max_context_tokens, std::nullopt);

  struct Case {
    const char* entry;
    std::optional<std::uint32_t> context;
    std::optional<std::uint32_t> output;
  };
  // Each row uses another server's wording. n_ctx wins over n_ctx_train, so 4096 is taken and not
  // 131072. Where max_context_tokens and max_output_tokens are present they win: 1000 over 8192
  // and 10 over 20. In the last row, a length of 0 and one given as text both count as not stated,
  // and the entry is still read.
  const Case cases[] = {
      {R"({"id":"m","object":"model","max_model_len":8192})", 8192, std::nullopt},
      {R"({"id":"m","context_length":128000,"top_provider":{"max_completion_tokens":16384}})", 128000, 16384},
      {R"({"id":"m","context_length":128000,"top_provider":{"max_completion_tokens":null}})", 128000,
       std::nullopt},
      {R"({"id":"m","context_window":131072,"max_completion_tokens":32768})", 131072, 32768},
      {R"({"id":"m","meta":{"n_ctx_train":131072,"n_ctx":4096}})", 4096, std::nullopt},
      {R"({"id":"m","max_context_tokens":1000,"max_model_len":8192,"max_output_tokens":10,)"
       R"("max_completion_tokens":20})",
       1000, 10},
      {R"({"id":"m","max_model_len":0,"context_length":"big"})", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    // The row's entry is wrapped in the usual object form, so these rules are seen to hold outside
    // the bare list as well.
    const auto models = read_models_response(std::string(R"({"data":[)") + c.entry + "]}").data;
    ASSERT_EQ(models.size(), 1u);
    EXPECT_EQ(models[0].max_context_tokens, c.context);
    EXPECT_EQ(models[0].max_output_tokens, c.output);
  }
}

TEST(CatalogueAnswers, Read) {
  EXPECT_TRUE(read_models_response(R"({"data":[]})").data.empty());
  // Entries of one list may differ in form: the second is positional, with its id first and its
  // display name next.
  auto models = read_models_response(R"({"object":"list","data":[{"id":"a"},["b","B"]]})");
  ASSERT_EQ(models.data.size(), 2u);
  EXPECT_EQ(models.data[1].effective_display_name(), "B");

  // Each field of this answer may be missing, so an empty object or array is a valid, empty
  // answer. A models answer is stricter: `{}` fails there for want of "data".
  EXPECT_EQ(read_agent_capabilities_response("{}"), AgentCapabilitiesResponse{});
  EXPECT_EQ(read_agent_capabilities_response("[]"), AgentCapabilitiesResponse{});
  // Objects and positional arrays are mixed for both the aliases and the limits, and the eta is
  // negative to show that it is signed.
  auto caps = read_agent_capabilities_response(
      R"({"default_model":"fast","aliases":[{"alias":"fast","model_id":"m"},["slow","n"]],)"
      R"("models":[{"id":"m","limit":{"context":16},"context_window_tokens":8},)"
      R"({"id":"n","limit":[1,2],"queue_eta_seconds":-3}]})");
  ASSERT_EQ(caps.aliases.size(), 2u);
  EXPECT_EQ(caps.aliases[1], (AgentCapabilityModelAlias{"slow", "n"}));
  ASSERT_EQ(caps.models.size(), 2u);
  // The limit object names only the context, so the output part falls back to 0.
  EXPECT_EQ(caps.models[0].limit, (AgentCapabilityModelLimit{16, 0}));
  EXPECT_EQ(caps.models[1].limit, (AgentCapabilityModelLimit{1, 2}));
  EXPECT_EQ(caps.models[1].queue_eta_seconds, -3);
  auto summaries = std::move(caps).into_model_summaries();
  // The default "fast" is an alias of m, the first model, so the answer as read resolves like one
  // built in code.
  EXPECT_TRUE(summaries[0].is_default);
  // The stated limit of 16 is above the window of 8, and the larger one is used.
  EXPECT_EQ(summaries[0].max_context_tokens, 16u);

  struct Case {
    // The messages are produced while the table is being built, because the rows use two different
    // readers; the loop only compares them.
    std::string message;
    const char* want;
  };
  // When several required fields are missing, the first one is named: an empty alias object
  // reports `alias`, not `model_id`. A positional record that is too short reports how many values
  // it had and how many the struct takes.
  const Case cases[] = {
      {read_message(read_models_response, "{}"), "missing field `data`"},
      {read_message(read_models_response, R"({"data":[{"id":"a"},{"name":"b"}]})"), "missing field `id`"},
      {read_message(read_agent_capabilities_response, R"({"aliases":[{"model_id":"m"}]})"),
       "missing field `alias`"},
      {read_message(read_agent_capabilities_response, R"({"aliases":[{}]})"), "missing field `alias`"},
      {read_message(read_agent_capabilities_response, R"({"aliases":[{"alias":"a"}]})"),
       "missing field `model_id`"},
      {read_message(read_agent_capabilities_response, R"({"aliases":[["a"]]})"),
       "invalid length 1, expected struct AgentCapabilityModelAlias with 2 elements"},
      {read_message(read_agent_capabilities_response, R"({"models":[[]]})"),
       "invalid length 0, expected struct AgentCapabilityModel with 15 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.message, c.want);
  }
  // A limit may be left out, but if it is given it must be a real one: null is refused, and so is
  // an array with a third value.
  EXPECT_NE(read_message(read_agent_capabilities_response, R"({"models":[{"id":"m","limit":null}]})"),
            "<no error>");
  EXPECT_NE(read_message(read_agent_capabilities_response, R"({"models":[{"id":"m","limit":[1,2,3]}]})"),
            "<no error>");
}

TEST(ModelSummary, EffectiveDisplayName) {
  struct Case {
    const char* display;
    const char* want;
  };
  // A name made up only of white space counts as empty and gives way to the id; the escapes are a
  // no-break space and an ideographic space. A name with anything else in it comes back untouched,
  // so the blanks around "Nice" stay.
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
    // The id differs from each display text, so the result shows which of the two was chosen.
    s.id = "the-id";
    s.display_name = c.display;
    EXPECT_EQ(s.effective_display_name(), c.want);
  }
}

}  // namespace
}  // namespace kelvane::protocol
