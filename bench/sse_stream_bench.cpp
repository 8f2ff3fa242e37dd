// A streamed reply fed through one chat stream attempt in process: event
// framing, chunk decoding, draft updates and finalisation, one token per
// body piece. Throughput is reported per byte of reply text; time per byte
// must stay flat as the reply grows (no rescans of what has arrived).

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "client/streaming/chat_stream_attempt.hpp"

namespace {

using kelvane::client::ChatStreamAttempt;
using kelvane::client::StreamChatEvent;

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
    const auto now = ChatStreamAttempt::Clock::now();
    ChatStreamAttempt attempt({}, on_event, std::chrono::seconds(120), now);
    std::optional<kelvane::client::StreamedAssistantResponse> reply;
    for (const auto& piece : pieces) {
      reply = attempt.push_piece(piece, now);
      if (reply) break;
    }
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

}  // namespace

namespace {

/// A write_file call whose arguments (about `argument_bytes`) arrive in
/// small fragments, one per piece: each fragment reports every call so far.
void BM_StreamToolArgumentsInPieces(benchmark::State& state) {
  const auto argument_bytes = static_cast<std::size_t>(state.range(0));
  std::vector<std::string> pieces;
  auto fragment = [&](const nlohmann::json& call) {
    nlohmann::json chunk = {{"choices", {{{"delta", {{"tool_calls", {call}}}}}}}};
    pieces.push_back("data: " + chunk.dump() + "\n\n");
  };
  fragment({{"index", 0},
            {"id", "call_1"},
            {"type", "function"},
            {"function", {{"name", "write_file"}, {"arguments", "{\"path\":\"a.txt\",\"content\":\""}}}});
  for (std::size_t sent = 0; sent < argument_bytes; sent += 8)
    fragment({{"index", 0}, {"function", {{"arguments", "abcdefg "}}}});
  fragment({{"index", 0}, {"function", {{"arguments", "\"}"}}}});
  pieces.push_back("data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\n");

  std::vector<vesk_core::models::ChatToolDefinition> tools(1);
  tools[0].function.name = "write_file";
  tools[0].function.parameters = nlohmann::json::parse(
      R"({"type":"object","properties":{"path":{"type":"string"},"content":{"type":"string"}},"required":["path","content"]})");
  const kelvane::client::StreamChatCallback on_event = [](StreamChatEvent e) { benchmark::DoNotOptimize(e); };
  for (auto _ : state) {
    const auto now = ChatStreamAttempt::Clock::now();
    ChatStreamAttempt attempt(tools, on_event, std::chrono::seconds(120), now);
    std::optional<kelvane::client::StreamedAssistantResponse> reply;
    for (const auto& piece : pieces) {
      reply = attempt.push_piece(piece, now);
      if (reply) break;
    }
    if (!reply || reply->tool_calls.size() != 1) state.SkipWithError("call not assembled");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(argument_bytes));
}

BENCHMARK(BM_StreamToolArgumentsInPieces)->Arg(64 << 10)->Arg(256 << 10)->Unit(benchmark::kMillisecond);

}  // namespace
