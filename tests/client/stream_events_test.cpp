/*
 * Checks how one SSE payload is sorted into a reply chunk, a progress report, a queued error or
 * another stream error, and when it is refused with an exception. The tests pass JSON text
 * straight to the parser, with no network or stream state, and look at which alternative the
 * outcome holds. Tables of payloads fix the order in which members are preferred, the trimming of
 * texts and the accepted integer ranges.
 */
#include <gtest/gtest.h>

#include "client/stream_chunk_outcome.hpp"
#include "error/error.hpp"

namespace kelvane::client {
namespace {

// Returns the progress of a payload that must be a progress frame. For another outcome it records
// a failure and returns an empty value, so a table goes on to its next case; a refused payload
// still throws.
StreamProgress progress_of(std::string_view payload) {
  StreamChunkOutcome outcome = parse_stream_chat_chunk(payload);
  const auto* p = std::get_if<StreamChunkOutcome::Progress>(&outcome.value);
  if (p == nullptr) {
    ADD_FAILURE() << "not a progress frame: " << payload;
    return {};
  }
  return p->progress;
}

TEST(ParseStreamChatChunk, AnErrorMemberWinsOverTheChoices) {
  // OpenRouter ends a failed stream so.
  const auto outcome = parse_stream_chat_chunk(
      R"({"id":"x","object":"chat.completion.chunk","error":{"code":502,"message":"Provider returned error"},"choices":[{"index":0,"delta":{"content":""},"finish_reason":"error"}]})");
  const auto* failed = std::get_if<StreamChunkOutcome::StreamError>(&outcome.value);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->message, "Provider returned error");
  // A quoted "error" inside the reply's text is no member.
  const auto text =
      parse_stream_chat_chunk(R"({"choices":[{"delta":{"content":"an \"error\": here"}}],"error":null})");
  // The second payload also has a real error member, but it is null and so counts as absent.
  const auto* chunk = std::get_if<StreamChunkOutcome::Chunk>(&text.value);
  ASSERT_NE(chunk, nullptr);
  EXPECT_EQ(chunk->chunk.choices.at(0).delta.content, R"(an "error": here)");
}

TEST(ParseStreamChatChunk, ErrorFrames) {
  // Any payload with an error member is the service's error.
  struct Case {
    const char* payload;
    bool queued;
    const char* message;
  };
  // Queued is told by the text, without regard to case: "Still QUEUED" matches, "no capable nodes"
  // does not. A blank message is no message, so the error object itself is shown as JSON, while a
  // nested error is followed down to its text.
  const Case cases[] = {
      {R"({"error":{"message":"request ended with status queued"}})", true,
       "request ended with status queued"},
      {R"({"error":{"message":"  Still QUEUED for a node "}})", true, "Still QUEUED for a node"},
      {R"({"error":{"message":"status queued"}})", true, "status queued"},
      {R"({"error":{"message":"no capable nodes are available"}})", false, "no capable nodes are available"},
      {R"({"error":{"message":"model exploded"}})", false, "model exploded"},
      {R"({"error":"flat"})", false, "flat"},
      {R"({"error":{"message":"  "},"status":"s"})", false, R"({"message":"  "})"},
      {R"({"error":{"error":{"message":"nested"}}})", false, "nested"},
      {R"({"error":{"code":500}})", false, R"({"code":500})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    const auto outcome = parse_stream_chat_chunk(c.payload);
    if (c.queued) {
      const auto* q = std::get_if<StreamChunkOutcome::QueuedError>(&outcome.value);
      ASSERT_NE(q, nullptr);
      EXPECT_EQ(q->message, c.message);
    } else {
      const auto* s = std::get_if<StreamChunkOutcome::StreamError>(&outcome.value);
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->message, c.message);
    }
  }
}

TEST(ParseStreamChatChunk, ProgressFrames) {
  StreamProgress full;
  full.message = "2 requests ahead";
  full.request_id = "r1";
  full.status = "queued";
  full.queue_summary = "2 requests ahead";
  full.milestone = "waiting";
  full.attempt = 1;
  full.max_retries = 5;
  full.next_delay_ms = 2500;
  // The id " r1 " is trimmed. Where two members compete, request_status wins over status and
  // queue_summary over queue_reason, so neither "x" nor "y" may show up.
  EXPECT_EQ(progress_of(R"({"kelvane_progress":{"request_id":" r1 ","request_status":"queued","status":"x",
      "queue_summary":"2 requests ahead","queue_reason":"y","attempt":1,"max_retries":5,"next_delay_ms":2500,
      "milestone":"waiting"}})"),
            full);

  struct Case {
    const char* name;
    const char* payload;
    const char* message;
  };
  // These payloads show that the progress members may stand in a wrapper or at the top level. A
  // bare status or milestone gets a prefix, and a blank message falls through to the next source.
  const Case cases[] = {
      {"message wins", R"({"progress":{"message":"m","queue_reason":"q"}})", "m"},
      {"queue reason", R"({"queue_reason":" q "})", "q"},
      {"status only", R"({"status":"queued"})", "request status: queued"},
      {"milestone only", R"({"milestone":"warming"})", "progress: warming"},
      {"blank message skipped", R"({"message":"  ","milestone":"m"})", "progress: m"},
      {"kelvane_progress before progress",
       R"({"progress":{"message":"b"},"kelvane_progress":{"message":"a"}})", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(progress_of(c.payload).message, c.message);
  }
}

TEST(ParseStreamChatChunk, IntegersOutOfRangeCountAsAbsent) {
  // 4294967296 is one more than 32 bits hold, while the delay has 64 bits and takes its largest
  // value. A bad number costs only its own field; the rest of the frame is kept.
  const StreamProgress p = progress_of(
      R"({"message":"m","retry_count":4294967296,"attempt":-1,"max_retries":2.5,"next_delay_ms":18446744073709551615})");
  EXPECT_EQ(p.retry_count, std::nullopt);
  EXPECT_EQ(p.attempt, std::nullopt);
  EXPECT_EQ(p.max_retries, std::nullopt);
  EXPECT_EQ(p.next_delay_ms, 18446744073709551615u);
  EXPECT_EQ(progress_of(R"({"message":"m","retry_count":4294967295})").retry_count, 4294967295u);
}

TEST(ParseStreamChatChunk, Failures) {
  struct Case {
    const char* payload;
    std::size_t chain_length;  // 2: with the JSON error as cause
  };
  // Length 2 stands for text that is not JSON, including an empty payload and one with an "x"
  // behind the object. Length 1 stands for valid JSON that is no known frame, so there is no
  // parser error to keep as cause.
  const Case cases[] = {
      {"not json", 2}, {"", 2},   {R"({"choices":[]} x)", 2}, {R"({"request_id":"r","next_delay_ms":5})", 1},
      {"[1,2]", 1},    {"42", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    try {
      parse_stream_chat_chunk(c.payload);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("parse SSE chat chunk: ") + c.payload);
      EXPECT_EQ(e.chain().size(), c.chain_length);
    }
  }
}

TEST(ParseStreamChatChunk, DeepNestingIsRefusedNotACrash) {
  // 100000 nested arrays would exhaust the stack of a parser or destructor that recurses once per
  // level, so the depth must be refused with an ordinary Error.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_THROW(parse_stream_chat_chunk(deep), Error);
}

}  // namespace
}  // namespace kelvane::client
