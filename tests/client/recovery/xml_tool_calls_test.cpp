/*
 * Table-driven tests for reading tool calls out of XML-like text, from single values up to whole
 * calls. find_open_tag and extract_leaf_xml_fields turn text into a map from normalised names to
 * lists of values. build_fallback_tool_arguments fits such a map to one tool's schema, with the
 * help of alias lookup, value coercion and splitting of required names, which have tests of their
 * own. direct_xml_tool_calls_from_content covers the path from a tag named after a tool to a
 * finished call. Arguments are compared as compact JSON text with sorted keys.
 */
#include "client/recovery/xml_tool_calls.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../tool_fixtures.hpp"
#include "json/nlohmann_bridge.hpp"

namespace kelvane::client {
namespace {

using testing::fallback_call;
using testing::tool;

// The vectors are compared in order, and in each row the property's own name comes first, followed
// by its aliases. Aliases hang on the tool as well as the field: path has file_path and filepath
// under search, but stands alone under bash or an unknown tool.
TEST(FieldNameAliases, ToolSpecificNamesThenThePropertyItself) {
  struct Case {
    const char* tool;
    const char* field;
    std::vector<std::string_view> names;
  } cases[] = {
      {"bash", "command", {"command", "cmd"}},
      {"search", "pattern", {"pattern", "query"}},
      {"search", "path", {"path", "file_path", "filepath"}},
      {"apply_patch", "path", {"path", "file_path", "filepath"}},
      {"apply_patch", "patch", {"patch", "diff"}},
      {"bash", "path", {"path"}},
      {"read_file", "start_line", {"start_line"}},
      {"custom", "path", {"path"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + "." + c.field);
    EXPECT_EQ(field_name_aliases(c.tool, c.field), c.names);
  }
}

// Text that opens like an object or array is tried as JSON first, whatever the schema says, so [1,
// 2] under a string type becomes an array; {bad} doesn't parse and stays text. Integers must fit
// 64 signed bits: 9223372036854775808 is one too many and is kept as a string. One leading plus is
// accepted, so "  +7 " gives 7 but "+-5" stays text. A type given as an array, ["integer"], is not
// followed.
TEST(CoerceArgumentValue, FollowsTheSchemaTypeAndKeepsTextThatDoesNotFit) {
  struct Case {
    const char* raw;
    const char* schema;    // nullptr: no schema
    const char* expected;  // compact JSON
  } cases[] = {
      {"[1, 2]", R"({"type":"string"})", "[1,2]"},
      {" {\"a\": 1} ", nullptr, R"({"a":1})"},
      {"{bad}", R"({"type":"integer"})", R"("{bad}")"},
      {"42", R"({"type":"integer"})", "42"},
      {"  +7 ", R"({"type":"integer"})", "7"},
      {"-9223372036854775808", R"({"type":"integer"})", "-9223372036854775808"},
      {"9223372036854775808", R"({"type":"integer"})", R"("9223372036854775808")"},
      {"4.5", R"({"type":"integer"})", R"("4.5")"},
      {"+", R"({"type":"integer"})", R"("+")"},
      {"+-5", R"({"type":"integer"})", R"("+-5")"},
      {"-3", R"({"type":"number"})", "-3.0"},
      {"2.5e3", R"({"type":"number"})", "2500.0"},
      {".5", R"({"type":"number"})", "0.5"},
      {"5.", R"({"type":"number"})", "5.0"},
      {"inf", R"({"type":"number"})", "null"},
      {"-Infinity", R"({"type":"number"})", "null"},
      {"NaN", R"({"type":"number"})", "null"},
      {"1e400", R"({"type":"number"})", "null"},
      {"1e-400", R"({"type":"number"})", "0.0"},
      {"1e", R"({"type":"number"})", R"("1e")"},
      {"0x10", R"({"type":"number"})", R"("0x10")"},
      {"true", R"({"type":"boolean"})", "true"},
      {"false", R"({"type":"boolean"})", "false"},
      {"TRUE", R"({"type":"boolean"})", R"("TRUE")"},
      {"word", nullptr, R"("word")"},
      {"12", R"({"type":["integer"]})", R"("12")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    const nlohmann::json schema = c.schema ? nlohmann::json::parse(c.schema) : nlohmann::json();
    // Non-finite numbers appear as null in a JSON dump, which is why inf, NaN and the overflowing
    // 1e400 expect null. 1e-400 underflows to 0.0 instead. The dump also shows that "-3" under
    // type number became a float, -3.0.
    EXPECT_EQ(json::dump_compact(coerce_argument_value(c.raw, schema)), c.expected);
  }
}

// A tag with attributes, a space after the bracket or no name is not matched. Closing tags are
// passed over rather than ending the search, so "</a> then <b>" finds b.
TEST(FindOpenTag, MatchesBareOpenTagsOnly) {
  struct Case {
    const char* text;
    const char* name;  // nullptr: no match
  } cases[] = {
      {"x <path> y", "path"},      {"<file-path>", "file-path"}, {"<ns:name>", "ns:name"},
      {"</path>", nullptr},        {"< path>", nullptr},         {"<>", nullptr},
      {"<path a=\"1\">", nullptr}, {"</a> then <b>", "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto tag = find_open_tag(c.text, 0);
    if (c.name == nullptr) {
      EXPECT_FALSE(tag);
    } else {
      ASSERT_TRUE(tag);
      EXPECT_EQ(tag->name, c.name);
    }
  }
}

// A leaf is an element with no tag inside it. In <a><a>x</a></a> the outer element drops out and
// the inner one gives a single x. Names are lower-cased, with hyphen and colon turned into
// underscores, so <File-Path> and <FILE_PATH> feed one list in text order. The closing tag is
// matched before that step, so <Path>a</path> yields nothing. Values that are empty after trimming
// are left out.
TEST(ExtractLeafXmlFields, CollectsTrimmedLeafTextsUnderNormalisedNames) {
  struct Case {
    const char* name;
    std::string text;
    LeafFields expected;
  } cases[] = {
      {"outer element is not a leaf",
       "<tool_call><name>read_file</name><path> a.txt </path></tool_call>",
       {{"name", {"read_file"}}, {"path", {"a.txt"}}}},
      {"names normalised, values in order",
       "<File-Path>a</File-Path> and <FILE_PATH>b</FILE_PATH>",
       {{"file_path", {"a", "b"}}}},
      {"colon becomes underscore", "<ns:Name>v</ns:Name>", {{"ns_name", {"v"}}}},
      {"attribute tag and empty element ignored",
       "<path a=\"1\">x</path><path></path><path>  \n </path>",
       {}},
      {"unclosed open tag skipped", "<open>text <path>a</path>", {{"path", {"a"}}}},
      {"nested same name", "<a><a>x</a></a>", {{"a", {"x"}}}},
      {"closing tag of another case does not close", "<Path>a</path>", {}},
      {"unicode white space trimmed", "<path>\u00A0a b\u3000</path>", {{"path", {"a b"}}}},
      {"no tags", "plain text", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_leaf_xml_fields(c.text), c.expected);
  }
}

// Several values are joined into one list in order. Duplicates are kept, so "a,a" gives two
// entries; removing them would change the count that positional matching relies on.
TEST(SplitRequiredNames, SplitsAtCommasTrimsAndDropsEmptyPieces) {
  struct Case {
    std::vector<std::string> values;
    std::vector<std::string> expected;
  } cases[] = {
      {{"path, content"}, {"path", "content"}},
      {{" , path,,"}, {"path"}},
      {{"path", "old_text,new_text"}, {"path", "old_text", "new_text"}},
      {{"a,a"}, {"a", "a"}},
      {{"\u2003path\u00A0"}, {"path"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_required_names(c.values), c.expected);
  }
}

// An explicit arguments object wins, then parameters, then fields found by name or alias, and last
// the unnamed parameter values by position. Positions follow the required field if the text has
// one, otherwise the schema's required list: "content, path" with hello and a.txt puts hello into
// content. Arguments already found by name are not targets, so with path given, the lone parameter
// body goes to content. Three values for two targets assign nothing, and the required arguments
// are then missing.
TEST(BuildFallbackToolArguments, MapsFieldsOntoTheSchema) {
  const auto read_file = tool("read_file",
                              R"({"properties":{"path":{"type":"string"},"start_line":{"type":"integer"}},
                                  "required":["path"]})");
  const auto write_file =
      tool("write_file", R"({"properties":{"path":{},"content":{}},"required":["path","content"]})");
  const auto note = tool("note", R"({"properties":{"text":{"type":"string"}}})");
  const auto loose = tool("loose", R"({"type":"object"})");
  const auto bare = tool("bare", std::nullopt);
  struct Case {
    const char* name;
    // This refers to the tool definitions above, which must therefore outlive cases.
    const vesk_core::models::ChatToolDefinition& tool;
    LeafFields fields;
    std::optional<std::string> expected;
  } cases[] = {
      {"alias of path", read_file, {{"filepath", {"src/a.rs"}}}, R"({"path":"src/a.rs"})"},
      {"coerced by schema",
       read_file,
       {{"path", {"a"}}, {"start_line", {"12"}}},
       R"({"path":"a","start_line":12})"},
      {"explicit arguments object, keys sorted",
       read_file,
       {{"arguments", {R"({"start_line":3,"path":"a"})"}}},
       R"({"path":"a","start_line":3})"},
      {"explicit parameters when no arguments", bare, {{"parameters", {R"({"x":1})"}}}, R"({"x":1})"},
      {"explicit non-object falls through",
       read_file,
       {{"arguments", {"[1]"}}, {"path", {"p"}}},
       R"({"path":"p"})"},
      {"required argument missing", read_file, {{"other", {"x"}}}, std::nullopt},
      {"positional by schema required order",
       write_file,
       {{"parameter", {"a.txt", "hello"}}},
       R"({"content":"hello","path":"a.txt"})"},
      {"positional by the required field",
       write_file,
       {{"required", {"content, path"}}, {"parameter", {"hello", "a.txt"}}},
       R"({"content":"hello","path":"a.txt"})"},
      {"positional count mismatch", write_file, {{"parameter", {"a", "b", "c"}}}, std::nullopt},
      {"named arguments are not targets",
       write_file,
       {{"path", {"a.txt"}}, {"parameter", {"body"}}},
       R"({"content":"body","path":"a.txt"})"},
      {"single property takes the single parameter", note, {{"parameter", {"hi"}}}, R"({"text":"hi"})"},
      {"target outside the schema skipped", note, {{"required", {"zzz"}}, {"parameter", {"hi"}}}, "{}"},
      {"nothing required, nothing found", loose, {}, "{}"},
      {"no schema, no explicit arguments", bare, {{"path", {"a"}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty optional means no call can be built, while "{}" is a valid call without arguments.
    // The bare tool shows the first, as it has no schema to map path onto; loose shows the second.
    EXPECT_EQ(build_fallback_tool_arguments(c.tool, c.fields), c.expected);
  }
}

// Tags may be aliases: read stands for read_file, and ls and glob for list_files. A tag whose
// arguments can't be built doesn't end the search: <read_file>x</read_file> lacks path, so <ls>
// gives the call. In the "first tool wins" row read_file is chosen although <ls></ls> stands
// earlier in the text; it is also the first entry in tools.
TEST(DirectXmlToolCalls, FindsATagNamedAfterAnOfferedTool) {
  const std::vector<vesk_core::models::ChatToolDefinition> tools = {
      tool("read_file", R"({"properties":{"path":{"type":"string"}},"required":["path"]})"),
      tool("list_files", R"({"properties":{"path":{"type":"string"}}})"),
      tool("git_status", std::nullopt),
  };
  struct Case {
    const char* name;
    std::string text;
    std::vector<vesk_core::models::ChatToolCall> expected;
  } cases[] = {
      {"read alias wraps path",
       "<read><path>a.txt</path></read>",
       {fallback_call("read_file", R"({"path":"a.txt"})")}},
      {"tool tag around plain text", "<glob>everything</glob>", {fallback_call("list_files", "{}")}},
      {"no schema gives no call", "<git_status>now</git_status>", {}},
      {"first tool wins",
       "<ls></ls><read_file><path>b</path></read_file>",
       {fallback_call("read_file", R"({"path":"b"})")}},
      {"unclosed tool tag", "<read_file><path>a</path>", {}},
      {"required argument missing falls to next tag",
       "<read_file>x</read_file><ls>y</ls>",
       {fallback_call("list_files", "{}")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(direct_xml_tool_calls_from_content(c.text, tools), c.expected);
  }
  EXPECT_TRUE(direct_xml_tool_calls_from_content("<read><path>a</path></read>", {}).empty());
}

// No time limit is asserted; quadratic work would show as a very long run. The first text has
// 20000 different open tags and one closer, for t1, so looking ahead for a closer from each tag
// would reread the rest of the text 20000 times. The t1 element does close, but it holds other
// tags and is no leaf, hence the empty result.
TEST(ExtractLeafXmlFields, StaysQuickOnManyUnclosedOrNestedTags) {
  std::string unclosed;
  for (int i = 0; i < 20000; ++i) unclosed += "<t" + std::to_string(i) + ">";
  unclosed += "</t1>";
  EXPECT_TRUE(extract_leaf_xml_fields(unclosed).empty());

  // Here each tag has a closer, 20000 levels deep. Only the innermost element contains no tag, so
  // a single value is expected.
  std::string nested;
  for (int i = 0; i < 20000; ++i) nested += "<a>";
  nested += "leaf";
  for (int i = 0; i < 20000; ++i) nested += "</a>";
  EXPECT_EQ(extract_leaf_xml_fields(nested), (LeafFields{{"a", {"leaf"}}}));
}

}  // namespace
}  // namespace kelvane::client
