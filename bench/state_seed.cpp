// Seeds a state database for bench/state_commands.sh: N memory entries
// (past the character budgets, which only guard what the model sees) and
// M indexed session events spread over 100 sessions.
//
// Usage: state_seed <state.sqlite> <memories> <events>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "state/local_state.hpp"
#include "state/session_index.hpp"
#include "state/state_transfer.hpp"

// Fills the store in two passes through its public operations, first the memories and then the
// events session by session; text, ids and times all derive from the loop counters, so equal
// arguments produce equal input.
int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <state.sqlite> <memories> <events>\n", argv[0]);
    return 2;
  }
  using namespace kelvane;
  const state::LocalState state = state::LocalState::open(argv[1]);
  // Text that is not a number parses as 0, and a zero or negative count skips its loop.
  const long memories = std::strtol(argv[2], nullptr, 10);
  const long events = std::strtol(argv[3], nullptr, 10);
  const std::string created = "2025-03-01T09:00:00+00:00";
  for (long i = 0; i < memories; ++i) {
    state.transfer().import_memory("mem_seed" + std::to_string(i), i % 2 == 0 ? "user" : "memory",
                                   "remembered fact number " + std::to_string(i) + " about the build",
                                   created, created, std::numeric_limits<std::uint64_t>::max());
  }
  const char* words[] = {"deploy", "cargo", "widget", "render", "parser", "socket", "schema", "cache"};
  const auto base = state::parse_datetime(created);
  // With fewer than 100 events, sessions numbered from `events` upward get no event and are never
  // passed to the index.
  for (long s = 0; s < 100 && events > 0; ++s) {
    state::SessionIndexInfo session;
    session.id = "seed" + std::to_string(s);
    session.created_at = base;
    session.updated_at = base;
    session.cwd = "/work/project";
    session.model = "bench";
    // Session s takes events s, s + 100, s + 200 and so on, so insertion order is not time order
    // across sessions.
    for (long i = s; i < events; i += 100) {
      state::IndexedEvent e;
      e.at = base + std::chrono::seconds(i);
      e.kind = i % 3 == 0 ? "assistant" : "user";
      // The word pair repeats every 64 events. Event 4242 lands in seed42 with "widget" twice
      // (4242 % 8 = 2, 530 % 8 = 2); the needle needs at least 4243 events.
      e.content = std::string("event ") + std::to_string(i) + " talks about " + words[i % 8] + " and " +
                  words[(i / 8) % 8] + (i == 4242 ? " with a rare needle" : "");
      e.raw_json = R"({"kind":"user_message"})";
      state.session_index().index_event(session, e);
    }
  }
  return 0;
}
