/*
 * Steps a ChatCompletionStream by hand over an in-memory feed and checks the order of the chunks
 * it gives. The stream reads the events past its cursor and then the run's status, so a test can
 * change the feed between steps, or between those two reads, to play a worker writing at that
 * moment. `drain_chat_stream` shortens the steps to words, which lets each expectation read as a
 * list. Across the tests, a stream opens with the role chunk, sends text, and closes with "stop"
 * and "[DONE]", also when the run or a read has failed.
 */
#include "daemon/chat/chat_completion_stream.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error/error.hpp"
#include "state/records.hpp"

namespace kelvane::daemon {
namespace {

using nlohmann::json;

/// A run's stored progress, held in memory; reads can be made to fail, and
/// `before_run_read` runs once at the next run read, as a worker writing in
/// the window between the stream's two reads would.
class ScriptedFeed final : public RunFeed {
 public:
  std::vector<state::RunEventRecord> events_after(std::string_view, std::int64_t cursor) const override {
    // The context is the outermost layer of the error. The tests expect just that layer in the
    // stream, so the inner "read run events" must not show up there.
    if (events_error) throw Error("read run events").context(*events_error);
    std::vector<state::RunEventRecord> out;
    for (const auto& e : events) {
      // Strictly greater, so a caller that passes the last id it has seen does not get that row
      // again.
      if (e.id > cursor) out.push_back(e);
    }
    return out;
  }
  std::optional<state::RunRecord> run(std::string_view) const override {
    // The hook is taken out before it is called, so it runs once even if it leads to another read.
    // It runs ahead of the two lines below, so whatever it changes is already visible in this same
    // read.
    if (auto hook = std::exchange(before_run_read, nullptr)) hook();
    if (run_error) throw Error("no such table").context(*run_error);
    return run_record;
  }

  void add(json event) {
    state::RunEventRecord row;
    row.id = next_id_++;
    row.run_id = "run_s";
    row.event = std::move(event);
    events.push_back(std::move(row));
  }
  // Replaces the whole run record. The status need not be a final one: tests also pass "running"
  // to make the run exist without ending it.
  void end(std::string status, std::optional<std::string> output = std::nullopt,
           std::optional<std::string> error = std::nullopt) {
    state::RunRecord r;
    r.id = "run_s";
    r.status = std::move(status);
    r.output = std::move(output);
    r.error = std::move(error);
    run_record = std::move(r);
  }

  std::vector<state::RunEventRecord> events;
  std::optional<state::RunRecord> run_record;
  std::optional<std::string> events_error;
  std::optional<std::string> run_error;
  // Mutable because `run` is const, as the interface demands, yet has to clear the hook.
  mutable std::function<void()> before_run_read;

