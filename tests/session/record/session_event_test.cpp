/*
 * Checks that a session event keeps its content on the way between one-line JSON text, an nlohmann
 * JSON value and a SessionEvent object. Lines go in through read_session_event or
 * read_session_event_value and come back through to_json_text, to_json_value or append_json_text,
 * with results compared as bytes or as events. The writer is held to one exact spelling, while the
 * reader takes many spellings that must end in that one. Several tests share kWrittenEventLines,
 * whose entries must already be in the writer's exact form; entry 3 is also used by its index, so
 * the order of that list matters.
 */
#include "session/record/session_event.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "event_lines.hpp"
#include "time/timestamp.hpp"

namespace kelvane::session {
namespace {

// Expected times are parsed directly, not taken from read_session_event, so a timestamp check does
// not compare the event reader with itself.
time::Timestamp parsed_time(std::string_view text) { return time::parse_strict(text); }

// Uses EXPECT, not ASSERT, because ASSERT cannot return from a function with a result. On a failed
// read the test is marked failed and goes on with a default event, so the empty result.event is
// never dereferenced.
SessionEvent read_ok(std::string_view line) {
  auto result = read_session_event(line);
  EXPECT_TRUE(result) << line << "\n" << result.error;
  return result ? std::move(*result.event) : SessionEvent{};
}

TEST(SessionEventLine, EveryWrittenLineReadsBackToTheSameBytes) {
  // The set keeps views while each event dies at the end of its pass, so kind_name() must refer to
  // text that outlives the event.
  std::set<std::string_view> kinds;
  for (std::string_view line : testing::kWrittenEventLines) {
    SCOPED_TRACE(line);
    const auto event = read_ok(line);
    kinds.insert(event.kind_name());
    EXPECT_EQ(event.to_json_text(), line);
    // The pulled-payload path reads the same event from the JSON value.
    const auto from_value = read_session_event_value(nlohmann::json::parse(line));
    // Stops the test here on a failed read, since the next check dereferences the event.
    ASSERT_TRUE(from_value) << from_value.error;
    EXPECT_EQ(*from_value.event, event);
    // The JSON-value form has the members of the text, ordered by key.
    EXPECT_EQ(event.to_json_value(), nlohmann::json::parse(line));
  }
  // Repeated kinds collapse in the set, so this holds only when the sample lines cover as many
  // distinct kinds as kKindCount. Raising that count calls for a new sample line.
  EXPECT_EQ(kinds.size(), SessionEvent::kKindCount);
}

TEST(SessionEventLine, WriterLeavesOutAbsentMembers) {
  const auto t = parsed_time("2024-05-01T10:00:00Z");
  const struct {
    SessionEvent event;
    std::string_view text;
  } cases[] = {
      {SessionEvent::CancellationRequested{t, {}, {}},
       R"({"kind":"cancellation_requested","at":"2024-05-01T10:00:00Z"})"},
      {SessionEvent::AssistantMessage{t, "a", {}, {}, {}, {}},
       R"({"kind":"assistant_message","at":"2024-05-01T10:00:00Z","content":"a","tool_calls":[]})"},
      {SessionEvent::AssistantMessage{
           t, "", {}, {{protocol::ProtocolRecoveryKind::ToolCallSchemaRetargeted, {}}}, {}, {}},
       R"({"kind":"assistant_message","at":"2024-05-01T10:00:00Z","content":"","tool_calls":[],"protocol_recoveries":[{"kind":"tool_call_schema_retargeted"}]})"},
      {SessionEvent::TurnInterrupted{t, {}, {}},
       R"({"kind":"turn_interrupted","at":"2024-05-01T10:00:00Z","interrupted_call_ids":[]})"},
      {SessionEvent::RecursiveCallStarted{
           t, "r", {}, 255, RecursiveCallMode::Execute, "q", {}, ExecutionTrace{"t", {}, {}, {}}},
       R"({"kind":"recursive_call_started","at":"2024-05-01T10:00:00Z","recursive_call_id":"r","recursive_depth":255,"mode":"execute","query":"q","trace":{"call_tree_id":"t"}})"},
      {SessionEvent::ModelChanged{t, "a", {}, "b", {}},
       R"({"kind":"model_changed","at":"2024-05-01T10:00:00Z","previous_model":"a","model":"b"})"},
      {SessionEvent::ContextHandleCreated{t, "h", "file", UINT64_MAX, {}, {}, ExecutionTrace{"t", {}, {}, 0}},
       R"({"kind":"context_handle_created","at":"2024-05-01T10:00:00Z","handle_id":"h","handle_kind":"file","byte_size":18446744073709551615,"trace":{"call_tree_id":"t","recursive_depth":0}})"},
      {SessionEvent::ToolInvocation{t, "c", "n", nlohmann::json::parse(R"({"b":1,"a":[true,null]})"), {}},
       R"({"kind":"tool_invocation","at":"2024-05-01T10:00:00Z","call_id":"c","name":"n","arguments":{"a":[true,null],"b":1}})"},
      {SessionEvent::QueuedPrompt{t, "line\nfeed\ttab \"q\" \\ \x01 / \xc3\xbc"},
       R"({"kind":"queued_prompt","at":"2024-05-01T10:00:00Z","content":"line\nfeed\ttab \"q\" \\ \u0001 / ü"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.event.to_json_text(), c.text);
    // Reading the text back must give an equal event, so a left-out member has to return as the
    // same empty value it had before writing.
    EXPECT_EQ(read_ok(c.text), c.event);
  }
}

TEST(SessionEventLine, TimeTextUsesTheFewestFractionDigits) {
  const auto base = parsed_time("2024-05-01T10:00:00Z");
  // Fraction digits come in groups of three, using the smallest group that loses nothing: 250 ms
  // gives .250 with its zero kept, 1 µs gives six digits, 7 ns gives nine, and a whole second
  // gives no fraction at all.
  const struct {
    std::chrono::nanoseconds offset;
    std::string_view text;
  } cases[] = {
      {std::chrono::nanoseconds(0), "2024-05-01T10:00:00Z"},
      {std::chrono::milliseconds(250), "2024-05-01T10:00:00.250Z"},
      {std::chrono::microseconds(1), "2024-05-01T10:00:00.000001Z"},
      {std::chrono::nanoseconds(7), "2024-05-01T10:00:00.000000007Z"},
  };
  for (const auto& c : cases) {
    const SessionEvent event = SessionEvent::SessionClosed{base + c.offset, "r"};
    EXPECT_EQ(event.to_json_text(),
              R"({"kind":"session_closed","at":")" + std::string(c.text) + R"(","reason":"r"})");
  }
}

TEST(SessionEventLine, PathThatIsNotUtf8CannotBeWritten) {
  const auto t = parsed_time("2024-05-01T10:00:00Z");
  // The bytes 0xFF and 0xFE occur nowhere in valid UTF-8, so neither path has a JSON text form.
  // Two kinds are tried because each carries its own path member.
  for (const SessionEvent& event : {SessionEvent{SessionEvent::SkillSaved{t, "s", "/tmp/\xff"}},
                                    SessionEvent{SessionEvent::RepoProfileLoaded{t, "/r\xfe", "i", 1}}}) {
    // A try block instead of EXPECT_THROW, so that the message can be compared too; ADD_FAILURE is
    // reached only if nothing was thrown.
    try {
      (void)event.to_json_text();
      ADD_FAILURE() << "written";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "path contains invalid UTF-8 characters");
    }
    EXPECT_THROW((void)event.to_json_value(), Error);
    // Kind and time come before the path in the text, so a writer that appends as it goes would
    // leave a partial line behind. On failure the caller's string must be exactly what it was.
    std::string out = "keep";
    EXPECT_THROW(event.append_json_text(out), Error);
    EXPECT_EQ(out, "keep");
  }
}

// The value form loses the writer's member order, because nlohmann::json keeps object keys sorted:
// kind leads the text form but lands between call_id and name here. Nested objects are sorted as
// well.
TEST(SessionEventLine, JsonValueFormOrdersMembersByKey) {
  const auto event = read_ok(
      R"({"kind":"tool_invocation","at":"2024-05-01T10:00:00Z","call_id":"c","name":"n","arguments":{"z":1,"a":2},"trace":{"call_tree_id":"t"}})");
  EXPECT_EQ(
      event.to_json_value().dump(),
      R"({"arguments":{"a":2,"z":1},"at":"2024-05-01T10:00:00Z","call_id":"c","kind":"tool_invocation","name":"n","trace":{"call_tree_id":"t"}})");
}

TEST(SessionEventLine, CopiesAreDeep) {
  const auto original = read_ok(testing::kWrittenEventLines[3]);
  // The arguments sit behind a dereference, so a copy that shared them would change the original
  // through the next line. Entry 3 must be an assistant message with at least one tool call whose
  // arguments are an object without "a" equal to 1; otherwise std::get throws, the index is out of
  // range or the inequality fails.
  auto copy = original;
  (*std::get<SessionEvent::AssistantMessage>(copy.value).tool_calls[0].arguments)["a"] = 1;
  EXPECT_NE(copy, original);
  EXPECT_EQ(original.to_json_text(), testing::kWrittenEventLines[3]);
}

TEST(SessionEventLine, AssignmentAndComparisonBetweenAnyTwoEvents) {
  std::vector<SessionEvent> events;
  for (std::string_view line : testing::kWrittenEventLines) events.push_back(read_ok(line));
  // Going through all ordered pairs covers assignment within one kind as well as assignment that
  // replaces one kind with another.
  for (std::size_t i = 0; i < events.size(); ++i) {
    for (std::size_t j = 0; j < events.size(); ++j) {
      SCOPED_TRACE(testing::kWrittenEventLines[i]);
      SCOPED_TRACE(testing::kWrittenEventLines[j]);
      // Holds only while no two sample lines describe the same event.
      EXPECT_EQ(events[i] == events[j], i == j);
      SessionEvent copied = events[i];
      copied = events[j];
      EXPECT_EQ(copied, events[j]);
      EXPECT_EQ(copied.to_json_text(), testing::kWrittenEventLines[j]);
      SessionEvent moved = events[i];
      // The move takes from a fresh copy, so events[j] stays intact for the later pairs.
      SessionEvent source = events[j];
      moved = std::move(source);
      EXPECT_EQ(moved.kind_name(), events[j].kind_name());
      EXPECT_EQ(moved.to_json_text(), testing::kWrittenEventLines[j]);
    }
  }
  // Assigning an event to itself keeps it.
  SessionEvent event = events[3];
  // The reference names the same object, which makes both assignments below self-assignments
  // without the form compilers warn about. Self-move is the harder case: releasing the old content
  // first would destroy the new content too.
  SessionEvent& same = event;
  event = same;
  EXPECT_EQ(event.to_json_text(), testing::kWrittenEventLines[3]);
  event = std::move(same);
  EXPECT_EQ(event.to_json_text(), testing::kWrittenEventLines[3]);
}

TEST(SessionEventRead, ReaderAcceptsMoreThanTheWriterWrites) {
  // Each line is read and then compared with its one written form. In the array form the kind
  // comes first and the members follow by position; a missing tail or a null means absent, so the
  // trace ["t",null,"p"] yields only the call tree and parent ids. An enum may also be an object
  // with its name as the sole key, as in {"lint":{}}. Arguments given as a string stay a string
  // and are not parsed.
  const struct {
    const char* name;
    std::string_view line;
    std::string_view written;
  } cases[] = {
      {"kind last and undeclared keys",
       R"({"at":"2024-05-01T10:00:00Z","x":{"deep":[1]},"content":"hi","x":5,"kind":"user_message"})",
       R"({"kind":"user_message","at":"2024-05-01T10:00:00Z","content":"hi"})"},
      {"null optionals", R"({"kind":"user_message","at":"2024-05-01T10:00:00Z","content":"hi","trace":null})",
       R"({"kind":"user_message","at":"2024-05-01T10:00:00Z","content":"hi"})"},
      {"assistant with two members",
       R"({"kind":"assistant_message","at":"2024-05-01T10:00:00Z","content":"a"})",
       R"({"kind":"assistant_message","at":"2024-05-01T10:00:00Z","content":"a","tool_calls":[]})"},
      {"array form", R"(["queued_prompt","2024-05-01T10:00:00Z","hi"])",
       R"({"kind":"queued_prompt","at":"2024-05-01T10:00:00Z","content":"hi"})"},
      {"array with optional tail",
       R"(["assistant_message","2024-05-01T10:00:00Z","a",[["i","n",{"b":1,"a":0}]],[],null])",
       R"({"kind":"assistant_message","at":"2024-05-01T10:00:00Z","content":"a","tool_calls":[{"id":"i","name":"n","arguments":{"a":0,"b":1}}]})"},
      {"tool invocation without trace", R"(["tool_invocation","2024-05-01T10:00:00Z","c","n","{\"a\":1}"])",
       R"({"kind":"tool_invocation","at":"2024-05-01T10:00:00Z","call_id":"c","name":"n","arguments":"{\"a\":1}"})"},
      {"enum forms",
       R"({"kind":"interaction_mode_changed","at":"2024-05-01T10:00:00Z","previous_mode":{"review":null},"mode":{"apply":{}}})",
       R"({"kind":"interaction_mode_changed","at":"2024-05-01T10:00:00Z","previous_mode":"review","mode":"apply"})"},
      {"trace as array",
       R"({"kind":"error","at":"2024-05-01T10:00:00Z","message":"m","trace":["t",null,"p"]})",
       R"({"kind":"error","at":"2024-05-01T10:00:00Z","message":"m","trace":{"call_tree_id":"t","parent_recursive_call_id":"p"}})"},
      {"run of nine elements",
       R"({"kind":"verification_run","at":"2024-05-01T10:00:00Z","run":["c",".",{"lint":{}},false,-1,5,"o","e","2024-05-01T10:00:00Z"]})",
       R"({"kind":"verification_run","at":"2024-05-01T10:00:00Z","run":{"command":"c","working_dir":".","category":"lint","success":false,"exit_code":-1,"duration_ms":5,"stdout_summary":"o","stderr_summary":"e","at":"2024-05-01T10:00:00Z"}})"},
      {"run nulls",
       R"({"kind":"verification_run","at":"2024-05-01T10:00:00Z","run":{"command":"c","working_dir":".","category":null,"success":true,"exit_code":null,"duration_ms":0,"stdout_summary":"","stderr_summary":"","at":"2024-05-01T10:00:00Z","source_profile_version":null,"extra":[]}})",
       R"({"kind":"verification_run","at":"2024-05-01T10:00:00Z","run":{"command":"c","working_dir":".","success":true,"duration_ms":0,"stdout_summary":"","stderr_summary":"","at":"2024-05-01T10:00:00Z"}})"},
      {"trailing white space",
       "{\"kind\":\"skill_rejected\",\"at\":\"2024-05-01T10:00:00Z\",\"skill_id\":\"s\"}  \r",
       R"({"kind":"skill_rejected","at":"2024-05-01T10:00:00Z","skill_id":"s"})"},
      {"offset converted to UTC",
       R"({"kind":"skill_rejected","at":"2024-05-01T12:00:00+02:00","skill_id":"s"})",
       R"({"kind":"skill_rejected","at":"2024-05-01T10:00:00Z","skill_id":"s"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_ok(c.line).to_json_text(), c.written);
  }
}

TEST(SessionEventRead, LenientTimeTexts) {
  const auto expected = parsed_time("2024-05-01T10:00:00Z");
  // All of these name the same instant: 12:00 at +02:00 and 08:00 at -02:00 are both 10:00 UTC.
  // The last one uses the Unicode minus sign, bytes E2 88 92. Its literal is split because a hex
  // escape takes in every hex digit that follows, so \x92 would otherwise swallow the 02.
  for (std::string_view text :
       {"2024-05-01T10:00:00Z", "2024-05-01t10:00:00z", "2024-05-01 10:00:00Z", "2024-05-01T10:00:00UTC",
        "2024-05-01T12:00:00+02:00", "2024-05-01T12:00:00+0200", "2024-05-01T12:00:00 +02 00",
        "2024-5-1T10:0:0Z", " 2024-05-01T10:00:00Z ",
        "2024-05-01T08:00:00\xe2\x88\x92"
        "02:00"}) {
    SCOPED_TRACE(text);
    // The text is pasted in unescaped, so entries in the list must not contain quotes, backslashes
    // or control characters.
    const auto event = read_ok(R"({"kind":"queued_prompt","content":"","at":")" + std::string(text) + "\"}");
    EXPECT_EQ(event.timestamp(), expected);
  }
  EXPECT_EQ(read_ok(R"({"kind":"queued_prompt","content":"","at":"2024-05-01T10:00:00.5Z"})").timestamp(),
            expected + std::chrono::milliseconds(500));
  // Digits past the ninth are cut off, not rounded: .123456789999 gives 123456789 ns, where
  // rounding would give 123456790.
  EXPECT_EQ(read_ok(R"({"kind":"queued_prompt","content":"","at":"2024-05-01T10:00:00.123456789999Z"})")
                .timestamp(),
            expected + std::chrono::nanoseconds(123456789));
}

