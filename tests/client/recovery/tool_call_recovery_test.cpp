/*
 * Table-driven tests for recovering tool calls that a model wrote into its reply text. The small
 * scanners come first: fence stripping, the end of a JSON string, the end of a balanced container,
 * the bracketed marker and the lookup of one field in JSON-like text. The later tests send whole
 * replies through fallback_tool_calls_from_content together with the tools from agent_tools, and
 * compare the resulting calls or check that hostile input throws nothing. Offsets are byte
 * positions, and a text that yields nothing gives an empty optional or an empty vector.
 */
#include "client/recovery/tool_call_recovery.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "../tool_fixtures.hpp"
#include "json/nlohmann_bridge.hpp"

namespace kelvane::client {
namespace {

using testing::agent_tools;
using testing::fallback_call;
using vesk_core::models::ChatToolCall;

// Surrounding white space is trimmed even without a fence, and Unicode spaces such as U+00A0 and
// U+3000 count as white space. The fence goes only when a closing one ends the text: a missing
// closer, or words after it as in "``` trailing", leave the fence lines in place. The info word
// "json" is dropped with its line.
TEST(StripMarkdownFences, RemovesOnlyACompleteFence) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"  plain text \n", "plain text"},
      {"```json\n{\"a\":1}\n```", "{\"a\":1}"},
      {"\n```\nline1\nline2\n```  \n", "line1\nline2"},
      {"```json\r\nline1\r\nline2\r\n```", "line1\nline2"},
      {"```\n\n```", ""},
      {"```json\n{\"a\":1}", "```json\n{\"a\":1}"},
      {"```\nabc\ndef", "```\nabc\ndef"},
      {"```\nabc\n``` trailing", "```\nabc\n``` trailing"},
      {"``", "``"},
      {"\u00A0```\ncode\n```\u3000", "code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The CRLF case yields "line1\nline2", which is not a contiguous slice of its input, so a
    // returned view may need this buffer. It has to stay alive until the comparison is done.
    std::string storage;
    EXPECT_EQ(detail::strip_markdown_fences_view(c.text, storage), c.expected);
  }
}

// The result is the index of the closing quote, counted in bytes from the opening one. In "a\"b"x
// the quote at 3 is escaped, so the answer is 5; in "a\\"b the two backslashes pair up, so the
// quote at 4 does close. The accented letter takes two bytes in UTF-8, which puts its closing
// quote at 3 rather than 2.
TEST(FindJsonStringEnd, SkipsEscapedQuotes) {
  struct Case {
    const char* text;
    std::optional<std::size_t> expected;
  } cases[] = {
      {R"("abc")", 4},           {R"("a\"b"x)", 5},      {R"("a\\"b)", 4},
      {R"("abc)", std::nullopt}, {R"(")", std::nullopt}, {"\"\u00e9\"", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(find_json_string_end(c.text), c.expected);
  }
}

// The result is the index of the closing bracket, counted from the start of the text and not from
// the opening bracket: ab{"x":1}tail opens at 2 and gives 8. Brackets inside strings don't count,
// so {"a":"}"} also gives 8, not 6. Bracket kinds must match: in {"a":[1}} a brace meets an open
// square bracket, and the result is empty.
TEST(FindBalancedJsonEnd, FindsTheBracketClosingTheFirstContainer) {
  struct Case {
    const char* text;
    std::optional<std::size_t> expected;
  } cases[] = {
      {R"({"a":"}"})", 8}, {R"({"a":[1}})", std::nullopt}, {"}{", std::nullopt}, {"", std::nullopt},
      {"{", std::nullopt}, {R"(ab{"x":1}tail)", 8},        {"[1,[2]] rest", 6},  {R"({"a":"\"}"} x)", 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(find_balanced_json_end(c.text), c.expected);
  }
}

// The id between colon and bracket must not be empty but may span lines, and the tag is
// case-sensitive. White space before the name may include line breaks and Unicode spaces. The name
// ends at the first character that can't belong to it, so read.file gives "read". In the last case
// "nope" is returned although a later marker names a real tool: the scanner knows nothing of the
// offered tools.
TEST(BracketToolCallMarker, MatchesTheFirstMarkerAndItsName) {
  struct Case {
    std::string text;
    const char* name;  // nullptr: no match
  } cases[] = {
      {"see [tool_call: 1] read_file(", "read_file"},
      {"[tool_call:x]\n  list_files (", "list_files"},
      {"[tool_call:1]\u00A0\u2003read_file", "read_file"},
      {"[tool_call:] read_file", nullptr},
      {"[tool_call:a] read.file", "read"},
      {"[tool_call:line\nbreak] bash", "bash"},
      {"[TOOL_CALL:1] read_file", nullptr},
      {"[tool_call:1] nope [tool_call:2] read_file", "nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto marker = find_bracket_tool_call_marker(c.text);
    if (c.name == nullptr) {
      EXPECT_FALSE(marker);
    } else {
      // ASSERT leaves the test at once, so the empty optional is not dereferenced on the next
      // line; the remaining cases are then not run.
      ASSERT_TRUE(marker);
      EXPECT_EQ(marker->name, c.name);
    }
  }
}

TEST(BracketToolCallMarker, SharedSafelyByConcurrentFirstUses) {
  std::vector<std::thread> threads;
  // Each thread writes its own int, which is a separate memory location, so no lock is needed. A
  // vector<bool> would pack the flags into shared words and turn these writes into a data race.
  std::vector<int> found(8, 0);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back(
        [&found, i] { found[i] = find_bracket_tool_call_marker("[tool_call:1] bash(") ? 1 : 0; });
  }
  // Joining first makes the threads' writes visible to the comparison and keeps found alive while
  // they run.
  for (auto& t : threads) t.join();
  EXPECT_EQ(found, std::vector<int>(8, 1));
}

