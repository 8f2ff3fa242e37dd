/*
 * Checks how C++ structs are read from JSON and written back through per-type field lists.
 * RecordTraits, or static members in the case of Pair, gives each struct its JSON keys, codecs and
 * defaults, and read_record and write_record work from those lists. Input may be an object or a
 * positional array, and may come as text or as an already parsed Value; of the two, only faults
 * met in text carry a line and column. Expected strings are compared whole, so renaming a field,
 * type or enum value changes the texts below.
 */
#include "json/record.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/nlohmann_bridge.hpp"

namespace test_records {

// An unknown name is answered with "expected one of" and the list for these three values, but with
// "expected `queue` or `interrupt`" for the two of Busy.
enum class Mode { Plan, Apply, Review };
enum class Busy { Queue, Interrupt };

// Only the first field is required. The optional ones may be missing from an object or from the
// end of an array, and are left out of the output when they hold nothing.
struct Trace {
  std::string call_tree_id;
  std::optional<std::string> recursive_call_id;
  std::optional<std::string> parent_recursive_call_id;
  std::optional<std::uint8_t> recursive_depth;
};

// Widths of 32 and 8 bits give the reader two upper limits to enforce, 4294967295 and 255.
struct Budget {
  std::uint32_t total;
  std::uint8_t depth;
};

// The length errors below repeat the number of fields, 11, so adding or removing one changes those
// texts.
struct Event {
  std::string content;
  std::vector<Trace> traces;
  std::optional<Trace> trace;
  Mode mode = Mode::Plan;
  bool ok = false;
  std::uint64_t size = 0;
  std::uint64_t count = 0;
  double ratio = 0;
  float temperature = 0;
  std::optional<std::string> reason;
  Busy busy = Busy::Queue;
};

// A record declared through its own static members.
struct Pair {
  std::string a;
  std::int32_t b = 0;
  static constexpr std::string_view json_name = "Pair";
  // Only `field` needs the using declaration: its arguments do not lead lookup to kelvane::json,
  // while the objects it returns let field_list be found through them.
  static constexpr auto json_fields() {
    using kelvane::json::field;
    return field_list(field("a", &Pair::a), field("b", &Pair::b));
  }
};

}  // namespace test_records

template <>
struct kelvane::enums::EnumNames<test_records::Mode> {
  // Position is the only link between a name and its enumerator, so the order must follow the
  // enum: index 2 is "review" and Mode::Review.
  static constexpr std::array<std::string_view, 3> names{"plan", "apply", "review"};
};
template <>
struct kelvane::enums::EnumNames<test_records::Busy> {
  static constexpr std::array<std::string_view, 2> names{"queue", "interrupt"};
};

template <>
struct kelvane::json::RecordTraits<test_records::Trace> {
  // Error texts say "struct ExecutionTrace"; the JSON name need not match the C++ one.
  static constexpr std::string_view name = "ExecutionTrace";
  static constexpr auto fields() {
    using R = test_records::Trace;
    // This order is also the order of writing and of the elements in the positional form, so
    // moving an entry changes both.
    return field_list(field("call_tree_id", &R::call_tree_id),
                      field("recursive_call_id", &R::recursive_call_id),
                      field("parent_recursive_call_id", &R::parent_recursive_call_id),
                      field("recursive_depth", &R::recursive_depth));
  }
};

template <>
struct kelvane::json::RecordTraits<test_records::Budget> {
  static constexpr std::string_view name = "RecursiveBudgetUsage";
  static constexpr auto fields() {
    using R = test_records::Budget;
    return field_list(field("total", &R::total), field("depth", &R::depth));
  }
};

template <>
struct kelvane::json::RecordTraits<test_records::Event> {
  static constexpr std::string_view name = "Event";
  // Stands in type and length errors in place of "struct" followed by the name.
  static constexpr std::string_view expecting = "struct variant SessionEvent::Event";
  static constexpr auto fields() {
    using R = test_records::Event;
    // The modifiers set what happens at the edges. A defaulted field may be missing but, as the
    // null list case shows, may not be null. omit_when_empty drops an empty list from the output,
    // and write_null writes an empty optional as null where it would be left out. The codec given
    // to "mode" also takes a one-key map with an empty object as its value, and the one given to
    // "count" only changes the type named in errors from u64 to usize.
    return field_list(
        field("content", &R::content), field("traces", &R::traces).defaulted().omit_when_empty(),
        field("trace", &R::trace),
        field("mode", &R::mode, EnumCodec<test_records::Mode, EnumForm::NameOrUnitMapLenient>{}),
        field("ok", &R::ok), field("size", &R::size),
        field("count", &R::count, IntCodec<std::uint64_t>{"usize"}), field("ratio", &R::ratio).defaulted(),
        field("temperature", &R::temperature).defaulted(), field("reason", &R::reason).write_null(),
        field("busy", &R::busy).defaulted());
  }
};

