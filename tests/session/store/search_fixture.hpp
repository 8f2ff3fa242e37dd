#pragma once
// A fixed set of sessions for the tests of the session search, written the
// same way every time (ids, times and texts all fixed), with the queries
// asked of it and the form in which their hits are compared with the hits
// recorded in tests/data/session_search/.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/record.hpp"
#include "session/record/session_event.hpp"
#include "session/record/session_metadata.hpp"
#include "session/store/metadata_file.hpp"
#include "state/local_state.hpp"
#include "state/session_index.hpp"
#include "support/files.hpp"
#include "time/timestamp.hpp"

namespace kelvane::search_fixture {

/// The sessions directory of the fixture's sessions, as the tests keep it.
inline std::filesystem::path data_dir() {
  return std::filesystem::path(KELVANE_TEST_DATA_DIR) / "session_search";
}

/// The id of the fixture's long session, which the recorded database had
/// compacted.
inline constexpr const char* kLongSession = "fixture-long";

inline time::Timestamp fixture_time(int seconds) {
  return time::Timestamp{} + std::chrono::seconds(1714557600 + seconds);
}

/// The events of fixture session `n` (of `count` events): every indexed
/// kind, texts drawn from a small vocabulary so that queries hit several
/// sessions in different numbers, repeated times, empty replies and kinds
/// that are not indexed.
inline std::vector<session::SessionEvent> fixture_events(int n, int count) {
  using E = session::SessionEvent;
  static const char* const words[] = {
      "alpha", "beta",  "gamma", "delta", "parser",  "socket",    "render",   "cache", "deploy", "widget",
      "école", "naïve", "東京",  "x-ray", "foo-bar", "kind:tool", "quote\"d", "NEAR",  "a1",     "ab"};
  constexpr int kWords = static_cast<int>(std::size(words));
  std::uint32_t seed = 2166136261u ^ static_cast<std::uint32_t>(n * 7919);
  const auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<int>(seed >> 8);
  };
  const auto sentence = [&](int length) {
    std::string out;
    for (int i = 0; i < length; ++i) {
      if (!out.empty()) out += ' ';
      out += words[next() % kWords];
    }
    return out;
  };
  std::vector<E> events;
  for (int i = 0; i < count; ++i) {
    // Every third event shares its second with the one before.
    const time::Timestamp at = fixture_time(n * 10000 + i - i / 3);
    const std::string call = "call_" + std::to_string(n) + "_" + std::to_string(i);
    switch (next() % 11) {
      case 0:
        events.push_back(E::UserMessage{at, sentence(1 + next() % 6), std::nullopt});
        break;
      case 1:
        events.push_back(
            E::AssistantMessage{at, i % 5 == 0 ? "" : sentence(3 + next() % 8), {}, {}, "stop", {}});
        break;
      case 2:
        events.push_back(E::ToolInvocation{at, call, "read_file",
                                           nlohmann::json{{"path", "src/" + sentence(1)}}, std::nullopt});
        break;
      case 3:
        events.push_back(
            E::ToolResult{at, call, "bash", next() % 3 != 0, sentence(2 + next() % 10), std::nullopt});
        break;
      case 4:
        events.push_back(E::ToolOutputChunk{at, call, "bash", "stdout", sentence(4), std::nullopt});
        break;
      case 5:
        events.push_back(E::TurnSummary{at, "completed", sentence(2), std::nullopt});
        break;
      case 6:
        events.push_back(E::Error{at, sentence(3), std::nullopt});
        break;
      case 7:
        events.push_back(E::QueuedPrompt{at, sentence(2)});
        break;
      case 8:
        events.push_back(E::ModelChanged{at, "m1", std::nullopt, "m2", std::nullopt});
        break;
      default:
        events.push_back(E::UserMessage{at, "same words again " + sentence(1), std::nullopt});
        break;
    }
  }
  return events;
}

struct FixtureSession {
  std::string id;
  std::optional<std::string> title;
  std::string cwd;
  int events;
};

inline std::vector<FixtureSession> fixture_sessions() {
  return {
      {"fixture-a", "project: first", "/work/a", 40}, {"fixture-b", std::nullopt, "/work/b", 80},
      {"fixture-c", "c: third", "/work/c", 7},        {"fixture-d", "d: fourth", "/work/a", 150},
      {"fixture-e", "e: fifth", "/srv/e", 1},         {kLongSession, "long: many events", "/work/long", 130},
  };
}

/// Writes every fixture session ("session.json" and "events.jsonl") under
/// `root`.
inline void write_sessions(const std::filesystem::path& root) {
  int n = 0;
  for (const FixtureSession& s : fixture_sessions()) {
    const std::vector<session::SessionEvent> events = fixture_events(n++, s.events);
    session::SessionMetadata metadata;
    metadata.version = 1;
    metadata.id = s.id;
    metadata.created_at = fixture_time(0);
    metadata.updated_at = events.empty() ? fixture_time(0) : events.back().timestamp();
    metadata.cwd = s.cwd;
    metadata.model = "m1";
    metadata.api_base_url = "http://127.0.0.1:1";
    metadata.title = s.title;
    metadata.event_count = events.size();
    const std::filesystem::path dir = root / s.id;
    std::filesystem::create_directories(dir);
    session::write_metadata_file(dir / "session.json", metadata);
    std::string text;
    for (const auto& event : events) text += event.to_json_text() + "\n";
    testing::write_text(dir / "events.jsonl", text);
  }
}

inline std::vector<std::string> queries() {
  return {"alpha",     "beta gamma", "a",          "ab",           "al",         "é",         "東",
          "x-ray",     "foo-bar",    "kind:tool",  "quote\"d",     "NEAR",       "read_file", "failed ok",
          "completed", "src",        "same again", "nothing-here", "  widget  ", "c",         "de"};
}

inline constexpr std::uint64_t kLimits[] = {3, 50};

/// Every query with every limit and its hits, one JSON object per line.
inline std::string results(const state::LocalState& state) {
  std::string out;
  for (const std::string& query : queries()) {
    for (const std::uint64_t limit : kLimits) {
      out += "## " + query + " | " + std::to_string(limit) + "\n";
      for (const auto& hit : state.session_index().search_sessions(query, limit)) {
        out += json::write_record(hit) + "\n";
      }
    }
  }
  return out;
}

}  // namespace kelvane::search_fixture
