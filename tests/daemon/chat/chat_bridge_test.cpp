/*
 * Checks the functions that translate between chat-completion messages and a run's stored data,
 * without a daemon or a store. One picks the prompt out of the request's messages, one turns a
 * stored run event into text for the client, one gives the text for a run that has ended, and one
 * wraps a delta as a server-sent event. The first three are checked by tables in which
 * `std::nullopt` means there is nothing to use or send, which is not the same as an empty string.
 */
#include "daemon/chat/chat_bridge.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "state/records.hpp"

namespace kelvane::daemon {
namespace {

using nlohmann::json;

// The elements stay raw JSON because a request may hold items that are not messages at all, such
// as numbers or null, and the function under test has to step over them itself.
std::vector<json> chat_message_list(const json& array) { return array.get<std::vector<json>>(); }

TEST(LastUserPrompt, TakesTheNewestUserMessageThatHasText) {
  struct Case {
    const char* name;
    json messages;
    std::optional<std::string> expected;
  };
  // The search goes from the newest message back. String content ends it even when empty or blank,
  // but a list of parts ends it only if the joined text has something other than blanks. For the
  // parts " a " and "" the join gives " a \n", which is kept untrimmed because of the letter in
  // it, while a lone " " part sends the search on to the earlier message.
  const Case cases[] = {
      {"no messages", json::array(), std::nullopt},
      {"later messages of other roles are skipped",
       json::parse(R"([{"role":"user","content":"fix it"},{"role":"assistant","content":"done"}])"),
       "fix it"},
      {"the newest user message wins",
       json::parse(R"([{"role":"user","content":"old"},{"role":"user","content":"new"}])"), "new"},
      {"empty string content is taken, not passed over",
       json::parse(R"([{"role":"user","content":"earlier"},{"role":"user","content":""}])"), ""},
      {"blank string content is taken unchanged",
       json::parse(R"([{"role":"user","content":"earlier"},{"role":"user","content":"  "}])"), "  "},
      {"parts are joined by a line feed, whatever their type",
       json::parse(
           R"([{"role":"user","content":[{"type":"text","text":"a"},{"type":"image_url","image_url":{}},
                        {"type":"other","text":"b"}]}])"),
       "a\nb"},
      {"parts whose text is not a string are left out",
       json::parse(R"([{"role":"user","content":[{"text":1},{"text":"x"},"bare",{"text":null}]}])"), "x"},
      {"blank parts pass over to an earlier user message",
       json::parse(
           R"([{"role":"user","content":"earlier"},{"role":"user","content":[{"type":"x"},{"text":" "}]}])"),
       "earlier"},
      {"joined parts are returned untrimmed",
       json::parse(R"([{"role":"user","content":[{"text":" a "},{"text":""}]}])"), " a \n"},
      {"role matching is case-sensitive", json::parse(R"([{"role":"User","content":"x"}])"), std::nullopt},
      {"content of another kind passes over",
       json::parse(R"([{"role":"user","content":"earlier"},{"role":"user","content":{"text":"x"}},
                        {"role":"user"},{"role":"user","content":null}])"),
       "earlier"},
      {"items that are not messages are skipped",
       json::parse(R"(["user",3,null,[],{"role":1,"content":"x"},{"content":"y"}])"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(last_user_prompt(chat_message_list(c.messages)), c.expected);
  }
}

