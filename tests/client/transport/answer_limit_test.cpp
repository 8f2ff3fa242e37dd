// What every hosted call reads of an answer (at most 16 MiB, of a chat
// stream per event) and what it keeps of the key the service echoes (never
// the key itself).

#include "client/transport/answer_limit.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "../client_fixture.hpp"
#include "client/openai_client.hpp"
#include "client/pairing_client.hpp"
#include "client/stream_events.hpp"
#include "client/streamed_assistant_response.hpp"
#include "client/transport/response_text.hpp"
#include "protocol/chat_completion_request.hpp"
#include "protocol/model_catalog.hpp"
#include "protocol/remote_session.hpp"
#include "vesk_core/models/chat_message.hpp"

namespace kelvane::client {
namespace {

using kelvane::testing::Reply;
using testing::error_of;
using testing::settings_for;
namespace hosted = kelvane::testing::hosted;

// Holds no character that JSON must escape, so it reads the same raw and inside a JSON string, and
// it is well over the 8 characters below which a key is left alone.
constexpr std::string_view kSecret = "sk-live-7f3a9c1e5b2d4068";

/// One hosted call and the route that answers it.
struct HostedCall {
  // Shown in failure traces, but also compared by the size test to pick the query string, so
  // renaming "session list" or "event pull" breaks that test.
  const char* name;
  const char* method;
  // The path without its query: routes are registered and requests counted by it, while error
  // texts carry the query as well.
  const char* path;
  // Results are thrown away because the tests that run these calls expect each one to throw.
  std::function<void(const OpenAiClient&)> call;
};

StreamedAssistantResponse ask_chat(const OpenAiClient& client) {
  vesk_core::models::ChatMessage user;
  user.content = "hi";
  // The event callback does nothing: callers look only at the returned response or at the error
  // thrown.
  return client.stream_chat({user}, {}, {}, [](const StreamChatEvent&) {});
}

protocol::RemoteSessionPushEventsRequest one_event_push(std::string text = "hi") {
  protocol::RemoteSessionPushEventsRequest request;
  // The nested braces make a JSON object, {"text": "hi"} by default; the last test reads the text
  // back from the request under payload.
  request.events.push_back(
      {.kind = "user_message", .at = "2030-01-01T00:00:00Z", .payload = {{"text", text}}});
  return request;
}

// The size test and both error-echo tests loop over this list, so a new hosted call is covered by
// them only once it is added here. The ids r1 and q1 in the lambdas must match those in the paths,
// or the request misses its route. Pushes with empty content are listed too, and they still have
// to send a request, because the size test counts one for each.
std::vector<HostedCall> every_keyed_call() {
  return {
      {"catalogue", "GET", "/v1/agent-capabilities", [](const OpenAiClient& c) { (void)c.list_models(); }},
      {"model list", "GET", "/v1/models", [](const OpenAiClient& c) { (void)c.list_plain_models(); }},
      {"chat", "POST", "/v1/chat/completions", [](const OpenAiClient& c) { (void)ask_chat(c); }},
      {"json call", "POST", "/v1/rust/audit",
       [](const OpenAiClient& c) { (void)c.post_json_value("/v1/rust/audit", nlohmann::json::object()); }},
      {"registration", "POST", "/v1/kelvane/sessions",
       [](const OpenAiClient& c) {
         protocol::RemoteSessionCreateRequest request;
         request.model = "m1";
         (void)c.create_remote_session(request);
       }},
      {"session list", "GET", "/v1/kelvane/sessions",
       [](const OpenAiClient& c) { (void)c.list_remote_sessions(std::nullopt, 5); }},
      {"title update", "PATCH", "/v1/kelvane/sessions/r1",
       [](const OpenAiClient& c) {
         protocol::RemoteSessionPatchRequest patch;
         patch.title = "t";
         (void)c.patch_remote_session("r1", patch);
       }},
      {"event push", "POST", "/v1/kelvane/sessions/r1/events",
       [](const OpenAiClient& c) { (void)c.push_remote_session_events("r1", one_event_push()); }},
      {"handle push", "POST", "/v1/kelvane/sessions/r1/context-handles",
       [](const OpenAiClient& c) { (void)c.push_remote_context_handles("r1", {}); }},
      {"artifact push", "POST", "/v1/kelvane/sessions/r1/artifacts",
       [](const OpenAiClient& c) { (void)c.push_remote_artifacts("r1", {}); }},
      {"global state push", "POST", "/v1/kelvane/global-state",
       [](const OpenAiClient& c) { (void)c.push_remote_global_state({}); }},
      {"session read", "GET", "/v1/kelvane/sessions/r1",
       [](const OpenAiClient& c) { (void)c.get_remote_session("r1"); }},
      {"event pull", "GET", "/v1/kelvane/sessions/r1/events",
       [](const OpenAiClient& c) { (void)c.pull_remote_session_events("r1", 0, std::nullopt); }},
      {"handle pull", "GET", "/v1/kelvane/sessions/r1/context-handles",
       [](const OpenAiClient& c) { (void)c.get_remote_context_handles("r1"); }},
      {"artifact pull", "GET", "/v1/kelvane/sessions/r1/artifacts",
       [](const OpenAiClient& c) { (void)c.get_remote_artifacts("r1"); }},
      {"global state pull", "GET", "/v1/kelvane/global-state",
       [](const OpenAiClient& c) { (void)c.get_remote_global_state(); }},
      {"cancel", "POST", "/v1/agent-turns/q1/cancel",
       [](const OpenAiClient& c) { (void)c.cancel_request("q1"); }},
  };
}

// A body of the given size in bytes, inside a JSON string.
std::string json_body_of(std::size_t size) {
  std::string body = "\"";
  // The two quotes count towards the size, so a size of 5 gives three x's between quotes. The size
  // must be at least 2, or the unsigned subtraction wraps round.
  body.append(size - 2, 'x');
  body += '"';
  return body;
}

TEST(AnswerLimit, EveryHostedCallFailsOnAnAnswerPastSixteenMebibytesAndTriesNoMore) {
  // One byte past the bound and still valid JSON, so the size is the only thing wrong with the
  // answer.
  const std::string too_big = json_body_of(kMaxAnswerBytes + 1);
  kelvane::testing::StandIn svc;
  const OpenAiClient client(settings_for(svc.base_url()));
  // A success whose length is announced, and an error sent in pieces.
  for (const auto& [status, announced] : {std::pair{200, true}, std::pair{500, false}}) {
    for (const HostedCall& c : every_keyed_call()) {
      SCOPED_TRACE(std::string(c.name) + ", status " + std::to_string(status));
      svc.reset(c.method, c.path);
      // An announced length can be refused before the body is read, while a body in pieces shows
      // its size only as the bytes arrive. Both ways have to end in the same error.
      svc.on(c.method, c.path)
          .reply(announced ? Reply::text(status, too_big, "application/json")
                           : Reply::stream(status, "application/json", {too_big}));
      // Taken after the route is set up and compared as a difference, so the check below does not
      // depend on what earlier rounds counted.
      const std::size_t before = svc.count(c.method, c.path);
      const Error e = error_of([&] { c.call(client); });
      const std::string_view name = c.name;
      // Only these two calls add a query: the limit of 5 and the starting sequence 0 passed in the
      // list above. The name is a string_view, so == compares text and not pointers.
      const std::string query = name == "session list" ? "?limit=5"
                                : name == "event pull" ? "?after_seq=0"
                                                       : "";
      EXPECT_EQ(e.full_text(), "answer from " + svc.base_url() + c.path + query + " is larger than 16 MiB");
      EXPECT_TRUE(is_answer_too_large(e));
      // Exactly one more request, also for status 500: an answer that is too large must not be
      // fetched again.
      EXPECT_EQ(svc.count(c.method, c.path), before + 1);
    }
  }
}

TEST(AnswerLimit, AnAnswerOfExactlySixteenMebibytesIsRead) {
  kelvane::testing::StandIn svc;
  // Sent in pieces, so the bound is tested on the bytes counted; together with the test above this
  // pins the limit to the byte.
  svc.on("POST", "/v1/rust/audit")
      .reply(Reply::stream(200, "application/json", {json_body_of(kMaxAnswerBytes)}));
  const nlohmann::json answer =
      OpenAiClient(settings_for(svc.base_url())).post_json_value("/v1/rust/audit", nlohmann::json::object());
  // The parsed string lacks the two quotes that were part of the body.
  EXPECT_EQ(answer.get<std::string>().size(), kMaxAnswerBytes - 2);
}

TEST(AnswerLimit, AChatStreamIsBoundedPerEventAndAsAWhole) {
  // Events of one mebibyte each: text, tool-call arguments or both, 15 of
  // them within the bound, 17 past it in all.
  const std::string mebibyte(std::size_t{1} << 20, 'a');
  // Builds the stream as text events first, then one event that opens a tool call, then its
  // argument pieces, then the finish and done events. The opening event is left out when there are
  // no argument pieces, so a text-only stream has no tool call.
  const auto reply_of = [&](int text_events, int argument_events) {
    std::vector<kelvane::testing::BodyStep> steps;
    for (int i = 0; i < text_events; ++i) steps.emplace_back(hosted::content_delta(mebibyte));
    if (argument_events > 0)
      steps.emplace_back(hosted::tool_call_start(0, "c1", "write_file", "{\"content\":\""));
    // The arguments are never closed with a quote and brace. That does not matter here, since each
    // stream with arguments passes the bound before it ends.
    for (int i = 0; i < argument_events; ++i) steps.emplace_back(hosted::tool_call_arguments(0, mebibyte));
    steps.emplace_back(hosted::finish("stop"));
    steps.emplace_back(hosted::done());
    return steps;
  };
  {
    kelvane::testing::StandIn svc;
    svc.on("POST", "/v1/chat/completions").sse(reply_of(15, 0));
    // 15 MiB of text arrives whole, which leaves room under 16 MiB for the JSON around each of the
    // 15 events.
    EXPECT_EQ(ask_chat(OpenAiClient(settings_for(svc.base_url(), 30))).content.size(), 15 * mebibyte.size());
  }
  // Each pair adds up to 17 MiB. In the last one neither 9 MiB of text nor 8 MiB of arguments
  // passes the bound alone, so it fails only if both are counted together.
  const std::pair<int, int> past[] = {{17, 0}, {0, 17}, {9, 8}};
  for (const auto& [text_events, argument_events] : past) {
    SCOPED_TRACE(::testing::Message() << text_events << " + " << argument_events);
    kelvane::testing::StandIn svc;
    svc.on("POST", "/v1/chat/completions").sse(reply_of(text_events, argument_events));
    const Error e = error_of([&] { ask_chat(OpenAiClient(settings_for(svc.base_url(), 30))); });
    EXPECT_EQ(e.full_text(), "answer from " + svc.base_url() + "/v1/chat/completions is larger than 16 MiB");
    EXPECT_EQ(svc.count("POST", "/v1/chat/completions"), 1u);  // never tried again
  }

  // One event that never ends within the bound.
  kelvane::testing::StandIn endless;
  // The second event has no line end, and its "data: " prefix puts it 6 bytes past the bound. The
  // reader must give up while still waiting for the event to finish, though almost nothing has
  // been collected from the stream.
  endless.on("POST", "/v1/chat/completions")
      .sse({hosted::content_delta("a"), "data: " + std::string(kMaxAnswerBytes, 'x')});
  const Error e = error_of([&] { ask_chat(OpenAiClient(settings_for(endless.base_url(), 30))); });
  EXPECT_EQ(e.full_text(),
            "answer from " + endless.base_url() + "/v1/chat/completions is larger than 16 MiB");
}

TEST(AnswerLimit, TheAccountPairingCallsAreBoundedToo) {
  kelvane::testing::StandIn svc;
  const std::string path = "/v1/platform/desktop/kelvane/pairings";
  // Pairing goes through a client class of its own, so the loop over the hosted calls does not
  // reach it.
  svc.on("POST", path).reply(Reply::stream(200, "application/json", {json_body_of(kMaxAnswerBytes + 1)}));
  const Error e = error_of([&] { PairingClient(settings_for(svc.base_url())).create_kelvane_pairing(); });
  EXPECT_EQ(e.full_text(), "answer from " + svc.base_url() + path + " is larger than 16 MiB");
}

// --- The key the service echoes ---------------------------------------------------

TEST(KeyRedaction, EveryOccurrenceOfTheKeyIsReplaced) {
  struct Case {
    std::string text;
    std::string key;
    std::string redacted;
  };
  // Repeats that touch are replaced one by one, and a mere prefix of the key stays. The limit of 8
  // counts characters, not bytes: the accented key takes 12 bytes but has 7 characters, so it is
  // left alone.
  const Case cases[] = {
      {"bad key sk-12345", "sk-12345", "bad key [redacted]"},
      {"sk-12345sk-12345 and sk-12345", "sk-12345", "[redacted][redacted] and [redacted]"},
      {"sk-1234", "sk-12345", "sk-1234"},
      {"nothing here", "sk-12345", "nothing here"},
      {"kept when there is no key", "", "kept when there is no key"},
      // A key of fewer than 8 characters (a keyless server's placeholder)
      // cannot be told from words and is left alone.
      {"exception: x", "x", "exception: x"},
      {"none of it", "none", "none of it"},
      {"short key sk-1234", "sk-1234", "short key sk-1234"},
      {"k\xC3\xA9y\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9 is 7 characters",
       "k\xC3\xA9y\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
       "k\xC3\xA9y\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9 is 7 characters"},
  };
  for (const Case& c : cases) {
    // Redaction works in place, so each case is copied and its original text stays at hand for the
    // failure message.
    std::string text = c.text;
    redact_key(text, c.key);
    EXPECT_EQ(text, c.redacted) << c.text;
  }
}

// In JSON the names of members keep their letters, so that a key that is
// part of a name never changes what an answer says.
TEST(KeyRedaction, JsonKeepsTheNamesOfItsMembers) {
  struct Case {
    std::string json;
    std::string redacted;
  };
  // Telling a name from a value takes proper string scanning. In x\": the quote is escaped, so the
  // string goes on and the key in it is replaced; in x\\" the backslash is the escaped one, so the
  // string ends and the next "tokenkey" is a name. A name may have a space before its colon. Text
  // outside strings, or in a string that never ends, is replaced like a value.
  const Case cases[] = {
      {R"({"tokenkey":"tokenkey1 tokenkey"})", R"({"tokenkey":"[redacted]1 [redacted]"})"},
      {R"({"max_tokenkey_tokens":4096,"name":"totokenkeyen"})",
       R"({"max_tokenkey_tokens":4096,"name":"to[redacted]en"})"},
      {R"({"tokenkey" : ["tokenkey", {"tokenkeys":"tokenkey"}]})",
       R"({"tokenkey" : ["[redacted]", {"tokenkeys":"[redacted]"}]})"},
      {R"({"a":"x\":tokenkey"})", R"({"a":"x\":[redacted]"})"},
      {R"({"a":"x\\","tokenkey":1})", R"({"a":"x\\","tokenkey":1})"},
      {"{oops tokenkey}", "{oops [redacted]}"},
      {R"({"a":"unterminated tokenkey)", R"({"a":"unterminated [redacted])"},
      {R"({"a":"none"})", R"({"a":"none"})"},
  };
  for (const Case& c : cases) {
    std::string json = c.json;
    redact_key_in_json(json, "tokenkey");
    EXPECT_EQ(json, c.redacted) << c.json;
  }
}

// A key holding characters that JSON escapes is echoed escaped: each way
// of writing it is the key all the same.
TEST(KeyRedaction, TheKeyIsFoundAsJsonWritesItToo) {
  struct Case {
    std::string key;
    std::string text;
    std::string redacted;
  };
  const Case cases[] = {
      {R"(secret-k"1)", R"({"m":"bad secret-k\"1"})", R"({"m":"bad [redacted]"})"},
      {R"(secret-k\1)", R"({"m":"bad secret-k\\1 and secret-k\1"})",
       R"({"m":"bad [redacted] and [redacted]"})"},
      {"secret-k/1", R"({"m":"secret-k\/1 or secret-k/1"})", R"({"m":"[redacted] or [redacted]"})"},
      {"secret-k\t1\x01", R"({"m":"secret-k\t1\u0001"})", R"({"m":"[redacted]"})"},
      {R"(secret-k"1)", R"({"m":"secret-k\u00221 secret-k\u005C"1"})",
       R"({"m":"[redacted] secret-k\u005C"1"})"},
      {"secret-k\xC3\xA9\xF0\x9F\x94\x91", R"(x secret-k\u00E9\ud83d\udd11 y)", "x [redacted] y"},
      {"secret-k\xC3\xA9\xF0\x9F\x94\x91", R"(x secret-k\u00e9\ud83d y)", R"(x secret-k\u00e9\ud83d y)"},
      // Escapes anywhere, not only where JSON needs them.
      {"abcdefgh", R"(\u0061bcdefg\u0068)", "[redacted]"},
      // Near misses stay.
      {R"(secret-k"1)", R"({"m":"secret-k\"2"})", R"({"m":"secret-k\"2"})"},
      {R"(secret-k\1)", R"(secret-k\\\1)", R"(secret-k\\\1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    redact_key(text, c.key);
    EXPECT_EQ(text, c.redacted);
    // The key never occurs in a member name in these cases, so both functions must give the same
    // result.
    std::string json = c.text;
    redact_key_in_json(json, c.key);
    EXPECT_EQ(json, c.redacted);
  }
}

TEST(KeyRedaction, AnErrorAnswerThatEchoesTheKeyEscapedKeepsItOutOfEveryError) {
  // Holds quotes, a backslash and a slash, so its JSON form differs from the key itself and a
  // plain search for the key would not find it.
  const std::string key = R"(sk-"live"\7f3a/9c1e)";
  // As a JSON encoder writes it, and with "/" escaped as some do.
  const std::string escaped = R"(sk-\"live\"\\7f3a/9c1e)";
  const std::string slashed = R"(sk-\"live\"\\7f3a\/9c1e)";
  kelvane::testing::StandIn svc;
  config::RuntimeConfig settings = settings_for(svc.base_url());
  settings.api_key = key;
  // The short step keeps pushes that are tried again from stretching a run over this many calls.
  const OpenAiClient client(settings, ClientTuning{.push_retry_step = std::chrono::milliseconds(1)});
  for (const std::string& written : {escaped, slashed}) {
    const std::string body = R"({"error":{"message":"invalid api key )" + written + R"("}})";
    for (const int status : {401, 500}) {
      // No call in the list names this route. It gives the same answer, so a call that turns to it
      // still meets the echoed key. It is set outside the loop because the inner resets name other
      // routes.
      svc.reset("POST", "/v1/request/q1/cancel");
      svc.on("POST", "/v1/request/q1/cancel").json(status, body);
      for (const HostedCall& c : every_keyed_call()) {
        SCOPED_TRACE(std::string(c.name) + ", status " + std::to_string(status) + ", " + written);
        svc.reset(c.method, c.path);
        svc.on(c.method, c.path).json(status, body);
        const std::string text = error_of([&] { c.call(client); }).full_text();
        // The fragment 7f3a has nothing to escape, so it would turn up in any written form of the
        // key and also shows a key that was only partly replaced.
        for (const std::string& form : {key, escaped, slashed, std::string("7f3a")}) {
          EXPECT_EQ(text.find(form), std::string::npos) << text;
        }
        // The rest of the message has to survive: an error that dropped the service's text
        // altogether would pass the search above but fail here.
        EXPECT_NE(text.find("invalid api key [redacted]"), std::string::npos) << text;
      }
    }
  }
  // A chat stream's error frame (JSON, so the key in it is escaped).
  svc.reset("POST", "/v1/chat/completions");
  svc.on("POST", "/v1/chat/completions").sse({hosted::error_frame("key " + key + " revoked")});
  EXPECT_EQ(error_of([&] { ask_chat(client); }).full_text(),
            "chat completion stream error: key [redacted] revoked");
}

TEST(KeyRedaction, AnErrorAnswerThatEchoesTheKeyKeepsItOutOfEveryError) {
  const std::string body = R"({"error":{"message":"invalid api key )" + std::string(kSecret) + R"("}})";
  kelvane::testing::StandIn svc;
  config::RuntimeConfig settings = settings_for(svc.base_url());
  settings.api_key = std::string(kSecret);
  const OpenAiClient client(settings, ClientTuning{.push_retry_step = std::chrono::milliseconds(1)});
  for (const int status : {401, 500}) {
    svc.reset("POST", "/v1/request/q1/cancel");
    svc.on("POST", "/v1/request/q1/cancel").json(status, body);
    for (const HostedCall& c : every_keyed_call()) {
      SCOPED_TRACE(std::string(c.name) + ", status " + std::to_string(status));
      svc.reset(c.method, c.path);
      svc.on(c.method, c.path).json(status, body);
      const Error e = error_of([&] { c.call(client); });
      EXPECT_EQ(e.full_text().find(kSecret), std::string::npos) << e.full_text();
      // Both checks are needed: the key must be gone, and the mark in its place shows that the
      // service's message was still reported.
      EXPECT_NE(e.full_text().find("invalid api key [redacted]"), std::string::npos) << e.full_text();
    }
  }
}

TEST(KeyRedaction, ChatFramesAndAnswersThatEchoTheKeyAreReadWithoutIt) {
  kelvane::testing::StandIn svc;
  config::RuntimeConfig settings = settings_for(svc.base_url());
  settings.api_key = std::string(kSecret);
  const OpenAiClient client(settings);

  svc.on("POST", "/v1/chat/completions")
      .sse({hosted::error_frame("key " + std::string(kSecret) + " revoked")});
  EXPECT_EQ(error_of([&] { ask_chat(client); }).full_text(),
            "chat completion stream error: key [redacted] revoked");

  // The same route now gives a normal stream, to set the model's reply apart from an error frame:
  // only the frame is redacted.
  svc.reset("POST", "/v1/chat/completions");
  svc.on("POST", "/v1/chat/completions")
      .sse({hosted::content_delta("your key is " + std::string(kSecret)), hosted::finish("stop"),
            hosted::done()});
  // The reply is the model's own text, and is kept as it came.
  EXPECT_EQ(ask_chat(client).content, "your key is " + std::string(kSecret));

  // A body in another charset is redacted once decoded.
  svc.on("GET", "/v1/kelvane/sessions/r1")
      .reply(Reply::text(
          403,
          "\xff\xfe" +
              [] {
                std::string utf16;
                for (const char ch : "no access for " + std::string(kSecret)) {
                  // Each ASCII character becomes its own byte and a zero byte, which after the ff
                  // fe mark is little-endian UTF-16. The key's bytes are then never adjacent in
                  // the raw body, so a search before decoding would miss it.
                  utf16 += ch;
                  utf16 += '\0';
                }
                return utf16;
              }(),
          "text/plain; charset=utf-16"));
  const Error e = error_of([&] { client.get_remote_session("r1"); });
  EXPECT_EQ(e.full_text().find(kSecret), std::string::npos) << e.full_text();
  EXPECT_NE(e.full_text().find("[redacted]"), std::string::npos) << e.full_text();
}

TEST(KeyRedaction, APushNeverSendsTheKeyBack) {
  kelvane::testing::StandIn svc;
  svc.on("POST", "/v1/kelvane/sessions/r1/events").json(200, hosted::pushed_events(1, 1));
  svc.on("POST", "/v1/kelvane/sessions/r1/artifacts").json(200, hosted::pushed(1));
  config::RuntimeConfig settings = settings_for(svc.base_url());
  settings.api_key = std::string(kSecret);
  const OpenAiClient client(settings);
  // Text stored earlier may hold the key, so redaction has to work on what is sent as well as on
  // what is received.
  client.push_remote_session_events("r1", one_event_push("stored earlier: " + std::string(kSecret)));
  client.push_remote_artifacts("r1", {.artifacts = {{.artifact_id = "a1",
                                                     .artifact_kind = "plan",
                                                     .title = std::string(kSecret),
                                                     .payload = nlohmann::json::object()}}});
  const auto requests = svc.requests();
  // Stops the test unless both pushes arrived, since the lines below index the requests in the
  // order they were sent.
  ASSERT_EQ(requests.size(), 2u);
  // The key is replaced deep inside an event's payload with the words around it kept, and in the
  // artifact's title, where it is the whole value.
  EXPECT_EQ(requests[0].json().at("events")[0].at("payload").at("text"), "stored earlier: [redacted]");
  EXPECT_EQ(requests[1].json().at("artifacts")[0].at("title"), "[redacted]");
}

}  // namespace
}  // namespace kelvane::client