 private:
  // The first row gets id 7 and later ones count up from there, so ids follow the order of adding
  // but do not start at one.
  std::int64_t next_id_ = 7;
};

json chat_delta(std::string text) { return {{"kind", "assistant_delta"}, {"content", std::move(text)}}; }
json chat_saved(std::string text) {
  return {{"kind", "assistant_message_saved"}, {"content", std::move(text)}, {"tool_calls", json::array()}};
}

/// Each event of the stream in short ("role", "content:x", "stop",
/// "[DONE]"), up to its end; "wait" where it waited. Checks on the way that
/// every chunk names the run and the model.
std::vector<std::string> drain_chat_stream(ChatCompletionStream& stream, int max_waits = 0) {
  std::vector<std::string> seen;
  // The bound turns a stream that never ends into a test failure instead of a hang.
  for (int guard = 0; guard < 100; ++guard) {
    auto step = stream.next();
    if (step.kind == ChatCompletionStream::Step::Kind::End) return seen;
    if (step.kind == ChatCompletionStream::Step::Kind::Wait) {
      seen.push_back("wait");
      // Gives up at the wait after the allowed ones: with 0 the list ends at the first "wait",
      // with 1 it can hold two. The stream keeps its position, so a later call on the same stream
      // carries on from there.
      if (max_waits-- <= 0) return seen;
      continue;
    }
    if (step.event.data == "[DONE]") {
      seen.push_back("[DONE]");
      continue;
    }
    auto chunk = json::parse(step.event.data);
    EXPECT_EQ(chunk["id"], "run_s");
    EXPECT_EQ(chunk["model"], "m1");
    EXPECT_EQ(chunk["object"], "chat.completion.chunk");
    const auto& choice = chunk["choices"].at(0);
    // Tested before the delta's keys, because the closing chunk has an empty delta and would fail
    // the content lookup in the last branch.
    if (choice["finish_reason"] == "stop") {
      EXPECT_EQ(choice["delta"], json::object());
      seen.push_back("stop");
    } else if (choice["delta"].contains("role")) {
      seen.push_back("role");
    } else {
      seen.push_back("content:" + choice["delta"]["content"].get<std::string>());
    }
  }
  ADD_FAILURE() << "the stream did not end";
  return seen;
}

struct ChatStreamCase {
  const char* name;
  std::function<void(ScriptedFeed&)> script;
  std::vector<std::string> expected;
};

TEST(ChatCompletionStream, RelaysWhatTheRunRecorded) {
  using V = std::vector<std::string>;
  // Each script has finished before the stream is made, so none of these expectations holds a
  // "wait". The run's own output or error is used only where no event gave any text.
  const ChatStreamCase cases[] = {
      {"completed with output and no assistant events",
       [](ScriptedFeed& f) {
         f.add({{"kind", "queued"}, {"model", "m1"}, {"source", "chat_completions"}});
         f.end("completed", "the output");
       },
       V{"role", "content:the output", "stop", "[DONE]"}},
      {"completed with blank output", [](ScriptedFeed& f) { f.end("completed", " \n"); },
       V{"role", "stop", "[DONE]"}},
      {"failed with an error",
       [](ScriptedFeed& f) { f.end("failed", std::nullopt, "create daemon controller"); },
       V{"role", "content:Run failed: create daemon controller", "stop", "[DONE]"}},
      {"failed without an error", [](ScriptedFeed& f) { f.end("failed"); },
       V{"role", "content:Run failed: unknown error", "stop", "[DONE]"}},
      {"cancelled", [](ScriptedFeed& f) { f.end("cancelled", std::nullopt, "cancel requested"); },
       V{"role", "content:Run cancelled.", "stop", "[DONE]"}},
      {"deltas, then their saved message",
       [](ScriptedFeed& f) {
         f.add({{"kind", "lifecycle"}, {"status", "running"}});
         f.add(chat_delta("Hel"));
         // An empty delta gives no chunk, while the single blank after it does. The saved message
         // and the run's output then repeat text already sent, and both are dropped.
         f.add(chat_delta(""));
         f.add(chat_delta(" "));
         f.add(chat_delta("lo"));
         f.add(chat_saved("Hel lo"));
         f.end("completed", "Hel lo");
       },
       V{"role", "content:Hel", "content: ", "content:lo", "stop", "[DONE]"}},
      {"saved messages without deltas give the first",
       [](ScriptedFeed& f) {
         // A blank saved message does not count as content sent, so "first" still goes out. After
         // that neither "second" nor the same text in the run's output may follow.
         f.add(chat_saved(" "));
         f.add(chat_saved("first"));
         f.add(chat_saved("second"));
         f.end("completed", "second");
       },
       V{"role", "content:first", "stop", "[DONE]"}},
      {"only the root scope's text, not a child scope's",
       [](ScriptedFeed& f) {
         // Both scopes share one call tree and their events are mixed in one run, so the depth and
         // call id in the trace are what tells them apart.
         const json root = {{"call_tree_id", "ct"}, {"recursive_depth", 0}};
         const json child = {{"call_tree_id", "ct"}, {"recursive_call_id", "rc1"}, {"recursive_depth", 1}};
         auto traced = [](json event, const json& trace) {
           event["trace"] = trace;
           return event;
         };
         f.add(traced(chat_saved("child looked around"), child));
         f.add(traced(chat_delta("Ans"), root));
         f.add(traced(chat_delta("child says hi"), child));
         f.add(traced(chat_delta("wer"), root));
         f.add(traced(chat_saved("Answer"), root));
         f.end("completed", "Answer");
       },
       V{"role", "content:Ans", "content:wer", "stop", "[DONE]"}},
      {"a failure after content adds no text",
       [](ScriptedFeed& f) {
         // Once text has been sent, the failure message is held back and the client sees an
         // ordinary stop.
         f.add(chat_delta("partial"));
         f.end("failed", std::nullopt, "model stream broke");
       },
       V{"role", "content:partial", "stop", "[DONE]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto feed = std::make_shared<ScriptedFeed>();
    c.script(*feed);
    ChatCompletionStream stream(feed, "run_s", "m1");
    EXPECT_EQ(drain_chat_stream(stream), c.expected);
  }
}

TEST(ChatCompletionStream, ReportsAFailedReadInsideTheStream) {
  using V = std::vector<std::string>;
  // By the time a read fails the response is already under way, so the error is sent as content
  // and followed by the usual stop and "[DONE]". Unlike a failed run's message, it is sent even
  // after other content.
  const ChatStreamCase cases[] = {
      {"event read", [](ScriptedFeed& f) { f.events_error = "open sqlite state at /x/state.sqlite"; },
       V{"role", "content:Run event stream failed: open sqlite state at /x/state.sqlite", "stop", "[DONE]"}},
      {"run read", [](ScriptedFeed& f) { f.run_error = "read daemon run"; },
       V{"role", "content:Run lookup failed: read daemon run", "stop", "[DONE]"}},
      {"event read after content",
       [](ScriptedFeed& f) {
         f.add(chat_delta("so far"));
         // The hook fires at the run read that follows the first event read. The delta has been
         // fetched by then, so it goes out, the stream waits since there is no run record, and the
         // next event read throws.
         f.before_run_read = [&f] { f.events_error = "database is locked"; };
       },
       V{"role", "content:so far", "wait", "content:Run event stream failed: database is locked", "stop",
         "[DONE]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto feed = std::make_shared<ScriptedFeed>();
    c.script(*feed);
    ChatCompletionStream stream(feed, "run_s", "m1");
    EXPECT_EQ(drain_chat_stream(stream, 1), c.expected);
  }
}

TEST(ChatCompletionStream, WaitsWhileTheRunIsQuietOrMissing) {
  auto feed = std::make_shared<ScriptedFeed>();
  ChatCompletionStream stream(feed, "run_s", "m1");
  // No such run yet: the opening chunk still goes out, then the stream waits.
  EXPECT_EQ(drain_chat_stream(stream, 1), (std::vector<std::string>{"role", "wait", "wait"}));

  // The run now exists but is not over, so the stream must wait again once it has relayed the new
  // text.
  feed->end("running");
  feed->add(chat_delta("a"));
  // The role chunk is not repeated, as this is the same stream going on from where it stopped.
  EXPECT_EQ(drain_chat_stream(stream, 0), (std::vector<std::string>{"content:a", "wait"}));

  feed->add(chat_delta("b"));
  feed->end("completed", "ab");
  EXPECT_EQ(drain_chat_stream(stream), (std::vector<std::string>{"content:b", "stop", "[DONE]"}));
  // A finished stream keeps answering End, so asking once more is harmless.
  EXPECT_EQ(stream.next().kind, ChatCompletionStream::Step::Kind::End);
}

// Text the worker stored after the stream's last empty read, just before it
// wrote the final status, was lost: the stream ended on the status alone.
TEST(ChatCompletionStream, ReadsOnceMoreAfterTheRunHasEnded) {
  auto feed = std::make_shared<ScriptedFeed>();
  feed->end("running");
  ChatCompletionStream stream(feed, "run_s", "m1");
  EXPECT_EQ(drain_chat_stream(stream, 0), (std::vector<std::string>{"role", "wait"}));

  // Captures the feed by reference, not by shared pointer; a feed holding a hook that owns the
  // feed would keep itself alive. The stream's event read comes back empty, and then this adds the
  // text and the final status just before the run read returns.
  feed->before_run_read = [&feed = *feed] {
    feed.add(chat_delta("late answer"));
    feed.end("completed", "summary of the session");
  };
  // The late delta counts as content, so the run's output, worded differently here to make it
  // stand out, must not be sent as well.
  EXPECT_EQ(drain_chat_stream(stream), (std::vector<std::string>{"content:late answer", "stop", "[DONE]"}));
}

}  // namespace
}  // namespace kelvane::daemon