TEST(ChatCompletionContent, RelaysDeltasAndTheFirstSavedMessageOnly) {
  struct Case {
    const char* name;
    json event;
    // Tells whether the client has already been sent text. It holds back saved messages, which
    // would repeat the deltas, but has no effect on the deltas themselves.
    bool content_sent;
    std::optional<std::string> expected;
  };
  // Blank text is treated by kind: a delta of one blank is sent, since it may be the space between
  // two words, while a saved message of blanks gives nothing. A trace with depth 0 is the root
  // scope and is relayed; depth 1 or 2 marks a child scope and is dropped, with or without a
  // `recursive_call_id`. The last case is a JSON string rather than an object, so it has no kind
  // to look up and must give nothing instead of throwing.
  const Case cases[] = {
      {"a delta", {{"kind", "assistant_delta"}, {"content", "Hel"}}, false, "Hel"},
      {"a delta after content", {{"kind", "assistant_delta"}, {"content", "lo"}}, true, "lo"},
      {"a delta of one blank", {{"kind", "assistant_delta"}, {"content", " "}}, false, " "},
      {"an empty delta", {{"kind", "assistant_delta"}, {"content", ""}}, false, std::nullopt},
      {"a saved message before any content",
       {{"kind", "assistant_message_saved"}, {"content", " whole answer\n"}},
       false,
       " whole answer\n"},
      {"a saved message after content",
       {{"kind", "assistant_message_saved"}, {"content", "x"}},
       true,
       std::nullopt},
      {"a blank saved message",
       {{"kind", "assistant_message_saved"}, {"content", " \n\t"}},
       false,
       std::nullopt},
      {"content that is not text", {{"kind", "assistant_delta"}, {"content", 5}}, false, std::nullopt},
      {"the queued event",
       {{"kind", "queued"}, {"model", nullptr}, {"source", "chat_completions"}},
       false,
       std::nullopt},
      {"a lifecycle event",
       {{"kind", "lifecycle"}, {"status", "completed"}, {"note", "x"}},
       false,
       std::nullopt},
      {"a tool result", {{"kind", "tool_finished"}, {"content", "ls output"}}, false, std::nullopt},
      {"a kind that is not text", {{"kind", 1}, {"content", "x"}}, false, std::nullopt},
      {"a root delta with its trace",
       {{"kind", "assistant_delta"},
        {"content", "root"},
        {"trace", {{"call_tree_id", "ct"}, {"recursive_depth", 0}}}},
       false,
       "root"},
      {"a child scope's delta",
       {{"kind", "assistant_delta"},
        {"content", "child"},
        {"trace", {{"call_tree_id", "ct"}, {"recursive_call_id", "rc1"}, {"recursive_depth", 1}}}},
       true,
       std::nullopt},
      {"a child scope's saved message",
       {{"kind", "assistant_message_saved"},
        {"content", "child answer"},
        {"trace", {{"call_tree_id", "ct"}, {"recursive_call_id", "rc1"}, {"recursive_depth", 1}}}},
       false,
       std::nullopt},
      {"a child scope known only by its depth",
       {{"kind", "assistant_delta"},
        {"content", "child"},
        {"trace", {{"call_tree_id", "ct"}, {"recursive_depth", 2}}}},
       false,
       std::nullopt},
      {"a stored text cut short", json("{\"kind\":\"assistant_delta\",\"content\":\"ab\"...[truncated]\"}"),
       false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chat_completion_content_for_run_event(c.event, c.content_sent), c.expected);
  }
}

TEST(TerminalChatCompletionContent, NamesHowTheRunEnded) {
  struct Case {
    const char* status;
    std::optional<std::string> output;
    std::optional<std::string> error;
    std::optional<std::string> expected;
  };
  // A failed run reports its error and ignores partial output, with "unknown error" standing in
  // when none was stored. A cancelled run uses fixed text, whatever its output or error. A
  // completed run gives its output untrimmed, or nothing if that is blank. A status that is not
  // final gives nothing even when output and error are set.
  const Case cases[] = {
      {"failed", std::nullopt, "resolve daemon runtime", "Run failed: resolve daemon runtime"},
      {"failed", "partial", std::nullopt, "Run failed: unknown error"},
      {"cancelled", "partial", "cancel requested", "Run cancelled."},
      {"completed", " the answer ", std::nullopt, " the answer "},
      {"completed", " \n", std::nullopt, std::nullopt},
      {"completed", std::nullopt, std::nullopt, std::nullopt},
      {"running", "x", "y", std::nullopt},
      {"queued", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    state::RunRecord run;
    run.id = "run_1";
    run.status = c.status;
    run.output = c.output;
    run.error = c.error;
    EXPECT_EQ(terminal_chat_completion_content(run), c.expected);
  }
}

TEST(ChatCompletionChunkEvent, WritesOneSortedDataLine) {
  auto opening = chat_completion_chunk_event("run_1", "gpt-x", json{{"role", "assistant"}}, std::nullopt);
  // With no event name and no id, the event consists of its data alone, which is the form
  // `chat_sse_data` and the stream tests expect.
  EXPECT_FALSE(opening.event.has_value());
  EXPECT_FALSE(opening.id.has_value());
  auto parsed = json::parse(opening.data);
  ASSERT_TRUE(parsed["created"].is_number_integer());
  // The time differs from call to call, so it is read back from the answer and put into the
  // expected text below.
  auto created = parsed["created"].get<std::int64_t>();
  EXPECT_GT(created, 1'700'000'000);
  // Compared as text to fix the key order, which is alphabetical at each level, and to show that
  // `finish_reason` is written as null rather than left out while the answer goes on.
  EXPECT_EQ(opening.data,
            R"({"choices":[{"delta":{"role":"assistant"},"finish_reason":null,"index":0}],"created":)" +
                std::to_string(created) +
                R"(,"id":"run_1","model":"gpt-x","object":"chat.completion.chunk"})");

  // The closing chunk carries an empty delta object, not null, next to its finish reason. An empty
  // model name is passed on as it is, with no default put in its place.
  auto closing = chat_completion_chunk_event("run_1", "", json::object(), "stop");
  auto closing_json = json::parse(closing.data);
  EXPECT_EQ(closing_json["choices"], json::parse(R"([{"delta":{},"finish_reason":"stop","index":0}])"));
  EXPECT_EQ(closing_json["model"], "");
}

}  // namespace
}  // namespace kelvane::daemon