namespace kelvane::json {
namespace {

using test_records::Budget;
using test_records::Event;
using test_records::Mode;
using test_records::Pair;
using test_records::Trace;

// Holds the required fields and one trace; the rest is left to defaults and empty optionals.
const char* const kEvent =
    R"({"content":"hi","traces":[{"call_tree_id":"t"}],"mode":"apply","ok":true,"size":5,"count":6})";

// Reads straight from text, so messages end in a position. Use read_value_error_text for the bare
// message.
template <class T>
std::string read_error_text(std::string_view text) {
  try {
    read_record<T>(text);
  } catch (const ReadError& e) {
    return e.what();
  }
  return "(no error)";
}

template <class T>
std::string read_value_error_text(std::string_view text) {
  // Parsing stands outside the try block, so a syntax error in a test text escapes as an exception
  // and is not mistaken for a record error.
  Value v = parse(text);
  try {
    read_record<T>(std::move(v));
  } catch (const ReadError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(Record, ReadsNamedFormAndWritesDeclarationOrder) {
  // The keys come in an order unlike the declaration, and the unknown key appears twice: unknown
  // members are skipped, and repeating one is not a duplicate error.
  Event e = read_record<Event>(
      R"({"count":6,"size":5,"ok":true,"mode":{"review":{}},"unknown":[1,{"x":2}],"content":"hi","unknown":3,)"
      R"("trace":{"recursive_depth":4,"call_tree_id":"c"},"ratio":2,"temperature":0.2})");
  EXPECT_EQ(e.content, "hi");
  EXPECT_EQ(e.mode, Mode::Review);
  ASSERT_TRUE(e.trace);
  EXPECT_EQ(e.trace->call_tree_id, "c");
  EXPECT_EQ(e.trace->recursive_depth, 4);
  EXPECT_FALSE(e.trace->recursive_call_id);
  EXPECT_EQ(e.ratio, 2.0);
  // Output follows the declaration, not the input. The empty traces list is gone, reason appears
  // as null, busy shows its default, and ratio, read from the integer 2, is written as 2.0 because
  // the field is a double.
  EXPECT_EQ(write_record(e),
            R"({"content":"hi","trace":{"call_tree_id":"c","recursive_depth":4},"mode":"review","ok":true,)"
            R"("size":5,"count":6,"ratio":2.0,"temperature":0.2,"reason":null,"busy":"queue"})");
}

TEST(Record, RoundTripsThroughText) {
  Event e = read_record<Event>(kEvent);
  e.reason = "why \"not\"\n";
  e.busy = test_records::Busy::Interrupt;
  const std::string text = write_record(e);
  // Event has no equality operator, so the second writing is compared with the first; the quotes
  // and newline in reason must survive escaping both ways.
  EXPECT_EQ(write_record(read_record<Event>(text)), text);
}

// Many cases fix which of two faults is reported. Members are judged as they come, so a bad value
// wins over a missing field, which is only noticed at the end and named in declaration order. A
// repeated key is refused before its value is looked at, and an earlier null counts as the first
// appearance. In an array the elements are read before the length is judged: with -1 for size in a
// list of 12, the -1 is reported. A short array fails at the first required field it does not
// reach, so three elements stop at mode.
TEST(Record, ErrorTextsFromBufferedValues) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;
  } cases[] = {
      {"missing first in declaration order", R"({"ok":true})", "missing field `content`"},
      {"empty object", "{}", "missing field `content`"},
      {"bad value beats missing field", R"({"content":5})", "invalid type: integer `5`, expected a string"},
      {"null is a type error for required", R"({"content":null})", "invalid type: null, expected a string"},
      {"duplicate decided before value", R"({"content":"a","content":5})", "duplicate field `content`"},
      {"duplicate after null", R"({"content":"a","trace":null,"trace":7})", "duplicate field `trace`"},
      {"null list", R"({"content":"a","traces":null})", "invalid type: null, expected a sequence"},
      {"list fails on first bad element", R"({"content":"a","traces":[{"call_tree_id":"x"},5,null]})",
       "invalid type: integer `5`, expected struct ExecutionTrace"},
      {"nested missing", R"({"content":"a","trace":{}})", "missing field `call_tree_id`"},
      {"nested short array", R"({"content":"a","trace":[]})",
       "invalid length 0, expected struct ExecutionTrace with 4 elements"},
      {"nested long array", R"({"content":"a","trace":["a",null,null,1,2]})",
       "invalid length 5, expected 4 elements in sequence"},
      {"bool from text", R"({"content":"a","mode":"plan","ok":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {"unknown variant", R"({"content":"a","mode":"Plan"})",
       "unknown variant `Plan`, expected one of `plan`, `apply`, `review`"},
      {"two variants", R"({"content":"a","mode":"plan","ok":true,"size":1,"count":1,"busy":"x"})",
       "unknown variant `x`, expected `queue` or `interrupt`"},
      {"enum map two keys", R"({"content":"a","mode":{"plan":null,"apply":null}})",
       "invalid value: map, expected map with a single key"},
      {"enum empty map", R"({"content":"a","mode":{}})",
       "invalid value: map, expected map with a single key"},
      {"enum map unknown key first", R"({"content":"a","mode":{"nope":1}})",
       "unknown variant `nope`, expected one of `plan`, `apply`, `review`"},
      {"enum map non-unit", R"({"content":"a","mode":{"plan":1}})",
       "invalid type: integer `1`, expected unit"},
      {"enum number", R"({"content":"a","mode":1})", "invalid type: integer `1`, expected string or map"},
      {"strict enum map refuses empty object", R"({"content":"a","mode":"plan","busy":{"queue":{}}})",
       "invalid type: map, expected unit"},
      {"u64 negative", R"({"content":"a","mode":"plan","ok":true,"size":-1})",
       "invalid value: integer `-1`, expected u64"},
      {"u64 float", R"({"content":"a","mode":"plan","ok":true,"size":1.0})",
       "invalid type: floating point `1.0`, expected u64"},
      {"usize name", R"({"content":"a","mode":"plan","ok":true,"size":1,"count":-2})",
       "invalid value: integer `-2`, expected usize"},
      {"u64 beyond range is a float",
       R"({"content":"a","mode":"plan","ok":true,"size":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"f64 from string", R"({"content":"a","ratio":"1"})", "invalid type: string \"1\", expected f64"},
      {"wrong shape", "null", "invalid type: null, expected struct variant SessionEvent::Event"},
      {"wrong shape string", R"("x")",
       "invalid type: string \"x\", expected struct variant SessionEvent::Event"},
      {"short array counts optional gap", R"(["a",[],null])",
       "invalid length 3, expected struct variant SessionEvent::Event with 11 elements"},
      {"short array", "[]", "invalid length 0, expected struct variant SessionEvent::Event with 11 elements"},
      {"long array", R"(["a",[],null,"plan",true,1,2,0,0,null,"queue",9])",
       "invalid length 12, expected 11 elements in sequence"},
      {"long array bad element first", R"(["a",[],null,"plan",true,-1,2,0,0,null,"queue",9])",
       "invalid value: integer `-1`, expected u64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_value_error_text<Event>(c.text), c.error);
  }
}

// The first case holds the largest values that fit. Kind is decided before range: 1e2 is a whole
// number but was written with an exponent, so it is a float and refused as a type, as is -0, which
// the parser keeps as the float -0.0.
TEST(Record, IntegerRanges) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {R"({"total":4294967295,"depth":255})", nullptr},
      {R"({"total":4294967296,"depth":0})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"total":0,"depth":256})", "invalid value: integer `256`, expected u8"},
      {R"({"total":0,"depth":-1})", "invalid value: integer `-1`, expected u8"},
      {R"({"total":0,"depth":1.5})", "invalid type: floating point `1.5`, expected u8"},
      {R"({"total":0,"depth":1e2})", "invalid type: floating point `100.0`, expected u8"},
      {R"({"total":0,"depth":-0})", "invalid type: floating point `-0.0`, expected u8"},
      {R"({"total":true,"depth":0})", "invalid type: boolean `true`, expected u32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_value_error_text<Budget>(c.text), c.error ? c.error : "(no error)");
  }
  // 2147483647 is the largest i32, so this is one past it; the next check is one below the
  // smallest, which the last one accepts.
  EXPECT_EQ(read_value_error_text<Pair>(R"({"a":"x","b":2147483648})"),
            "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(read_value_error_text<Pair>(R"({"a":"x","b":-2147483649})"),
            "invalid value: integer `-2147483649`, expected i32");
  EXPECT_EQ(read_record<Pair>(R"({"a":"x","b":-2147483648})").b, INT32_MIN);
}

TEST(Record, PositionalForm) {
  // Elements go to fields by position, null standing for an empty optional in the middle. The
  // fourth field is not reached and stays empty.
  Trace t = read_record<Trace>(R"(["c",null,"p"])");
  EXPECT_EQ(t.call_tree_id, "c");
  EXPECT_FALSE(t.recursive_call_id);
  EXPECT_EQ(t.parent_recursive_call_id, "p");
  EXPECT_FALSE(t.recursive_depth);
  // Seven elements reach as far as count, the last required field; the four after it are defaulted
  // or optional.
  Event e = read_record<Event>(R"(["a",[],null,"plan",true,1,2])");
  EXPECT_EQ(e.content, "a");
  EXPECT_EQ(e.count, 2u);
}

TEST(Record, TextErrorsCarryPositions) {
  // A missing field is known only once the object closes, so the column is that of the closing
  // brace, the ninth byte.
  EXPECT_EQ(read_error_text<Pair>(R"({"a":"x"})"), "missing field `b` at line 1 column 9");
  EXPECT_EQ(read_error_text<Pair>("{\"a\":\"x\",\n\"b\":true}"),
            "invalid type: boolean `true`, expected i32 at line 2 column 8");
  // Column 12 is the closing quote of the second key: the duplicate is refused before its value is
  // read.
  EXPECT_EQ(read_error_text<Pair>(R"({"a":"x","a":1})"), "duplicate field `a` at line 1 column 12");
  // Read from text, a surplus element is reported as trailing characters where it starts. The same
  // fault in a parsed Value gives "invalid length" with the full count.
  EXPECT_EQ(read_error_text<Pair>(R"(["x",1,2])"), "trailing characters at line 1 column 8");
  EXPECT_EQ(read_error_text<Pair>(R"({"a":"x","b":1} x)"), "trailing characters at line 1 column 17");
  EXPECT_EQ(read_error_text<Pair>(R"({"a":"x","b":1} )"), "(no error)");
  EXPECT_EQ(read_error_text<Pair>(R"({"a":"x","b":12})"), "(no error)");
  EXPECT_EQ(read_error_text<Pair>(R"({"a":"x","b":12.5})"),
            "invalid type: floating point `12.5`, expected i32 at line 1 column 17");
}

TEST(Record, OptionalFieldsLeftOutWhenAbsent) {
  Trace t;
  t.call_tree_id = "c";
  EXPECT_EQ(write_record(t), R"({"call_tree_id":"c"})");
  // Zero is a value and gets written; only an empty optional is left out.
  t.recursive_depth = 0;
  EXPECT_EQ(write_record(t), R"({"call_tree_id":"c","recursive_depth":0})");
  std::vector<Trace> list{t, t};
  EXPECT_EQ(write_record(list),
            R"([{"call_tree_id":"c","recursive_depth":0},{"call_tree_id":"c","recursive_depth":0}])");
}

TEST(Record, AppendMembersForTaggedRecords) {
  Pair p{"x", -3};
  std::string out = R"({"kind":"pair")";
  // False because "kind" is already in the text: append_members then puts a comma before its first
  // member. It writes no braces, so the caller opens and closes the object.
  bool first = false;
  append_members(out, p, first);
  out += '}';
  EXPECT_EQ(out, R"({"kind":"pair","a":"x","b":-3})");
}

}  // namespace
}  // namespace kelvane::json

