/*
 * Drives a single stream attempt with hand-made pieces of an SSE body and a clock that the tests
 * move, so stalls of many seconds are checked without waiting. A piece goes through event assembly
 * and chunk parsing into the growing text and tool calls; the callback reports changes, and a
 * finished reply comes back from the push. Errors leave as exceptions, some marked as retryable.
 * The last tests call the step that turns the text so far into draft events directly, with the
 * state it keeps between calls.
 */
#include "client/streaming/chat_stream_attempt.hpp"

#include <gtest/gtest.h>

#include "../tool_fixtures.hpp"
#include "client/streaming/stream_finalize.hpp"
#include "client/transport/retry_policy.hpp"
#include "error/error.hpp"
#include "ids/ids.hpp"
#include "support/hosted_fixtures.hpp"

namespace kelvane::client {
namespace {

using namespace std::chrono_literals;
using Event = StreamChatEvent;
using Clock = ChatStreamAttempt::Clock;
namespace hosted = kelvane::testing::hosted;
using testing::agent_tools;
using testing::call;

// These four build expected events, so that a test can compare its whole event log, order
// included, with one vector.
Event delta(std::string text) { return Event{Event::Delta{std::move(text)}}; }
Event draft_sync(std::string text) { return Event{Event::DraftSync{std::move(text)}}; }
Event tool_calls(std::vector<std::string> names) { return Event{Event::ToolCalls{std::move(names)}}; }
Event done() { return Event{Event::Done{}}; }

}  // namespace

// Readable failure output for events.
void PrintTo(const StreamChatEvent& e, std::ostream* os) {
  // The function stands outside the unnamed namespace because googletest finds it by
  // argument-dependent lookup, which searches the namespace of the event type but not an unnamed
  // one inside it.
  std::visit(
      [os](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Event::Delta>) *os << "Delta(" << v.text << ")";
        if constexpr (std::is_same_v<T, Event::DraftSync>) *os << "DraftSync(" << v.text << ")";
        if constexpr (std::is_same_v<T, Event::ToolCalls>) *os << "ToolCalls(" << v.names.size() << ")";
        if constexpr (std::is_same_v<T, Event::Progress>) *os << "Progress(" << v.progress.message << ")";
        if constexpr (std::is_same_v<T, Event::Done>) *os << "Done";
      },
      e.value);
}

namespace {

/// One attempt fed piece by piece, recording every event.
class AttemptTest : public ::testing::Test {
 protected:
  // Replaces the attempt with a new one that begins at the current now_. Neither the clock nor
  // events_ is reset, so a test that starts again clears the log itself where it matters.
  void start(std::chrono::nanoseconds time_limit = 120s) {
    attempt_.emplace(tools_, callback_, time_limit, now_);
  }
  // Moves the clock on by "later" and then pushes the piece at that time. The result is empty
  // while the attempt goes on and holds the reply once it is complete; a failed stream throws.
  // start() must have been called before.
  std::optional<StreamedAssistantResponse> feed(std::string_view piece,
                                                std::chrono::nanoseconds later = 0ns) {
    now_ += later;
    return attempt_->push_piece(piece, now_);
  }

  std::vector<vesk_core::models::ChatToolDefinition> tools_ = agent_tools();
  std::vector<Event> events_;
  // Captures this, which is sound because the fixture outlives the attempt that calls it.
  StreamChatCallback callback_ = [this](Event e) { events_.push_back(std::move(e)); };
  // An arbitrary start. Only the differences that feed() adds matter, and real time plays no part.
  Clock::time_point now_ = Clock::time_point(100s);
  // Declared last and so destroyed first, before the tools and the callback it was given.
  std::optional<ChatStreamAttempt> attempt_;
};

TEST_F(AttemptTest, OrdinaryTextArrivesAsDeltas) {
  start();
  EXPECT_FALSE(feed(hosted::content_delta("The answer is ")));
  EXPECT_FALSE(feed(hosted::content_delta("forty-two.")));
  const auto reply = feed(hosted::finish("stop") + hosted::done());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->content, "The answer is forty-two.");
  EXPECT_EQ(reply->finish_reason, "stop");
  // The finish reason finalises the attempt after the rest of its piece, so
  // the end marker in the same piece is still seen.
  EXPECT_EQ(events_, (std::vector<Event>{delta("The answer is "), delta("forty-two."), done()}));
}

