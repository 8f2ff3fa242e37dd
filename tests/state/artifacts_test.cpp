/*
 * Checks a store that keeps artifact records with JSON payloads in one SQLite table. Records go in
 * through recording or import, are changed or removed by id, and come back singly or as listings,
 * which can then be written as JSON. Tests reach the store through the fixture's state_, while the
 * fixture's SQL helpers show the text in the table or plant damaged rows. Many checks therefore
 * compare the stored form of a payload or time with the returned form.
 */
#include <gtest/gtest.h>

#include "ids/ids.hpp"
#include "state/artifact_store.hpp"
#include "state/record_json_value.hpp"
#include "state_fixture.hpp"

namespace kelvane::state {
namespace {

// Queries without a WHERE clause in these tests count on the table holding just the rows that the
// test itself added.
class ArtifactsTest : public StateTest {};

/// A record payload written directly keeps its declaration order.
struct Report {
  // Declared in reverse alphabetical order on purpose of the comparison: with sorted names,
  // declaration order and key order could not be told apart.
  std::string zeta;
  int alpha = 0;
  static constexpr std::string_view json_name = "Report";
  static constexpr auto json_fields() {
    return json::field_list(json::field("zeta", &Report::zeta), json::field("alpha", &Report::alpha));
  }
};

TEST_F(ArtifactsTest, RecordStoresPayloadAndTimesAndReadsBack) {
  const auto record = state_.artifacts().record_agentic_artifact("code_map", "repo", "Code map",
                                                                 nlohmann::json{{"b", 1}, {"a", "x"}});
  EXPECT_TRUE(ids::has_id_form(record.id, "ag_"));
  // The prefix takes 3 characters, which leaves 32 for the rest of the id.
  EXPECT_EQ(record.id.size(), 35u);
  EXPECT_EQ(record.created_at, record.updated_at);
  EXPECT_EQ(state_.artifacts().get_agentic_artifact(record.id), record);
  // The payload was given with "b" first, but nlohmann::json sorts object keys.
  EXPECT_EQ(text("SELECT payload_json FROM agentic_artifacts"), R"({"a":"x","b":1})");
  const auto stored_at = text("SELECT created_at FROM agentic_artifacts");
  EXPECT_EQ(stored_at.substr(stored_at.size() - 6), "+00:00");
  // The stored text must read back to the same instant, so no precision may be lost when it is
  // written.
  EXPECT_EQ(parse_datetime(stored_at), record.created_at);
}

TEST_F(ArtifactsTest, RecordPayloadIsSortedAsValueButKeptInOrderOnUpdate) {
  const auto record = state_.artifacts().record_agentic_artifact("workstream", "s", "t", Report{"z", 1});
  // Recording turns the struct into a JSON value first, which sorts the keys. The update below
  // writes the struct's fields directly, so they stay in declared order.
  EXPECT_EQ(text("SELECT payload_json FROM agentic_artifacts"), R"({"alpha":1,"zeta":"z"})");
  state_.artifacts().update_agentic_artifact_payload(record.id, std::nullopt, Report{"y", 2});
  EXPECT_EQ(text("SELECT payload_json FROM agentic_artifacts"), R"({"zeta":"y","alpha":2})");
  EXPECT_EQ(text("SELECT title FROM agentic_artifacts"), "t");
  // An empty string is a real new title, unlike nullopt above, which leaves the title alone.
  state_.artifacts().update_agentic_artifact_payload(record.id, std::string(""),
                                                     nlohmann::json{{"done", true}});
  const auto updated = state_.artifacts().get_agentic_artifact(record.id);
  EXPECT_EQ(updated->title, "");
  EXPECT_EQ(updated->payload, nlohmann::json({{"done", true}}));
  EXPECT_GE(updated->updated_at, updated->created_at);
  // Updating an unknown id does nothing. The count afterwards shows that it does not insert a row
  // either.
  EXPECT_NO_THROW(
      state_.artifacts().update_agentic_artifact_payload("ag_missing", std::nullopt, nlohmann::json(1)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM agentic_artifacts"), 1);
}

TEST_F(ArtifactsTest, RemoveTakesOneArtifactAway) {
  const auto kept = state_.artifacts().record_agentic_artifact("k", "s", "kept", nlohmann::json(1));
  const auto gone = state_.artifacts().record_agentic_artifact("k", "s", "gone", nlohmann::json(2));
  state_.artifacts().remove_agentic_artifact(gone.id);
  // Removing an id that is not there is accepted silently.
  EXPECT_NO_THROW(state_.artifacts().remove_agentic_artifact("ag_missing"));
  EXPECT_FALSE(state_.artifacts().get_agentic_artifact(gone.id));
  EXPECT_EQ(state_.artifacts().get_agentic_artifact(kept.id), kept);
}

TEST_F(ArtifactsTest, ListingOrdersByUpdateAndCaps) {
  const auto first = state_.artifacts().record_agentic_artifact("k", "s", "first", nlohmann::json(1));
  const auto second = state_.artifacts().record_agentic_artifact("k", "s", "second", nlohmann::json(2));
  EXPECT_EQ(state_.artifacts().latest_agentic_artifact(std::nullopt)->id, second.id);
  // The newest update comes first, so touching the older record moves it ahead of the second one.
  state_.artifacts().update_agentic_artifact_payload(first.id, std::nullopt, nlohmann::json(3));
  const auto listed = state_.artifacts().list_agentic_artifacts(std::string("k"), 10);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, first.id);
  // Kinds are compared with case, so "K" does not find "k".
  EXPECT_TRUE(state_.artifacts().list_agentic_artifacts(std::string("K"), 10).empty());
  EXPECT_TRUE(state_.artifacts().list_agentic_artifacts(std::nullopt, 0).empty());
  EXPECT_EQ(state_.artifacts().latest_agentic_artifact(std::string("other")), std::nullopt);
  EXPECT_EQ(state_.artifacts().get_agentic_artifact("ag_none"), std::nullopt);
  for (int i = 0; i < 205; ++i)
    state_.artifacts().record_agentic_artifact("bulk", "s", "t", nlohmann::json(i));
  // The table now holds 207 rows and 500 are asked for, but a listing stops at 200.
  EXPECT_EQ(state_.artifacts().list_agentic_artifacts(std::nullopt, 500).size(), 200u);
}

TEST_F(ArtifactsTest, DamagedPayloadFailsOnlyListingsThatIncludeIt) {
  state_.artifacts().record_agentic_artifact("good", "s", "t", nlohmann::json(1));
  // The values follow the table's column order: id, kind, scope, title, payload, created and
  // updated time. Plain SQL is used because a payload passed through the store would be valid
  // JSON.
  exec(
      "INSERT INTO agentic_artifacts VALUES ('ag_bad', 'bad', 's', 't', '{not json', "
      "'2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00')");
  // One bad row fails the whole listing instead of being skipped. Just the start of the message is
  // compared, as the parser's detail follows it.
  EXPECT_EQ(error_text([&] {
              state_.artifacts().list_agentic_artifacts(std::nullopt, 10);
            }).rfind("invalid stored JSON: ", 0),
            0u);
  // The kind filter keeps the damaged row out before its payload is parsed.
  EXPECT_EQ(state_.artifacts().list_agentic_artifacts(std::string("good"), 10).size(), 1u);
}

TEST_F(ArtifactsTest, PayloadIsReadBeforeTheOtherColumns) {
  // A blob title and unreadable times too: the payload's error is the one reported.
  exec(
      "INSERT INTO agentic_artifacts VALUES ('ag_bad', 'bad', 's', X'00', '{not json', 'garbage', "
      "'garbage')");
  // With several bad columns in one row, the reported error depends on the order in which they are
  // read.
  EXPECT_EQ(error_text([&] {
              state_.artifacts().get_agentic_artifact("ag_bad");
            }).rfind("invalid stored JSON: ", 0),
            0u);
}

TEST_F(ArtifactsTest, ImportKeepsIdFirstWinsAndCanonicalisesTimes) {
  // An imported id needs no "ag_" prefix. Times are turned into UTC, so 07:06:07+02:00 is stored
  // as 05:06:07+00:00, and the fraction .5 is written as .500.
  state_.artifacts().import_agentic_artifact("plain-id", "k", "s", "first", nlohmann::json{{"v", 1}},
                                             "2025-03-04T07:06:07+02:00", "2025-03-04T05:06:07.5Z");
  // The id is taken, so this whole import is ignored without an error, including its newer times.
  state_.artifacts().import_agentic_artifact("plain-id", "k2", "s2", "second", nlohmann::json{{"v", 2}},
                                             "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z");
  const auto stored = state_.artifacts().get_agentic_artifact("plain-id");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->title, "first");
  EXPECT_EQ(stored->payload, nlohmann::json({{"v", 1}}));
  EXPECT_EQ(text("SELECT created_at || ' ' || updated_at FROM agentic_artifacts"),
            "2025-03-04T05:06:07+00:00 2025-03-04T05:06:07.500+00:00");

  // A time that does not read becomes the time of import (updated_at falls
  // back to created_at), so the row stays readable.
  const auto before = time::now_utc();
  state_.artifacts().import_agentic_artifact("bad-times", "k", "s", "t", nullptr, "last tuesday", "");
  const auto bad = state_.artifacts().get_agentic_artifact("bad-times");
  ASSERT_TRUE(bad);
  EXPECT_GE(bad->created_at, before);
  EXPECT_EQ(bad->updated_at, bad->created_at);
}

TEST_F(ArtifactsTest, JsonFormsNestThePayload) {
  // The payload lists "z" first, but the JSON value sorts it behind "a". The outer fields keep
  // their declared order in the text forms.
  AgenticArtifactRecord a{"ag_1",
                          "trust_report",
                          "repo",
                          "Trust report",
                          nlohmann::json{{"z", 1}, {"a", {1, 2}}},
                          parse_datetime("2025-03-01T09:05:07Z"),
                          parse_datetime("2025-03-01T09:05:07.000001Z")};
  // The payload is nested as JSON and not as a quoted string. Times end in Z here, unlike the
  // +00:00 in the table, and a fraction appears just where there is one.
  EXPECT_EQ(
      to_compact_json(a),
      R"({"id":"ag_1","kind":"trust_report","scope":"repo","title":"Trust report","payload":{"a":[1,2],"z":1},)"
      R"("created_at":"2025-03-01T09:05:07Z","updated_at":"2025-03-01T09:05:07.000001Z"})");
  EXPECT_EQ(to_pretty_json(a),
            "{\n"
            "  \"id\": \"ag_1\",\n"
            "  \"kind\": \"trust_report\",\n"
            "  \"scope\": \"repo\",\n"
            "  \"title\": \"Trust report\",\n"
            "  \"payload\": {\n"
            "    \"a\": [\n"
            "      1,\n"
            "      2\n"
            "    ],\n"
            "    \"z\": 1\n"
            "  },\n"
            "  \"created_at\": \"2025-03-01T09:05:07Z\",\n"
            "  \"updated_at\": \"2025-03-01T09:05:07.000001Z\"\n"
            "}");
  const auto value = to_json_value(a);
  EXPECT_TRUE(value["payload"].is_object());
  // As a JSON value the outer keys are sorted too, so "created_at" comes before "id".
  EXPECT_EQ(value.begin().key(), "created_at");
}

}  // namespace
}  // namespace kelvane::state
