// The session search over the store's sessions, as the search tool runs it
// (a pass handing every session to the index, then the query), against the
// hits recorded on the fixture in tests/data/session_search/.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "search_fixture.hpp"
#include "session/store/session_store.hpp"
#include "state/local_state.hpp"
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

}  // namespace
}  // namespace kelvane::session
