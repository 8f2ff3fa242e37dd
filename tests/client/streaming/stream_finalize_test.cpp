/*
 * Checks the pass that turns what a stream accumulated into the final assistant response. The
 * table tests hand finalize_stream_attempt a reply and compare text, tool calls, finish reason and
 * the ordered list of recovery records. Others call single steps directly: argument trimming,
 * retargeting by schema, content classification, and the prefix and stall checks. A further group
 * builds replies from fragments and requires the same outcome as for whole arguments, because a
 * reply keeps scan state while it grows.
 */
#include "client/streaming/stream_finalize.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "../tool_fixtures.hpp"
#include "client/streaming/streamed_reply.hpp"
#include "ids/ids.hpp"

namespace kelvane::client {
namespace {

using namespace std::chrono_literals;
using protocol::ProtocolRecoveryEvent;
using protocol::ProtocolRecoveryKind;
using testing::agent_tools;
using testing::call;
using testing::fallback_call;
using testing::tool;
using vesk_core::models::ChatToolCall;
using ContentKind = NormalizedStreamedContent::Kind;

// One record carries the count for the whole reply: two blank names give a single record with 2,
// not two records.
ProtocolRecoveryEvent empty_names(int n) {
  return {ProtocolRecoveryKind::EmptyToolCallNameDropped,
          "dropped " + std::to_string(n) + " streamed tool call chunk(s) with an empty function name"};
}
// The name is the one the call had when it was trimmed, before any retargeting. A read_file call
// that ends up as search is still recorded here under read_file.
ProtocolRecoveryEvent trimmed(const std::string& name) {
  return {ProtocolRecoveryKind::TrailingToolArgumentsTrimmed,
          "trimmed trailing characters from streamed arguments for '" + name + "'"};
}
ProtocolRecoveryEvent retargeted(const std::string& from, const std::string& to) {
  return {ProtocolRecoveryKind::ToolCallSchemaRetargeted,
          "retargeted tool call '" + from + "' to '" + to + "' based on its arguments"};
}
const ProtocolRecoveryEvent kEcho{
    ProtocolRecoveryKind::ToolCallEchoContentDropped,
    "dropped partial assistant content that only echoed the streamed tool_call payload"};
const ProtocolRecoveryEvent kEnvelope{ProtocolRecoveryKind::ResponseEnvelopeContentExtracted,
                                      "extracted assistant content from a streamed response envelope"};
const ProtocolRecoveryEvent kFallback{
    ProtocolRecoveryKind::ContentToolCallFallback,
    "recovered tool calls from assistant content because the streamed response did not contain valid OpenAI "
    "tool_calls"};

// Builds a reply as if its calls had come whole. They go straight into tool_calls, numbered from 0
// in the order given, without passing through merge_tool_calls, so no fragment has been scanned
// for them. Leaving out finish stands for a stream that ended without a finish reason.
StreamedReply reply_of(std::string content, std::vector<ChatToolCall> calls,
                       std::optional<std::string> finish = std::nullopt) {
  StreamedReply reply;
  reply.content = std::move(content);
  std::uint64_t index = 0;
  for (auto& c : calls) reply.tool_calls.push_back(AccumulatedToolCall{index++, std::move(c), {}});
  reply.finish_reason = std::move(finish);
  return reply;
}

// The order of the repairs shows in the row with four records. The blank-named call is dropped,
// then {"pattern":"x"}} loses its last brace, which makes it an object that can be judged. It
// lacks the path read_file needs, so the call becomes search. Only then does the text, which names
// search, match a call and count as an echo. Moving a step changes the records or the result.
TEST(FinalizeStreamAttempt, RepairsEachKindWithItsRecord) {
  const auto tools = agent_tools();
  struct Case {
    const char* name;
    StreamedReply reply;
    StreamedAssistantResponse expected;
    // Set in rows where the calls come out of the text instead of the stream. The finish reason is
    // then "tool_calls", even where the stream said "stop".
    bool extracted = false;
  } cases[] = {
      {"clean reply passes unchanged",
       reply_of("Reading it.", {call("c1", "read_file", R"({"path":"a"})")}, "tool_calls"),
       {"Reading it.", {call("c1", "read_file", R"({"path":"a"})")}, {}, "tool_calls"}},
      {"blank names dropped and counted",
       reply_of("",
                {call("c0", "", "{}"), call("c1", "  ", "{}"), call("c2", "read_file", R"({"path":"a"})")}),
       {"", {call("c2", "read_file", R"({"path":"a"})")}, {empty_names(2)}, std::nullopt}},
      {"unicode-blank name dropped",
       reply_of("", {call("c0", "\u00A0\u3000", "{}"), call("c1", "bash", R"({"command":"ls"})")}),
       {"", {call("c1", "bash", R"({"command":"ls"})")}, {empty_names(1)}, std::nullopt}},
      {"debris after the arguments trimmed",
       reply_of("", {call("c1", "read_file", R"({"path":"a"}})"), call("c2", "bash", R"({"command":"ls"})")}),
       {"",
        {call("c1", "read_file", R"({"path":"a"})"), call("c2", "bash", R"({"command":"ls"})")},
        {trimmed("read_file")},
        std::nullopt}},
      {"unfinished or string-led arguments left alone",
       reply_of("", {call("c1", "read_file", R"({"path":)"), call("c2", "bash", R"("ls" now)")}),
       {"", {call("c1", "read_file", R"({"path":)"), call("c2", "bash", R"("ls" now)")}, {}, std::nullopt}},
      {"call retargeted by its arguments",
       reply_of("", {call("c1", "read_file", R"({"pattern":"TODO"})")}),
       {"",
        {call("c1", "search", R"({"pattern":"TODO"})")},
        {retargeted("read_file", "search")},
        std::nullopt}},
      {"echoed bracket call dropped",
       reply_of(R"([tool_call:1] read_file({"path":"a"}))", {call("c1", "read_file", R"({"path":"a"})")}),
       {"", {call("c1", "read_file", R"({"path":"a"})")}, {kEcho}, std::nullopt}},
      {"echoed JSON call dropped",
       reply_of("```json\n{\"name\": \"read_file\", \"arguments\": {\"path\": \"a\"}}\n```",
                {call("c1", "read_file", R"({"path":"a"})")}),
       {"", {call("c1", "read_file", R"({"path":"a"})")}, {kEcho}, std::nullopt}},
      {"JSON naming another tool is not an echo",
       reply_of(R"({"name":"other","arguments":{}})", {call("c1", "read_file", R"({"path":"a"})")}),
       {R"({"name":"other","arguments":{}})",
        {call("c1", "read_file", R"({"path":"a"})")},
        {},
        std::nullopt}},
      {"envelope with an escaped line break",
       reply_of(R"({"content": "line one\nline two"})", {}, "stop"),
       {"line one\nline two", {}, {kEnvelope}, "stop"}},
      {"envelope with null content",
       reply_of(R"({ "content" : null })", {}),
       {"", {}, {kEnvelope}, std::nullopt}},
      {"envelope cut off inside its string",
       reply_of(R"({"content":"partial te)", {}),
       {"partial te", {}, {kEnvelope}, std::nullopt}},
      {"envelope opening withheld", reply_of(R"({"con)", {}), {"", {}, {}, std::nullopt}},
      {"bracket opening in capitals withheld", reply_of("[TOOL_CALL", {}), {"", {}, {}, std::nullopt}},
      {"angle opening kept when the stream finished",
       reply_of("<tool", {}, "stop"),
       {"<tool", {}, {}, "stop"}},
      {"call recovered from the text",
       reply_of(R"({"name":"read_file","arguments":{"path":"src/lib.rs"}})", {}, "stop"),
       {"", {fallback_call("read_file", R"({"path":"src/lib.rs"})")}, {kFallback}, "tool_calls"},
       true},
      {"text call recovered from an envelope",
       reply_of(R"({"content":"<read><path>a.txt</path></read>"})", {}),
       {"", {fallback_call("read_file", R"({"path":"a.txt"})")}, {kEnvelope, kFallback}, "tool_calls"},
       true},
      {"recovered call retargeted before the fallback record",
       reply_of(R"({"name":"read_file","arguments":{"pattern":"x"}})", {}),
       {"",
        {fallback_call("search", R"({"pattern":"x"})")},
        {retargeted("read_file", "search"), kFallback},
        "tool_calls"},
       true},
      {"records in their fixed order",
       reply_of(R"({"tool_calls":[{"name":"search"}]})",
                {call("c0", "", ""), call("c1", "read_file", R"({"pattern":"x"}})")}),
       {"",
        {call("c1", "search", R"({"pattern":"x"})")},
        {empty_names(1), trimmed("read_file"), retargeted("read_file", "search"), kEcho},
        std::nullopt}},
      {"plain text without calls", reply_of("All done.", {}, "stop"), {"All done.", {}, {}, "stop"}},
  };
  // Not const, because each row's reply is moved into the call and can be used only once.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FinalizedStreamAttempt out = finalize_stream_attempt(std::move(c.reply), tools);
    EXPECT_EQ(out.response.content, c.expected.content);
    if (c.extracted) {
      // A call recovered from the text gets an id of its own.
      for (auto& call : out.response.tool_calls) {
        EXPECT_TRUE(ids::is_alphanumeric_id(call.id, 9)) << call.id;
        // The form of the id has been checked, so it is overwritten with a fixed one that the
        // comparison below can match.
        call.id = "call_fallback_0";
      }
    }
    EXPECT_EQ(out.response.tool_calls, c.expected.tool_calls);
    EXPECT_EQ(out.response.protocol_recoveries, c.expected.protocol_recoveries);
    EXPECT_EQ(out.response.finish_reason, c.expected.finish_reason);
    EXPECT_EQ(out.tool_calls_extracted, c.extracted);
    // The row with "<tool" stays clear of this flag because it has a finish reason, and the one
    // with "[TOOL_CALL" because its final content is empty.
    EXPECT_FALSE(out.partial_tool_prefix);
  }
}

// The flag needs final content that opens with a bracket and the full word tool, and no finish
// reason. Letter case, leading blanks and a surrounding code fence do not matter. So "<tool" is
// partial when the stream just ended, but not after "stop", and "<to" is too short to tell.
TEST(FinalizeStreamAttempt, ReplyStoppingAfterABracketedPrefixIsRetryable) {
  const auto tools = agent_tools();
  struct Case {
    const char* content;
    std::optional<std::string> finish;
    bool partial;
  } cases[] = {
      {"<tool", std::nullopt, true},
      {"  <TOOL_call name=", std::nullopt, true},
      {"```\n<tool\n```", std::nullopt, true},
      {"<tool", "stop", false},
      {"[tool_call:", std::nullopt, false},  // withheld: the final content is empty
      {"<to", std::nullopt, false},
      {"", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    const auto out = finalize_stream_attempt(reply_of(c.content, {}, c.finish), tools);
    EXPECT_EQ(out.partial_tool_prefix, c.partial);
    // The separate check sees only the response, so it must reach the same answer as the flag from
    // the content and finish reason left there.
    EXPECT_EQ(should_retry_partial_tool_call_response(out.response), c.partial);
  }
  EXPECT_EQ(kPartialToolPrefixMessage, "stream ended after an incomplete bracketed tool-call prefix");
}

// Arguments that parse as a whole come back untouched, outer blanks included. Otherwise the
// leading object or array is cut out, and blanks before it go as well. In {"a":"}"} trailing, the
// first closing brace is inside a string and does not count, so the result is {"a":"}"}.
TEST(TrimTrailingToolArguments, KeepsOnlyACompleteLeadingContainer) {
  struct Case {
    std::string arguments;
    // nullopt means there is nothing to trim to: the container is unfinished, the text starts with
    // a string or number, or the container closes but is not valid JSON, as with {"a":1,}. The
    // finalising pass then keeps the arguments as they came.
    std::optional<std::string> expected;
  } cases[] = {
      {R"({"a":1})", R"({"a":1})"},
      {R"( {"a":1} )", R"( {"a":1} )"},
      {"42", "42"},
      {R"({"a":1}})", R"({"a":1})"},
      {R"(  {"a":"}"} trailing)", R"({"a":"}"})"},
      {"[1,2]]", "[1,2]"},
      {"\u00A0{}", "{}"},
      {R"({"a":)", std::nullopt},
      {R"("s" tail)", std::nullopt},
      {"123 tail", std::nullopt},
      {R"({"a":1,} x)", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    EXPECT_EQ(trim_trailing_tool_arguments(c.arguments), c.expected);
  }
}

// Valid arguments and empty ones pass through without a record, so only write_file is named. Calls
// keep their order and ids.
TEST(SanitizeStreamedToolCallArguments, RecordsOnlyChangedCalls) {
  std::vector<ProtocolRecoveryEvent> recoveries;
  const auto out = sanitize_streamed_tool_call_arguments(
      {call("a", "read_file", R"({"path":"x"})"), call("b", "write_file", R"({"path":"x"}})"),
       call("c", "bash", "")},
      recoveries);
  EXPECT_EQ(out, (std::vector{call("a", "read_file", R"({"path":"x"})"),
                              call("b", "write_file", R"({"path":"x"})"), call("c", "bash", "")}));
  EXPECT_EQ(recoveries, (std::vector{trimmed("write_file")}));
}

// A call is moved only if its tool is offered, its arguments parse as an object and that object
// lacks a field the tool requires. A candidate must have its own required fields met, and the best
// score wins. When no candidate qualifies, the call keeps its name, even though its arguments do
// not fit.
TEST(NormalizeToolCallsAgainstSchema, RetargetsByScore) {
  const auto tools = agent_tools();
  // alpha and beta have the same schema, so {"x":1} scores the same for both and their order in
  // the list decides. gamma, the tool called, needs y and so cannot keep the call.
  const std::vector<vesk_core::models::ChatToolDefinition> tied = {
      tool("gamma", R"({"properties":{"y":{}},"required":["y"]})"),
      tool("alpha", R"({"properties":{"x":{}},"required":["x"]})"),
      tool("beta", R"({"properties":{"x":{}},"required":["x"]})"),
  };
  // status has no parameters at all, which an empty object suits, while read_file still lacks its
  // path. That is why {} moves to status.
  const std::vector<vesk_core::models::ChatToolDefinition> with_bare = {
      tool("read_file", R"({"properties":{"path":{}},"required":["path"]})"),
      tool("status", std::nullopt),
  };
  struct Case {
    const char* name;
    // A reference, so the tool lists must outlive the table.
    const std::vector<vesk_core::models::ChatToolDefinition>& tools;
    ChatToolCall input;
    std::string expected_name;
  } cases[] = {
      {"required field present: kept", tools, call("1", "read_file", R"({"path":"a","extra":1})"),
       "read_file"},
      {"read_file with a pattern goes to search", tools, call("1", "read_file", R"({"pattern":"x"})"),
       "search"},
      {"bash without command: read_file outscores list_files", tools, call("1", "bash", R"({"path":"a"})"),
       "read_file"},
      {"equal scores: first listed wins", tied, call("1", "gamma", R"({"x":1})"), "alpha"},
      {"tool not offered: kept", tools, call("1", "fetch", R"({"pattern":"x"})"), "fetch"},
      {"arguments not an object: kept", tools, call("1", "read_file", R"(["pattern"])"), "read_file"},
      {"arguments not JSON: kept", tools, call("1", "read_file", R"({"pattern":)"), "read_file"},
      {"empty arguments go to a tool without parameters", with_bare, call("1", "read_file", "{}"), "status"},
      {"no candidate scores: kept", tools, call("1", "write_file", R"({"unknown":1})"), "write_file"},
      {"candidate must get its own required fields", tools, call("1", "search", R"({"path":"a"})"),
       "read_file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ProtocolRecoveryEvent> recoveries;
    const auto out = normalize_tool_calls_for_execution({c.input}, c.tools, recoveries);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].function.name, c.expected_name);
    // Retargeting rewrites the name alone. The id and the argument text must come out exactly as
    // they went in.
    EXPECT_EQ(out[0].id, c.input.id);
    EXPECT_EQ(out[0].function.arguments, c.input.function.arguments);
    // A record is due exactly when the name changed; one for a kept call would report a repair
    // that did not happen.
    if (c.expected_name == c.input.function.name) {
      EXPECT_TRUE(recoveries.empty());
    } else {
      EXPECT_EQ(recoveries, (std::vector{retargeted(c.input.function.name, c.expected_name)}));
    }
    // The display variant takes no list for records but must arrive at the same calls.
    EXPECT_EQ(normalize_tool_calls_for_display({c.input}, c.tools), out);
  }
}

// Only the presence of the exact key counts: a null path is enough, and "Path" is not path. The
// number 3 in the required list is ignored, and a required entry that is not an array demands
// nothing. A tool without a schema accepts an empty object but not one with a key.
TEST(ToolArgumentsSatisfyRequiredFields, ChecksKeysOnly) {
  const auto read_file = tool("read_file", R"({"required":["path", 3]})");
  const auto bare = tool("bare", std::nullopt);
  const auto loose = tool("loose", R"({"required":"path"})");
  EXPECT_TRUE(tool_arguments_satisfy_required_fields(nlohmann::json::parse(R"({"path":null})"), read_file));
  EXPECT_FALSE(tool_arguments_satisfy_required_fields(nlohmann::json::parse(R"({"Path":1})"), read_file));
  EXPECT_TRUE(tool_arguments_satisfy_required_fields(nlohmann::json::object(), bare));
  EXPECT_FALSE(tool_arguments_satisfy_required_fields(nlohmann::json::parse(R"({"a":1})"), bare));
  EXPECT_TRUE(tool_arguments_satisfy_required_fields(nlohmann::json::object(), loose));
}

// The same text can fall into different kinds depending on the streamed calls. "[tool_call:1]
// read" is an echo when there are calls, but withheld when there are none, as it may be the start
// of one. "<tool_call>" without calls stays plain, which leaves it in the content for the retry
// check to find. An opening is sought only near the start: 40 blanks between the bracket and the
// word make the text plain.
TEST(NormalizeStreamedAssistantContent, ClassifiesTextAgainstTheCalls) {
  const std::vector<ChatToolCall> calls = {call("c1", "read_file", R"({"path":"a"})")};
  const std::vector<ChatToolCall> none;
  struct Case {
    const char* name;
    std::string content;
    // Refers to one of the two vectors above, so they must outlive the table.
    const std::vector<ChatToolCall>& calls;
    ContentKind kind;
    std::string text;
  } cases[] = {
      {"prose", "Hello there", calls, ContentKind::Plain, ""},
      {"blank", "  \n", none, ContentKind::Plain, ""},
      {"bracket opening without calls", "[tool_call:1] read", none, ContentKind::Withheld, ""},
      {"bracket opening after unicode blanks", "\u3000\u00A0[ T o o l", none, ContentKind::Withheld, ""},
      {"bracket opening past 32 characters", "[" + std::string(40, ' ') + "tool", none, ContentKind::Plain,
       ""},
      {"bracket opening with calls is an echo", "[tool_call:1] read", calls, ContentKind::ToolCallEcho, ""},
      {"angle opening with calls is an echo", "<tool_call>", calls, ContentKind::ToolCallEcho, ""},
      {"angle opening without calls is plain", "<tool_call>", none, ContentKind::Plain, ""},
      {"JSON array echo", R"([{"name":"read_file","arguments":{}}])", calls, ContentKind::ToolCallEcho, ""},
      {"lone brace", "{", none, ContentKind::Withheld, ""},
      {"envelope opening split by blanks", "{ \"content\" :", none, ContentKind::Withheld, ""},
      {"other JSON object", R"({"answer": 1})", none, ContentKind::Plain, ""},
      {"envelope escapes", R"({"content":"a\u0041\ud800b\u00e9\/\q\t"})", none, ContentKind::Envelope,
       "aAb\u00e9/q\t"},
      {"envelope cut in a unicode escape", R"({"content":"x\u00)", none, ContentKind::Envelope, "x"},
      {"envelope ending in a backslash", R"({"content":"x\)", none, ContentKind::Envelope, "x"},
      {"envelope escaping a multibyte character", "{\"content\":\"\\\u00e9!\"}", none, ContentKind::Envelope,
       "\u00e9!"},
      {"envelope opening up to its colon", "{ \"content\" :\n", none, ContentKind::Withheld, ""},
      {"object with a non-string content", R"({"content": 5})", none, ContentKind::Plain, ""},
      {"unicode blank inside the opening", "{\"content\"\u00A0: \"hi\"}", none, ContentKind::Plain, ""},
      {"fenced envelope", "```json\n{\"content\":\"hi\"}\n```", none, ContentKind::Envelope, "hi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = normalize_streamed_assistant_content(c.content, c.calls);
    EXPECT_EQ(out.kind, c.kind);
    EXPECT_EQ(out.text, c.text);
  }
}

// The bracket must be [ or <, and nothing but blanks or a code fence may stand before it. ASCII
// blanks between the letters are skipped too, so "< t\too l" counts as <tool. A Unicode blank is
// accepted before the bracket but not after it.
TEST(LooksLikeBracketToolCallPrefix, OpensWithToolInBrackets) {
  struct Case {
    std::string text;
    bool expected;
  } cases[] = {
      {"[tool_call:", true}, {"<tool", true},           {"  <TOOL", true},
      {"< t\too l", true},   {"```\n<tool\n```", true}, {"<to", false},
      {"", false},           {"x <tool", false},        {"(tool", false},
      {"\u00A0[tool", true}, {"<\u00A0tool", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(looks_like_bracket_tool_call_prefix(c.text), c.expected);
  }
}

// The limit is 15 s once a tool call or finish reason has arrived, 8 s after a bracket prefix, and
// the timeout itself for other content. A shorter timeout caps the first two: with 5 s, each case
// ends at 5 s. Reaching the limit is enough, one nanosecond less is not. If nothing has arrived,
// even 1000 s against a timeout of 120 s does not finalise.
TEST(ShouldFinalizeAfterSemanticStall, ThresholdDependsOnWhatArrived) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds elapsed, timeout;
    // The first three follow the argument order of the call below. As they are all bool, two
    // swapped values in a row would compile without complaint.
    bool output, calls_or_finish, prefix, expected;
  } cases[] = {
      {"nothing arrived", 1000s, 120s, false, false, false, false},
      {"tool call: 15 s", 15s, 120s, true, true, false, true},
      {"tool call: just under", 15s - 1ns, 120s, true, true, false, false},
      {"bracket prefix: 8 s", 8s, 120s, true, false, true, true},
      {"bracket prefix: just under", 8s - 1ns, 120s, true, false, true, false},
      {"other content: the timeout", 120s, 120s, true, false, false, true},
      {"other content: before it", 119s, 120s, true, false, false, false},
      {"short timeout caps tool call", 5s, 5s, true, true, false, true},
      {"short timeout caps prefix", 5s, 5s, true, false, true, true},
      {"short timeout, content", 5s, 5s, true, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        should_finalize_after_semantic_stall(c.elapsed, c.timeout, c.output, c.calls_or_finish, c.prefix),
        c.expected);
  }
}

// Builds one streamed piece of a call. With neither name nor arguments, the function member stays
// unset, which is not the same as a function with empty members.
protocol::ChunkToolCall fragment(std::uint64_t index, std::optional<std::string> id,
                                 std::optional<std::string> name, std::optional<std::string> arguments) {
  protocol::ChunkToolCall f;
  f.index = index;
  f.id = std::move(id);
  if (name || arguments) f.function = protocol::ChunkToolFunction{std::move(name), std::move(arguments)};
  return f;
}

// For index 3 the later name replaces the earlier one, so "read" becomes "read_file" and not
// "readread_file", while the argument pieces are joined into {"path":"a"}. Calls are listed by
// index, so 0 comes first although 3 arrived before it. The empty id sent later for index 0 does
// not erase "abc".
TEST(StreamedReply, MergesFragmentsByIndex) {
  StreamedReply reply;
  reply.merge_tool_calls(
      {fragment(3, std::nullopt, "read", "{\"pa"), fragment(0, "abc", "bash", std::nullopt)});
  reply.merge_tool_calls(
      {fragment(3, std::nullopt, "read_file", "th\":"), fragment(0, "", std::nullopt, "{}")});
  reply.merge_tool_calls({fragment(3, std::nullopt, std::nullopt, "\"a\"}")});
  // The call that came without an id has one made up; an empty id is none.
  const std::string made_up = reply.calls().at(1).id;
  EXPECT_TRUE(ids::is_alphanumeric_id(made_up, 9)) << made_up;
  // calls() is read a second time here, so the made-up id must stay the same from one read to the
  // next.
  EXPECT_EQ(reply.calls(),
            (std::vector{call("abc", "bash", "{}"), call(made_up, "read_file", R"({"path":"a"})")}));
}

TEST(StreamedReply, DisplayNormalisationFollowsTheArgumentsAsTheyGrow) {
  const auto tools = agent_tools();
  StreamedReply reply;
  // Works out the name afresh from the reply as it stands at each call.
  auto shown = [&] { return normalize_tool_calls_for_display(reply, tools).at(0).function.name; };
  reply.merge_tool_calls({fragment(0, "c", "read_file", R"({"pattern":)")});
  // The object is still open, so there is nothing to judge and the name stays.
  EXPECT_EQ(shown(), "read_file");
  reply.merge_tool_calls({fragment(0, std::nullopt, std::nullopt, R"("x"})")});
  EXPECT_EQ(shown(), "search");
  reply.merge_tool_calls({fragment(0, std::nullopt, std::nullopt, " \n")});
  // Blanks after the closing brace do not spoil a complete object.
  EXPECT_EQ(shown(), "search");
  reply.merge_tool_calls({fragment(0, std::nullopt, std::nullopt, "}")});
  EXPECT_EQ(shown(), "read_file");  // debris: no longer one object until finalised

  // Trimming removes the extra brace, so the call can be judged again and ends as search. The
  // reply is moved from here, so shown() must not be used after this.
  const auto out = finalize_stream_attempt(std::move(reply), tools);
  EXPECT_EQ(out.response.tool_calls, (std::vector{call("c", "search", R"({"pattern":"x"})")}));
  EXPECT_EQ(out.response.protocol_recoveries,
            (std::vector{trimmed("read_file"), retargeted("read_file", "search")}));
}

// The scan kept while streaming must never change a result: splitting the
// same arguments into random fragments gives what a whole text gives.
TEST(StreamedReply, FragmentationDoesNotChangeTheOutcome) {
  const auto tools = agent_tools();
  // Strings that hold brackets, escaped quotes and backslashes, a mismatched closer and text after
  // the end: a scan that resumed in the wrong state at a fragment boundary would find a different
  // end for these.
  const std::string samples[] = {
      R"({"pattern":"a\"}{[","path":"x"}   )",
      R"(  {"pattern":"x"}} tail)",
      R"([{"path":"a"}])",
      R"({"pattern": [1, {"a": "]"}]})",
      R"({"path":"a"]})",
      R"("just a string")",
      "\u00A0{\"pattern\":\"q\"}",
      R"({"pattern":"x\\"})",
  };
  // Seeded from GoogleTest, so a failing split can be repeated by running with the same seed.
  std::mt19937 rng(static_cast<unsigned>(::testing::UnitTest::GetInstance()->random_seed()));
  for (const auto& args : samples) {
    SCOPED_TRACE(args);
    // The reference sets its arguments whole through reply_of, without any merging, so it does not
    // depend on the scan under test.
    const auto expected = finalize_stream_attempt(reply_of("", {call("c", "read_file", args)}), tools);
    ASSERT_EQ(expected.response.tool_calls.size(), 1u);
    // Where trimming yields nothing, the text must be kept as it came.
    EXPECT_EQ(expected.response.tool_calls[0].function.arguments,
              trim_trailing_tool_arguments(args).value_or(args));
    for (int round = 0; round < 20; ++round) {
      StreamedReply reply;
      // The id is fixed as in the reference; a made-up one would make the responses differ.
      reply.merge_tool_calls({fragment(0, "c", "read_file", std::nullopt)});
      std::size_t pos = 0;
      while (pos < args.size()) {
        // Takes one to four bytes, fewer at the end, so a cut can fall between a backslash and the
        // character it escapes.
        const std::size_t n = std::min<std::size_t>(args.size() - pos, 1 + rng() % 4);
        reply.merge_tool_calls({fragment(0, std::nullopt, std::nullopt, args.substr(pos, n))});
        const auto display = normalize_tool_calls_for_display(reply, tools);
        // One overload takes the reply with its scan state, the other only the calls. They must
        // agree after each fragment, while the arguments are still incomplete, and not just at the
        // end.
        EXPECT_EQ(display, normalize_tool_calls_for_display(reply.calls(), tools));
        pos += n;
      }
      const auto out = finalize_stream_attempt(std::move(reply), tools);
      EXPECT_EQ(out.response, expected.response);
    }
  }
}

