// Finalising a streamed reply must cost time in proportion to its length:
// compare the time per byte of a 1 MB and a 4 MB reply.

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "client/streaming/stream_finalize.hpp"
#include "client/streaming/streamed_reply.hpp"

namespace {

using kelvane::client::StreamedReply;
using vesk_core::models::ChatToolDefinition;

std::vector<ChatToolDefinition> tools() {
  auto make = [](std::string name, const char* schema) {
    ChatToolDefinition def;
    def.function.name = std::move(name);
    if (schema) def.function.parameters = nlohmann::json::parse(schema);
    return def;
  };
  return {
      make("read_file", R"({"properties":{"path":{},"start_line":{}},"required":["path"]})"),
      make("write_file", R"({"properties":{"path":{},"content":{}},"required":["path","content"]})"),
      make("search", R"({"properties":{"pattern":{},"path":{}},"required":["pattern"]})"),
      make("bash", R"({"properties":{"command":{}},"required":["command"]})"),
      make("git_status", nullptr),
  };
}

// Prose with some braces, quotes and tags, like a long model answer.
std::string prose(std::size_t bytes) {
  const std::string line = "Step: call {\"x\": [1, 2]} then <b>check</b> the \"result\" and move on.\n";
  std::string out;
  out.reserve(bytes + line.size());
  while (out.size() < bytes) out += line;
  out.resize(bytes);
  return out;
}

// JSON text of file contents with escapes, as a write_file call streams it.
std::string large_arguments(std::size_t bytes, const char* tail) {
  std::string out = R"({"path":"src/big.rs","content":")";
  const std::string line = R"(fn f() { let s = \"{[\"; println!(\"{}\", s); }\n)";
  while (out.size() < bytes) out += line;
  out += "\"}";
  out += tail;
  return out;
}

StreamedReply reply(std::size_t bytes, const char* tail) {
  StreamedReply r;
  r.content = prose(bytes / 2);
  kelvane::client::AccumulatedToolCall call;
  call.call.id = "call_0";
  call.call.function.name = "write_file";
  call.call.function.arguments = large_arguments(bytes / 2, tail);
  r.tool_calls.push_back(std::move(call));
  r.finish_reason = "tool_calls";
  return r;
}

void run(benchmark::State& state, const StreamedReply& source, std::size_t bytes) {
  const auto defs = tools();
  for (auto _ : state) {
    state.PauseTiming();
    StreamedReply copy = source;
    state.ResumeTiming();
    auto out = kelvane::client::finalize_stream_attempt(std::move(copy), defs);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["ns_per_byte"] =
      benchmark::Counter(static_cast<double>(state.iterations() * bytes),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Content plus one call with large valid arguments.
void BM_FinalizeContentAndLargeCall(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  run(state, reply(bytes, ""), bytes);
}

// The same with debris after the arguments: trimmed, then retargeted.
void BM_FinalizeTrimmedLargeCall(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  run(state, reply(bytes, "}}"), bytes);
}

// No structured call: the whole text goes through every extraction form.
void BM_FinalizeTextOnlyExtraction(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  StreamedReply r;
  r.content = prose(bytes) + R"( {"name":"read_file","path":"a.txt"})";
  run(state, r, bytes);
}

// Streaming side: the arguments arrive in 64-byte fragments and the calls
// are normalised for display after each one.
void BM_StreamArgumentsWithDisplay(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const auto defs = tools();
  const std::string args = large_arguments(bytes, "");
  for (auto _ : state) {
    StreamedReply r;
    for (std::size_t pos = 0; pos < args.size(); pos += 64) {
      kelvane::protocol::ChunkToolCall f;
      f.index = 0;
      f.function = kelvane::protocol::ChunkToolFunction{
          pos == 0 ? std::optional<std::string>("write_file") : std::nullopt, args.substr(pos, 64)};
      r.merge_tool_calls({std::move(f)});
      benchmark::DoNotOptimize(
          r.tool_calls[0].arguments_scan.complete_object(r.tool_calls[0].call.function.arguments));
    }
    auto shown = kelvane::client::normalize_tool_calls_for_display(r, defs);
    benchmark::DoNotOptimize(shown);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["ns_per_byte"] =
      benchmark::Counter(static_cast<double>(state.iterations() * bytes),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_FinalizeContentAndLargeCall)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FinalizeTrimmedLargeCall)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FinalizeTextOnlyExtraction)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamArgumentsWithDisplay)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
