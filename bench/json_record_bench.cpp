// Strict record reading and compact writing of typical chat messages against
// a plain nlohmann parse of the same text.

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"

namespace bench {

// Builds one fixed set of chat messages and times turning it into JSON text and back, by the
// record functions and by nlohmann. The trait specialisations tie the structs to their JSON keys
// and enum names. Data flows one way through lazily built statics: messages() feeds lines(), which
// holds each message as written JSON, and total_bytes() sums those lines. The benchmarks share
// these read-only, and one iteration covers the whole set, so their byte rates rest on the same
// total.
enum class Role { System, Developer, User, Assistant, Tool };
enum class ToolType { Function };

struct FunctionCall {
  std::string name;
  std::string arguments;
};

struct ToolCall {
  std::string id;
  ToolType type = ToolType::Function;
  FunctionCall function;
};

struct Message {
  Role role = Role::User;
  std::optional<std::string> content;
  std::optional<std::vector<ToolCall>> tool_calls;
  std::optional<std::string> tool_call_id;
};

}  // namespace bench

// The names stand in the order of the enumerators: Role::Tool has the value 4 and names[4] is
// "tool". Reordering one without the other would pair roles with wrong names.
template <>
struct kelvane::enums::EnumNames<bench::Role> {
  static constexpr std::array<std::string_view, 5> names{"system", "developer", "user", "assistant", "tool"};
};
template <>
struct kelvane::enums::EnumNames<bench::ToolType> {
  static constexpr std::array<std::string_view, 1> names{"function"};
};
template <>
struct kelvane::json::RecordTraits<bench::FunctionCall> {
  static constexpr std::string_view name = "ChatToolFunctionCall";
  static constexpr auto fields() {
    using R = bench::FunctionCall;
    return field_list(field("name", &R::name), field("arguments", &R::arguments));
  }
};
template <>
struct kelvane::json::RecordTraits<bench::ToolCall> {
  static constexpr std::string_view name = "ChatToolCall";
  static constexpr auto fields() {
    using R = bench::ToolCall;
    return field_list(field("id", &R::id), field("type", &R::type), field("function", &R::function));
  }
};
template <>
struct kelvane::json::RecordTraits<bench::Message> {
  static constexpr std::string_view name = "ChatMessage";
  static constexpr auto fields() {
    using R = bench::Message;
    return field_list(field("role", &R::role), field("content", &R::content),
                      field("tool_calls", &R::tool_calls), field("tool_call_id", &R::tool_call_id));
  }
};