TEST_F(AttemptTest, AFinishReasonFinalisesWithoutWaitingForTheEndMarker) {
  start();
  const auto reply = feed(hosted::content_delta("ok") + hosted::finish("stop"));
  ASSERT_TRUE(reply);
  // No Done event: that one stands for the end marker, which this stream has not sent, while the
  // reply is complete without it.
  EXPECT_EQ(events_, (std::vector<Event>{delta("ok")}));
}

TEST_F(AttemptTest, EventsAfterTheEndMarkerAreIgnored) {
  start();
  const auto reply =
      feed(hosted::content_delta("a") + hosted::done() + hosted::content_delta("b") + "garbage\n\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->content, "a");
  EXPECT_EQ(events_, (std::vector<Event>{delta("a"), done()}));
}

TEST_F(AttemptTest, AnEchoOfTheToolCallIsTakenBackFromTheDraft) {
  start();
  const std::string echo = R"({"name":"read_file","arguments":{"path":"a.txt"}})";
  // No tool call is known yet, so the JSON can't be told from ordinary text and is shown as a
  // draft.
  feed(hosted::content_delta(echo));
  const auto reply = feed(hosted::tool_call_start(0, "call_1", "read_file", R"({"path":"a.txt"})") +
                          hosted::finish("tool_calls"));
  ASSERT_TRUE(reply);
  const auto expected_call = call("call_1", "read_file", R"({"path":"a.txt"})");
  // Once the real call arrives, the same text is seen to repeat it. The draft is emptied before
  // the call is reported, so a viewer does not see the call twice.
  EXPECT_EQ(events_, (std::vector<Event>{delta(echo), draft_sync(""), tool_calls({"read_file"})}));
  EXPECT_EQ(reply->content, "");
  EXPECT_EQ(reply->tool_calls, std::vector{expected_call});
}

TEST_F(AttemptTest, ToolCallFragmentsMergeByIndex) {
  start();
  // The three fragments join to {"path":"x.txt"}. Only the first has an id and a name; the others
  // are matched by index 0.
  feed(hosted::tool_call_start(0, "call_a", "read_file", R"({"pa)"));
  feed(hosted::tool_call_arguments(0, R"(th":"x)"));
  feed(hosted::tool_call_arguments(0, R"(.txt"})"));
  // Index 3 without an id, and a name sent twice: the second one stays.
  feed(hosted::sse_json(
      {{"choices",
        {{{"delta",
           {{"tool_calls",
             {{{"index", 3}, {"function", {{"name", "bash"}, {"arguments", R"({"command")"}}}}}}}}}}}}));
  feed(hosted::sse_json(
      {{"choices",
        {{{"delta",
           {{"tool_calls",
             {{{"index", 3}, {"function", {{"name", "list_files"}, {"arguments", "}"}}}}}}}}}}}}));
  const auto reply = feed(hosted::done());
  ASSERT_TRUE(reply);
  // The indexes 0 and 3 give two calls: the gap between them is not filled with empty ones.
  ASSERT_EQ(reply->tool_calls.size(), 2u);
  EXPECT_EQ(reply->tool_calls[0], call("call_a", "read_file", R"({"path":"x.txt"})"));
  // A call that came without an id gets a generated one of nine alphanumeric characters, so that a
  // result can refer to it.
  EXPECT_TRUE(ids::is_alphanumeric_id(reply->tool_calls[1].id, 9)) << reply->tool_calls[1].id;
  EXPECT_EQ(reply->tool_calls[1].function.name, "list_files");
  // The second name replaced "bash", but the arguments were appended, {"command" and }. The result
  // is not valid JSON and is handed on as it stands.
  EXPECT_EQ(reply->tool_calls[1].function.arguments, R"({"command"})");
  // The names of every call so far, each time they change: arguments
  // alone change nothing shown.
  EXPECT_EQ(events_, (std::vector<Event>{tool_calls({"read_file"}), tool_calls({"read_file", "bash"}),
                                         tool_calls({"read_file", "list_files"}), done()}));
}

// Arguments of megabytes in small fragments: assembled whole, and the
// calls are reported when their names change, not with every fragment
// (each report of the whole arguments would cost their size again).
TEST_F(AttemptTest, LongArgumentsInSmallFragmentsAreAssembledAndReportedOnce) {
  start();
  feed(hosted::tool_call_start(0, "c1", "write_file", R"({"path":"big.txt","content":")"));
  const std::string piece(1024, 'x');
  // 2048 fragments of 1024 bytes make 2 MiB of content, and none of them carries a name.
  for (int i = 0; i < 2048; ++i) feed(hosted::tool_call_arguments(0, piece));
  feed(hosted::tool_call_arguments(0, R"("})"));
  feed(hosted::tool_call_start(1, "c2", "read_file", R"({"path":"big.txt"})"));
  const auto reply = feed(hosted::finish("tool_calls"));
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->tool_calls.size(), 2u);
  const std::string& arguments = reply->tool_calls[0].function.arguments;
  // The 31 bytes are the JSON around the content: 29 in front, up to and including the opening
  // quote, and 2 behind it.
  EXPECT_EQ(arguments.size(), std::size_t{2048} * 1024 + 31);
  EXPECT_EQ(nlohmann::json::parse(arguments)["content"].get_ref<const std::string&>().size(),
            std::size_t{2048} * 1024);
  // More than two thousand fragments lead to two reports, one for each new name.
  EXPECT_EQ(events_,
            (std::vector<Event>{tool_calls({"write_file"}), tool_calls({"write_file", "read_file"})}));
}

// A reply of many separate calls is reported as each call arrives, and
// each report holds every call so far; the reports share the names before
// them instead of copying them, or a reply of n calls would copy n²/2
// names. A rename does not reach back into the earlier reports.
TEST_F(AttemptTest, ReportsOfManyCallsShareTheNamesBeforeThem) {
  start();
  constexpr int kCalls = 200;
  for (int i = 0; i < kCalls; ++i)
    feed(hosted::tool_call_start(static_cast<std::uint64_t>(i), "call_" + std::to_string(i), "read_file",
                                 R"({"path":"a.txt"})"));
  // Index 0 comes again with a new name and no id, so it renames the first call instead of opening
  // another one.
  feed(hosted::sse_json(
      {{"choices",
        {{{"delta", {{"tool_calls", {{{"index", 0}, {"function", {{"name", "list_files"}}}}}}}}}}}}));
  const auto reply = feed(hosted::finish("tool_calls"));
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->tool_calls.size(), std::size_t{kCalls});
  // One report for each of the 200 calls and one for the rename.
  ASSERT_EQ(events_.size(), std::size_t{kCalls} + 1);
  std::vector<std::string> names;
  for (int i = 0; i < kCalls; ++i) {
    names.push_back("read_file");
    // Compared after the rename has been processed, so this also shows that the earlier reports
    // still hold the old name.
    EXPECT_EQ(events_[i], tool_calls(names)) << i;
  }
  names[0] = "list_files";
  EXPECT_EQ(events_.back(), tool_calls(names));
  const auto& first = std::get<Event::ToolCalls>(events_.front().value).names;
  const auto& last_before_rename = std::get<Event::ToolCalls>(events_[kCalls - 1].value).names;
  // Equal addresses prove that the first report and the 200th read the same stored string; equal
  // text alone would also hold for copies.
  EXPECT_EQ(&first[0], &last_before_rename[0]);
}

// Streams as common servers send them, each taken whole: what they leave
// out and how they number parallel calls.
TEST_F(AttemptTest, StreamShapesOfCommonServers) {
  using nlohmann::json;
  // Builds one chunk with a single choice. The finish reason is null unless given, as it is in the
  // middle of a stream.
  const auto chunk = [](json delta, json finish = nullptr) {
    return hosted::sse_json(
        {{"choices", {{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", finish}}}}});
  };
  const auto piece = [](json fields) { return json{{"tool_calls", {std::move(fields)}}}; };
  // A null name is left out altogether, which is how continuing fragments look; otherwise the
  // member would be sent as null.
  const auto fn = [](json name, std::string arguments) {
    json f = {{"arguments", std::move(arguments)}};
    if (!name.is_null()) f["name"] = std::move(name);
    return f;
  };
  struct Case {
    const char* name;
    std::string stream;
    std::string content;
    std::vector<vesk_core::models::ChatToolCall> calls;
    std::optional<std::string> finish;
  };
  // A chunk that lacks choices or a delta adds nothing and is no error. In the last two streams a
  // new id opens the next call even where the index is missing or repeated, and a fragment without
  // an id goes to the latest call: the closing brace at index 0 completes "b", not "a".
  const Case cases[] = {
      {"a usage-only chunk without choices",
       chunk({{"role", "assistant"}, {"content", "Hi"}}) + chunk(json::object(), "stop") +
           hosted::sse_json({{"id", "c"},
                             {"object", "chat.completion.chunk"},
                             {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 1}}}}) +
           hosted::done(),
       "Hi",
       {},
       "stop"},
      {"a finish chunk without delta",
       chunk({{"content", "Hi"}}) +
           hosted::sse_json({{"choices", {{{"index", 0}, {"finish_reason", "stop"}}}}}) + hosted::done(),
       "Hi",
       {},
       "stop"},
      {"fragments without index, a new id starting the next call",
       chunk(piece({{"id", "a"}, {"type", "function"}, {"function", fn("read_file", "")}})) +
           chunk(piece({{"function", fn(nullptr, R"({"path")")}})) +
           chunk(piece({{"function", fn(nullptr, R"(:"x"})")}})) +
           chunk(piece({{"id", "b"}, {"function", fn("bash", R"({"command":"ls"})")}})) +
           chunk(json::object(), "tool_calls") + hosted::done(),
       "",
       {call("a", "read_file", R"({"path":"x"})"), call("b", "bash", R"({"command":"ls"})")},
       "tool_calls"},
      {"parallel calls all at index 0",
       chunk(piece({{"index", 0}, {"id", "a"}, {"function", fn("read_file", R"({"path":"x"})")}})) +
           chunk(piece({{"index", 0}, {"id", "b"}, {"function", fn("list_files", R"({"path":".")")}})) +
           chunk(piece({{"index", 0}, {"function", fn(nullptr, "}")}})) +
           chunk(json::object(), "tool_calls") + hosted::done(),
       "",
       {call("a", "read_file", R"({"path":"x"})"), call("b", "list_files", R"({"path":"."})")},
       "tool_calls"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    // start() gives a fresh attempt for each case; text and calls of the case before would
    // otherwise run into this one.
    start();
    const auto reply = feed(c.stream);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->content, c.content);
    EXPECT_EQ(reply->tool_calls, c.calls);
    EXPECT_EQ(reply->finish_reason, c.finish);
  }
}

TEST_F(AttemptTest, ACallSentTwiceWithOneIdIsKeptOnce) {
  start();
  const auto reply = feed(hosted::tool_call_start(0, "c1", "bash", R"({"command":"echo line >> log.txt"})") +
                          hosted::tool_call_start(1, "c1", "bash", R"({"command":"echo line >> log.txt"})") +
                          hosted::tool_call_start(2, "c2", "read_file", R"({"path":"log.txt"})") +
                          hosted::finish("tool_calls"));
  ASSERT_TRUE(reply);
  // The calls at index 0 and 1 have the same id and content, so the second is a repeat. Keeping
  // both would append the line to the log file twice.
  EXPECT_EQ(reply->tool_calls, (std::vector{call("c1", "bash", R"({"command":"echo line >> log.txt"})"),
                                            call("c2", "read_file", R"({"path":"log.txt"})")}));
}

TEST_F(AttemptTest, TwoChoicesFeedOneReply) {
  start();
  const auto reply = feed(hosted::sse_json({{"choices",
                                             {{{"index", 0}, {"delta", {{"content", "left "}}}},
                                              {{"index", 1}, {"delta", {{"content", "right"}}}}}}}) +
                          hosted::done());
  ASSERT_TRUE(reply);
  // The choice index is not used to separate texts; the pieces are joined in the order in which
  // the chunk lists them.
  EXPECT_EQ(reply->content, "left right");
}

TEST_F(AttemptTest, ACharacterSplitBetweenPiecesIsJoined) {
  start();
  const std::string frame = hosted::content_delta("caf\u00e9 \u2603");
  // Split inside the two-byte é and inside the three-byte snowman.
  const std::size_t e_at = frame.find("\xc3");
  // The three pieces end after the first byte of the é, after the second byte of the snowman and
  // at the end of the frame. Neither cut falls on a character boundary.
  const std::size_t snow_at = frame.find("\xe2");
  feed(frame.substr(0, e_at + 1));
  feed(frame.substr(e_at + 1, snow_at + 2 - (e_at + 1)));
  feed(frame.substr(snow_at + 2));
  const auto reply = feed(hosted::done());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->content, "caf\u00e9 \u2603");
  // One delta and not three: nothing is decoded until the blank line that ends the event has come
  // with the last piece.
  EXPECT_EQ(events_, (std::vector<Event>{delta("caf\u00e9 \u2603"), done()}));
}

TEST_F(AttemptTest, BodyEnd) {
  // A body that ends with neither a finish reason nor the end marker was
  // cut off: a failure to try again, and the draft it showed is taken back.
  start();
  // The blank rest behind the last event must not count as an unfinished one; the message below
  // would then speak of an incomplete buffer.
  feed(hosted::content_delta("x") + "\n \r\n");
  try {
    attempt_->finish_body();
    ADD_FAILURE() << "finished";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "stream ended before the answer was complete");
    const auto* retryable = e.find<RetryableStreamError>();
    ASSERT_NE(retryable, nullptr);
    // The kind selects the retry budget. This one is treated like a transient HTTP answer, not
    // like a partial tool prefix.
    EXPECT_EQ(retryable->kind, RetryableStreamKind::TransientHttp);
  }
  EXPECT_EQ(events_, (std::vector<Event>{delta("x"), draft_sync("")}));
  // So is one that only sent tool calls; an empty body has no draft to take back.
  for (const std::string& body :
       {hosted::tool_call_start(0, "c", "read_file", R"({"path":"a"})"), std::string()}) {
    events_.clear();
    start();
    feed(body);
    EXPECT_THROW(attempt_->finish_body(), Error);
    // The attempt has shown no text in either case, so a DraftSync would take back something that
    // was never reported.
    EXPECT_EQ(std::count(events_.begin(), events_.end(), draft_sync("")), 0);
  }

  start();
  // The rest "data: {"choi" has no blank line behind it. This is reported as an incomplete buffer,
  // ahead of the general message that the answer was not complete.
  feed(hosted::content_delta("x") + "data: {\"choi");
  try {
    attempt_->finish_body();
    ADD_FAILURE() << "finished";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "stream ended with incomplete SSE buffer");
  }

  // A body that breaks off inside a character is no complete event either.
  start();
  // These are the first two bytes of a three-byte character, so the rest can't even be decoded as
  // text.
  feed(hosted::content_delta("x") + "\xe2\x98");
  EXPECT_THROW(attempt_->finish_body(), Error);
}

TEST_F(AttemptTest, SemanticStall) {
  const std::string progress = hosted::progress({{"request_status", "running"}});
  // After a tool call, only progress frames for 20 s (threshold 15 s).
  start(120s);
  feed(hosted::tool_call_start(0, "c", "read_file", R"({"path":"a"})"));
  // 14 seconds since the tool call are still below the threshold. The progress frame does not
  // restart the count, so the next one, 6 seconds later, arrives at 20 and ends the attempt with
  // the call collected so far.
  EXPECT_FALSE(feed(progress, 14s));
  const auto reply = feed(progress, 6s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->tool_calls.size(), 1u);

  // Ordinary text waits the whole T.
  start(120s);
  feed(hosted::content_delta("thinking"));
  // 20 and 99 seconds make 119, one short of the limit of 120. The comment frame one second later
  // reaches it exactly, and that suffices. The time is checked when a piece arrives, whatever the
  // piece holds.
  EXPECT_FALSE(feed(progress, 20s));
  EXPECT_FALSE(feed(progress, 99s));
  EXPECT_TRUE(feed(": ping\n\n", 1s));

  // Nothing arrived: never.
  start(1s);
  // Without text or a tool call there is nothing to finish with, so even 1000 seconds against a
  // limit of 1 give no reply.
  EXPECT_FALSE(feed(progress, 1000s));

  // Reply data restarts the stall clock; a partial event counts as no data.
  start(120s);
  feed(hosted::tool_call_start(0, "c", "read_file", R"({"path":"a"})"));
  // An empty arguments fragment is still reply data and sets the count back to zero. The two
  // partial pieces after it do not, so 14 and 1 second add up to the threshold of 15.
  EXPECT_FALSE(feed(hosted::tool_call_arguments(0, ""), 14s));
  EXPECT_FALSE(feed("data: {\"cho", 14s));
  EXPECT_TRUE(feed("x", 1s));
}

TEST_F(AttemptTest, ABracketedPrefixStallsAfterEightSecondsAndIsRetryable) {
  start(120s);
  feed(hosted::content_delta("<tool"));
  // 7 seconds pass and the eighth ends the attempt, sooner than the 15 after a real tool call. It
  // ends with an exception and not a reply, because an opening such as "<tool" is no usable
  // answer.
  EXPECT_FALSE(feed(hosted::keepalive(), 7s));
  try {
    feed(hosted::keepalive(), 1s);
    ADD_FAILURE() << "finalised";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "stream ended after an incomplete bracketed tool-call prefix");
    const auto* retryable = e.find<RetryableStreamError>();
    ASSERT_NE(retryable, nullptr);
    // This kind leads to the small budget for partial tool prefixes instead of the one for
    // transient answers.
    EXPECT_EQ(retryable->kind, RetryableStreamKind::PartialToolPrefix);
  }
}

