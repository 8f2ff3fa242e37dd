// The runs API over HTTP on 127.0.0.1: queueing, listing, reading and
// cancelling runs, runs of a session, and a run's events as a page and as
// a stream (one whose client goes away included).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/runs/run_events.hpp"
#include "http/http_client.hpp"
#include "session/store/session_store.hpp"
#include "state/run_store.hpp"
#include "support/files.hpp"
#include "support/test_daemon.hpp"

namespace kelvane::daemon {
namespace {

using namespace std::chrono_literals;
using testing::json_of;
using testing::TestDaemon;

/// One event of a server-sent-event body.
struct StreamEvent {
  // A field stays empty when the event has no such line, which is how the tests tell that a
  // closing event carries no id.
  std::string event;
  std::string id;
  std::string data;
  // Compares all three fields, so one EXPECT_EQ checks a whole event, a missing id included.
  bool operator==(const StreamEvent&) const = default;
};

// Works line by line, gathering fields in `current` until a blank line closes the event. "event:
// done\ndata: [DONE]\n\n" gives one event, {"done", "", "[DONE]"}. An event cut off before its
// blank line is left out of the result, so a stream that breaks off shows as a lower count.
std::vector<StreamEvent> parse_stream(const std::string& body) {
  std::vector<StreamEvent> events;
  StreamEvent current;
  std::size_t start = 0;
  while (start < body.size()) {
    const std::size_t end = body.find('\n', start);
    // Without a further newline, end is npos and the length becomes huge; substr limits it to what
    // is left of the body.
    const std::string line = body.substr(start, end - start);
    start = end == std::string::npos ? body.size() : end + 1;
    if (line.empty()) {
      events.push_back(current);
      current = {};
    } else if (line.starts_with("event: ")) {
      current.event = line.substr(7);
    } else if (line.starts_with("id: ")) {
      current.id = line.substr(4);
    } else if (line.starts_with("data: ")) {
      // Assigned and not appended: the parser counts on one data line per event, and of several it
      // would keep the last.
      current.data = line.substr(6);
    } else {
      // Notes the failure and carries on, so the events around an odd line are still returned for
      // the caller's checks.
      ADD_FAILURE() << "unexpected stream line: " << line;
    }
  }
  return events;
}

/// The keys of an object in the order the answer wrote them.
std::vector<std::string> key_order(const std::string& object_text) {
  // The plain json type sorts its keys, which would hide the order in the answer; ordered_json
  // keeps them as they were parsed.
  nlohmann::ordered_json value = nlohmann::ordered_json::parse(object_text);
  std::vector<std::string> keys;
  for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
  return keys;
}

http::Headers json_headers(const TestDaemon& daemon) {
  return {{"Authorization", daemon.bearer()}, {"Content-Type", "application/json"}};
}

TEST(RunsApi, QueueingARunAnswersItsRecordAndStoresNothingElse) {
  TestDaemon daemon;
  const http::Response r = daemon.send_json("POST", "/api/runs", {{"prompt", "fix the build"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The exact list also shows that a run outside a session has no session_id key at all, rather
  // than one holding null.
  EXPECT_EQ(key_order(r.body), (std::vector<std::string>{"created_at", "cwd", "error", "id", "output",
                                                         "prompt", "status", "updated_at"}));
  const nlohmann::json run = json_of(r);
  EXPECT_EQ(run["status"], "queued");
  // The request named no cwd, so the run gets the current directory.
  EXPECT_EQ(run["cwd"], std::filesystem::current_path().string());
  EXPECT_TRUE(run["error"].is_null());
  EXPECT_TRUE(run["output"].is_null());
  EXPECT_EQ(run["created_at"], run["updated_at"]);
  EXPECT_TRUE(std::string(run["created_at"]).ends_with("Z"));
  EXPECT_EQ(run["id"].get<std::string>().size(), 36u);
  // An id of 0 stands for no events: queueing over HTTP writes none, whereas a run queued with
  // `kelvane run --detach` starts with a "queued" event.
  EXPECT_EQ(daemon.state().state.runs().latest_run_event_id(run["id"].get<std::string>()), 0);
  EXPECT_EQ(json_of(daemon.get("/api/runs/" + run["id"].get<std::string>())), run);

  struct Case {
    const char* what;
    nlohmann::json body;
    std::string prompt;
    std::string cwd;
  };
  const std::string here = std::filesystem::current_path().string();
  // A missing and a null cwd both become the current directory, but an empty one is kept as empty.
  // A relative path is neither resolved nor checked for existence, and an empty prompt is
  // accepted.
  const Case bodies[] = {
      {"empty prompt", {{"prompt", ""}}, "", here},
      {"null cwd", {{"prompt", "p"}, {"cwd", nullptr}}, "p", here},
      {"relative cwd kept as sent", {{"prompt", "p"}, {"cwd", "no/such dir"}}, "p", "no/such dir"},
      {"empty cwd", {{"prompt", "p"}, {"cwd", ""}}, "p", ""},
      {"unknown key ignored", {{"prompt", "p"}, {"model", 5}}, "p", here},
  };
  for (const Case& c : bodies) {
    SCOPED_TRACE(c.what);
    const http::Response created = daemon.send_json("POST", "/api/runs", c.body);
    ASSERT_EQ(created.status, 200) << created.body;
    EXPECT_EQ(json_of(created)["prompt"], c.prompt);
    EXPECT_EQ(json_of(created)["cwd"], c.cwd);
  }
}

TEST(RunsApi, TheTokenIsCheckedBeforeTheInputsAreRead) {
  TestDaemon daemon;
  struct Case {
    const char* what;
    http::Headers headers;
    std::string body;
    int status;
  };
  const http::Headers json_only = {{"Content-Type", "application/json"}};
  // The cases fix the order of the checks. A body that is not JSON gets 401 without the token and
  // 400 with it; a missing or different content type gets 415; JSON of the wrong shape gets 422. A
  // prompt given twice is refused rather than resolved to one of the two.
  const Case cases[] = {
      {"good body, no token", json_only, R"({"prompt":"p"})", 401},
      {"good body, wrong token",
       {{"Authorization", "Bearer x"}, {"Content-Type", "application/json"}},
       R"({"prompt":"p"})",
       401},
      {"not JSON, no token", json_only, "{prompt", 401},
      {"not JSON", json_headers(daemon), "{prompt", 400},
      {"no content type", {{"Authorization", daemon.bearer()}}, R"({"prompt":"p"})", 415},
      {"text content type",
       {{"Authorization", daemon.bearer()}, {"Content-Type", "text/plain"}},
       R"({"prompt":"p"})",
       415},
      {"prompt missing", json_headers(daemon), R"({"cwd":"/x"})", 422},
      {"prompt not text", json_headers(daemon), R"({"prompt":5})", 422},
      {"cwd not text", json_headers(daemon), R"({"prompt":"p","cwd":1})", 422},
      {"prompt twice", json_headers(daemon), R"({"prompt":"a","prompt":"b"})", 422},
      {"an array", json_headers(daemon), R"([])", 422},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const http::Response r = daemon.request("POST", "/api/runs", c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 401) {
      EXPECT_EQ(r.body, R"({"error":"missing or invalid bearer token"})");
    }
  }
  // The store is read directly, past the API, to show that no refused request left a run behind.
  EXPECT_TRUE(daemon.state().state.runs().list_runs(10).empty());

  // No run_x exists, yet the answer is 401 and not 404, so a caller without the token cannot learn
  // which ids are known.
  for (const char* target : {"/api/runs", "/api/runs/run_x", "/api/runs/run_x/events"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(daemon.request("GET", target, {}).status, 401);
  }
  EXPECT_EQ(daemon.request("POST", "/api/runs/run_x/cancel", {}).status, 401);
}

TEST(RunsApi, EveryRunAndJobRouteWantsTheExactToken) {
  TestDaemon daemon;
  const std::string token = daemon.token();
  // A value that ends in a space is a prefix that the loop completes with the real token; the
  // others are sent as they are, and a null one sends no header. "bearer " thus becomes the right
  // token under a lower-case scheme, and "Bearer  " the right token after two spaces. Both must be
  // refused.
  const char* token_variants[][2] = {
      {"missing", nullptr},
      {"wrong", "Bearer nope"},
      {"lower-case scheme", "bearer "},
      {"padded", "Bearer  "},
  };
  struct Route {
    const char* method;
    const char* target;
    const char* body;
  };
  // A new run or job route belongs in this table. The ids do not exist and the bodies are well
  // formed, so a route that skipped the token check would answer something other than 401.
  const Route routes[] = {
      {"POST", "/api/runs", R"({"prompt":"p"})"},
      {"GET", "/api/runs", ""},
      {"GET", "/api/runs/run_x", ""},
      {"GET", "/api/runs/run_x/events", ""},
      {"GET", "/api/runs/run_x/events?stream=true", ""},
      {"POST", "/api/runs/run_x/cancel", ""},
      {"POST", "/api/sessions/s1/runs", R"({"prompt":"p"})"},
      {"POST", "/api/jobs", R"({"prompt":"p"})"},
      {"GET", "/api/jobs", ""},
      {"GET", "/api/jobs/job_x", ""},
      {"PATCH", "/api/jobs/job_x", R"({"status":"cancelled"})"},
      {"DELETE", "/api/jobs/job_x", ""},
  };
  for (const Route& route : routes) {
    for (const auto& [what, value] : token_variants) {
      SCOPED_TRACE(std::string(route.method) + " " + route.target + ": " + what);
      http::Headers headers = {{"Content-Type", "application/json"}};
      if (value) {
        const std::string text(value);
        // Without the real token in these two variants, they would be refused for a wrong token
        // and show nothing about the scheme or the spacing.
        headers.add("Authorization", text.ends_with(" ") ? text + token : text);
      }
      const http::Response r = daemon.request(route.method, route.target, headers, route.body);
      EXPECT_EQ(r.status, 401);
      EXPECT_EQ(r.body, R"({"error":"missing or invalid bearer token"})");
    }
  }
  // Nothing was stored on the way.
  EXPECT_TRUE(daemon.state().state.runs().list_runs(10).empty());
  EXPECT_TRUE(daemon.state().state.runs().list_jobs().empty());
  // A body far past any prompt's size is refused unread.
  const std::string huge = R"({"prompt":")" + std::string(5u << 20, 'x') + R"("})";
  // The body holds 5 x 1,048,576 = 5,242,880 characters of prompt. It is sent with the right token
  // and content type, so that its size is the one thing left to refuse.
  EXPECT_EQ(daemon.request("POST", "/api/runs", json_headers(daemon), huge).status, 413);
}

TEST(RunsApi, ListsTheHundredNewestAndLooksUpIdsExactly) {
  TestDaemon daemon;
  EXPECT_EQ(daemon.get("/api/runs").body, R"({"runs":[]})");
  const auto& state = daemon.state().state;
  std::vector<std::string> ids;
  // The runs go straight into the store, since the test is about reading them back.
  for (int i = 0; i < 150; ++i) ids.push_back(state.runs().create_run("p" + std::to_string(i), "/w").id);
  const nlohmann::json runs = json_of(daemon.get("/api/runs"))["runs"];
  ASSERT_EQ(runs.size(), 100u);
  EXPECT_EQ(runs.front()["id"], ids.back());
  // Of ids 0 to 149 the newest hundred are 149 down to 50, so ids[50] comes last and ids[49] is
  // the first one left out.
  EXPECT_EQ(runs.back()["id"], ids[50]);

  struct Case {
    const char* target;
    int status;
    std::string body;
  };
  // An encoded ".." is looked up like any other id and not found, whereas an id that decodes to
  // one with a slash or a NUL character is refused with 400 before any lookup. For an unknown run
  // the stream answers a plain 404 too, so the run is looked for before streaming starts.
  const Case lookups[] = {
      {"/api/runs/run_missing", 404, R"({"error":"run not found"})"},
      // Encoded, since the client would resolve a literal "..".
      {"/api/runs/%2E%2E", 404, R"({"error":"run not found"})"},
      {"/api/runs/run%2Fx", 400, ""},
      {"/api/runs/run%00x", 400, ""},
      {"/api/runs/run_missing/events", 404, R"({"error":"run not found"})"},
      {"/api/runs/run_missing/events?stream=true", 404, R"({"error":"run not found"})"},
  };
  for (const Case& c : lookups) {
    SCOPED_TRACE(c.target);
    const http::Response r = daemon.get(c.target);
    EXPECT_EQ(r.status, c.status);
    // The 400 cases give no body to expect, so only their status is compared.
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
  }
  // The path exists but not for this method, hence 405 and not 404. The token is sent so that the
  // answer is not 401.
  EXPECT_EQ(daemon.request("DELETE", "/api/runs", {{"Authorization", daemon.bearer()}}).status, 405);
}

TEST(RunsApi, CancelStopsAQueuedRunButNeverRewritesAFinishedOne) {
  TestDaemon daemon;
  const auto& state = daemon.state().state;
  const auto job = state.runs().create_job("j", "p", "/w");
  const auto queued = state.runs().create_run("p", "/w");
  // The link is what lets the cancelling of the run reach the job, whose status is checked below.
  state.runs().link_job_run(job.id, queued.id, "queued");

  const http::Response r = daemon.send("POST", "/api/runs/" + queued.id + "/cancel");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"id":")" + queued.id + R"(","status":"cancelled"})");
  const auto run = *state.runs().get_run(queued.id);
  EXPECT_EQ(run.status, "cancelled");
  EXPECT_EQ(run.error, "cancel requested");
  EXPECT_EQ(run.output, std::nullopt);
  EXPECT_EQ(state.runs().get_job(job.id)->status, "cancelled");
  const auto events = state.runs().list_run_event_rows_after(queued.id, 0);
  // Exactly one event: the cancel writes its note once, and queueing through the store wrote
  // nothing before it.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event["note"], "cancel requested");
  // The worker takes only queued runs: this one is never claimed.
  EXPECT_EQ(state.runs().claim_next_run(), std::nullopt);

  // Unknown ids and finished runs get the same answer and change nothing.
  const auto done = state.runs().create_run("p", "/w");
  // Finishes the run without adding an event, so the empty event list checked in the loop shows
  // that the cancel added none either.
  state.runs().update_run_terminal(done.id, "completed", std::string("answer"), std::nullopt);
  for (const std::string& id : {std::string("run_missing"), done.id}) {
    SCOPED_TRACE(id);
    const http::Response again = daemon.send("POST", "/api/runs/" + id + "/cancel");
    // The answer says "cancelled" even for these ids, so a client that needs the real outcome has
    // to read the run itself.
    EXPECT_EQ(again.body, R"({"id":")" + id + R"(","status":"cancelled"})");
    EXPECT_TRUE(state.runs().list_run_event_rows_after(id, 0).empty());
  }
  EXPECT_EQ(state.runs().get_run(done.id)->status, "completed");
  EXPECT_EQ(state.runs().get_run(done.id)->output, "answer");
}

TEST(RunsApi, ARunOfASessionWorksInTheSessionsDirectoryUnlessToldOtherwise) {
  TestDaemon daemon;
  // Opened on the sessions directory of the daemon's home, so the session made here is one that
  // the daemon can find on disk.
  const session::SessionStore store(daemon.home().paths().sessions_dir);
  const std::string id = store.create_session({.cwd = "/projects/app", .model = "m1"}).snapshot().id;

  const nlohmann::json run =
      json_of(daemon.send_json("POST", "/api/sessions/" + id + "/runs", {{"prompt", "go on"}}));
  EXPECT_EQ(run["session_id"], id);
  EXPECT_EQ(run["cwd"], "/projects/app");
  EXPECT_EQ(run["status"], "queued");
  // A cwd in the body wins over the session's directory, which is just the default.
  const http::Response with_cwd =
      daemon.send_json("POST", "/api/sessions/" + id + "/runs", {{"prompt", "go on"}, {"cwd", "/elsewhere"}});
  EXPECT_EQ(json_of(with_cwd)["cwd"], "/elsewhere");
  EXPECT_EQ(key_order(with_cwd.body),
            (std::vector<std::string>{"created_at", "cwd", "error", "id", "output", "prompt", "session_id",
                                      "status", "updated_at"}));

  // Has the form of a real id, so the request gets as far as reading the session, and the error
  // names the file that could not be read.
  const std::string missing = "0123456789abcdef0123456789abcdef";
  const http::Response none =
      daemon.send_json("POST", "/api/sessions/" + missing + "/runs", {{"prompt", "p"}});
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(json_of(none)["error"],
            "read " + (daemon.home().paths().sessions_dir / missing / "session.json").string());
  // Encoded, since the client would resolve a literal "..".
  for (const char* target :
       {"/api/sessions/%2E%2E/runs", "/api/sessions/%2E/runs", "/api/sessions/%20/runs"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(daemon.request("POST", target, json_headers(daemon), R"({"prompt":"p"})").status, 404);
  }
  // As with run ids, an encoded slash is a bad request and not an unknown session.
  EXPECT_EQ(
      daemon.request("POST", "/api/sessions/a%2Fb/runs", json_headers(daemon), R"({"prompt":"p"})").status,
      400);
  // Two requests succeeded above; the refused ones must not have left a run behind.
  EXPECT_EQ(daemon.state().state.runs().list_runs(10).size(), 2u);
}

TEST(RunsApi, EventPagesResumeFromTheirCursor) {
  TestDaemon daemon;
  const auto& state = daemon.state().state;
  const auto run = state.runs().create_run("p", "/w");
  const std::string base = "/api/runs/" + run.id + "/events";
  // With no events the cursor comes back as 0, which a client can pass as `since` to start from
  // the beginning.
  EXPECT_EQ(daemon.get(base).body, R"({"events":[],"next_event_id":0})");

  state.runs().append_run_event(run.id, {{"kind", "a"}});
  // Belongs to another run and is stored between this run's two events, so the page of two below
  // shows that events are filtered by run.
  state.runs().append_run_event("run_other", {{"kind", "elsewhere"}});
  state.runs().append_run_event(run.id, {{"kind", "b"}});
  const http::Response all = daemon.get(base);
  const nlohmann::json page = json_of(all);
  ASSERT_EQ(page["events"].size(), 2u);
  const std::int64_t last = page["events"][1]["id"];
  // The cursor is the id of the last event sent, not one past it, because `since` leaves out the
  // event it names.
  EXPECT_EQ(page["next_event_id"], last);
  EXPECT_EQ(key_order(page["events"][0].dump()), (std::vector<std::string>{"at", "event", "id", "run_id"}));

  struct Case {
    std::string query;
    std::size_t events;
    std::int64_t next;
  };
  // An empty page returns the cursor it was given, even one beyond the last event: since = last +
  // 100 gives last + 100 back, so polling does not move backwards. A negative value reads from the
  // start, and unknown parameters are ignored.
  const Case cases[] = {
      {"?since=" + std::to_string(last), 0, last},
      {"?since=" + std::to_string(last + 100), 0, last + 100},
      {"?since=-5", 2, last},
      {"?since=0&stream=false", 2, last},
      {"?other=1", 2, last},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const nlohmann::json p = json_of(daemon.get(base + c.query));
    EXPECT_EQ(p["events"].size(), c.events);
    EXPECT_EQ(p["next_event_id"], c.next);
  }
  // Parameters are read strictly: other spellings of true, text for a number, a repeated key and a
  // broken percent escape all give 400. Without the token the same requests give 401, so that
  // check comes before the query is parsed.
  for (const char* query : {"?stream=1", "?stream=True", "?since=abc", "?since=1&since=2", "?since=%zz"}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(daemon.request("GET", base + query, {{"Authorization", daemon.bearer()}}).status, 400);
    EXPECT_EQ(daemon.request("GET", base + query, {}).status, 401);
  }
}

/// Opens the event stream of `target` (the limit only keeps a daemon that
/// never answers from hanging the test).
http::ResponseStream open_stream(const TestDaemon& daemon, const std::string& target) {
  return http::Client().open({.method = "GET",
                              .url = daemon.url(target),
                              .headers = {{"Authorization", daemon.bearer()}},
                              .body = {}},
                             std::chrono::seconds(20));
}

/// Reads a whole event stream.
std::vector<StreamEvent> read_stream(const TestDaemon& daemon, const std::string& target) {
  http::ResponseStream stream = open_stream(daemon, target);
  EXPECT_EQ(stream.status(), 200);
  EXPECT_EQ(stream.headers().find("content-type"), "text/event-stream");
  EXPECT_EQ(stream.headers().find("cache-control"), "no-cache");
  // Returns once the daemon has ended the body, so a test that gets its events from here has also
  // seen the stream close.
  return parse_stream(stream.read_to_end(std::chrono::seconds(20)));
}

TEST(RunsApi, AStreamOfAFinishedRunSendsEveryEventThenDone) {
  TestDaemon daemon;
  const auto& state = daemon.state().state;
  const auto run = state.runs().create_run("p", "/w");
  for (const char* kind : {"a", "b", "c"}) state.runs().append_run_event(run.id, {{"kind", kind}});
  // The run ends without a closing lifecycle event, so the stream has to finish on the stored
  // status alone.
  state.runs().update_run_terminal(run.id, "completed", std::string("ok"), std::nullopt);
  const auto rows = state.runs().list_run_event_rows_after(run.id, 0);

  const auto events = read_stream(daemon, "/api/runs/" + run.id + "/events?stream=true");
  // Three stored events and the closing "done".
  ASSERT_EQ(events.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    // The id line carries the event's id in the store, which is what a client passes as `since` to
    // resume.
    EXPECT_EQ(events[i],
              (StreamEvent{"run_event", std::to_string(rows[i].id), run_event_sse_payload(rows[i]).data}));
    // The data is the page's element.
    EXPECT_EQ(nlohmann::json::parse(events[i].data), run_event_value(rows[i]));
  }
  // Has no id of its own: by the rules of server-sent events, the client's last id then stays that
  // of the last real event.
  EXPECT_EQ(events[3], (StreamEvent{"done", "", "[DONE]"}));

  // Resuming after an event's id starts with the next one.
  const auto resumed =
      read_stream(daemon, "/api/runs/" + run.id + "/events?stream=true&since=" + std::to_string(rows[1].id));
  // Starting after rows[1] leaves rows[2] and the closing event.
  ASSERT_EQ(resumed.size(), 2u);
  EXPECT_EQ(resumed[0].id, std::to_string(rows[2].id));
  EXPECT_EQ(resumed[1].event, "done");
}

TEST(RunsApi, AStreamFollowsALiveRunToItsClosingEvent) {
  TestDaemon daemon;
  const auto& state = daemon.state().state;
  const auto run = state.runs().create_run("p", "/w");
  // What run execution does at the end: the final status first, then the
  // closing lifecycle event, which must still reach the stream.
  std::thread writer([&] {
    // The pauses give the stream time to open on a run without events and to wait for new ones,
    // rather than find everything already stored.
    std::this_thread::sleep_for(300ms);
    state.runs().append_run_event(run.id, lifecycle_event("running"));
    std::this_thread::sleep_for(300ms);
    state.runs().append_run_event(run.id, {{"kind", "assistant_delta"}, {"content", "hi"}});
    // From here until the next append the run is finished but its last event is not stored. A
    // stream that closed as soon as it saw the final status would lose that event and fail the
    // count of four.
    state.runs().update_run_terminal(run.id, "completed", std::string("hi"), std::nullopt);
    state.runs().append_run_event(run.id, lifecycle_event("completed"));
  });
  const auto events = read_stream(daemon, "/api/runs/" + run.id + "/events?stream=true");
  // Joined before the first ASSERT, because an early return with the thread still joinable would
  // end the whole test program.
  writer.join();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(nlohmann::json::parse(events[0].data)["event"]["status"], "running");
  EXPECT_EQ(nlohmann::json::parse(events[1].data)["event"]["kind"], "assistant_delta");
  EXPECT_EQ(nlohmann::json::parse(events[2].data)["event"]["status"], "completed");
  EXPECT_EQ(events[3].event, "done");
}

TEST(RunsApi, AStreamWhoseReadFailsEndsWithAnErrorEvent) {
  TestDaemon daemon;
  const auto& state = daemon.state().state;
  const auto run = state.runs().create_run("p", "/w");
  state.runs().append_run_event(run.id, {{"kind", "first"}});
  http::ResponseStream stream = open_stream(daemon, "/api/runs/" + run.id + "/events?stream=true");
  // Waiting for the first event makes sure that the daemon has read the database once and begun
  // its answer. The failure then comes in the middle of the stream, when the status line has been
  // sent and the error can only be told as an event.
  std::string body = stream.next_piece(std::chrono::seconds(20)).value_or("");
  ASSERT_NE(body.find("event: run_event"), std::string::npos) << body;
  // The database goes bad under the quiet run's next look.
  const std::filesystem::path db = daemon.home().paths().state_db_path;
  // SQLite keeps recent commits in the -wal file beside the database. It is removed with its
  // index, so that nothing valid is left to read there once the main file is overwritten.
  for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(db.string() + suffix);
  // These 8,192 bytes lack the header that a SQLite file begins with, so a later read fails
  // instead of finding an empty database.
  testing::write_text(db, std::string(8192, 'x'));
  body += stream.read_to_end(std::chrono::seconds(20));
  const auto events = parse_stream(body);
  // The first event and the error, with no "done" after them: a client can tell a broken stream
  // from a finished run.
  ASSERT_EQ(events.size(), 2u) << body;
  EXPECT_EQ(events[1].event, "error");
  EXPECT_FALSE(events[1].data.empty());
  // With no id on the error, a client can resume from the last event it received.
  EXPECT_EQ(events[1].id, "");
}

TEST(RunsApi, AClientThatLeavesAStreamChangesNothing) {
  TestDaemon daemon;
  const auto& state = daemon.state().state;
  const auto run = state.runs().create_run("p", "/w");
  state.runs().append_run_event(run.id, {{"kind", "first"}});
  // Done several times, so that a daemon that got stuck on an abandoned stream has more than one
  // chance to show it.
  for (int round = 0; round < 3; ++round) {
    http::ResponseStream stream = open_stream(daemon, "/api/runs/" + run.id + "/events?stream=true");
    const std::optional<std::string> piece = stream.next_piece(std::chrono::seconds(20));
    // Reading one piece first shows that the daemon was already streaming when the client leaves.
    ASSERT_TRUE(piece);
    EXPECT_NE(piece->find("event: run_event"), std::string::npos);
    // The stream is dropped here, mid-run.
  }
  state.runs().append_run_event(run.id, {{"kind", "second"}});
  // Reading a run's events, or ceasing to, must not cancel or finish it.
  EXPECT_EQ(state.runs().get_run(run.id)->status, "queued");
  // An event stored after the clients have gone is still kept and listed next to the first.
  EXPECT_EQ(json_of(daemon.get("/api/runs/" + run.id + "/events"))["events"].size(), 2u);
  // Shows that the daemon still serves requests; this route answers without a token.
  EXPECT_EQ(daemon.request("GET", "/health", {}).status, 200);
}

}  // namespace
}  // namespace kelvane::daemon
