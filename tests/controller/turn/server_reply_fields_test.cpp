/*
 * Checks that the extra fields a server sends with its tool-call replies are kept and put back on
 * the same replies when the history is sent again. Keeping a reply files it under a base URL and
 * model, and attaching fills in only messages that follow the scope's prompt. Whether anything is
 * kept depends on the service kind remembered for the URL, so the fixture registers both kinds
 * before each test.
 */
#include "controller/turn/server_reply_fields.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/service_kind.hpp"

namespace kelvane::controller {
namespace {

using vesk_core::models::ChatMessage;
using vesk_core::models::ChatRole;
using vesk_core::models::ChatToolCall;

constexpr std::string_view kPlain = "http://plain.test/v1";
constexpr std::string_view kHosted = "http://hosted.test";

ChatToolCall call(std::string id, std::string name) {
  ChatToolCall c;
  c.id = std::move(id);
  c.function.name = std::move(name);
  c.function.arguments = "{}";
  return c;
}

// Sets the reasoning in every case, so the last test builds its reply without reasoning by hand.
client::StreamedAssistantResponse reply(std::vector<ChatToolCall> calls, std::string reasoning) {
  client::StreamedAssistantResponse r;
  r.tool_calls = std::move(calls);
  r.reasoning_content = std::move(reasoning);
  return r;
}

ChatMessage message(ChatRole role, std::vector<ChatToolCall> calls = {}) {
  ChatMessage m;
  m.role = role;
  // Leaves the optional list unset when there are no calls, rather than setting an empty one.
  if (!calls.empty()) m.tool_calls = std::move(calls);
  return m;
}

class ServerReplyFieldsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client::remember_service_kind(kPlain, client::ServiceKind::Plain);
    client::remember_service_kind(kHosted, client::ServiceKind::Hosted);
  }
  // The remembered kinds live outside the fixture and would otherwise carry over into later tests.
  void TearDown() override { client::forget_service_kinds(); }

  /// An earlier turn's reply, the prompt, then this scope's two replies and
  /// their results (the second with its ids in another form).
  std::vector<ChatMessage> history() const {
    // The tests use these positions: 1 is the earlier turn's reply, 3 the scope's prompt, and 4
    // and 6 the replies that may be filled in.
    return {message(ChatRole::User),
            message(ChatRole::Assistant, {call("old", "read_file")}),
            message(ChatRole::Tool),
            message(ChatRole::User),
            message(ChatRole::Assistant, {call("c1", "read_file")}),
            message(ChatRole::Tool),
            message(ChatRole::Assistant, {call("Ab3dE6gH9", "search"), call("Zy8xW7vU6", "bash")}),
            message(ChatRole::Tool),
            message(ChatRole::Tool)};
  }
};

TEST_F(ServerReplyFieldsTest, TheFieldsGoBackOnTheRepliesTheyCameWith) {
  ServerReplyFields fields;
  auto first = reply(
      {
          call("c1", "read_file"),
      },
      "first thought");
  // Extra content belongs to a single call, while the reasoning belongs to the whole reply.
  first.tool_calls[0].extra_content = nlohmann::json{{"google", {{"thought_signature", "s1"}}}};
  fields.keep(first, kPlain, "m");
  // These ids appear nowhere in history(). Only the names, search and then bash, link this reply
  // to message 6.
  fields.keep(reply({call("call_long_id_2", "search"), call("call_long_id_3", "bash")}, "second thought"),
              kPlain, "m");

  std::vector<ChatMessage> messages = history();
  fields.attach(messages, kPlain, "m");
  EXPECT_EQ(messages[4].reasoning_content, "first thought");
  EXPECT_EQ(messages[4].tool_calls->at(0).extra_content, first.tool_calls[0].extra_content);
  // Matched by its calls' names when the ids are sent in another form.
  EXPECT_EQ(messages[6].reasoning_content, "second thought");
  // Nothing before the scope's prompt.
  EXPECT_EQ(messages[1].reasoning_content, std::nullopt);

  // Another base URL or model gets nothing.
  for (const auto& [url, model] :
       {std::pair{kPlain, "other"}, std::pair{std::string_view("http://x"), "m"}}) {
    // Comparing the whole lists shows a change to any message, not just to the two replies.
    std::vector<ChatMessage> elsewhere = history();
    fields.attach(elsewhere, url, model);
    EXPECT_EQ(elsewhere, history());
  }
}

TEST_F(ServerReplyFieldsTest, TheHostedServiceAndRepliesWithoutSuchFieldsKeepNothing) {
  ServerReplyFields fields;
  // This reply does carry reasoning, so it is the hosted kind alone that keeps it out.
  fields.keep(reply({call("c1", "read_file")}, "thought"), kHosted, "m");
  // Here the service kind would allow keeping, but there is neither reasoning nor extra content to
  // keep.
  client::StreamedAssistantResponse plain_reply;
  plain_reply.tool_calls = {call("c1", "read_file")};
  fields.keep(plain_reply, kPlain, "m");
  EXPECT_TRUE(fields.empty());
}

}  // namespace
}  // namespace kelvane::controller