namespace {

constexpr int kRecords = 100000;

// Cycles through four shapes by i % 4: user text, an assistant message with two tool calls, a tool
// result and plain assistant text. The content depends only on i, so each run measures the same
// data, with 25,000 messages of each shape.
std::vector<bench::Message> make_messages() {
  std::vector<bench::Message> out;
  out.reserve(kRecords);
  for (int i = 0; i < kRecords; ++i) {
    bench::Message m;
    switch (i % 4) {
      case 0:
        m.role = bench::Role::User;
        m.content = "Please look at src/module_" + std::to_string(i) +
                    ".cpp and fix the failing test; the error says \"expected 3, got 4\".";
        break;
      case 1:
        m.role = bench::Role::Assistant;
        m.content = "I'll read the file first.";
        // The arguments are themselves JSON text held in a string, so their quotes must be escaped
        // again when the message is written.
        m.tool_calls = std::vector<bench::ToolCall>{
            {"call_" + std::to_string(i),
             bench::ToolType::Function,
             {"read_file",
              R"({"path":"src/module_)" + std::to_string(i) + R"(.cpp","start_line":1,"end_line":200})"}},
            {"call_" + std::to_string(i) + "b",
             bench::ToolType::Function,
             {"run_command", R"({"command":"ctest --output-on-failure -R module"})"}}};
        break;
      case 2:
        m.role = bench::Role::Tool;
        // Answers the first call of the message just before: i = 6 gives "call_5", which i = 5
        // used as its id.
        m.tool_call_id = "call_" + std::to_string(i - 1);
        m.content =
            "#include <vector>\n\nint answer() {\n  return 4;  // \u00e9t\u00e9\n}\n\tline with tab\n";
        break;
      default:
        m.role = bench::Role::Assistant;
        m.content = "The function returned 4 instead of 3; I changed the constant and the test passes now.";
    }
    out.push_back(std::move(m));
  }
  return out;
}

const std::vector<bench::Message>& messages() {
  static const auto m = make_messages();
  return m;
}

// Written by the same record writer that is measured below, so the readers and parsers take its
// output as their input. The static is filled on the first call, which the reading benchmarks make
// before their timed loop.
const std::vector<std::string>& lines() {
  static const auto l = [] {
    std::vector<std::string> out;
    out.reserve(kRecords);
    for (const auto& m : messages()) out.push_back(kelvane::json::write_record(m));
    return out;
  }();
  return l;
}

std::int64_t total_bytes() {
  static const std::int64_t n = [] {
    std::int64_t s = 0;
    for (const auto& l : lines()) s += static_cast<std::int64_t>(l.size());
    return s;
  }();
  return n;
}

void BM_WriteRecords(benchmark::State& state) {
  const auto& msgs = messages();
  std::string out;
  for (auto _ : state) {
    for (const auto& m : msgs) {
      // Emptied for each record because append_record adds to the string; reusing one buffer keeps
      // a fresh string per record out of the measurement.
      out.clear();
      kelvane::json::append_record(out, m);
      benchmark::DoNotOptimize(out.data());
    }
  }
  // This may be the first use of total_bytes(), which then writes all the lines. It comes after
  // the loop, so that work is not timed.
  state.SetBytesProcessed(state.iterations() * total_bytes());
}
BENCHMARK(BM_WriteRecords)->Unit(benchmark::kMillisecond);

void BM_ReadStrictRecords(benchmark::State& state) {
  const auto& ls = lines();
  for (auto _ : state) {
    for (const auto& l : ls) {
      auto m = kelvane::json::read_record<bench::Message>(l);
      benchmark::DoNotOptimize(m);
    }
  }
  state.SetBytesProcessed(state.iterations() * total_bytes());
}
BENCHMARK(BM_ReadStrictRecords)->Unit(benchmark::kMillisecond);

void BM_ParseBufferedValue(benchmark::State& state) {
  const auto& ls = lines();
  for (auto _ : state) {
    for (const auto& l : ls) {
      auto v = kelvane::json::parse(l);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetBytesProcessed(state.iterations() * total_bytes());
}
BENCHMARK(BM_ParseBufferedValue)->Unit(benchmark::kMillisecond);

void BM_ParsePlainNlohmann(benchmark::State& state) {
  const auto& ls = lines();
  for (auto _ : state) {
    for (const auto& l : ls) {
      auto j = nlohmann::json::parse(l);
      benchmark::DoNotOptimize(j);
    }
  }
  state.SetBytesProcessed(state.iterations() * total_bytes());
}
BENCHMARK(BM_ParsePlainNlohmann)->Unit(benchmark::kMillisecond);

void BM_WriteNlohmannDump(benchmark::State& state) {
  std::vector<nlohmann::json> docs;
  // Parsing happens before the loop, leaving only dump() to be timed. Storing the result as
  // nlohmann::json moves it into the sorted object type, so "content" is dumped before "role"
  // although the line has its fields in another order.
  for (const auto& l : lines()) docs.push_back(nlohmann::ordered_json::parse(l));
  for (auto _ : state) {
    for (const auto& d : docs) {
      auto s = d.dump();
      benchmark::DoNotOptimize(s.data());
    }
  }
  // The rate counts the bytes of lines(), not of the dumped strings, which keeps the base equal to
  // that of the other benchmarks.
  state.SetBytesProcessed(state.iterations() * total_bytes());
}
BENCHMARK(BM_WriteNlohmannDump)->Unit(benchmark::kMillisecond);

}  // namespace