// Records holding JSON values as data, paths, 32-bit floats and enums read
// only from their names.
namespace test_records {

struct Invocation {
  std::string call_id;
  nlohmann::json arguments;
  std::filesystem::path path;
  float temperature = 0;
  Mode mode = Mode::Plan;
};

}  // namespace test_records

template <>
struct kelvane::json::RecordTraits<test_records::Invocation> {
  static constexpr std::string_view name = "Invocation";
  static constexpr auto fields() {
    using R = test_records::Invocation;
    // arguments is the one json field and has no default, so its key is required. EnumForm::Name
    // takes the mode from a string alone, without the map form that Event allows.
    return field_list(field("call_id", &R::call_id), field("arguments", &R::arguments),
                      field("path", &R::path).defaulted(), field("temperature", &R::temperature).defaulted(),
                      field("mode", &R::mode, EnumCodec<test_records::Mode, EnumForm::Name>{}).defaulted());
  }
};

namespace kelvane::json {
namespace {

using test_records::Invocation;

TEST(Record, JsonValueFieldsHeldAsData) {
  Invocation inv = read_record<Invocation>(R"({"call_id":"c","arguments":{"b":1,"a":[1,2],"b":3}})");
  // The json object holds one value per key, sorted by key, so the first "b" is lost and "a" moves
  // to the front when the record is written again.
  EXPECT_EQ(inv.arguments, nlohmann::json::parse(R"({"a":[1,2],"b":3})"));
  EXPECT_EQ(write_record(inv),
            R"({"call_id":"c","arguments":{"a":[1,2],"b":3},"path":"","temperature":0.0,"mode":"plan"})");
  // null is a value here, not an absence; a text holding JSON stays text.
  EXPECT_TRUE(read_record<Invocation>(R"({"call_id":"c","arguments":null})").arguments.is_null());
  EXPECT_EQ(read_record<Invocation>(R"({"call_id":"c","arguments":"{\"a\":1}"})").arguments, "{\"a\":1}");
  EXPECT_EQ(read_value_error_text<Invocation>(R"({"call_id":"c"})"), "missing field `arguments`");
  // Read from a value that was parsed elsewhere (a remote payload).
  nlohmann::json payload = {{"call_id", "d"}, {"arguments", {{"x", 1}}}, {"temperature", 0.2}};
  // from_nlohmann turns the library's value into the Value that read_record takes, so a payload
  // needs no trip through text.
  Invocation from_payload = read_record<Invocation>(from_nlohmann(payload));
  EXPECT_EQ(from_payload.call_id, "d");
  // The payload holds 0.2 as a double; narrowing it gives the float nearest to 0.2, the same as
  // the literal.
  EXPECT_EQ(from_payload.temperature, 0.2f);
}

TEST(Record, FloatPathAndNameOnlyEnumFields) {
  Invocation inv;
  // A string that is not UTF-8 is still written, with U+FFFD in place of the bad byte. A path is
  // treated differently: the same byte in it makes write_record throw below.
  inv.call_id = "bad \xFF utf8";
  // Written as 0.2, the shortest text that names this float. Widened to double first, it would
  // come out as about 0.200000003.
  inv.temperature = 0.2f;
  inv.path = "/tmp/x y";
  inv.mode = Mode::Review;
  EXPECT_EQ(
      write_record(inv),
      "{\"call_id\":\"bad \xEF\xBF\xBD utf8\",\"arguments\":null,\"path\":\"/tmp/x y\",\"temperature\":0.2,"
      "\"mode\":\"review\"}");
  inv.path = "/tmp/\xFF";
  EXPECT_THROW(write_record(inv), Error);
  EXPECT_EQ(read_value_error_text<Invocation>(R"({"call_id":"c","arguments":1,"path":5})"),
            "invalid type: integer `5`, expected path string");
  // A map is refused as a type before its key is looked at, although "plan" is a known name.
  EXPECT_EQ(read_value_error_text<Invocation>(R"({"call_id":"c","arguments":1,"mode":{"plan":null}})"),
            "invalid type: map, expected a string");
  EXPECT_EQ(read_value_error_text<Invocation>(R"({"call_id":"c","arguments":1,"temperature":"hot"})"),
            "invalid type: string \"hot\", expected f32");
}

}  // namespace
}  // namespace kelvane::json