// Coercion by schema touches bare values only: 12 becomes an integer, while "12" stays a string
// under the same integer schema. A bare word ends at the comma and is trimmed, so "fast , " gives
// "fast". When a string can't be decoded, as with \q, its raw text is kept and the dump doubles
// the backslash. A value that is empty, unbalanced or unterminated gives no result instead of a
// partial one.
TEST(ExtractJsonLikeFieldValue, ReadsStringsContainersAndBareWords) {
  const nlohmann::json integer = {{"type", "integer"}};
  struct Case {
    const char* name;
    std::string text;
    const char* field;
    // The nlohmann::json() temporaries in the table live as long as cases, because brace
    // initialisation of an aggregate extends them. Giving Case a constructor would end that and
    // leave dangling references.
    const nlohmann::json& schema;
    std::optional<std::string> expected;  // compact JSON
  } cases[] = {
      {"quoted string decoded", R"(, "path" : "a\nb")", "path", integer, R"("a\nb")"},
      {"quoted digits stay a string", R"("start_line":"12")", "start_line", integer, R"("12")"},
      {"bare integer coerced", R"("start_line": 12})", "start_line", integer, "12"},
      {"bare word up to comma", R"("mode": fast , "x": 1)", "mode", nlohmann::json(), R"("fast")"},
      {"invalid escape kept raw", R"("path": "a\qb")", "path", nlohmann::json(), R"("a\\qb")"},
      {"object value", R"("args": {"a": [1, "}"]} tail)", "args", nlohmann::json(), R"({"a":[1,"}"]})"},
      {"unbalanced object", R"("args": {"a": 1)", "args", nlohmann::json(), std::nullopt},
      {"unterminated string", R"("path": "abc)", "path", nlohmann::json(), std::nullopt},
      {"unicode white space around colon", "\"path\"\u00A0:\u2003\"x\"", "path", nlohmann::json(), R"("x")"},
      {"first occurrence without colon skipped", R"("path" is "path": "y")", "path", nlohmann::json(),
       R"("y")"},
      {"missing field", R"("other": 1)", "path", nlohmann::json(), std::nullopt},
      {"empty bare value", R"("path": ,)", "path", nlohmann::json(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto value = extract_json_like_field_value(c.text, c.field, c.schema);
    // Comparing the compact dump keeps the JSON type visible: the string prints as "12" with
    // quotes, the number as 12. A missing value stays distinct from a JSON null.
    EXPECT_EQ(value ? std::optional(json::dump_compact(*value)) : std::nullopt, c.expected);
  }
}

