/*
 * Checks the JSON form of a CodeMapReport by writing a filled or nearly empty report and reading
 * it back. One helper takes a record through text to a JSON value and the other takes a value back
 * to a record, so a test can alter the value in between and see what the reader makes of it. The
 * cases cover key order, empty lists, unknown and repeated keys, the exact error texts for missing
 * or mistyped fields, and a path that cannot be encoded.
 */
#include "agentic/code_map/code_map_report.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>

#include "json/nlohmann_bridge.hpp"
#include "json/record.hpp"
#include "support/errors.hpp"
#include "time/timestamp.hpp"

namespace kelvane::agentic {
namespace {

using testing::error_of;

CodeMapReport sample_map() {
  CodeMapReport map;
  map.id = "map_0123456789abcdef0123456789abcdef";
  map.cwd = "/work/app";
  // 1,700,000,000 seconds are 19,675 whole days and 80,000 seconds, and 80,000 seconds are
  // 22:13:20, the time of day the value-form test expects.
  map.generated_at = time::Timestamp(std::chrono::seconds(1'700'000'000));
  map.project_kind = "rust";
  map.languages = {"rust"};
  map.manifests = {"Cargo.toml"};
  map.workflow_commands = {"cargo test"};
  map.files_sampled = {"Cargo.toml", "src/main.rs"};
  map.symbols = {SymbolSummary{.path = "src/main.rs", .line = 3, .name = "main", .kind = "fn"}};
  map.context_handles = {"ctx_1"};
  map.lsp_status = "off";
  return map;
}

/// The value form: the record as a JSON value, keys sorted.
nlohmann::json map_value_of(const CodeMapReport& map) {
  // Parsing is what sorts the keys, since nlohmann::json keeps its objects in an ordered map; the
  // writer's own key order does not show in tests that go through here.
  return nlohmann::json::parse(json::write_record(map));
}

CodeMapReport read_map_value(const nlohmann::json& value) {
  return json::read_record<CodeMapReport>(json::from_nlohmann(value));
}

TEST(CodeMapReport, ValueFormListsKeysSortedAndReadsBackEqual) {
  const CodeMapReport map = sample_map();
  const nlohmann::json value = map_value_of(map);
  EXPECT_TRUE(value.dump().starts_with(R"({"context_handles":["ctx_1"],"cwd":"/work/app",)")) << value.dump();
  EXPECT_TRUE(value.dump().ends_with(R"(,"workflow_commands":["cargo test"]})")) << value.dump();
  // The nested object is sorted as well: the sample sets path, line, name, kind, and they come out
  // as kind, line, name, path.
  EXPECT_EQ(value["symbols"][0].dump(), R"({"kind":"fn","line":3,"name":"main","path":"src/main.rs"})");
  EXPECT_EQ(value["generated_at"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(read_map_value(value), map);
}

TEST(CodeMapReport, EmptyListsAreWrittenAsEmptyArrays) {
  CodeMapReport map;
  map.id = "map_x";
  map.cwd = "/";
  const std::string text = json::write_record(map);
  EXPECT_EQ(text.find("null"), std::string::npos);
  for (const char* key :
       {"languages", "manifests", "workflow_commands", "files_sampled", "symbols", "context_handles"}) {
    // Searching for the key together with `:[]` tells an empty array from a key that was left out,
    // which the search for "null" would not notice.
    EXPECT_NE(text.find("\"" + std::string(key) + "\":[]"), std::string::npos) << key;
  }
  EXPECT_EQ(read_map_value(map_value_of(map)), map);
}

TEST(CodeMapReport, ReadingSkipsUnknownKeysAndTakesTheLastOfARepeatedKey) {
  nlohmann::json value = map_value_of(sample_map());
  value["added_by_a_newer_writer"] = {1, 2};
  EXPECT_EQ(read_map_value(value), sample_map());

  // Stored text that repeats "symbols" is parsed to a value holding the
  // second one.
  std::string text = map_value_of(sample_map()).dump();
  // Position 1 is just behind the opening brace and size() - 1 just before the closing one. The
  // text then holds "symbols" three times: empty, the sample's own, and the b.py entry that must
  // win.
  text.insert(1, R"("symbols":[],)");
  text.insert(text.size() - 1, R"(,"symbols":[{"path":"b.py","line":0,"name":"f","kind":"def"}])");
  const CodeMapReport read = read_map_value(nlohmann::json::parse(text));
  ASSERT_EQ(read.symbols.size(), 1u);
  EXPECT_EQ(read.symbols[0], (SymbolSummary{.path = "b.py", .line = 0, .name = "f", .kind = "def"}));
}

TEST(CodeMapReport, MissingAndMistypedFieldsFailToRead) {
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> change;
    std::string message;
  };
  const Case cases[] = {
      {"no context_handles", [](nlohmann::json& v) { v.erase("context_handles"); },
       "missing field `context_handles`"},
      {"first missing in declaration order",
       [](nlohmann::json& v) {
         // `lsp_status` is erased first and also sorts first, so a message naming `project_kind`
         // shows that the reader goes by neither of those orders.
         v.erase("lsp_status");
         v.erase("project_kind");
       },
       "missing field `project_kind`"},
      {"symbol without line", [](nlohmann::json& v) { v["symbols"][0].erase("line"); },
       "missing field `line`"},
      {"negative line", [](nlohmann::json& v) { v["symbols"][0]["line"] = -1; },
       "invalid value: integer `-1`, expected u64"},
      {"fractional line", [](nlohmann::json& v) { v["symbols"][0]["line"] = 3.5; },
       "invalid type: floating point `3.5`, expected u64"},
      {"cwd not a string", [](nlohmann::json& v) { v["cwd"] = 1; },
       "invalid type: integer `1`, expected path string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new value for each case keeps one case's damage out of the next.
    nlohmann::json value = map_value_of(sample_map());
    c.change(value);
    EXPECT_EQ(std::string(error_of([&] { read_map_value(value); }).what()), c.message);
  }
}

TEST(CodeMapReport, ACwdThatIsNotUtf8CannotBeWritten) {
  CodeMapReport map = sample_map();
  // The byte 0xff cannot occur in UTF-8, so a JSON string cannot carry this path and the writer
  // has to fail.
  map.cwd = std::string("/work/\xff");
  EXPECT_EQ(std::string(error_of([&] { json::write_record(map); }).what()),
            "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace kelvane::agentic
