/*
 * Follows a tool's arguments from text to typed record. parse_tool_arguments turns the text into
 * JSON, or into a JSON string of the text itself when it does not parse; read_tool_arguments then
 * fills a record or throws an Error with one message; parse_tool_arguments_as adds the caller's
 * context above that message. Most tests are tables run through read_args_text and check_cases,
 * which compare either the record or the exact message.
 */
#include "controller/tool_calls/tool_arguments.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <variant>

#include "support/errors.hpp"

namespace kelvane::controller {
namespace {

using kelvane::testing::error_of;

/// The record read from argument text, or the reader's message.
template <class R>
std::variant<R, std::string> read_args_text(const char* arguments) {
  try {
    // Broken JSON does not fail in the inner call. It reaches the reader as a string, so "{query:"
    // is reported as a wrong type and not as a syntax error.
    return read_tool_arguments<R>(parse_tool_arguments(arguments));
  } catch (const Error& e) {
    EXPECT_EQ(e.chain().size(), 1u) << "a reader error is its message alone";
    return std::string(e.what());
  }
}

// The type of expected decides what a row demands: a record means the read must succeed, a string
// means it must fail with that message.
template <class R>
struct ArgsCase {
  const char* name;
  const char* arguments;
  std::variant<R, std::string> expected;
};

// ASSERT returns from this function, so a row that yields the wrong kind of outcome ends the
// table, while a mere difference in value lets the later rows run.
template <class R, std::size_t N>
void check_cases(const ArgsCase<R> (&cases)[N]) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = read_args_text<R>(c.arguments);
    if (const auto* message = std::get_if<std::string>(&c.expected)) {
      // std::get throws on the wrong alternative, so the kind is settled before the value is taken
      // out.
      ASSERT_TRUE(std::holds_alternative<std::string>(got)) << "read although it should fail";
      EXPECT_EQ(std::get<std::string>(got), *message);
    } else {
      // The streamed message is evaluated when the assertion fails, and then got does hold the
      // string.
      ASSERT_TRUE(std::holds_alternative<R>(got)) << std::get<std::string>(got);
      EXPECT_TRUE(std::get<R>(got) == std::get<R>(c.expected));
    }
  }
}

// An absent and a null limit read alike, and 0 passes because the reader checks types and not
// ranges. Numbers are not coerced from strings or fractions. In the array form the fields go by
// position and a trailing optional one may be left out. Elements are read before the length is
// judged, so ["q",-1,2] reports the -1 and not the surplus element.
TEST(ControllerToolArguments, SearchSessions) {
  using R = SearchSessionsArgs;
  const ArgsCase<R> cases[] = {
      {"query only", R"({"query":"q"})", R{"q", std::nullopt}},
      {"null limit", R"({"query":"q","limit":null})", R{"q", std::nullopt}},
      {"no range check", R"({"query":"q","limit":0})", R{"q", 0}},
      {"extra key ignored", R"({"query":"q","limit":5,"extra":{"x":[1]}})", R{"q", 5}},
      {"numeric string", R"({"query":"q","limit":"5"})", "invalid type: string \"5\", expected usize"},
      {"negative", R"({"query":"q","limit":-1})", "invalid value: integer `-1`, expected usize"},
      {"fraction", R"({"query":"q","limit":2.5})", "invalid type: floating point `2.5`, expected usize"},
      {"query not a string", R"({"query":null})", "invalid type: null, expected a string"},
      {"array with the required field only", R"(["q"])", R{"q", std::nullopt}},
      {"array whole", R"(["q",7])", R{"q", 7}},
      {"empty array", "[]", "invalid length 0, expected struct SearchSessionsArgs with 2 elements"},
      {"array too long", R"(["q",1,2])", "invalid length 3, expected fewer elements in array"},
      {"bad element before length", R"(["q",-1,2])", "invalid value: integer `-1`, expected usize"},
      {"a string", R"("q")", "invalid type: string \"q\", expected struct SearchSessionsArgs"},
      {"text that is not JSON",
       "{query:", "invalid type: string \"{query:\", expected struct SearchSessionsArgs"},
  };
  check_cases(cases);
}

