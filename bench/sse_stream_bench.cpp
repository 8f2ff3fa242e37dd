// A streamed reply fed through one chat stream attempt in process: event
// framing, chunk decoding, draft updates and finalisation, one token per
// body piece. Throughput is reported per byte of reply text; time per byte
// must stay flat as the reply grows (no rescans of what has arrived). The
// same for a tool call's arguments in small fragments.
//
// Run by hand: configure with -DKELVANE_BENCH=ON, build sse_stream_bench.

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/streaming/chat_stream_attempt.hpp"

namespace {

using kelvane::client::ChatStreamAttempt;
using kelvane::client::StreamChatEvent;

/// Feeds `pieces` to one fresh attempt, one body piece each, until it ends.
std::optional<kelvane::client::StreamedAssistantResponse> run_attempt(
    const std::vector<std::string>& pieces, std::span<const vesk_core::models::ChatToolDefinition> tools,
    const kelvane::client::StreamChatCallback& on_event) {
  const auto now = ChatStreamAttempt::Clock::now();
  ChatStreamAttempt attempt(tools, on_event, std::chrono::seconds(120), now);
  for (const auto& piece : pieces) {
    if (auto reply = attempt.push_piece(piece, now)) return reply;
  }
  return std::nullopt;
}

/// The one tool the argument benchmarks offer.
std::vector<vesk_core::models::ChatToolDefinition> write_file_tool() {
  std::vector<vesk_core::models::ChatToolDefinition> tools(1);
  tools[0].function.name = "write_file";
  tools[0].function.parameters = nlohmann::json::parse(
      R"({"type":"object","properties":{"path":{"type":"string"},"content":{"type":"string"}},"required":["path","content"]})");
  return tools;
}

/// One SSE frame per token of a reply of about `reply_bytes` bytes.
std::vector<std::string> token_pieces(std::size_t reply_bytes, std::size_t& content_bytes) {
  static const char* const kTokens[] = {"The ",       "quick ",      "brown ",      "fox ",    "jumps ",
                                        "over ",      "the ",        "lazy ",       "dog",     ".\n",
                                        "Caf\u00e9 ", "na\u00efve ", "\"quoted\" ", "x = 42; "};
  std::vector<std::string> pieces;
  content_bytes = 0;
  for (std::size_t i = 0; content_bytes < reply_bytes; ++i) {
    const std::string token = kTokens[i % std::size(kTokens)];
    content_bytes += token.size();
    nlohmann::json chunk = {{"choices", {{{"index", 0}, {"delta", {{"content", token}}}}}}};
    pieces.push_back("data: " + chunk.dump() + "\n\n");
  }
  pieces.push_back("data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n");
  return pieces;
}

void BM_StreamReplyInTokenPieces(benchmark::State& state) {
  std::size_t content_bytes = 0;
  const std::vector<std::string> pieces =
      token_pieces(static_cast<std::size_t>(state.range(0)), content_bytes);
  std::size_t events = 0;
  const kelvane::client::StreamChatCallback on_event = [&](StreamChatEvent) { ++events; };
  for (auto _ : state) {
    const auto reply = run_attempt(pieces, {}, on_event);
    if (!reply || reply->content.size() != content_bytes) state.SkipWithError("reply not assembled");
    benchmark::DoNotOptimize(reply);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(content_bytes));
  std::size_t stream_bytes = 0;
  for (const auto& piece : pieces) stream_bytes += piece.size();
  state.counters["pieces"] = static_cast<double>(pieces.size());
  state.counters["stream_MB_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(stream_bytes) / 1e6,
                         benchmark::Counter::kIsRate);
  state.counters["ns_per_reply_byte"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(content_bytes),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_StreamReplyInTokenPieces)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

/// A write_file call with about `argument_bytes` of content in fragments of
/// `fragment_bytes`, one SSE event and body piece each.
std::vector<std::string> argument_pieces(std::size_t argument_bytes, std::size_t fragment_bytes) {
  std::vector<std::string> pieces;
  const auto fragment = [&](const nlohmann::json& call) {
    const nlohmann::json chunk = {{"choices", {{{"index", 0}, {"delta", {{"tool_calls", {call}}}}}}}};
    pieces.push_back("data: " + chunk.dump() + "\n\n");
  };
  fragment({{"index", 0},
            {"id", "call_1"},
            {"type", "function"},
            {"function", {{"name", "write_file"}, {"arguments", "{\"path\":\"a.txt\",\"content\":\""}}}});
  const std::string text(fragment_bytes, 'x');
  for (std::size_t sent = 0; sent < argument_bytes; sent += fragment_bytes)
    fragment({{"index", 0}, {"function", {{"arguments", text}}}});
  fragment({{"index", 0}, {"function", {{"arguments", "\"}"}}}});
  pieces.push_back("data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\n");
  return pieces;
}

/// Feeds `pieces` to a fresh attempt per iteration, the write_file tool
/// offered; `valid` judges each reply. `events_per_run` counts what the
/// caller is told.
template <class Valid>
void run_tool_call_attempts(benchmark::State& state, const std::vector<std::string>& pieces, Valid valid) {
  const auto tools = write_file_tool();
  std::size_t events = 0;
  const kelvane::client::StreamChatCallback on_event = [&](StreamChatEvent e) {
    benchmark::DoNotOptimize(e);
    ++events;
  };
  for (auto _ : state) {
    const auto reply = run_attempt(pieces, tools, on_event);
    if (!reply || !valid(*reply)) state.SkipWithError("calls not assembled");
  }
  state.counters["events_per_run"] =
      static_cast<double>(events) / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
}

/// Streamed tool-call arguments as hostile and as ordinary servers send
/// them: one call whose arguments arrive in many small fragments. The time
/// must grow linearly with their size: 8 MiB in 1 KB fragments and 800 KiB
/// in 20-byte fragments (the usual shape of real streams) each take well
/// under a second. `events_per_run` counts what the caller is told.
void BM_StreamToolArgumentsInFragments(benchmark::State& state) {
  const auto argument_bytes = static_cast<std::size_t>(state.range(0));
  const std::vector<std::string> pieces =
      argument_pieces(argument_bytes, static_cast<std::size_t>(state.range(1)));
  run_tool_call_attempts(state, pieces, [&](const kelvane::client::StreamedAssistantResponse& reply) {
    return reply.tool_calls.size() == 1 && reply.tool_calls[0].function.arguments.size() >= argument_bytes;
  });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(argument_bytes));
  state.counters["fragments"] = static_cast<double>(pieces.size());
}

// Each shape at an eighth of its size too, to show the growth, and the
// 8-byte fragments of a tokenizer that sends a few characters at a time.
BENCHMARK(BM_StreamToolArgumentsInFragments)
    ->Args({1 << 20, 1024})
    ->Args({8 << 20, 1024})
    ->Args({100 << 10, 20})
    ->Args({800 << 10, 20})
    ->Args({256 << 10, 8})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

/// `count` separate calls of a few bytes of arguments each, one SSE event
/// and body piece per call, as a hostile server may send them.
std::vector<std::string> separate_call_pieces(std::size_t count) {
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < count; ++i) {
    const nlohmann::json call = {{"index", i},
                                 {"id", "call_" + std::to_string(i)},
                                 {"type", "function"},
                                 {"function", {{"name", "write_file"}, {"arguments", "{}"}}}};
    const nlohmann::json chunk = {{"choices", {{{"index", 0}, {"delta", {{"tool_calls", {call}}}}}}}};
    pieces.push_back("data: " + chunk.dump() + "\n\n");
  }
  pieces.push_back("data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\n");
  return pieces;
}

/// A reply of very many separate tool calls: the time must grow linearly
/// with their number (doubling it doubles the time per run, the time per
/// call stays flat). `events_per_run` counts what the caller is told.
void BM_StreamManySeparateToolCalls(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const std::vector<std::string> pieces = separate_call_pieces(count);
  run_tool_call_attempts(state, pieces, [&](const kelvane::client::StreamedAssistantResponse& reply) {
    return reply.tool_calls.size() == count;
  });
  state.counters["s_per_call"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(count),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_StreamManySeparateToolCalls)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