TEST(SessionEventRead, TimestampOfEveryKind) {
  for (std::string_view line : testing::kWrittenEventLines) {
    const auto event = read_ok(line);
    // The time is taken from the raw JSON, independent of the event reader. get<std::string>()
    // copies it, which is needed because the parsed document is gone after this statement.
    const auto at_text = nlohmann::json::parse(line)["at"].get<std::string>();
    EXPECT_EQ(event.timestamp(), parsed_time(at_text)) << line;
  }
}

// A pulled payload has its keys once each and sorted; its faults carry no
// position.
TEST(SessionEventRead, ValueFormFaults) {
  // In the last case the array has four elements; the kind is taken off first, so the fault
  // reports a length of 3 against the 2 members, time and content. An empty object and an empty
  // array fail alike, for want of a kind.
  const struct {
    nlohmann::json value;
    std::string_view message;
  } cases[] = {
      {nlohmann::json(nullptr), "invalid type: null, expected internally tagged enum SessionEvent"},
      {nlohmann::json("x"), "invalid type: string \"x\", expected internally tagged enum SessionEvent"},
      {nlohmann::json::object(), "missing field `kind`"},
      {nlohmann::json::array(), "missing field `kind`"},
      {nlohmann::json{{"kind", 3}}, "invalid type: integer `3`, expected variant identifier"},
      {nlohmann::json{{"kind", "queued_prompt"}, {"at", "2024-05-01T10:00:00Z"}}, "missing field `content`"},
      {nlohmann::json::array({"queued_prompt", "2024-05-01T10:00:00Z", "a", 1}),
       "invalid length 3, expected 2 elements in sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    const auto result = read_session_event_value(c.value);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error, c.message);
  }
}

// The fuzz corpus: every file must read without crashing, and whatever reads
// must write and read back to the same event.
TEST(SessionEventRead, FuzzCorpusReplays) {
  const std::filesystem::path dir = std::filesystem::path(KELVANE_TEST_DATA_DIR) / "events";
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    SCOPED_TRACE(entry.path().string());
    // Binary mode keeps the bytes as stored, with no newline translation before they reach the
    // reader.
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    // The string from buffer.str() is gone after this statement, so the event has to own its text
    // to be usable below.
    const auto first = read_session_event(buffer.str());
    // Counted before the result is looked at, so files the reader rejects count as replayed too.
    ++files;
    if (!first) continue;
    std::string text;
    // An event that reads may still refuse to be written, as a path with invalid UTF-8 does. Only
    // Error is accepted as such a refusal; another exception type ends the test as a failure.
    try {
      text = first.event->to_json_text();
    } catch (const Error&) {
      continue;
    }
    const auto again = read_session_event(text);
    ASSERT_TRUE(again) << again.error;
    EXPECT_EQ(*again.event, *first.event);
    // The first text is already in the writer's form, so writing again must change nothing, even
    // for a file that used a looser spelling.
    EXPECT_EQ(again.event->to_json_text(), text);
  }
  // Without this, an empty directory would pass with nothing checked; at least 51 entries are
  // required.
  EXPECT_GT(files, 50u);
}

}  // namespace
}  // namespace kelvane::session
