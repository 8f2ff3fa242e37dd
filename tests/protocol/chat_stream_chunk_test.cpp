/*
 * Feeds chunk texts of a streamed chat answer to read_chat_completion_chunk and checks the records
 * it builds or the error it raises. Records may come as objects with keys or as arrays whose
 * values stand in field order, and both forms are covered. Most delta tests go through only_delta,
 * which unwraps a chunk with a single choice, while refusals go through read_message and are
 * compared with an error text or with "<no error>".
 */
#include "protocol/chat_stream_chunk.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "protocol/read_message.hpp"

namespace kelvane::protocol {
namespace {

using test_support::read_message;

using vesk_core::models::ChatToolType;

// The size check is an EXPECT because an ASSERT cannot be used in a function that returns a value.
// After a failure an empty delta is returned, so an empty list is never indexed.
ChunkDelta only_delta(std::string_view text) {
  auto chunk = read_chat_completion_chunk(text);
  EXPECT_EQ(chunk.choices.size(), 1u);
  return chunk.choices.empty() ? ChunkDelta{} : chunk.choices[0].delta;
}

TEST(ChatCompletionChunk, ReadsChoicesAndDeltas) {
  EXPECT_TRUE(read_chat_completion_chunk(R"({"choices":[]})").choices.empty());

  // The blanks around the object and the keys id, object, logprobs and usage must all be passed
  // over without an error, nested values included.
  auto chunk = read_chat_completion_chunk(
      R"( {"id":"x","object":"chunk","choices":[{"index":0,"delta":{"role":"assistant","content":"Hi"},)"
      R"("finish_reason":null,"logprobs":{"a":[1]}}],"usage":null} )");
  ASSERT_EQ(chunk.choices.size(), 1u);
  EXPECT_EQ(chunk.choices[0].delta.content, "Hi");
  EXPECT_EQ(chunk.choices[0].delta.tool_calls, std::nullopt);
  // A null finish_reason reads as unset, the same as leaving the key out.
  EXPECT_EQ(chunk.choices[0].finish_reason, std::nullopt);

  EXPECT_EQ(read_chat_completion_chunk(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})")
                .choices[0]
                .finish_reason,
            "tool_calls");
  EXPECT_EQ(only_delta(R"({"choices":[{"delta":{}}]})"), ChunkDelta{});
  // Null and absent are equal for these two keys; for the delta itself a null is refused.
  EXPECT_EQ(only_delta(R"({"choices":[{"delta":{"content":null,"tool_calls":null}}]})"), ChunkDelta{});
}

// What thinking models stream for themselves: reasoning under either name
// (a value that is not a text counts as none, servers put odd things
// there), and the extra content of a call as any JSON.
TEST(ChatCompletionChunk, ReadsReasoningAndTheExtraContentOfCalls) {
  const ChunkDelta delta = only_delta(
      R"({"choices":[{"delta":{"content":null,"reasoning_content":"Let me think","reasoning":"also",)"
      R"("tool_calls":[{"index":0,"id":"c1","extra_content":{"google":{"thought_signature":"sig"}}}]}}]})");
  // Both names are kept in fields of their own; neither replaces the other when a server sends
  // both.
  EXPECT_EQ(delta.reasoning_content, "Let me think");
  EXPECT_EQ(delta.reasoning, "also");
  ASSERT_TRUE(delta.tool_calls);
  ASSERT_EQ(delta.tool_calls->size(), 1u);
  // Compared as a JSON value, so the key order and spacing of the text play no part.
  EXPECT_EQ((*delta.tool_calls)[0].extra_content,
            (nlohmann::json{{"google", {{"thought_signature", "sig"}}}}));
  // The object under "reasoning" is dropped without harming the rest of the delta. "content" is
  // stricter: a number there is refused.
  const ChunkDelta odd = only_delta(
      R"({"choices":[{"delta":{"content":"x","reasoning":{"text":"t"},"reasoning_content":null}}]})");
  EXPECT_EQ(odd.content, "x");
  EXPECT_EQ(odd.reasoning, std::nullopt);
  EXPECT_EQ(odd.reasoning_content, std::nullopt);
}

TEST(ChatCompletionChunk, ReadsToolCallPieces) {
  // tool_call is only the piece itself, and the loop wraps it in a full chunk. `want` lists index,
  // id, type and function in that order, which is also the order of the positional form.
  struct Case {
    const char* name;
    const char* tool_call;
    ChunkToolCall want;
  };
  // Arguments arrive in fragments, so `{"a"` is kept as plain text and not parsed. The type may
  // also be written as an object whose one key is the variant name, with null as its value. The
  // largest index is 2^64 - 1, and trailing values of the positional form may be left out.
  const Case cases[] = {
      {"only index and arguments",
       R"({"index":0,"function":{"arguments":"{\"a\""}})",
       {0, std::nullopt, std::nullopt, ChunkToolFunction{std::nullopt, "{\"a\""}}},
      {"everything",
       R"({"function":{"name":"read_file","arguments":""},"type":"function","id":"c1","index":3})",
       {3, "c1", ChatToolType::Function, ChunkToolFunction{"read_file", ""}}},
      {"function null", R"({"index":1,"function":null})", {1, std::nullopt, std::nullopt, std::nullopt}},
      {"function null after blanks",
       "{\"index\":1,\"function\": \t\r\n null}",
       {1, std::nullopt, std::nullopt, std::nullopt}},
      {"type null", R"({"index":1,"type":null})", {1, std::nullopt, std::nullopt, std::nullopt}},
      {"type as object form",
       R"({"index":1,"type":{"function":null}})",
       {1, std::nullopt, ChatToolType::Function, std::nullopt}},
      {"largest index",
       R"({"index":18446744073709551615})",
       {18446744073709551615u, std::nullopt, std::nullopt, std::nullopt}},
      {"positional, one value", R"([2])", {2, std::nullopt, std::nullopt, std::nullopt}},
      {"positional, fourth value null", R"([2,"c",null,null])", {2, "c", std::nullopt, std::nullopt}},
      {"positional function",
       R"([2,null,"function",["n","a"]])",
       {2, std::nullopt, ChatToolType::Function, ChunkToolFunction{"n", "a"}}},
      {"undeclared keys skipped",
       R"({"index":0,"extra":{"index":"no"},"more":[1,2]})",
       {0, std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Closes what the prefix opened: the call list, the delta, the choice, the choices list and
    // the chunk.
    auto delta = only_delta(std::string(R"({"choices":[{"delta":{"tool_calls":[)") + c.tool_call + "]}}]}");
    ASSERT_TRUE(delta.tool_calls.has_value());
    // Asserted before the element is read, so a wrong count stops the test here.
    ASSERT_EQ(delta.tool_calls->size(), 1u);
    EXPECT_EQ(delta.tool_calls->at(0), c.want);
  }
}

TEST(ChatCompletionChunk, PositionalRecords) {
  // From the outside in: the chunk's only value is the choices list, which holds two choices. The
  // first is a delta `["hi"]`, whose first value is the content, followed by "stop"; the second
  // has just an empty delta object.
  auto chunk = read_chat_completion_chunk(R"([[[["hi"],"stop"],[{}]]])");
  ASSERT_EQ(chunk.choices.size(), 2u);
  EXPECT_EQ(chunk.choices[0].delta.content, "hi");
  EXPECT_EQ(chunk.choices[0].finish_reason, "stop");
  EXPECT_EQ(chunk.choices[1].delta, ChunkDelta{});
  EXPECT_EQ(chunk.choices[1].finish_reason, std::nullopt);
  // Here the forms are mixed: the chunk is an object, its one choice is an array, and that
  // choice's delta is an empty array.
  EXPECT_EQ(only_delta(R"({"choices":[[[]]]})"), ChunkDelta{});
}

// Common servers leave out a finished choice's "delta" and a tool-call
// piece's "index"; a null in their place is still refused.
TEST(ChatCompletionChunk, ReadsChoicesWithoutDeltaAndPiecesWithoutIndex) {
  const auto finished = read_chat_completion_chunk(R"({"choices":[{"index":0,"finish_reason":"stop"}]})");
  ASSERT_EQ(finished.choices.size(), 1u);
  EXPECT_EQ(finished.choices[0].delta, ChunkDelta{});
  EXPECT_EQ(finished.choices[0].finish_reason, "stop");
  // An empty array is a choice with every field left out, so it equals a default one.
  EXPECT_EQ(read_chat_completion_chunk(R"({"choices":[[]]})").choices.at(0), ChunkChoice{});

  // Two pieces without an index, one as an object and one as an empty array. Index stays unset
  // instead of becoming 0, so later code can tell "not given" from "the first call".
  auto unindexed = only_delta(R"({"choices":[{"delta":{"tool_calls":[{"id":"x"},[]]}}]})");
  ASSERT_TRUE(unindexed.tool_calls.has_value());
  EXPECT_EQ(*unindexed.tool_calls,
            (std::vector<ChunkToolCall>{{std::nullopt, "x", std::nullopt, std::nullopt},
                                        {std::nullopt, std::nullopt, std::nullopt, std::nullopt}}));

  // Only these two keys' absence is forgiven. A null in their place still has to raise an error,
  // whose wording is left open here.
  EXPECT_NE(read_message(read_chat_completion_chunk, R"({"choices":[{"delta":null}]})"), "<no error>");
  EXPECT_NE(
      read_message(read_chat_completion_chunk, R"({"choices":[{"delta":{"tool_calls":[{"index":null}]}}]})"),
      "<no error>");
}

TEST(ChatCompletionChunk, RefusesWhatIsNotAChunk) {
  struct Case {
    const char* name;
    const char* text;
    const char* message;
  };
  // Declared keys may not appear twice, even though undeclared ones are skipped. After an 'n'
  // where a function may stand, the reader expects the word null: other letters give "expected
  // ident", and text that stops there gives the EOF message. An empty positional chunk fails
  // because its one field, choices, is required.
  const Case cases[] = {
      {"no choices", R"({"usage":{"total_tokens":3}})", "missing field `choices`"},
      {"content twice", R"({"choices":[{"delta":{"content":"a","content":"b"}}]})",
       "duplicate field `content`"},
      {"choices twice", R"({"choices":[],"choices":[]})", "duplicate field `choices`"},
      {"unknown tool type", R"({"choices":[{"delta":{"tool_calls":[{"index":0,"type":"custom"}]}}]})",
       "unknown variant `custom`, expected `function`"},
      {"function as string", R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":"f"}]}}]})",
       "invalid type: string \"f\", expected struct ChunkToolFunction"},
      {"function as number", R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":1}]}}]})",
       "invalid type: integer `1`, expected struct ChunkToolFunction"},
      {"function as boolean", R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":true}]}}]})",
       "invalid type: boolean `true`, expected struct ChunkToolFunction"},
      {"function spelled nul", R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":nul}]}}]})",
       "expected ident"},
      {"function an n-word", R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":nothing}]}}]})",
       "expected ident"},
      {"text ends after n", R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":n)",
       "EOF while parsing a value"},
      {"empty positional chunk", "[]",
       "invalid length 0, expected struct ChatCompletionChunk with 1 element"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_message(read_chat_completion_chunk, c.text), c.message);
  }
}

TEST(ChatCompletionChunk, RefusesWrongTypesAndTrailingText) {
  // These must fail, but the wording is not fixed. 18446744073709551616 is one above the largest
  // index accepted earlier, `[[],1]` has a value too many for a chunk with one field, and two rows
  // have text after a complete chunk. The last row is an empty text.
  const char* cases[] = {
      R"({"choices":null})",
      R"({"choices":{}})",
      R"({"choices":[{"delta":null}]})",
      R"({"choices":[{"delta":{"content":5}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":null}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":-1}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":1.5}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":18446744073709551616}]}}]})",
      R"({"choices":[{"delta":{},"finish_reason":1}]})",
      R"({"choices":[{"delta":{}},{"delta":7}]})",
      R"({"choices":[]} {"choices":[]})",
      R"({"choices":[]}x)",
      R"([[],1])",
      R"("choices")",
      R"()",
  };
  for (const char* text : cases) {
    // The text itself names the row, since these cases carry no separate name.
    SCOPED_TRACE(text);
    EXPECT_NE(read_message(read_chat_completion_chunk, text), "<no error>");
  }
}

}  // namespace
}  // namespace kelvane::protocol