// Three fields are required, and an empty handle list satisfies its field while a null or missing
// one does not. The mode must be a plain string in exact case. An array that stops before the mode
// reports the 2 elements it has against the 4 fields of the record, the optional one included.
TEST(ControllerToolArguments, RecursiveCall) {
  using R = RecursiveCallArgs;
  const auto execute = session::RecursiveCallMode::Execute;
  const ArgsCase<R> cases[] = {
      {"empty object", "{}", "missing field `query`"},
      {"no handle list", R"({"query":"q","mode":"analysis"})", "missing field `context_handle_ids`"},
      {"empty handle list", R"({"query":"q","context_handle_ids":[],"mode":"execute"})",
       R{"q", {}, execute, std::nullopt}},
      {"all fields", R"({"query":"q","context_handle_ids":["a","b"],"mode":"execute","expected_output":"o"})",
       R{"q", {"a", "b"}, execute, "o"}},
      {"mode case matters", R"({"query":"q","context_handle_ids":[],"mode":"Execute"})",
       "unknown variant `Execute`, expected `analysis` or `execute`"},
      {"mode as a map is refused", R"({"query":"q","context_handle_ids":[],"mode":{"execute":null}})",
       "invalid type: map, expected a string"},
      {"mode as a number", R"({"query":"q","context_handle_ids":[],"mode":1})",
       "invalid type: integer `1`, expected a string"},
      {"handle list as a string", R"({"query":"q","context_handle_ids":"h","mode":"analysis"})",
       "invalid type: string \"h\", expected a sequence"},
      {"null handle list", R"({"query":"q","context_handle_ids":null,"mode":"analysis"})",
       "invalid type: null, expected a sequence"},
      {"bad handle id", R"({"query":"q","context_handle_ids":["a",true],"mode":"analysis"})",
       "invalid type: boolean `true`, expected a string"},
      {"array form", R"(["q",["h"],"execute"])", R{"q", {"h"}, execute, std::nullopt}},
      {"array form short of the mode", R"(["q",["h"]])",
       "invalid length 2, expected struct RecursiveCallArgs with 4 elements"},
  };
  check_cases(cases);
}

TEST(ControllerToolArguments, CreateContextHandle) {
  using R = CreateContextHandleArgs;
  // A default record already has the kind file, as the first row shows. A missing kind must
  // therefore be an error, or arguments without one would quietly become a file handle.
  R file_only;
  R with_path;
  with_path.path = "src/a.rs";
  // In the array form, nulls hold the places of the unset fields before the command, so adding or
  // moving a field in the record shifts what a positional call means.
  R positional_command;
  positional_command.kind = context::ContextHandleKind::CommandOutput;
  positional_command.command = "curl x";
  // The matching row also passes "paths" as null, which leaves the field unset just as leaving it
  // out would.
  R spans;
  spans.kind = context::ContextHandleKind::FileSpan;
  spans.start_line = 3;
  spans.end_line = 9;
  spans.parent_handle_ids = std::vector<std::string>{"ctx_1"};
  // The kind is compared exactly, so a trailing blank makes it unknown instead of being trimmed.
  // Keys the record does not have are skipped with their whole value: the "kind" nested in "extra"
  // must not replace the outer one.
  const ArgsCase<R> cases[] = {
      {"kind alone", R"({"kind":"file"})", file_only},
      {"extra key holding an object",
       R"({"kind":"file","path":"src/a.rs","extra":{"kind":"command_output"}})", with_path},
      {"counts and lists",
       R"({"kind":"file_span","start_line":3,"end_line":9,"paths":null,"parent_handle_ids":["ctx_1"]})",
       spans},
      {"unknown kind", R"({"kind":"files"})",
       "unknown variant `files`, expected one of `file`, `file_span`, `file_set`, `search_results`, "
       "`git_diff`, "
       "`command_output`, `session_summary`"},
      {"kind with a trailing blank", R"({"kind":"command_output "})",
       "unknown variant `command_output `, expected one of `file`, `file_span`, `file_set`, "
       "`search_results`, "
       "`git_diff`, `command_output`, `session_summary`"},
      // A kind the gates could not see as a string must not read as one.
      {"kind as a map is refused", R"({"kind":{"command_output":null},"command":"curl x"})",
       "invalid type: map, expected a string"},
      {"missing kind", R"({"path":"a"})", "missing field `kind`"},
      {"array form", R"(["command_output",null,null,null,null,null,null,"curl x"])", positional_command},
      {"array too long", R"(["file",null,null,null,null,null,null,null,null,null,null,null,null])",
       "invalid length 13, expected fewer elements in array"},
      {"negative line", R"({"kind":"file_span","start_line":-3})",
       "invalid value: integer `-3`, expected usize"},
  };
  check_cases(cases);
}

