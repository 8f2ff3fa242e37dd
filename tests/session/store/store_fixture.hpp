#pragma once
// Sessions in a temporary directory: a store over "<tmp>/sessions", events
// at fixed times, the log written to a file that tests can read back, and
// direct looks at the files of a session.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"
#include "session/record/session_event.hpp"
#include "session/store/session_store.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::session {

namespace store_testing {

/// 2024-05-01T10:00:00Z plus `seconds`.
inline time::Timestamp time_at(int seconds) {
  return time::Timestamp{} + std::chrono::seconds(1714557600 + seconds);
}

inline SessionEvent user(std::string content, int seconds = 0) {
  return SessionEvent::UserMessage{time_at(seconds), std::move(content), std::nullopt};
}
inline SessionEvent reply(std::string content, int seconds = 0) {
  return SessionEvent::AssistantMessage{time_at(seconds), std::move(content), {}, {},
                                        std::nullopt,     std::nullopt};
}
inline SessionEvent chunk(std::string content, int seconds = 0) {
  return SessionEvent::ToolOutputChunk{time_at(seconds), "call_1",           "bash",
                                       "stdout",         std::move(content), std::nullopt};
}
inline SessionEvent summary(std::string detail, int seconds = 0) {
  return SessionEvent::TurnSummary{time_at(seconds), "completed", std::move(detail), std::nullopt};
}

/// The lines of a file, without their line feeds.
inline std::vector<std::string> file_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  const std::string text = testing::read_text(path);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

/// Tuning that gives up on a held lock quickly and waits briefly for the
/// hosted service.
inline StoreTuning quick_tuning() {
  StoreTuning tuning;
  tuning.write_lock = {.attempts = 3, .pause = std::chrono::milliseconds(1)};
  tuning.remote_update_limit = std::chrono::milliseconds(500);
  return tuning;
}

}  // namespace store_testing

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() {
    log_path_ = dir_.path() / "kelvane.log";
    log::init_file(log_path_, log::Filter::parse("kelvane=debug,warn"));
  }

  std::filesystem::path root() const { return dir_.path() / "sessions"; }

  SessionStore store(std::optional<state::LocalState> state = std::nullopt) const {
    return SessionStore(root(), std::move(state), store_testing::quick_tuning());
  }

  SessionHandle create(const SessionStore& s, std::filesystem::path cwd = "/work/shop") const {
    return s.create_session(NewSession{.cwd = std::move(cwd), .model = "m1", .api_base_url = "http://api"});
  }

  /// Log lines written since the last call that contain `text`.
  std::vector<std::string> logged(std::string_view text) {
    std::vector<std::string> out;
    const auto lines = store_testing::file_lines(log_path_);
    for (std::size_t i = log_seen_; i < lines.size(); ++i) {
      if (lines[i].find(text) != std::string::npos) out.push_back(lines[i]);
    }
    return out;
  }

  /// Forgets the log lines written so far.
  void clear_log() { log_seen_ = store_testing::file_lines(log_path_).size(); }

  testing::TempDir dir_;
  std::filesystem::path log_path_;
  std::size_t log_seen_ = 0;
};

}  // namespace kelvane::session