// These replies are extreme in depth, size or encoding. The loop asks only that finalising does
// not throw; the result is checked for one of them at the end.
TEST(FinalizeStreamAttempt, TrickyRepliesNeverFail) {
  const auto tools = agent_tools();
  // Nested this deep, a parser that recursed once per bracket would risk running out of stack.
  const std::string deep_array(300000, '[');
  const std::string huge_args = R"({"path":"a","content":")" + std::string(4 << 20, 'x') + "\"}";
  std::string unclosed_tags;
  // 20000 openings over 50 tag names and not one closing tag: looking through the rest of the text
  // for the end of each would take quadratic time.
  for (int i = 0; i < 20000; ++i) unclosed_tags += "<tag" + std::to_string(i % 50) + ">";
  // 0xff and 0xfe never occur in UTF-8, and 0xc3 starts a two-byte character that the quote after
  // it cannot complete.
  std::string invalid_utf8 = "\xff\xfe{\"content\":\"\xc3\"";
  std::vector<StreamedReply> replies;
  replies.push_back(reply_of(deep_array, {}));
  replies.push_back(reply_of("", {call("c", "read_file", deep_array)}));
  replies.push_back(reply_of("", {call("c", "write_file", huge_args)}));
  replies.push_back(reply_of("", {call("c", "write_file", huge_args + "}}")}));
  replies.push_back(reply_of(huge_args, {}));
  replies.push_back(reply_of(unclosed_tags, {}));
  replies.push_back(reply_of(invalid_utf8, {}));
  // The backslashes pair up as escapes, so the string is never closed.
  replies.push_back(reply_of("{\"content\":\"" + std::string(100000, '\\'), {}));
  replies.push_back(reply_of("```\n" + std::string(100000, '\n') + "```", {call("c", "bash", "{")}));
  // The length is passed because the text starts with NUL characters; read as a C string it would
  // be empty.
  replies.push_back(reply_of(std::string("\0\0[tool", 7), {}));
  for (auto& reply : replies) {
    EXPECT_NO_THROW(finalize_stream_attempt(std::move(reply), tools));
  }
  // Built anew, since the replies above have been moved from. Both extra braces must go, and the 4
  // MiB of arguments must come back unchanged.
  const auto out = finalize_stream_attempt(reply_of("", {call("c", "write_file", huge_args + "}}")}), tools);
  ASSERT_EQ(out.response.tool_calls.size(), 1u);
  EXPECT_EQ(out.response.tool_calls[0].function.arguments, huge_args);
}

}  // namespace
}  // namespace kelvane::client