TEST(ControllerToolArguments, Suggestions) {
  using M = SuggestMemoryArgs;
  // With both target and content absent, the error names target, the field declared first,
  // whatever the text contains. The target is read as free text, so "agent" passes here.
  const ArgsCase<M> memory_cases[] = {
      {"no reason", R"({"target":"user","content":"x"})", M{"user", "x", std::nullopt}},
      {"null reason", R"({"target":"user","content":"x","reason":null})", M{"user", "x", std::nullopt}},
      {"any target is read", R"({"target":"agent","content":"x","reason":"r"})", M{"agent", "x", "r"}},
      {"missing content", R"({"target":"user"})", "missing field `content`"},
      {"first missing in declaration order", R"({"reason":"r"})", "missing field `target`"},
      // Parsed arguments hold one value per key: the later one.
      {"repeated key", R"({"target":"user","content":"x","target":"memory"})",
       M{"memory", "x", std::nullopt}},
  };
  check_cases(memory_cases);

  using S = SuggestSkillArgs;
  // Wrong types are met in the order of the parsed object's sorted keys. "content" comes before
  // "title", so the error quotes 2 although the 1 stands first in the text.
  const ArgsCase<S> skill_cases[] = {
      {"required fields", R"({"skill_id":"s","title":"t","content":"c"})", S{"s", "t", "c", std::nullopt}},
      {"first bad key in byte order", R"({"title":1,"content":2,"skill_id":"s"})",
       "invalid type: integer `2`, expected a string"},
  };
  check_cases(skill_cases);
}

// Text that is not one complete JSON value comes back unchanged as a string, blanks included. That
// covers empty text and two objects in a row, where the first is not taken on its own. Valid JSON
// may have blanks around it.
TEST(ControllerToolArguments, ArgumentTextParsing) {
  struct Case {
    const char* text;
    nlohmann::json expected;
  } cases[] = {
      {"", nlohmann::json("")},
      {"  \n", nlohmann::json("  \n")},
      {"{}", nlohmann::json::object()},
      {" [1, \"a\"] ", nlohmann::json::array({1, "a"})},
      {R"({"a":1} {"b":2})", nlohmann::json(R"({"a":1} {"b":2})")},
      {R"({"path": "a", "limit": 3})", nlohmann::json{{"limit", 3}, {"path", "a"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_tool_arguments(c.text), c.expected);
  }
}

// The chain runs from the outermost message inwards, and what() returns the first of them. A
// caller that shows what() alone reports which arguments failed to parse, and needs chain() for
// the field at fault.
TEST(ControllerToolArguments, CallersPutTheirContextAboveTheMessage) {
  const Error e = error_of([] {
    parse_tool_arguments_as<SuggestMemoryArgs>(nlohmann::json{{"target", "user"}});
  });
  EXPECT_EQ(e.chain(), (std::vector<std::string>{"parse suggest_memory", "missing field `content`"}));
  // An empty array is too short for the required fields, so it fails in the reader and gets the
  // context of this record type, which has its own wording.
  const Error r = error_of([] { parse_tool_arguments_as<RecursiveCallArgs>(nlohmann::json::array()); });
  EXPECT_EQ(r.what(), std::string("parse recursive_call arguments"));
}

}  // namespace
}  // namespace kelvane::controller
