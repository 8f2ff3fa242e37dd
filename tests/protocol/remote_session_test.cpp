/*
 * Checks the JSON text of remote session requests and the parsing of the views and push replies
 * that come back. Requests are built as structs, written, and compared byte for byte, so key order
 * and spacing are part of the contract. Views and replies are read from objects or from arrays in
 * field order, then compared by value. Refusals go through read_message, which yields the error
 * text without its position; a null expected message accepts whatever error is raised.
 */
#include "protocol/remote_session.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "protocol/read_message.hpp"

namespace kelvane::protocol {
namespace {

using test_support::read_message;

using nlohmann::json;

TEST(RemoteSessionRequests, WrittenCompactInDeclarationOrder) {
  // Holds just the required fields. The variants below are copied from it, so these must be set
  // before the copies are made.
  RemoteSessionCreateRequest bare;
  bare.model = "m";
  bare.api_base_url = "https://api";
  bare.cwd = "/w";
  RemoteSessionCreateRequest full = bare;
  full.id = "0123456789abcdef0123456789abcdef";
  full.title = "T \"q\" \\ \n é";
  full.model_display_name = "M";
  RemoteSessionCreateRequest display_only = bare;
  // With `id` and `title` absent, the display name still has to appear between `model` and
  // `api_base_url`.
  display_only.model_display_name = "M";

  RemoteSessionPatchRequest cwd_only;
  cwd_only.cwd = "/x";
  RemoteSessionPatchRequest patch_full{"t", "m", "d", "/c"};

  RemoteSessionPushEventsRequest events;
  // The payload keys are deliberately out of order. nlohmann::json keeps object keys sorted, so
  // `z`, `a` is written as `a`, `z` at each level, while the record's own fields keep their
  // declared order.
  events.events.push_back(
      {"user_message", "2024-01-02T03:04:05Z", json::parse(R"({"z":1,"a":{"y":2,"b":null}})")});
  // A default json value is null. Unlike an absent optional field, it is written, as
  // `"payload":null`.
  events.events.push_back({"x", "t", json()});

  RemoteContextHandlePushRequest handles;
  // The largest 64-bit unsigned size must be written digit for digit. Passing through a double
  // would round it to 18446744073709551616.
  handles.handles.push_back(
      {"ctx_1", "file_span", "L", json::parse(R"({"text":"hi","path":"a"})"), 18446744073709551615u});
  RemoteArtifactPushRequest artifacts;
  artifacts.artifacts.push_back({"ag_1", "trust_report", "Trust", json::parse("[3,\"s\",true]")});
  RemoteGlobalStatePushRequest entries;
  // The key `b` appears twice in the parsed text. The later value wins, so the payload is written
  // as `{"a":2,"b":3}`.
  entries.entries.push_back({"memory", json::parse(R"({"b":1,"a":2,"b":3})")});
  entries.entries.push_back({"artifacts", json::array()});

  struct Case {
    const char* name;
    std::string written;
    const char* want;
  };
  // An empty push still writes its list key with `[]`, whereas a patch with nothing set is just
  // `{}`, because absent patch fields are left out and not sent as null.
  const Case cases[] = {
      {"create, optional absent", write_remote_session_create_request(bare),
       R"({"model":"m","api_base_url":"https://api","cwd":"/w"})"},
      {"create, display name set", write_remote_session_create_request(display_only),
       R"({"model":"m","model_display_name":"M","api_base_url":"https://api","cwd":"/w"})"},
      {"create, everything", write_remote_session_create_request(full),
       "{\"id\":\"0123456789abcdef0123456789abcdef\",\"title\":\"T \\\"q\\\" \\\\ \\n é\",\"model\":\"m\","
       "\"model_display_name\":\"M\",\"api_base_url\":\"https://api\",\"cwd\":\"/w\"}"},
      {"patch, nothing", write_remote_session_patch_request({}), "{}"},
      {"patch, only cwd", write_remote_session_patch_request(cwd_only), R"({"cwd":"/x"})"},
      {"patch, everything", write_remote_session_patch_request(patch_full),
       R"({"title":"t","model":"m","model_display_name":"d","cwd":"/c"})"},
      {"events, empty", write_remote_session_push_events_request({}), R"({"events":[]})"},
      {"events", write_remote_session_push_events_request(events),
       R"({"events":[{"kind":"user_message","at":"2024-01-02T03:04:05Z","payload":{"a":{"b":null,"y":2},"z":1}},)"
       R"({"kind":"x","at":"t","payload":null}]})"},
      {"handles, empty", write_remote_context_handle_push_request({}), R"({"handles":[]})"},
      {"handles", write_remote_context_handle_push_request(handles),
       R"({"handles":[{"handle_id":"ctx_1","handle_kind":"file_span","label":"L",)"
       R"("payload":{"path":"a","text":"hi"},"byte_size":18446744073709551615}]})"},
      {"artifacts, empty", write_remote_artifact_push_request({}), R"({"artifacts":[]})"},
      {"artifacts", write_remote_artifact_push_request(artifacts),
       R"({"artifacts":[{"artifact_id":"ag_1","artifact_kind":"trust_report","title":"Trust","payload":[3,"s",true]}]})"},
      {"global state, empty", write_remote_global_state_push_request({}), R"({"entries":[]})"},
      {"global state", write_remote_global_state_push_request(entries),
       R"({"entries":[{"key":"memory","payload":{"a":2,"b":3}},{"key":"artifacts","payload":[]}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.written, c.want);
  }
}

TEST(RemoteSessionView, Reads) {
  // The four closing zeros are the values the counters and timestamps take when the text does not
  // give them. The two nullopt entries are `title` and `model_display_name`.
  RemoteSessionView base{"s1", "u1", "p1", std::nullopt, "m", std::nullopt, "https://api", "/w", 0, 0, 0, 0};
  RemoteSessionView counted = base;
  counted.title = "T";
  counted.model_display_name = "M";
  counted.event_count = 3;
  counted.last_event_seq = 18446744073709551615u;
  counted.created_at_unix = 1;
  counted.updated_at_unix = 2;
  struct Case {
    const char* text;
    RemoteSessionView want;
  };
  // The eight-element array stops after `cwd`, the last required field, and the four numbers after
  // it default to zero. Optional fields in the middle still need a null to hold their place. The
  // nested values under `status` and `other` are unknown keys and are skipped whole.
  const Case cases[] = {
      {R"({"id":"s1","user_id":"u1","project_id":"p1","model":"m","api_base_url":"https://api","cwd":"/w"})",
       base},
      {R"({"cwd":"/w","api_base_url":"https://api","model":"m","project_id":"p1","user_id":"u1","id":"s1",)"
       R"("title":null,"model_display_name":null,"status":{"a":[1,{}]},"other":[[]]})",
       base},
      {R"({"id":"s1","user_id":"u1","project_id":"p1","title":"T","model":"m","model_display_name":"M",)"
       R"("api_base_url":"https://api","cwd":"/w","event_count":3,"last_event_seq":18446744073709551615,)"
       R"("created_at_unix":1,"updated_at_unix":2})",
       counted},
      {R"(["s1","u1","p1",null,"m",null,"https://api","/w"])", base},
      {R"(["s1","u1","p1","T","m","M","https://api","/w",3,18446744073709551615,1,2])", counted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_remote_session_view(c.text), c.want);
  }
}

TEST(RemoteSessionView, Refuses) {
  struct Case {
    const char* text;
    const char* message;  // nullptr: any error
  };
  // The first row lacks `id` and `model`, and the earlier one is named. Seven elements end before
  // `cwd` and fail with the full length of 12 in the message, although eight would do; thirteen
  // are too many. A counter may be absent but not null or negative. The last row holds a complete
  // record, so it fails purely because of the `[]` that follows.
  const Case cases[] = {
      {R"({"user_id":"u","project_id":"p","api_base_url":"a","cwd":"c"})", "missing field `id`"},
      {R"({"id":"s","user_id":"u","project_id":"p","model":"m","api_base_url":"a"})", "missing field `cwd`"},
      {R"({"id":"s","id":"t"})", "duplicate field `id`"},
      {R"(["s","u","p",null,"m",null,"a"])",
       "invalid length 7, expected struct RemoteSessionView with 12 elements"},
      {R"(["s","u","p",null,"m",null,"a","c",0,0,0,0,0])", nullptr},
      {"5", "invalid type: integer `5`, expected struct RemoteSessionView"},
      {R"({"id":"s","user_id":"u","project_id":"p","model":"m","api_base_url":"a","cwd":"c","event_count":null})",
       nullptr},
      {R"({"id":"s","user_id":"u","project_id":"p","model":"m","api_base_url":"a","cwd":"c","updated_at_unix":-1})",
       nullptr},
      {R"({"id":"s","user_id":"u","project_id":"p","model":null,"api_base_url":"a","cwd":"c"})", nullptr},
      {R"({"id":"s","user_id":"u","project_id":"p","model":"m","api_base_url":"a","cwd":"c"} [])", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto message = read_message(read_remote_session_view, c.text);
    if (c.message) {
      EXPECT_EQ(message, c.message);
    } else {
      EXPECT_NE(message, "<no error>");
    }
  }
}

TEST(RemoteSessionViews, ListsAndPayloads) {
  // An empty list is a valid reply, not an error.
  EXPECT_TRUE(read_remote_session_event_views("[]").empty());
  // One list may mix object and array records. The payload takes whatever JSON value is given: an
  // object, null or an array here.
  auto events = read_remote_session_event_views(
      R"([{"event_seq":1,"kind":"k","at":"t","payload":{"b":1,"a":2,"b":3}},)"
      R"({"event_seq":2,"kind":"k","at":"t","payload":null},[3,"k","t",[1,"x"]]])");
  // A wrong size stops the test here, before the indexing below could run past the end.
  ASSERT_EQ(events.size(), 3u);
  // The repeated `b` keeps its later value, 3, and the keys come out sorted.
  EXPECT_EQ(events[0].payload->dump(), R"({"a":2,"b":3})");
  // A null payload counts as present and is kept as a JSON null. Leaving the key out is refused,
  // as the next test shows.
  EXPECT_TRUE(events[1].payload->is_null());
  EXPECT_EQ(events[2].event_seq, 3u);
  EXPECT_EQ(events[2].payload->dump(), R"([1,"x"])");

  auto handles = read_remote_context_handle_views(
      R"([{"handle_id":"h","handle_kind":"file","label":"l","payload":"p","byte_size":4,"created_at":"c"}])");
  ASSERT_EQ(handles.size(), 1u);
  // The payload is a bare JSON string, so it is compared with json("p") and not with an object.
  EXPECT_EQ(handles[0], (RemoteContextHandleView{"h", "file", "l", json("p"), 4, "c"}));

  auto artifacts = read_remote_artifact_views(
      R"([{"artifact_id":"a","artifact_kind":"k","title":"t","payload":{},"created_at":"c","updated_at":"u"}])");
  ASSERT_EQ(artifacts.size(), 1u);
  // An empty object must stay an empty object: json::object() does not compare equal to a default
  // json, which is null.
  EXPECT_EQ(artifacts[0], (RemoteArtifactView{"a", "k", "t", json::object(), "c", "u"}));

  auto state = read_remote_global_state_views(R"([{"key":"memory","payload":[],"updated_at":"u"}])");
  ASSERT_EQ(state.size(), 1u);
  EXPECT_EQ(state[0], (RemoteGlobalStateView{"memory", json::array(), "u"}));

  // Gives just the required fields, so list elements must follow the same defaults as a single
  // session view.
  auto sessions = read_remote_session_views(
      R"([{"id":"s","user_id":"u","project_id":"p","model":"m","api_base_url":"a","cwd":"c"}])");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].id, "s");
}

TEST(RemoteSessionViews, Refuses) {
  using Reader = void (*)(std::string_view);
  struct Case {
    const char* name;
    Reader read;
    const char* text;
    const char* message;  // nullptr: any error
  };
  // The list readers return different types. These wrappers discard the result and capture
  // nothing, so each converts to the one function pointer type the table stores.
  auto events = [](std::string_view t) { read_remote_session_event_views(t); };
  auto handles = [](std::string_view t) { read_remote_context_handle_views(t); };
  auto artifacts = [](std::string_view t) { read_remote_artifact_views(t); };
  auto state = [](std::string_view t) { read_remote_global_state_views(t); };
  // In the first row two good events come before the bad one, and the whole read still fails, so a
  // caller gets no partial list. Each short-array message must name its own struct and length.
  // `[["k",null]]` has two elements, which is one short because `updated_at` is required.
  const Case cases[] = {
      {"third event lacks payload", events,
       R"([[1,"k","t",null],[2,"k","t",{}],{"event_seq":3,"kind":"k","at":"t"}])", "missing field `payload`"},
      {"negative seq", events, R"([{"event_seq":-1,"kind":"k","at":"t","payload":1}])", nullptr},
      {"fractional seq", events, R"([{"event_seq":1.5,"kind":"k","at":"t","payload":1}])", nullptr},
      {"short event", events, R"([[1,"k","t"]])",
       "invalid length 3, expected struct RemoteSessionEventView with 4 elements"},
      {"short handle", handles, R"([["h"]])",
       "invalid length 1, expected struct RemoteContextHandleView with 6 elements"},
      {"short artifact", artifacts, R"([[]])",
       "invalid length 0, expected struct RemoteArtifactView with 6 elements"},
      {"artifact not a record", artifacts, R"(["a"])",
       "invalid type: string \"a\", expected struct RemoteArtifactView"},
      {"short state", state, R"([["k",null]])",
       "invalid length 2, expected struct RemoteGlobalStateView with 3 elements"},
      {"not a list", state, R"({})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stored wrapper is called inside read_message, which returns "<no error>" if the list is
    // accepted, a result that matches neither branch.
    auto message = read_message(c.read, c.text);
    if (c.message) {
      EXPECT_EQ(message, c.message);
    } else {
      EXPECT_NE(message, "<no error>");
    }
  }
}

TEST(RemotePushResponses, Read) {
  // The two numbers are compared as a pair, so swapping first and last would be noticed.
  EXPECT_EQ(read_remote_session_push_events_response(R"({"first_seq":1,"last_seq":4})"),
            (RemoteSessionPushEventsResponse{1, 4}));
  // A count of zero is a normal reply, and the two lines after it cover an unknown extra key and
  // the one-element array form.
  EXPECT_EQ(read_remote_context_handle_push_response(R"({"pushed":0})").pushed, 0u);
  EXPECT_EQ(read_remote_artifact_push_response(R"({"pushed":2,"extra":null})").pushed, 2u);
  EXPECT_EQ(read_remote_global_state_push_response("[7]").pushed, 7u);

  // Holds a finished message instead of a reader. The reply readers are passed to read_message
  // directly while the table is built, so no wrappers are needed; the string owns the result.
  struct Case {
    std::string message;
    const char* want;
  };
  // The wording follows the field count: "1 element" for the three `pushed` replies and "2
  // elements" for the sequence reply. `[1]` supplies `first_seq` alone and is refused by length,
  // while the object giving just `last_seq` is refused by field name.
  const Case cases[] = {
      {read_message(read_remote_context_handle_push_response, "{}"), "missing field `pushed`"},
      {read_message(read_remote_artifact_push_response, "{}"), "missing field `pushed`"},
      {read_message(read_remote_global_state_push_response, "[]"),
       "invalid length 0, expected struct RemoteGlobalStatePushResponse with 1 element"},
      {read_message(read_remote_context_handle_push_response, "[]"),
       "invalid length 0, expected struct RemoteContextHandlePushResponse with 1 element"},
      {read_message(read_remote_artifact_push_response, "[]"),
       "invalid length 0, expected struct RemoteArtifactPushResponse with 1 element"},
      {read_message(read_remote_session_push_events_response, "[1]"),
       "invalid length 1, expected struct RemoteSessionPushEventsResponse with 2 elements"},
      {read_message(read_remote_session_push_events_response, R"({"last_seq":1})"),
       "missing field `first_seq`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.message, c.want);
  }
}

}  // namespace
}  // namespace kelvane::protocol