// Each row expects one call or none. The written form decides how strict the reader is: whole JSON
// needs arguments as an object, so a string there gives no call, and JSON-like text reads only the
// fields after the name. Argument keys come out sorted, so start_line before path in the input is
// still expected as path first. A call counts only if its name, or an alias such as <read>, leads
// to an offered tool.
TEST(FallbackToolCallsFromContent, RecoversEachWrittenForm) {
  const auto tools = agent_tools();
  struct Case {
    const char* name;
    std::string content;
    std::vector<ChatToolCall> expected;
  } cases[] = {
      {"whole JSON with name and arguments",
       R"({"name":"read_file","arguments":{"path":"src/main.rs"}})",
       {fallback_call("read_file", R"({"path":"src/main.rs"})")}},
      {"whole JSON inside a json fence",
       "```json\n{\"name\": \"read_file\", \"arguments\": {\"path\": \"src/main.rs\"}}\n```",
       {fallback_call("read_file", R"({"path":"src/main.rs"})")}},
      {"tool_calls array: first element naming an offered tool",
       R"({"tool_calls":[{"name":"nope","arguments":{}},{"name":"read_file","parameters":{"path":"b"}}]})",
       {fallback_call("read_file", R"({"path":"b"})")}},
      {"repeated keys: the later one counts, at every depth",
       R"({"name":"nope","arguments":{"path":"a"},"name":"read_file","arguments":{"path":"b","path":"c"}})",
       {fallback_call("read_file", R"({"path":"c"})")}},
      {"tool_calls object",
       R"({"tool_calls":{"name":"bash","arguments":{"command":"ls"}}})",
       {fallback_call("bash", R"({"command":"ls"})")}},
      {"tool_protocol",
       R"({"tool_protocol":{"search":{"pattern":"x"}}})",
       {fallback_call("search", R"({"pattern":"x"})")}},
      {"key named after a tool",
       R"({"read_file":{"path":"c"}})",
       {fallback_call("read_file", R"({"path":"c"})")}},
      {"keys sorted",
       R"({"name":"read_file","arguments":{"start_line":5,"path":"a"}})",
       {fallback_call("read_file", R"({"path":"a","start_line":5})")}},
      {"arguments given as a string", R"({"name":"read_file","arguments":"{\"path\":\"a\"}"})", {}},
      {"chat-completions shape is not a whole-JSON call",
       R"({"tool_calls":[{"id":"x","type":"function","function":{"name":"read_file","arguments":"{\"path\":\"a\"}"}}]})",
       {}},
      {"JSON-like text, source file content taken raw",
       R"(Sure: {"name":"write_file","path":"src/main.rs","content":"fn main() { println!(\"hi\"); }"})",
       {fallback_call("write_file",
                      R"({"content":"fn main() { println!(\"hi\"); }\"}","path":"src/main.rs"})")}},
      {"JSON-like text, other content read as a string",
       R"(Sure: {"name":"write_file","path":"notes.txt","content":"a { b } \"c\""})",
       {fallback_call("write_file", R"({"content":"a { b } \"c\"","path":"notes.txt"})")}},
      {"JSON-like bare integer coerced",
       R"(Reading {"name":"read_file","path":"a.txt","start_line": 12})",
       {fallback_call("read_file", R"({"path":"a.txt","start_line":12})")}},
      {"JSON-like quoted integer stays a string",
       R"(Reading {"name":"read_file","path":"a.txt","start_line":"12"})",
       {fallback_call("read_file", R"({"path":"a.txt","start_line":"12"})")}},
      {"JSON-like path alias",
       R"(x {"name": "read_file", "file_path": "b.txt"})",
       {fallback_call("read_file", R"({"path":"b.txt"})")}},
      {"JSON-like fields before the name are not seen", R"(x {"path": "a.txt", "name": "read_file"})", {}},
      {"JSON-like unicode white space around the name",
       "x {\"name\"\u00A0:\u2003\"read_file\", \"path\": \"a\"}",
       {fallback_call("read_file", R"({"path":"a"})")}},
      {"bracketed marker with parenthesised object",
       R"(Ok [tool_call:1] read_file({"path": "a.txt"}))",
       {fallback_call("read_file", R"({"path":"a.txt"})")}},
      {"bracketed marker without parenthesis", R"(Ok [tool_call:1] read_file {"path": "a.txt"})", {}},
      {"bracketed marker: only the first counts",
       R"(Ok [tool_call:1] nope({}) [tool_call:2] read_file({"path":"a"}))",
       {}},
      {"XML-like call element",
       "<tool_call><tool_name>read_file</tool_name><path>a.txt</path></tool_call>",
       {fallback_call("read_file", R"({"path":"a.txt"})")}},
      {"XML-like name element",
       "<call><name> search </name><query>needle</query></call>",
       {fallback_call("search", R"({"pattern":"needle"})")}},
      {"XML-like tool tag",
       "Let me look.\n<read><file_path>x.rs</file_path></read>",
       {fallback_call("read_file", R"({"path":"x.rs"})")}},
      {"ordinary prose", "The answer is 42.", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fallback_tool_calls_from_content(c.content, tools), c.expected);
  }
  // The same form is recovered in the table above, so the empty list of tools alone is what
  // rejects it here.
  EXPECT_TRUE(
      fallback_tool_calls_from_content(R"({"name":"read_file","arguments":{"path":"a"}})", {}).empty());
}

// Only the absence of an exception is checked, not what is recovered. The 200000 open brackets
// also guard against recursion per level: a stack overflow would end the whole test process
// instead of throwing something the macro could catch.
TEST(FallbackToolCallsFromContent, TrickyTextNeverFails) {
  const auto tools = agent_tools();
  // An opening quote followed by 1 MiB of text and no closing quote, so a search for the string's
  // end runs through all of it.
  const std::string huge_string = "\"" + std::string(1 << 20, 'x');
  std::string deep(200000, '[');
  std::string tags;
  for (int i = 0; i < 5000; ++i) tags += "<path><a" + std::to_string(i) + ">";
  const std::string inputs[] = {
      deep,
      "{\"name\":\"read_file\",\"arguments\":" + deep,
      "{\"name\":\"read_file\",\"path\":" + huge_string,
      "{\"name\":\"write_file\",\"path\":\"a.rs\",\"content\":",
      "[tool_call:" + std::string(100000, 'a'),
      "[tool_call:1] read_file(" + deep,
      tags,
      "<read_file><path>a</path>",
      "\xff\xfe\"name\":\"read_file\" \xc3",
      "```\n```\n```",
      std::string("\0\"name\"\0:\0", 10),
  };
  for (const auto& input : inputs) {
    // Some inputs exceed a hundred thousand characters, so the trace shows just the first 40.
    SCOPED_TRACE(input.substr(0, 40));
    EXPECT_NO_THROW(fallback_tool_calls_from_content(input, tools));
  }
}

}  // namespace
}  // namespace kelvane::client
