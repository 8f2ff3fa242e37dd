/*
 * Pins down how reading one session event line fails, down to the wording of the message. Faults
 * fall into two groups: those met while the line itself is parsed and its kind is found end with a
 * line and column, while those met later, when fields are taken from the buffered members, have no
 * position. Table entries go through line(), which fills in a valid time, then into
 * read_session_event(), and the error text is compared either whole or as a prefix followed by a
 * position. The remaining tests cover exact columns, broken JSON and the nesting limit.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <string_view>

#include "session/record/session_event.hpp"

namespace kelvane::session {
namespace {

// Builds a line from a template in which T stands for a valid time text.
std::string line(std::string_view tmpl) {
  // Example: {"kind":"error","at":@} becomes {"kind":"error","at":"2024-05-01T10:00:00Z"}.
  std::string out;
  for (char c : tmpl) {
    // Each '@' is replaced wherever it stands, even inside a JSON string, so a template cannot
    // carry a literal '@'. A template may use it more than once, as the over-long positional
    // verification run does for the event time and the run time.
    if (c == '@') {
      // The quotes are part of the replacement, so templates write @ bare. Quoting it there as
      // well would break the JSON.
      out += "\"2024-05-01T10:00:00Z\"";
    } else {
      out += c;
    }
  }
  return out;
}

// Shared by two tables that treat the message differently: for field faults it is the complete
// error, for line faults it is only the part before the position. An entry in the wrong table
// therefore fails even when its wording is right.
struct ErrorCase {
  // Shown by SCOPED_TRACE when a check fails. It is the only link from a failure back to its table
  // entry, so keep names distinct within a table.
  const char* name;
  const char* line;  // '@' stands for a valid quoted time text
  // For arrays that are too short, the length is the index of the first required element that is
  // missing, not the number given, and the kind is not counted. In
  // ["recursive_call_started",@,"r"] the time is element 0 and "r" element 1. Element 2, the
  // parent id, is optional and passes as absent, so the depth at index 3 is the first failure and
  // the message says length 3. In the same way the run ["c","d"] reports 3, because its category
  // may be absent. Arrays that are too long report their real length.
  const char* message;
};

// Faults found while the fields are taken from the buffered members: the
// message is exactly the text, with no position.
const ErrorCase kFieldErrors[] = {
    // Named form.
    {"missing content", R"({"kind":"user_message","at":@})", "missing field `content`"},
    {"missing at first", R"({"kind":"user_message"})", "missing field `at`"},
    {"null text", R"({"kind":"user_message","at":@,"content":null})",
     "invalid type: null, expected a string"},
    {"bad value before missing", R"({"kind":"user_message","content":5})",
     "invalid type: integer `5`, expected a string"},
    {"capital key is undeclared", R"({"kind":"user_message","at":@,"Content":"x"})",
     "missing field `content`"},
    {"duplicate equal values", R"({"kind":"user_message","at":@,"content":"a","content":"a"})",
     "duplicate field `content`"},
    {"duplicate after null",
     R"({"kind":"user_message","at":@,"content":"a","trace":null,"trace":{"call_tree_id":"t"}})",
     "duplicate field `trace`"},
    {"duplicate before bad value", R"({"kind":"tool_result","at":@,"content":"a","content":5})",
     "duplicate field `content`"},
    {"tool_calls null", R"({"kind":"assistant_message","at":@,"content":"a","tool_calls":null})",
     "invalid type: null, expected a sequence"},
    {"tool_calls object", R"({"kind":"assistant_message","at":@,"content":"a","tool_calls":{}})",
     "invalid type: map, expected a sequence"},
    {"bad tool call element",
     R"({"kind":"assistant_message","at":@,"content":"a","tool_calls":[{"id":"a","name":"b","arguments":1},5]})",
     "invalid type: integer `5`, expected struct ToolCallRecord"},
    {"missing arguments", R"({"kind":"tool_invocation","at":@,"call_id":"c","name":"n"})",
     "missing field `arguments`"},
    {"boolean as text",
     R"({"kind":"tool_result","at":@,"call_id":"c","name":"n","success":"true","content":""})",
     "invalid type: string \"true\", expected a boolean"},
    {"first missing in order", R"({"kind":"tool_result","at":@,"call_id":"c","name":"n"})",
     "missing field `success`"},
    {"required trace",
     R"({"kind":"recursive_call_started","at":@,"recursive_call_id":"r","recursive_depth":1,"mode":"analysis","query":"q"})",
     "missing field `trace`"},
    {"required trace null",
     R"({"kind":"context_handle_created","at":@,"handle_id":"h","handle_kind":"file","byte_size":1,"trace":null})",
     "invalid type: null, expected struct ExecutionTrace"},
    {"trace text", R"({"kind":"error","at":@,"message":"m","trace":"t"})",
     "invalid type: string \"t\", expected struct ExecutionTrace"},
    {"optional list null", R"({"kind":"recursive_call_started","at":@,"context_handle_ids":null})",
     "invalid type: null, expected a sequence"},
    {"list element not text", R"({"kind":"turn_interrupted","at":@,"interrupted_call_ids":["a",1]})",
     "invalid type: integer `1`, expected a string"},
    {"interrupted ids required", R"({"kind":"turn_interrupted","at":@})",
     "missing field `interrupted_call_ids`"},
    {"depth 256", R"({"kind":"recursive_call_started","at":@,"recursive_depth":256})",
     "invalid value: integer `256`, expected u8"},
    {"depth -1", R"({"kind":"recursive_call_finished","at":@,"recursive_depth":-1})",
     "invalid value: integer `-1`, expected u8"},
    {"depth 1.0", R"({"kind":"recursive_call_started","at":@,"recursive_depth":1.0})",
     "invalid type: floating point `1.0`, expected u8"},
    {"depth 1e30", R"({"kind":"recursive_call_started","at":@,"recursive_depth":1e30})",
     "invalid type: floating point `1e30`, expected u8"},
    {"byte_size -1",
     R"({"kind":"context_handle_created","at":@,"handle_id":"h","handle_kind":"k","byte_size":-1})",
     "invalid value: integer `-1`, expected u64"},
    {"byte_size fraction",
     R"({"kind":"context_handle_created","at":@,"handle_id":"h","handle_kind":"k","byte_size":1.5})",
     "invalid type: floating point `1.5`, expected u64"},
    {"workflow_count -1",
     R"({"kind":"repo_profile_loaded","at":@,"repo_root":"/r","repo_id":"i","workflow_count":-1})",
     "invalid value: integer `-1`, expected usize"},
    {"path not text", R"({"kind":"skill_saved","at":@,"skill_id":"s","path":1})",
     "invalid type: integer `1`, expected path string"},
    {"repo_root not text", R"({"kind":"repo_profile_updated","at":@,"repo_root":null})",
     "invalid type: null, expected path string"},
    {"interaction mode capital",
     R"({"kind":"interaction_mode_changed","at":@,"previous_mode":"Apply","mode":"plan"})",
     "unknown variant `Apply`, expected one of `plan`, `apply`, `review`"},
    {"busy mode unknown",
     R"({"kind":"busy_input_mode_changed","at":@,"previous_mode":"queued","mode":"queue"})",
     "unknown variant `queued`, expected `queue` or `interrupt`"},
    {"mode other enum's name", R"({"kind":"interaction_mode_changed","at":@,"previous_mode":{"queue":1}})",
     "unknown variant `queue`, expected one of `plan`, `apply`, `review`"},
    {"mode unit not 1", R"({"kind":"interaction_mode_changed","at":@,"previous_mode":{"review":1}})",
     "invalid type: integer `1`, expected unit"},
    {"mode empty map", R"({"kind":"interaction_mode_changed","at":@,"previous_mode":{}})",
     "invalid value: map, expected map with a single key"},
    {"mode two keys",
     R"({"kind":"interaction_mode_changed","at":@,"previous_mode":{"plan":null,"apply":null}})",
     "invalid value: map, expected map with a single key"},
    {"mode same key twice",
     R"({"kind":"interaction_mode_changed","at":@,"previous_mode":{"plan":null,"plan":null}})",
     "invalid value: map, expected map with a single key"},
    {"mode number", R"({"kind":"interaction_mode_changed","at":@,"previous_mode":1})",
     "invalid type: integer `1`, expected string or map"},
    {"mode true", R"({"kind":"interaction_mode_changed","at":@,"previous_mode":true})",
     "invalid type: boolean `true`, expected string or map"},
    {"mode null", R"({"kind":"interaction_mode_changed","at":@,"previous_mode":null})",
     "invalid type: null, expected string or map"},
    {"mode sequence", R"({"kind":"interaction_mode_changed","at":@,"previous_mode":["plan"]})",
     "invalid type: sequence, expected string or map"},
    {"recursive mode", R"({"kind":"recursive_call_started","at":@,"mode":"Analysis"})",
     "unknown variant `Analysis`, expected `analysis` or `execute`"},
    {"recursive mode blank", R"({"kind":"recursive_call_started","at":@,"mode":" analysis"})",
     "unknown variant ` analysis`, expected `analysis` or `execute`"},

    // Timestamps.
    {"at number", R"({"kind":"queued_prompt","at":5,"content":"x"})",
     "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
    {"at null", R"({"kind":"queued_prompt","at":null,"content":"x"})",
     "invalid type: null, expected an RFC 3339 formatted date and time string"},
    {"no offset", R"({"kind":"queued_prompt","at":"2024-05-01T10:00:00","content":"x"})",
     "premature end of input"},
    {"offset without minutes", R"({"kind":"queued_prompt","at":"2024-05-01T10:00:00+02","content":"x"})",
     "premature end of input"},
    {"no seconds", R"({"kind":"queued_prompt","at":"2024-05-01T10:00Z","content":"x"})",
     "input contains invalid characters"},
    {"trailing", R"({"kind":"queued_prompt","at":"2024-05-01T10:00:00Zx","content":"x"})", "trailing input"},
    {"month 13", R"({"kind":"queued_prompt","at":"2024-13-01T10:00:00Z","content":"x"})",
     "input is out of range"},
    {"hour 24", R"({"kind":"queued_prompt","at":"2024-05-01T24:00:00Z","content":"x"})",
     "input is out of range"},
    {"offset minutes 60", R"({"kind":"queued_prompt","at":"2024-05-01T10:00:00+02:60","content":"x"})",
     "input is out of range"},
    {"offset 24 hours", R"({"kind":"queued_prompt","at":"2024-05-01T10:00:00+24:00","content":"x"})",
     "input is out of range"},

    // Positional form.
    {"array short", R"(["user_message",@])",
     "invalid length 1, expected struct variant SessionEvent::UserMessage with 3 elements"},
    {"array kind only", R"(["user_message"])",
     "invalid length 0, expected struct variant SessionEvent::UserMessage with 3 elements"},
    {"array long", R"(["user_message",@,"a",null,{"x":1}])",
     "invalid length 4, expected 3 elements in sequence"},
    {"array short tool_result", R"(["tool_result",@,"c","n",true])",
     "invalid length 4, expected struct variant SessionEvent::ToolResult with 6 elements"},
    {"array short queued_prompt", R"(["queued_prompt",@])",
     "invalid length 1, expected struct variant SessionEvent::QueuedPrompt with 2 elements"},
    {"array long queued_prompt", R"(["queued_prompt",@,"hi",5])",
     "invalid length 3, expected 2 elements in sequence"},
    {"array skips optional", R"(["recursive_call_started",@,"r"])",
     "invalid length 3, expected struct variant SessionEvent::RecursiveCallStarted with 8 elements"},
    {"array bad element", R"(["queued_prompt",@,7])", "invalid type: integer `7`, expected a string"},

    // Nested records.
    {"trace empty", R"({"kind":"error","at":@,"message":"m","trace":{}})", "missing field `call_tree_id`"},
    {"trace empty array", R"({"kind":"error","at":@,"message":"m","trace":[]})",
     "invalid length 0, expected struct ExecutionTrace with 4 elements"},
    {"trace long array", R"({"kind":"error","at":@,"message":"m","trace":["t",null,null,0,{}]})",
     "invalid length 5, expected 4 elements in sequence"},
    {"trace id number", R"({"kind":"error","at":@,"message":"m","trace":{"call_tree_id":7}})",
     "invalid type: integer `7`, expected a string"},
    {"trace depth text first", R"({"kind":"error","at":@,"message":"m","trace":{"recursive_depth":"x"}})",
     "invalid type: string \"x\", expected u8"},
    {"trace depth 256",
     R"({"kind":"error","at":@,"message":"m","trace":{"call_tree_id":"t","recursive_depth":256}})",
     "invalid value: integer `256`, expected u8"},
    {"trace duplicate",
     R"({"kind":"error","at":@,"message":"m","trace":{"call_tree_id":"t","call_tree_id":"t"}})",
     "duplicate field `call_tree_id`"},
    {"tool call short", R"({"kind":"assistant_message","at":@,"content":"","tool_calls":[["a","b"]]})",
     "invalid length 2, expected struct ToolCallRecord with 3 elements"},
    {"tool call long", R"({"kind":"assistant_message","at":@,"content":"","tool_calls":[["a","b",1,2]]})",
     "invalid length 4, expected 3 elements in sequence"},
    {"tool call no arguments",
     R"({"kind":"assistant_message","at":@,"content":"","tool_calls":[{"id":"a","name":"b"}]})",
     "missing field `arguments`"},
    {"recovery missing kind",
     R"({"kind":"assistant_message","at":@,"content":"","protocol_recoveries":[{"detail":"d"}]})",
     "missing field `kind`"},
    {"recovery duplicate detail",
     R"({"kind":"assistant_message","at":@,"content":"","protocol_recoveries":[{"kind":"content_tool_call_fallback","detail":null,"detail":"x"}]})",
     "duplicate field `detail`"},
    {"recovery unknown kind",
     R"({"kind":"assistant_message","at":@,"content":"","protocol_recoveries":[{"kind":"CONTENT_TOOL_CALL_FALLBACK"}]})",
     "unknown variant `CONTENT_TOOL_CALL_FALLBACK`, expected one of `content_tool_call_fallback`, "
     "`empty_tool_call_name_dropped`, `tool_call_schema_retargeted`, `trailing_tool_arguments_trimmed`, "
     "`tool_call_echo_content_dropped`, `response_envelope_content_extracted`"},
    {"recovery empty array", R"({"kind":"assistant_message","at":@,"content":"","protocol_recoveries":[[]]})",
     "invalid length 0, expected struct ProtocolRecoveryEvent with 2 elements"},
    {"recovery long array",
     R"({"kind":"assistant_message","at":@,"content":"","protocol_recoveries":[["tool_call_schema_retargeted",null,1]]})",
     "invalid length 3, expected 2 elements in sequence"},
    {"recovery number", R"({"kind":"assistant_message","at":@,"content":"","protocol_recoveries":[1]})",
     "invalid type: integer `1`, expected struct ProtocolRecoveryEvent"},
    {"budget empty", R"({"kind":"recursive_call_finished","at":@,"budget_used":{}})",
     "missing field `total_recursive_calls`"},
    {"budget missing depth",
     R"({"kind":"recursive_call_finished","at":@,"budget_used":{"total_recursive_calls":1,"remaining_child_calls_for_parent":1,"remaining_total_calls":1}})",
     "missing field `remaining_depth`"},
    {"budget u32",
     R"({"kind":"recursive_call_finished","at":@,"budget_used":{"total_recursive_calls":4294967296}})",
     "invalid value: integer `4294967296`, expected u32"},
    {"budget u8 negative",
     R"({"kind":"recursive_call_finished","at":@,"budget_used":{"remaining_depth":-1}})",
     "invalid value: integer `-1`, expected u8"},
    {"budget short", R"({"kind":"recursive_call_finished","at":@,"budget_used":[1,2,3]})",
     "invalid length 3, expected struct RecursiveBudgetUsage with 4 elements"},
    {"budget null", R"({"kind":"recursive_call_finished","at":@,"budget_used":null})",
     "invalid type: null, expected struct RecursiveBudgetUsage"},
    {"run exit code too big", R"({"kind":"verification_run","at":@,"run":{"exit_code":2147483648}})",
     "invalid value: integer `2147483648`, expected i32"},
    {"run exit code too small", R"({"kind":"verification_run","at":@,"run":{"exit_code":-2147483649}})",
     "invalid value: integer `-2147483649`, expected i32"},
    {"run exit code float", R"({"kind":"verification_run","at":@,"run":{"exit_code":1.0}})",
     "invalid type: floating point `1.0`, expected i32"},
    {"run success text", R"({"kind":"verification_run","at":@,"run":{"success":"true"}})",
     "invalid type: string \"true\", expected a boolean"},
    {"run missing working_dir first",
     R"({"kind":"verification_run","at":@,"run":{"command":"c","success":true,"duration_ms":1,"stdout_summary":"","stderr_summary":""}})",
     "missing field `working_dir`"},
    {"run missing at",
     R"({"kind":"verification_run","at":@,"run":{"command":"c","working_dir":".","success":true,"duration_ms":1,"stdout_summary":"","stderr_summary":""}})",
     "missing field `at`"},
    {"run duplicate command", R"({"kind":"verification_run","at":@,"run":{"command":"c","command":"c"}})",
     "duplicate field `command`"},
    {"run duration negative", R"({"kind":"verification_run","at":@,"run":{"duration_ms":-1}})",
     "invalid value: integer `-1`, expected u64"},
    {"run profile version",
     R"({"kind":"verification_run","at":@,"run":{"source_profile_version":4294967296}})",
     "invalid value: integer `4294967296`, expected u32"},
    {"run category unknown", R"({"kind":"verification_run","at":@,"run":{"category":"unit"}})",
     "unknown variant `unit`, expected one of `test`, `lint`, `build`, `format`, `typecheck`, `smoke`"},
    {"run category capital", R"({"kind":"verification_run","at":@,"run":{"category":"Test"}})",
     "unknown variant `Test`, expected one of `test`, `lint`, `build`, `format`, `typecheck`, `smoke`"},
    {"run short array", R"({"kind":"verification_run","at":@,"run":["c","d"]})",
     "invalid length 3, expected struct VerificationRun with 10 elements"},
    {"run long array",
     R"({"kind":"verification_run","at":@,"run":["c",".",null,true,null,1,"","",@,null,1]})",
     "invalid length 11, expected 10 elements in sequence"},
    {"run at unparsable", R"({"kind":"verification_run","at":@,"run":{"at":"yesterday"}})",
     "input contains invalid characters"},
    {"run text", R"({"kind":"verification_run","at":@,"run":"ctest"})",
     "invalid type: string \"ctest\", expected struct VerificationRun"},
};

// Several entries hold two faults to fix which one wins. Members are handled in the order of the
// line, so a wrong value is reported before a missing field: "content":5 without "at" complains
// about the integer. A repeated key is reported before its second value is looked at, and an
// earlier null counts as the first occurrence. Missing fields come last, in declared order: a
// tool_result lacking both success and content names success. Undeclared keys are ignored, which
// is why "Content" ends as a missing `content`.
TEST(SessionEventRead, FieldFaultsGiveExactMessagesWithoutPosition) {
  // Absent and null are not the same for every member. An optional trace accepts null, but a list
  // that may be left out, such as tool_calls or context_handle_ids, rejects it with "expected a
  // sequence". A trace that the kind requires rejects null too, and names the struct it expected.
  for (const auto& c : kFieldErrors) {
    SCOPED_TRACE(c.name);
    // Number faults come in two wordings. An integer outside the range, such as 256 for a u8, is
    // an "invalid value", while any number with a fraction or exponent is an "invalid type", even
    // 1.0, which equals an integer. Mode fields accept a plain name or a map with a single key.
    // There the name is checked before its content: {"queue":1} fails on the unknown name,
    // {"review":1} gets past the name and fails because 1 is not a unit value.
    const auto result = read_session_event(line(c.line));
    // ASSERT leaves the test at once, so after an unexpected success the rest of the table is not
    // tried. A wrong message, checked below, lets the loop go on.
    ASSERT_FALSE(result) << "read succeeded";
    // Full equality also proves that no position was added. Time faults are covered by this as
    // well: text that stops early, like an offset of +02 without minutes, is "premature end of
    // input", while 10:00Z has a character where the seconds should begin and gives "invalid
    // characters". Month 13 or hour 24 is well formed but "out of range".
    EXPECT_EQ(result.error, c.message);
  }
}

// Faults found while the line itself is read carry the reader's position.
const ErrorCase kLineErrors[] = {
    {"no kind", R"({"at":@,"content":"x"})", "missing field `kind`"},
    {"empty array", R"([])", "missing field `kind`"},
    {"kind twice", R"({"kind":"user_message","at":@,"kind":"user_message","content":"x"})",
     "duplicate field `kind`"},
    {"kind twice, rest damaged", R"({"kind":"user_message","kind":)", "duplicate field `kind`"},
    {"kind number", R"({"kind":3})", "invalid type: integer `3`, expected variant identifier"},
    {"kind null in array", R"([null,@])", "invalid type: null, expected variant identifier"},
    {"top-level string", R"("abc")",
     "invalid type: string \"abc\", expected internally tagged enum SessionEvent"},
    {"top-level null", R"(null)", "invalid type: null, expected internally tagged enum SessionEvent"},
    {"top-level number", R"(12)", "invalid type: integer `12`, expected internally tagged enum SessionEvent"},
    {"top-level true", R"(true)",
     "invalid type: boolean `true`, expected internally tagged enum SessionEvent"},
    {"trailing object", R"({"kind":"queued_prompt","at":@,"content":"x"}{})", "trailing characters"},
};

// The tail of the unknown kind message, with the kinds in the order the reader lists them. Adding,
// renaming or moving a kind means changing this text too. The caller supplies "expected " in front
// of it.
const std::string kAllKinds =
    "one of `user_message`, `assistant_message`, `tool_invocation`, `tool_result`, `tool_output_chunk`, "
    "`recursive_call_started`, `recursive_call_finished`, `context_handle_created`, `model_changed`, "
    "`interaction_mode_changed`, `busy_input_mode_changed`, `queued_prompt`, `memory_suggested`, "
    "`memory_applied`, `memory_rejected`, `skill_loaded`, `skill_suggested`, `skill_saved`, "
    "`skill_rejected`, "
    "`run_lifecycle`, `turn_summary`, `approval_resolved`, `repo_profile_loaded`, `repo_profile_updated`, "
    "`verification_run`, `agentic_artifact_created`, `agentic_workstream_updated`, `cancellation_requested`, "
    "`cancellation_resolved`, `error`, `turn_interrupted`, `session_closed`";

bool has_position_suffix(const std::string& message, const std::string& text) {
  // Static, so the pattern is compiled once and reused for each table entry.
  static const std::regex suffix(" at line [0-9]+ column [0-9]+");
  // regex_match needs the whole remainder to fit, unlike regex_search, so extra words before or
  // after the position make the check fail.
  return message.size() > text.size() && message.compare(0, text.size(), text) == 0 &&
         std::regex_match(message.substr(text.size()), suffix);
}

// These faults surface before any field is taken, which the damaged entries show: a second "kind"
// is reported although the line breaks off right after it. The column is left open here, and
// selected lines have theirs checked exactly in the next test.
TEST(SessionEventRead, LineFaultsCarryPosition) {
  for (const auto& c : kLineErrors) {
    SCOPED_TRACE(c.name);
    const auto result = read_session_event(line(c.line));
    ASSERT_FALSE(result);
    EXPECT_TRUE(has_position_suffix(result.error, c.message)) << result.error;
  }
  // These lines go to the reader as they are, without line(), since the "at" text never matters:
  // "x" is no valid time, yet the unknown kind is what gets reported. Names are compared exactly,
  // so capitals or a trailing space make a kind unknown, and the message repeats the name
  // unchanged, space included.
  const struct {
    const char* line;
    const char* kind;
  } unknown[] = {
      {R"({"kind":"USER_MESSAGE","at":"x"})", "USER_MESSAGE"},
      {R"({"kind":"user_message ","at":"x"})", "user_message "},
      // The kind is judged when it is read, before the damage later on.
      {R"({"kind":"nope","at":)", "nope"},
      {R"(["nope",1,2)", "nope"},
  };
  for (const auto& c : unknown) {
    SCOPED_TRACE(c.line);
    const auto result = read_session_event(c.line);
    ASSERT_FALSE(result);
    // The expected text is put together from the kind and the full list, so a failure can come
    // from either. The complete error is printed to tell them apart.
    EXPECT_TRUE(has_position_suffix(result.error,
                                    "unknown variant `" + std::string(c.kind) + "`, expected " + kAllKinds))
        << result.error;
  }
}

// Columns count from 1 and name the last character read when the fault was noticed. In {"kind":3}
// the digit is the ninth character. A missing kind is known only at the closing brace, the tenth
// character of {"at":"x"}, and a string of the wrong type is reported at its closing quote. For
// trailing data the column is that of the first extra character: the object takes 66 characters,
// so the second brace is at 67.
TEST(SessionEventRead, LinePositionsPointAtTheFault) {
  const struct {
    std::string_view line;
    std::string_view message;
  } cases[] = {
      {R"({"kind":3})", "invalid type: integer `3`, expected variant identifier at line 1 column 9"},
      {R"({"at":"x"})", "missing field `kind` at line 1 column 10"},
      {R"([])", "missing field `kind` at line 1 column 2"},
      {R"("abc")",
       "invalid type: string \"abc\", expected internally tagged enum SessionEvent at line 1 column 5"},
      {R"({"kind":"queued_prompt","at":"2024-05-01T10:00:00Z","content":"x"}{})",
       "trailing characters at line 1 column 67"},
  };
  // Compares the position as well as the wording, so changing even one character in a line's text
  // may shift the expected column.
  for (const auto& c : cases) EXPECT_EQ(read_session_event(c.line).error, c.message);
}

TEST(SessionEventRead, SyntaxFaultsAreErrorValues) {
  // The last entry holds the byte 0xff, which is never valid in UTF-8. Its "at" text is no valid
  // time either, but that would be a field fault without a position, so the check below also shows
  // that the bad byte is found first. The escaped quote after \xff ends the hex escape, which
  // would otherwise take in any hex digits that follow.
  for (std::string_view bad : {"", "   ", "{", "{\"kind\"", "{\"kind\":\"user_message\",}", "[1,]", "nul",
                               "{\"kind\":\"queued_prompt\",\"at\":\"x\",\"content\":\"\xff\"}"}) {
    SCOPED_TRACE(bad);
    const auto result = read_session_event(bad);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error.find(" at line 1 column "), std::string::npos) << result.error;
  }
}

// Wraps the inner text in the given number of arrays: nested(2, "1") gives [[1]]. The depth must
// not be negative, because the cast would turn it into a huge length.
std::string nested(int depth, std::string_view inner) {
  return std::string(static_cast<std::size_t>(depth), '[') + std::string(inner) +
         std::string(static_cast<std::size_t>(depth), ']');
}

// The two lines differ by one level only, so they pin the limit from both sides: 1 + 126 = 127
// levels are read, 1 + 127 = 128 are refused. If the limit changes, both numbers have to move
// together.
TEST(SessionEventRead, NestingLimit) {
  // The event object is one level; an argument value may add 126 more.
  const auto at_limit =
      R"({"kind":"tool_invocation","at":"2024-05-01T10:00:00Z","call_id":"c","name":"n","arguments":)" +
      nested(126, "1") + "}";
  // The second read runs only if the check fails, to get the error for the output.
  EXPECT_TRUE(read_session_event(at_limit)) << read_session_event(at_limit).error;
  const auto over =
      R"({"kind":"tool_invocation","at":"2024-05-01T10:00:00Z","call_id":"c","name":"n","arguments":)" +
      nested(127, "1") + "}";
  const auto result = read_session_event(over);
  ASSERT_FALSE(result);
  // The position shows that the depth is checked while the line is being parsed, not later when
  // the arguments are taken as a field.
  EXPECT_NE(result.error.find(" at line 1 column "), std::string::npos) << result.error;
  // Deep garbage never exhausts the stack.
  EXPECT_FALSE(read_session_event(std::string(100000, '[')));
  // The array line above starts nesting where the kind would stand. Here the run of braces is the
  // value of an undeclared member that comes before any kind, so the reader meets it at a
  // different point. Only failure is required, since either line could be refused for more than
  // one reason.
  EXPECT_FALSE(read_session_event("{\"x\":" + std::string(100000, '{')));
}

}  // namespace
}  // namespace kelvane::session
