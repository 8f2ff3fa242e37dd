// The session search over the store's sessions, as the search tool runs it
// (a pass handing every session to the index, then the query), against the
// hits recorded on the fixture in tests/data/session_search/.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "search_fixture.hpp"
#include "session/store/event_log.hpp"
#include "session/store/session_store.hpp"
#include "state/local_state.hpp"
#include "state/record_fields.hpp"
#include "state/session_index.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::session {
namespace {

namespace stdfs = std::filesystem;

class SessionSearchTest : public ::testing::Test {
 protected:
  SessionSearchTest() {
    stdfs::create_directories(root());
    search_fixture::write_sessions(root());
  }

  stdfs::path root() const { return dir_.path() / "sessions"; }
  stdfs::path log_of(const std::string& id) const { return root() / id / "events.jsonl"; }

  testing::TempDir dir_;
  state::LocalState state_ = state::LocalState::open(dir_.path() / "state.sqlite");
  SessionStore store_{root(), state_};
};

TEST_F(SessionSearchTest, AFreshIndexFindsWhatItFoundBefore) {
  store_.reindex_all_sessions();
  const std::string expected = testing::read_text(search_fixture::data_dir() / "fresh_results.txt");
  EXPECT_EQ(search_fixture::results(state_), expected);
  // A second pass over the same logs changes no hit.
  store_.reindex_all_sessions();
  EXPECT_EQ(search_fixture::results(state_), expected);
}

// The pass reads a log again only when its file is not the one indexed:
// same size and modification time as recorded with the indexed log, and it
// is taken as read.
TEST_F(SessionSearchTest, AnUnchangedLogIsNotReadAgain) {
  store_.reindex_all_sessions();
  const stdfs::path log = log_of("fixture-c");
  struct stat before {};
  ASSERT_EQ(::stat(log.c_str(), &before), 0);
  // Another text of the same length, with the time set back: taken as the
  // log already indexed.
  std::string text = testing::read_text(log);
  const std::size_t at = text.find("\"content\":\"") + 11;
  text.replace(at, 5, "zqxjv");
  testing::write_text(log, text);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, log.c_str(), times, 0), 0);
  store_.reindex_all_sessions();
  EXPECT_EQ(state_.session_index().search_sessions("zqxjv", 8).size(), 0u);
  // Once the file is another, it is read.
  const struct timespec later[2] = {before.st_atim, {before.st_mtim.tv_sec + 1, before.st_mtim.tv_nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, log.c_str(), later, 0), 0);
  store_.reindex_all_sessions();
  EXPECT_EQ(state_.session_index().search_sessions("zqxjv", 8).size(), 1u);
}

// Appends and compaction carry the recorded file on, so that the pass after
// a turn does not read the running session's log again.
TEST_F(SessionSearchTest, AppendsAndCompactionRecordTheLogFileTheyLeave) {
  store_.reindex_all_sessions();
  const auto recorded = [&](const std::string& id) {
    const auto stamps = state_.session_index().indexed_log_stamps();
    const auto found = stamps.find(id);
    return found == stamps.end() ? std::nullopt : std::optional<state::IndexedLogStamp>(found->second);
  };
  const auto on_disk = [&](const std::string& id) -> std::optional<state::IndexedLogStamp> {
    const auto stamp = log_file_stamp(log_of(id));
    if (!stamp) return std::nullopt;
    return state::IndexedLogStamp{stamp->size, stamp->modified_ns};
  };
  ASSERT_TRUE(recorded("fixture-a"));
  EXPECT_EQ(recorded("fixture-a"), on_disk("fixture-a"));

  StoreTuning tuning;
  tuning.compaction_threshold = 101;
  tuning.compaction_keep_limit = 50;
  const SessionStore store(root(), state_, tuning);
  const SessionHandle handle = store.load("fixture-a").handle;
  handle.append_event(
      SessionEvent::UserMessage{search_fixture::fixture_time(99999), "one more", std::nullopt});
  EXPECT_EQ(recorded("fixture-a"), on_disk("fixture-a"));
  handle.append_event(SessionEvent::SessionClosed{search_fixture::fixture_time(99999), "done"});
  EXPECT_EQ(recorded("fixture-a"), on_disk("fixture-a"));

  const SessionHandle long_session = store.load(search_fixture::kLongSession).handle;
  long_session.compact_events();
  EXPECT_LT(load_events(log_of(search_fixture::kLongSession)).size(), 130u);
  EXPECT_EQ(recorded(search_fixture::kLongSession), on_disk(search_fixture::kLongSession));

  // A log changed behind the index's back is no longer vouched for by an
  // append after it.
  const SessionHandle c = store.load("fixture-c").handle;
  EXPECT_EQ(recorded("fixture-c"), on_disk("fixture-c"));
  testing::write_text(log_of("fixture-c"), testing::read_text(log_of("fixture-c")) + "\n");
  c.append_event(SessionEvent::UserMessage{search_fixture::fixture_time(99999), "after", std::nullopt});
  EXPECT_EQ(recorded("fixture-c"), std::nullopt);
}

}  // namespace
}  // namespace kelvane::session
