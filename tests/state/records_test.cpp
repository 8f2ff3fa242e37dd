/*
 * Pins the exact JSON text of the state records in three forms: compact, pretty and nlohmann
 * value. The compact and pretty forms write fields in the record's own order, while the value form
 * sorts its keys, so the same record is compared against different strings. Timestamps, absent
 * optionals and empty strings are covered because a reader of the JSON can tell them apart.
 */
#include "state/records.hpp"

#include <gtest/gtest.h>

#include "state/local_state.hpp"
#include "state/record_json_value.hpp"

namespace kelvane::state {
namespace {

time::Timestamp at(const char* text) { return parse_datetime(text); }

TEST(RecordJsonForms, JobWithoutRunWritesNullInAllThreeForms) {
  // The two times differ by one nanosecond, so a form that rounded to milliseconds or dropped the
  // fraction would fail. An empty run_id must appear as null, not vanish.
  const JobRecord job{"job_1",
                      "n",
                      "p",
                      "/w",
                      "created",
                      std::nullopt,
                      at("2025-03-01T09:05:07Z"),
                      at("2025-03-01T09:05:07.000000001Z")};
  EXPECT_EQ(to_compact_json(job),
            R"({"id":"job_1","name":"n","prompt":"p","cwd":"/w","status":"created","run_id":null,)"
            R"("created_at":"2025-03-01T09:05:07Z","updated_at":"2025-03-01T09:05:07.000000001Z"})");
  EXPECT_EQ(to_pretty_json(job),
            "{\n  \"id\": \"job_1\",\n  \"name\": \"n\",\n  \"prompt\": \"p\",\n  \"cwd\": \"/w\",\n"
            "  \"status\": \"created\",\n  \"run_id\": null,\n  \"created_at\": \"2025-03-01T09:05:07Z\",\n"
            "  \"updated_at\": \"2025-03-01T09:05:07.000000001Z\"\n}");
  EXPECT_EQ(to_json_value(job).dump(),
            R"({"created_at":"2025-03-01T09:05:07Z","cwd":"/w","id":"job_1","name":"n","prompt":"p",)"
            R"("run_id":null,"status":"created","updated_at":"2025-03-01T09:05:07.000000001Z"})");
}

TEST(RecordJsonForms, KeyOrderOfTheValueForm) {
  struct Case {
    const char* name;
    nlohmann::json value;
    std::vector<std::string> keys;
  };
  const auto t = at("2025-03-01T09:05:07Z");
  const Case cases[] = {
      {"run event",
       to_json_value(RunEventRecord{1, "r", t, nlohmann::json{{"b", 1}}}),
       {"at", "event", "id", "run_id"}},
      {"skill suggestion",
       to_json_value(SkillSuggestion{"s", "k", "t", "c", std::nullopt, "pending", t}),
       {"content", "created_at", "id", "reason", "skill_id", "status", "title"}},
      {"memory suggestion",
       to_json_value(MemorySuggestion{"s", "user", "c", std::string("r"), "pending", t}),
       {"content", "created_at", "id", "reason", "status", "target"}},
      {"search hit",
       to_json_value(SessionSearchResult{"s", std::nullopt, "/w", "user", "", t}),
       {"at", "content", "cwd", "kind", "session_id", "title"}},
  };
  // Whole key lists are compared, so an added or missing field fails as well as a renamed one. The
  // absent reason and title still show up as keys.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> keys;
    for (const auto& [k, v] : c.value.items()) keys.push_back(k);
    EXPECT_EQ(keys, c.keys);
  }
}

TEST(RecordJsonForms, EmptyTextIsEmptyStringAndIdIsANumber) {
  const auto t = at("2025-03-01T09:05:07.5Z");
  // An empty content stays "" while the absent title becomes null. The half second is padded to
  // three digits, .500.
  EXPECT_EQ(to_compact_json(SessionSearchResult{"s", std::nullopt, "/w", "user", "", t}),
            R"({"session_id":"s","title":null,"cwd":"/w","kind":"user","content":"",)"
            R"("at":"2025-03-01T09:05:07.500Z"})");
  // The outer fields keep the record's order, but the nested event is an nlohmann object, so b and
  // a come out as a and b.
  EXPECT_EQ(to_compact_json(RunEventRecord{1, "r", t, nlohmann::json{{"b", 1}, {"a", nullptr}}}),
            R"({"id":1,"run_id":"r","at":"2025-03-01T09:05:07.500Z","event":{"a":null,"b":1}})");
}

TEST(PrettyJson, EmptyContainersAndEscapes) {
  // Empty containers stay on one line instead of opening an indented block, and escapes in strings
  // pass through unchanged.
  EXPECT_EQ(pretty_from_compact(R"({"a":[],"b":{},"c":"q\"\n"})"),
            "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": \"q\\\"\\n\"\n}");
  // A top-level value need not be an object; an empty array or a bare number comes back as it was.
  EXPECT_EQ(pretty_from_compact("[]"), "[]");
  EXPECT_EQ(pretty_from_compact("7"), "7");
}

}  // namespace
}  // namespace kelvane::state