TEST_F(AttemptTest, CallsRecoveredFromTheTextAreReportedAfterDone) {
  start();
  const auto reply =
      feed(hosted::content_delta(R"({"name":"read_file","arguments":{"path":"b"}})") + hosted::done());
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->tool_calls.size(), 1u);
  EXPECT_EQ(reply->content, "");
  // The stream gave no finish reason. It is set here because a call was found in the text, so the
  // caller sees the same result as for a call sent as such.
  EXPECT_EQ(reply->finish_reason, "tool_calls");
  // Keeps the index of the last event but one from wrapping around on a shorter log.
  ASSERT_GE(events_.size(), 2u);
  // The text is searched for calls only when the reply is put together, after the end marker has
  // been reported; hence the order Done, then ToolCalls.
  EXPECT_EQ(events_[events_.size() - 2], done());
  EXPECT_EQ(events_.back(), tool_calls({"read_file"}));
}

TEST_F(AttemptTest, ServiceFramesEndTheAttempt) {
  struct Case {
    const char* name;
    std::string piece;
    std::string message;
    bool retryable;
  };
  // Of these frames only the queued one may be tried again. An error wins over choices in the same
  // chunk, and an "error:" line may hold JSON or bare text.
  const Case cases[] = {
      {"still queued", hosted::error_frame("request ended with status queued"),
       "request ended with status queued", true},
      {"other error", hosted::error_frame("model exploded"), "chat completion stream error: model exploded",
       false},
      {"undecodable", "data: {oops\n\n", "parse SSE chat chunk: {oops", false},
      // OpenRouter: an error member beside a finish reason of "error".
      {"error chunk with choices",
       hosted::sse_json(
           {{"error", {{"code", 502}, {"message", "Upstream error"}}},
            {"choices", {{{"index", 0}, {"delta", {{"content", ""}}}, {"finish_reason", "error"}}}}}),
       "chat completion stream error: Upstream error", false},
      // llama.cpp: an event with an "error:" line, its key redacted.
      {"error event",
       "error: {\"code\":500,\"message\":\"bad key sk-sent-key-123\",\"type\":\"server_error\"}\n\n",
       "chat completion stream error: bad key [redacted]", false},
      {"error event of text", "event: error\nerror: it broke\ndata: {}\n\n",
       "chat completion stream error: it broke", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built directly and not through start(), in order to pass the key that must be replaced in
    // error messages.
    attempt_.emplace(tools_, callback_, 120s, now_, "sk-sent-key-123");
    try {
      // The text in front shows that a reply already under way does not soften the error. The one
      // behind is in the same piece, and the exception must come before the push returns.
      feed(hosted::content_delta("partial") + c.piece + hosted::content_delta("never"));
      ADD_FAILURE() << "went on";
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.message);
      EXPECT_EQ(e.find<RetryableStreamError>() != nullptr, c.retryable);
    }
  }
}

