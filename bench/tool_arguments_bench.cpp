// Streamed tool-call arguments as hostile and as ordinary servers send them:
// one call whose arguments arrive in many small fragments, each its own SSE
// event in its own body piece, fed through one chat stream attempt in
// process. The time must grow linearly with the size of the arguments:
// 8 MiB in 1 KB fragments and 800 KiB in 20-byte fragments (the usual shape
// of real streams) each take well under a second.
//
// Run by hand: build with -DKELVANE_BENCH=ON, then
//   build/<dir>/bench/tool_arguments_bench

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "client/streaming/chat_stream_attempt.hpp"

namespace {

using kelvane::client::ChatStreamAttempt;
using kelvane::client::StreamChatEvent;

/// A write_file call with about `argument_bytes` of content in fragments of
/// `fragment_bytes`, one SSE event each.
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

void BM_ToolArgumentsInFragments(benchmark::State& state) {
  const auto argument_bytes = static_cast<std::size_t>(state.range(0));
  const auto fragment_bytes = static_cast<std::size_t>(state.range(1));
  const std::vector<std::string> pieces = argument_pieces(argument_bytes, fragment_bytes);
  std::vector<vesk_core::models::ChatToolDefinition> tools(1);
  tools[0].function.name = "write_file";
  tools[0].function.parameters = nlohmann::json::parse(
      R"({"type":"object","properties":{"path":{"type":"string"},"content":{"type":"string"}},"required":["path","content"]})");
  std::size_t events = 0;
  const kelvane::client::StreamChatCallback on_event = [&](StreamChatEvent e) {
    benchmark::DoNotOptimize(e);
    ++events;
  };
  for (auto _ : state) {
    const auto now = ChatStreamAttempt::Clock::now();
    ChatStreamAttempt attempt(tools, on_event, std::chrono::seconds(120), now);
    std::optional<kelvane::client::StreamedAssistantResponse> reply;
    for (const auto& piece : pieces) {
      reply = attempt.push_piece(piece, now);
      if (reply) break;
    }
    if (!reply || reply->tool_calls.size() != 1 ||
        reply->tool_calls[0].function.arguments.size() < argument_bytes)
      state.SkipWithError("call not assembled");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(argument_bytes));
  state.counters["fragments"] = static_cast<double>(pieces.size());
  state.counters["events_per_run"] =
      static_cast<double>(events) / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
}

// 8 MiB in 1 KB fragments, 800 KiB in 20-byte fragments, and smaller sizes
// of each shape to show the growth.
BENCHMARK(BM_ToolArgumentsInFragments)
    ->Args({1 << 20, 1024})
    ->Args({8 << 20, 1024})
    ->Args({100 << 10, 20})
    ->Args({800 << 10, 20})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