TEST(EmitSanitizedContentDelta, ReportsOnlyChanges) {
  std::vector<Event> events;
  const StreamChatCallback on_event = [&](Event e) { events.push_back(std::move(e)); };
  // Remembers what was reported last and is passed to each call; the next delta is worked out
  // against it.
  ReportedDraft last;
  // Each entry is the whole text so far, not a fragment. The empty one and the repeated "Hel"
  // report nothing, and "Hello" reports only the new "lo".
  for (const char* content : {"", "Hel", "Hel", "Hello"})
    emit_sanitized_content_delta(content, {}, last, on_event);
  EXPECT_EQ(events, (std::vector<Event>{delta("Hel"), delta("lo")}));
  EXPECT_EQ(last.view("Hello"), "Hello");
}

TEST(EmitSanitizedContentDelta, EnvelopeTextIsShownDecoded) {
  std::vector<Event> events;
  const StreamChatCallback on_event = [&](Event e) { events.push_back(std::move(e)); };
  ReportedDraft last;
  // The first text is an unfinished JSON object, but its string value is already readable and
  // shown as "Hi". The second adds " there"; the braces and the member name around it are not
  // shown.
  for (const char* content : {R"({"content":"Hi)", R"({"content":"Hi there"})"}) {
    emit_sanitized_content_delta(content, {}, last, on_event);
  }
  EXPECT_EQ(events, (std::vector<Event>{delta("Hi"), delta(" there")}));
}

TEST(EmitSanitizedContentDelta, WithheldTextClearsTheDraft) {
  std::vector<Event> events;
  const StreamChatCallback on_event = [&](Event e) { events.push_back(std::move(e)); };
  ReportedDraft last;
  const auto echo = call("c1", "read_file", R"({"path":"a"})");
  const std::string text = R"({"name":"read_file","arguments":{"path":"a"}})";
  emit_sanitized_content_delta(text, {}, last, on_event);
  // With the call now known, the text is recognised as its echo and withheld, which empties the
  // draft. The same input again changes nothing, so there is one DraftSync and not two.
  emit_sanitized_content_delta(text, std::vector{echo}, last, on_event);
  emit_sanitized_content_delta(text, std::vector{echo}, last, on_event);
  EXPECT_EQ(events, (std::vector<Event>{delta(text), draft_sync("")}));
}

}  // namespace
}  // namespace kelvane::client
