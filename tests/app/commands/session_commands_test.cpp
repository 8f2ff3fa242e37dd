// End-to-end: `kelvane sessions`, `prune` and `transcript`, the session
// line of `status`, and verify recording into a session, on sessions made
// through the store in a temporary home.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "app/commands/session/prune_command.hpp"
#include "cli/commands.hpp"
#include "session/record/session_event.hpp"
#include "session/store/metadata_file.hpp"
#include "session/store/session_lock.hpp"
#include "session/store/session_store.hpp"
#include "session/store/write_lock.hpp"
#include "sqlite/sqlite.hpp"
#include "support/files.hpp"
#include "support/kelvane_home.hpp"
#include "support/stand_in.hpp"
#include "time/timestamp.hpp"

namespace kelvane::app {
namespace {

using testing::KelvaneHome;

// Fixed instants, oldest to newest, so that expected listings can spell out exact dates. All three
// lie far beyond prune's default 30 days, which is why the prune tests give kJan to a session that
// has to count as old.
const time::Timestamp kJan = time::parse_strict("2025-01-05T10:00:00Z");
const time::Timestamp kFeb = time::parse_strict("2025-02-06T11:30:00Z");
const time::Timestamp kMar = time::parse_strict("2025-03-07T12:45:09Z");

// A stored session whose metadata is then set to `edit` of it.
template <class Edit>
std::string make_session(const KelvaneHome& home, const std::filesystem::path& cwd,
                         const std::vector<std::string>& user_messages, Edit edit) {
  // No state is passed, unlike in the test that looks at index rows, so these sessions are made
  // without the index.
  const session::SessionStore store(home.paths().sessions_dir);
  const session::SessionHandle handle =
      store.create_session({.cwd = cwd, .model = "m1", .api_base_url = "http://127.0.0.1:9"});
  // An empty list leaves a session with no events, which the listing shows as "(untitled)" with no
  // marker.
  for (const std::string& text : user_messages) {
    session::SessionEvent::UserMessage message;
    message.at = time::now_utc();
    message.content = text;
    handle.append_event(message);
  }
  // The snapshot is taken after the appends, so the write below doesn't put back metadata from
  // before them. Writing session.json directly is what lets a test give a session made just now an
  // old `updated_at`.
  session::SessionMetadata metadata = handle.snapshot();
  edit(metadata);
  session::write_metadata_file(handle.session_dir() / "session.json", metadata);
  // This is the id after `edit` ran. If the edit replaces the id, the result no longer names the
  // session's directory.
  return metadata.id;
}

// Gives the whole file as one string. A file that can't be opened gives an empty string rather
// than an exception, so a deleted events file shows up as a failed comparison.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(SessionsCommand, ListsNewestFirstWithTheirMarkers) {
  KelvaneHome home;
  EXPECT_EQ(home.kelvane({"sessions"}).out, "No saved sessions.\n");

  // The four sessions are created in another order than the expected one, so the order of the
  // output has to come from `updated_at` and not from creation.
  const std::string closed = make_session(home, "/w/shop", {"fix the cart"}, [](auto& m) {
    m.updated_at = kFeb;
    m.close_reason = "user_exit";
  });
  const std::string open = make_session(home, "/w/shop", {"add tests"}, [](auto& m) { m.updated_at = kMar; });
  const std::string empty = make_session(home, "/w/blog", {}, [](auto& m) { m.updated_at = kJan; });
  const std::string hosted = make_session(home, "/w/api", {"sync me"}, [](auto& m) {
    // 10:00 plus one hour is 11:00 on the same day, which puts this session just above the empty
    // one.
    m.updated_at = kJan + std::chrono::hours(1);
    m.remote_id = "r-1";
  });

  const testing::BinaryResult r = home.kelvane({"sessions"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The check mark goes with a close reason, the warning sign with a session that has messages but
  // was not closed, and the cloud with a remote id. The cloud and the warning sign can appear
  // together. A title is the last part of the directory, then the first message, as in "shop: add
  // tests".
  EXPECT_EQ(r.out, " \u26a0 2025-03-07 12:45:09  " + open + "  shop: add tests  /w/shop\n" +
                       " \u2713 2025-02-06 11:30:00  " + closed + "  shop: fix the cart  /w/shop\n" +
                       "\u2601\u26a0 2025-01-05 11:00:00  " + hosted + "  api: sync me  /w/api\n" +
                       "   2025-01-05 10:00:00  " + empty + "  (untitled)  /w/blog\n");
}

TEST(SessionsCommand, RemoteListingAddsHostedOnlySessionsAndSurvivesAnUnreachableService) {
  KelvaneHome home;
  const std::string local = make_session(home, "/w/shop", {"hello"}, [](auto& m) { m.updated_at = kFeb; });
  // Kept as the expected tail of both remote listings below: asking the service must not change
  // how local sessions are printed.
  const std::string plain = home.kelvane({"sessions"}).out;

  testing::StandIn svc;
  // Builds one hosted session as the service reports it, with the same time for creation and
  // update. The `model` and `cwd` differ from the local session's, so a local row overwritten by
  // hosted data would be noticed.
  const auto view = [](const std::string& id, std::uint64_t updated, const char* title) {
    return nlohmann::json{{"id", id},
                          {"user_id", "u"},
                          {"project_id", "p"},
                          {"title", title},
                          {"model", "m2"},
                          {"api_base_url", "http://x"},
                          {"cwd", "/srv/app"},
                          {"event_count", 4},
                          {"last_event_seq", 4},
                          {"created_at_unix", updated},
                          {"updated_at_unix", updated}};
  };
  // 2025-03-01 00:00:00 UTC, after the local session.
  svc.on("GET", "/v1/kelvane/sessions")
      .json(200,
            nlohmann::json::array({view(local, 1740787200, "same"), view("hosted-7", 1740787200, "far")}));
  home.write_config("api_base_url = \"" + svc.base_url() + "\"\napi_key = \"k\"\nmodel = \"m\"\n");

  const testing::BinaryResult r = home.kelvane({"sessions", "--remote"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The service also returned the local id, with a later time and the title "same", yet that
  // session appears once, with its local title and date. Only hosted-7 is added, and its March
  // date puts it above the February one.
  EXPECT_EQ(r.out, "\u2601\u26a0 2025-03-01 00:00:00  hosted-7  far  /srv/app\n" + plain);
  const auto requests = svc.requests_to("GET", "/v1/kelvane/sessions");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query, "limit=100");

  // Same command, but the config now points at a port where this test runs no service.
  home.write_config("api_base_url = \"http://127.0.0.1:9\"\napi_key = \"k\"\nmodel = \"m\"\n");
  const testing::BinaryResult offline = home.kelvane({"sessions", "--remote"});
  EXPECT_EQ(offline.exit_code, 0);
  EXPECT_NE(offline.out.find("failed to list remote sessions; showing local only"), std::string::npos);
  // The notice goes to standard output ahead of the listing, so the local rows are compared as the
  // end of the output.
  EXPECT_TRUE(offline.out.ends_with(plain)) << offline.out;
}

TEST(PruneCommand, DryRunReportsAndPruneRemovesOnlyOldSessions) {
  KelvaneHome home;
  EXPECT_EQ(home.kelvane({"prune"}).out, "No sessions older than 30 days found.\n");

  const std::string old_one = make_session(home, "/w/a", {"old work"}, [](auto& m) { m.updated_at = kJan; });
  const std::string fresh =
      make_session(home, "/w/b", {"new work"}, [](auto& m) { m.updated_at = time::now_utc(); });
  const std::filesystem::path old_dir = home.paths().sessions_dir / old_one;
  // Measured while the directory still exists, because `walkdir_size` gives 0 for a missing one.
  // Both the dry run and the real prune have to report this figure.
  const std::string size = format_bytes(walkdir_size(old_dir));

  const testing::BinaryResult dry = home.kelvane({"prune", "--dry-run"});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  // The date in brackets is the day of the session's last update, here kJan.
  EXPECT_EQ(dry.out, "would prune " + old_one + " (2025-01-05 old, " + size +
                         ")\nWould prune 1 session(s), freeing " + size + "\n");
  EXPECT_TRUE(std::filesystem::exists(old_dir));

  const testing::BinaryResult pruned = home.kelvane({"prune"});
  ASSERT_EQ(pruned.exit_code, 0) << pruned.err;
  EXPECT_EQ(pruned.out, "Pruned 1 session(s), freed " + size + "\n");
  EXPECT_FALSE(std::filesystem::exists(old_dir));
  EXPECT_TRUE(std::filesystem::exists(home.paths().sessions_dir / fresh));

  // Zero days: everything updated before now is old.
  EXPECT_EQ(home.kelvane({"prune", "--older-than-days", "0", "--dry-run"}).out.substr(0, 25),
            "would prune " + fresh.substr(0, 13));
  // So large a limit reaches before the earliest time: no session is older.
  EXPECT_EQ(home.kelvane({"prune", "--older-than-days", "18446744073709551615", "--dry-run"}).out,
            "No sessions older than 18446744073709551615 days found.\n");
}

// The ids of the "would prune" lines of a dry run, in order.
std::vector<std::string> would_prune(const std::string& out) {
  // Ids keep the order of the output, so a comparison with the result checks the order too.
  std::vector<std::string> ids;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // The prefix is 12 characters long, so the id starts at 12 and runs to the next space: "would
    // prune abc (..." has that space at 15 and gives the 3 characters "abc". The summary line
    // begins with a capital "Would" and is not matched.
    if (line.starts_with("would prune ")) ids.push_back(line.substr(12, line.find(' ', 12) - 12));
  }
  return ids;
}

TEST(PruneCommand, AnAgeReachingBeforeTheClocksRangeMatchesNothing) {
  KelvaneHome home;
  // Read once, so that the ages below are all counted from the same instant.
  const time::Timestamp now = time::now_utc();
  const auto updated = [&](time::Timestamp at) {
    return make_session(home, "/w/a", {}, [&](auto& m) { m.updated_at = at; });
  };
  const std::string hour = updated(now - std::chrono::hours(1));
  // One day past the default limit: old for 30 days, while the session of an hour ago is not.
  const std::string month = updated(now - std::chrono::days(31));
  // 127 000 days is more nanoseconds than a duration holds: step back twice.
  const std::string ages = updated(now - std::chrono::days(63500) - std::chrono::days(63500));
  // On the first whole day the clock can tell.
  const std::string earliest = updated(time::Timestamp::min() + std::chrono::days(1));

  // `old` holds the ids a dry run must name, newest first, since the vectors are compared element
  // by element.
  struct Case {
    std::string days;
    std::vector<std::string> old;
  };
  // The rows with an empty list use limits that don't fit the clock's nanoseconds. 200000 days is
  // about 1.7e19 ns and a signed 64-bit count ends near 9.2e18, so a plain conversion would
  // overflow and could turn into a limit that matches sessions.
  const Case cases[] = {
      {"0", {hour, month, ages, earliest}},
      {"30", {month, ages, earliest}},
      {"127554", {earliest}},
      {"127555", {earliest}},
      {"200000", {}},
      {"100000000", {}},
      {"18446744073709551615", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.days);
    const testing::BinaryResult dry = home.kelvane({"prune", "--older-than-days", c.days, "--dry-run"});
    ASSERT_EQ(dry.exit_code, 0) << dry.err;
    EXPECT_EQ(would_prune(dry.out), c.old) << dry.out;
    // Rows that expect matches stop after the dry run, so all four sessions are still there for
    // the next row. Only rows that match nothing go on to a real prune, which then must not remove
    // anything.
    if (!c.old.empty()) continue;
    const std::string none = "No sessions older than " + c.days + " days found.\n";
    EXPECT_EQ(dry.out, none);
    EXPECT_EQ(home.kelvane({"prune", "--older-than-days", c.days}).out, none);
    for (const std::string& id : {hour, month, ages, earliest}) {
      EXPECT_TRUE(std::filesystem::exists(home.paths().sessions_dir / id / "session.json"));
    }
  }
  // The one prune that really deletes comes after the loop, because every row needs the full set
  // of sessions.
  const testing::BinaryResult pruned = home.kelvane({"prune", "--older-than-days", "127555"});
  EXPECT_TRUE(pruned.out.starts_with("Pruned 1 session(s), freed ")) << pruned.out;
  EXPECT_FALSE(std::filesystem::exists(home.paths().sessions_dir / earliest));
  EXPECT_TRUE(std::filesystem::exists(home.paths().sessions_dir / ages));
}

TEST(PruneCommand, ASessionWhoseLockAnotherProcessHoldsIsSkippedAndKeptWhole) {
  KelvaneHome home;
  const std::string id = make_session(home, "/w/a", {"keep me"}, [](auto& m) { m.updated_at = kJan; });
  const std::filesystem::path dir = home.paths().sessions_dir / id;
  // Read before any prune runs, to compare the contents afterwards and not just the file's
  // presence.
  const std::string events = read_text(dir / "events.jsonl");
  // This test's process is the holder; prune runs as another process.
  const std::string skipped = "skipped " + id + ": in use by process " + std::to_string(::getpid()) + "\n";
  // Runs prune both ways against whichever lock the caller holds. A session in use is no failure:
  // the exit code stays 0, the reason goes to standard error, and the summary counts nothing.
  const auto expect_skipped = [&] {
    for (const bool dry_run : {true, false}) {
      SCOPED_TRACE(dry_run);
      std::vector<std::string> args{"prune"};
      if (dry_run) args.push_back("--dry-run");
      const testing::BinaryResult r = home.kelvane(args);
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_EQ(r.err, skipped);
      EXPECT_EQ(r.out, "No sessions older than 30 days found.\n");
      EXPECT_EQ(read_text(dir / "events.jsonl"), events);
    }
  };
  {
    SCOPED_TRACE("session lock");
    // Held until the end of this block, so the next block tests the write lock alone. Either lock
    // by itself must be enough to stop prune.
    const session::SessionLock held = session::SessionLock::acquire(dir, id);
    expect_skipped();
  }
  {
    SCOPED_TRACE("write lock");
    const session::AdvisoryLockGuard held = session::advisory_lock(dir / session::kWriteLockName);
    expect_skipped();
  }
  // With both guards destroyed, the same command removes the session, which shows that the locks
  // were what kept it.
  const testing::BinaryResult released = home.kelvane({"prune"});
  EXPECT_EQ(released.err, "");
  EXPECT_TRUE(released.out.starts_with("Pruned 1 session(s)")) << released.out;
  EXPECT_FALSE(std::filesystem::exists(dir));
}

// A FIFO at either lock name would make an open for reading wait for good:
// prune refuses the session at once, naming the lock, and keeps it.
TEST(PruneCommand, ALockPathThatIsNotARegularFileIsRefusedAtOnce) {
  KelvaneHome home;
  const std::string id = make_session(home, "/w/a", {"keep me"}, [](auto& m) { m.updated_at = kJan; });
  const std::filesystem::path dir = home.paths().sessions_dir / id;
  for (const char* name : {session::kSessionLockName, session::kWriteLockName}) {
    for (const auto kind : {testing::NonRegular::Fifo, testing::NonRegular::DanglingLink}) {
      SCOPED_TRACE(std::string(name) + " " + testing::name_of(kind));
      // Takes the place of the lock file. It is removed again at the end of each round, so the
      // next kind finds the name free and only one lock path is wrong at a time.
      testing::make_non_regular(dir / name, kind);
      for (const bool dry_run : {true, false}) {
        SCOPED_TRACE(dry_run);
        std::vector<std::string> args{"prune"};
        if (dry_run) args.push_back("--dry-run");
        const testing::BinaryResult r = home.kelvane(args);
        EXPECT_EQ(r.exit_code, 0);
        // The start and the end of the message are checked separately, because the temporary
        // home's path stands between them.
        EXPECT_TRUE(r.err.starts_with("failed to remove " + id + ": could not acquire session lock: "))
            << r.err;
        EXPECT_TRUE(r.err.ends_with("/" + std::string(name) + ": not a regular file\n")) << r.err;
        EXPECT_EQ(r.out, "No sessions older than 30 days found.\n");
        EXPECT_TRUE(std::filesystem::exists(dir / "events.jsonl"));
      }
      // `remove` acts on the link itself, so this clears a dangling link as well as a FIFO.
      std::filesystem::remove(dir / name);
    }
  }
}

// A session continued and closed in another terminal after prune read its
// listing is young again by the time prune holds its locks: it is kept,
// while a session still old in the same listing goes.
TEST(PruneCommand, ASessionUsedAfterTheListingWasReadIsKept) {
  KelvaneHome home;
  const std::string used = make_session(home, "/w/a", {"old work"}, [](auto& m) { m.updated_at = kJan; });
  const std::string left = make_session(home, "/w/b", {"older work"}, [](auto& m) { m.updated_at = kJan; });
  const session::SessionStore store(home.paths().sessions_dir);
  // Read while both sessions are still old. This copy goes stale on purpose when one of them is
  // updated below.
  const std::vector<session::ListedSession> listing = store.list_session_dirs();
  ASSERT_EQ(listing.size(), 2u);

  const std::filesystem::path used_dir = home.paths().sessions_dir / used;
  session::SessionMetadata continued = session::read_metadata_file(used_dir / "session.json");
  // Plays the part of the other terminal: session.json changes on disk while `listing` still
  // carries the January time. Prune can only tell by reading the metadata again.
  continued.updated_at = time::now_utc();
  continued.close_reason = "completed";
  session::write_metadata_file(used_dir / "session.json", continued);

  const std::string size = format_bytes(walkdir_size(home.paths().sessions_dir / left));
  // The dry run comes first, since the real prune removes the session that both rounds need.
  for (const bool dry_run : {true, false}) {
    SCOPED_TRACE(dry_run);
    // Prune is called inside the test process, because a separate run would read a fresh listing
    // and never see the stale one. Its output therefore has to be captured here.
    const CommandContext ctx{.paths = home.paths()};
    cli::Commands::Prune args;
    args.dry_run = dry_run;
    ::testing::internal::CaptureStdout();
    prune_listed_sessions(ctx, store, listing, args);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, dry_run ? "would prune " + left + " (2025-01-05 old, " + size +
                                 ")\nWould prune 1 session(s), freeing " + size + "\n"
                           : "Pruned 1 session(s), freed " + size + "\n");
    EXPECT_TRUE(std::filesystem::exists(used_dir / "events.jsonl"));
    // The session left alone survives the dry run and is gone after the real one, so its existence
    // equals `dry_run`.
    EXPECT_EQ(std::filesystem::exists(home.paths().sessions_dir / left), dry_run);
  }
}

TEST(PruneCommand, AnOldCopyUnderAnotherNameIsPassedOverWithAWarning) {
  KelvaneHome home;
  const std::string id =
      make_session(home, "/w/a", {"today's work"}, [](auto& m) { m.updated_at = time::now_utc(); });
  const std::filesystem::path dir = home.paths().sessions_dir / id;
  // The copy's session.json still holds the original id, so the directory name and the id inside
  // disagree.
  const std::filesystem::path backup = home.paths().sessions_dir / (id + "-backup");
  std::filesystem::copy(dir, backup, std::filesystem::copy_options::recursive);
  session::SessionMetadata old = session::read_metadata_file(backup / "session.json");
  // Only the copy is made old. A prune that built its target from the id in the metadata would
  // delete today's session in place of the copy.
  old.updated_at = kJan;
  session::write_metadata_file(backup / "session.json", old);

  for (const bool dry_run : {true, false}) {
    SCOPED_TRACE(dry_run);
    std::vector<std::string> args{"prune"};
    if (dry_run) args.push_back("--dry-run");
    const testing::BinaryResult r = home.kelvane(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The warning is on standard output together with the summary, so one is searched for and the
    // other is matched at the end.
    EXPECT_NE(r.out.find("session directory is not named by its id; not pruning it"), std::string::npos)
        << r.out;
    EXPECT_TRUE(r.out.ends_with("No sessions older than 30 days found.\n")) << r.out;
    EXPECT_TRUE(std::filesystem::exists(dir / "events.jsonl"));
    EXPECT_TRUE(std::filesystem::exists(backup / "events.jsonl"));
  }
}

// A prune killed while removing a session leaves its directory moved aside
// under a hidden name, whole or without its metadata; no session is listed
// there, so only the next prune can take it away. Things of other shapes
// beside it stay: a file of that name (an atomic write's temporary) and
// hidden directories not named as prune names them.
TEST(PruneCommand, WhatAKilledPruneLeftIsRemovedByTheNextPrune) {
  KelvaneHome home;
  const std::string id = make_session(home, "/w/a", {"old work"}, [](auto& m) { m.updated_at = kJan; });
  const std::string other = make_session(home, "/w/b", {"more"}, [](auto& m) { m.updated_at = kJan; });
  const std::filesystem::path& sessions = home.paths().sessions_dir;
  // Prune's hidden name is a dot, the session id, a dot, 32 hex digits and ".tmp". The names below
  // either follow this shape or break it in one respect or more.
  const std::string hex = "0123456789abcdef0123456789abcdef";
  const std::filesystem::path whole = sessions / ("." + id + "." + hex + ".tmp");
  const std::filesystem::path partial = sessions / ("." + other + "." + hex + ".tmp");
  std::filesystem::rename(sessions / id, whole);
  std::filesystem::rename(sessions / other, partial);
  // Stands for a removal that was cut off after the metadata had gone but before the events had.
  std::filesystem::remove(partial / "session.json");
  // The name fits the full pattern, so only being a regular file sets it apart from a leftover
  // directory.
  const std::filesystem::path temp_file = sessions / ("." + id + ".fedcba9876543210fedcba9876543210.tmp");
  testing::write_text(temp_file, "being written");
  // Four hex digits in place of 32. The other directory has the digits but neither a session id
  // nor the ".tmp" ending.
  const std::filesystem::path short_hex = sessions / ("." + id + ".0123.tmp");
  const std::filesystem::path not_an_id = sessions / (".notes." + hex + ".bak");
  std::filesystem::create_directories(short_hex / "keep");
  std::filesystem::create_directories(not_an_id / "keep");

  const testing::BinaryResult dry = home.kelvane({"prune", "--dry-run"});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  // A dry run must leave even these leftovers alone.
  EXPECT_TRUE(std::filesystem::exists(whole / "events.jsonl"));
  EXPECT_TRUE(std::filesystem::exists(partial / "events.jsonl"));

  const testing::BinaryResult pruned = home.kelvane({"prune"});
  ASSERT_EQ(pruned.exit_code, 0) << pruned.err;
  // Leftovers are cleared without being counted, as the summary is about listed sessions only.
  EXPECT_EQ(pruned.out, "No sessions older than 30 days found.\n");
  EXPECT_FALSE(std::filesystem::exists(whole));
  EXPECT_FALSE(std::filesystem::exists(partial));
  EXPECT_TRUE(std::filesystem::exists(temp_file));
  EXPECT_TRUE(std::filesystem::exists(short_hex / "keep"));
  EXPECT_TRUE(std::filesystem::exists(not_an_id / "keep"));
}

// Hands the tree under `root` to the user `uid`, links included.
void give_tree(const std::filesystem::path& root, uid_t uid, gid_t gid) {
  // `lchown` changes a link itself and not its target, and the iterator below doesn't enter linked
  // directories by default, so nothing outside `root` changes owner.
  ASSERT_EQ(::lchown(root.c_str(), uid, gid), 0);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), uid, gid), 0) << entry.path();
  }
}

TEST(PruneCommand, ADirectoryThatCannotBeRemovedWholeLosesNothing) {
  KelvaneHome home;
  // Built inside a lambda so that the store and the handle are destroyed before prune runs; only
  // the id is carried out.
  const std::string id = [&] {
    // Indexed, so that its index rows can be seen to stay.
    const session::SessionStore store(home.paths().sessions_dir, home.state());
    const session::SessionHandle handle = store.create_session({.cwd = "/w/a", .model = "m1"});
    session::SessionEvent::UserMessage message;
    message.at = time::now_utc();
    message.content = "old work";
    handle.append_event(message);
    session::SessionMetadata metadata = handle.snapshot();
    metadata.updated_at = kJan;
    session::write_metadata_file(handle.session_dir() / "session.json", metadata);
    return metadata.id;
  }();
  const std::filesystem::path sessions = home.paths().sessions_dir;
  const std::string events = read_text(sessions / id / "events.jsonl");
  // Opens a new connection on each call, so the count taken after prune shows what that other
  // process left in the database.
  const auto indexed_rows = [&] {
    sqlite::Connection conn = home.state().connect();
    sqlite::Statement count = conn.prepare("SELECT COUNT(*) FROM session_events WHERE session_id = ?1");
    count.bind(1, id);
    EXPECT_TRUE(count.step());
    return count.column_int64(0);
  };
  const std::int64_t rows = indexed_rows();
  // With no rows to begin with, the equal count at the end would prove nothing.
  ASSERT_GT(rows, 0);

  // The superuser may remove anything: the command then runs as nobody.
  std::vector<std::string> command;
  // Root ignores the directory permissions this test relies on, so the command has to give up its
  // privileges; without setpriv there is no way to do that here, and the test is skipped.
  if (::geteuid() == 0) {
    const std::filesystem::path setpriv = "/usr/bin/setpriv";
    if (!std::filesystem::exists(setpriv)) GTEST_SKIP() << "running as root without " << setpriv;
    // Must agree with the ids written out in the setpriv arguments below.
    constexpr uid_t kNobody = 65534;
    // The new user needs to own the home. Otherwise prune could fail for lack of access in
    // general, and not because of the one permission taken away below.
    give_tree(home.path(), kNobody, kNobody);
    command = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", KELVANE_BINARY};
  }
  // An ordinary user runs the binary directly. For root, the prefix goes in front of "prune",
  // giving: setpriv, its options, "--", the binary, "prune", then `args`.
  const auto prune = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "prune");
    if (command.empty()) return home.kelvane(args);
    args.insert(args.begin(), command.begin(), command.end());
    return testing::run_binary("/usr/bin/setpriv", args, testing::home_environment(home.path()), home.path());
  };

  // Renaming or unlinking an entry needs write permission on its parent. The session's own
  // directory stays writable, so a prune that emptied it first would destroy the events and only
  // then fail on the directory.
  std::filesystem::permissions(sessions,
                               std::filesystem::perms::owner_write | std::filesystem::perms::group_write |
                                   std::filesystem::perms::others_write,
                               std::filesystem::perm_options::remove);
  const testing::BinaryResult dry = prune({"--dry-run"});
  const testing::BinaryResult r = prune({});
  // Restored before any check, so that the later commands and the removal of the temporary home
  // find a writable directory.
  std::filesystem::permissions(sessions, std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add);

  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "failed to remove " + id + ": Permission denied\n");
  EXPECT_EQ(r.out, "No sessions older than 30 days found.\n");
  // The dry run doesn't count the session either, so it never promises a removal that the real run
  // can't carry out.
  EXPECT_EQ(dry.out, "No sessions older than 30 days found.\n");
  EXPECT_EQ(read_text(sessions / id / "events.jsonl"), events);
  EXPECT_NE(home.kelvane({"sessions"}).out.find(id), std::string::npos);
  // Files and index must agree: a failed removal may not drop the rows while the session is still
  // listed.
  EXPECT_EQ(indexed_rows(), rows);
}

TEST(PruneCommand, AnUnsafeIdReadBackFromSessionJsonIsNeverRemoved) {
  KelvaneHome home;
  const std::filesystem::path outside = home.path() / "precious";
  std::filesystem::create_directories(outside);
  // The edit runs after the directory was created under a proper id, so only the id stored in
  // session.json is hostile. `make_session` returns that edited id, which is of no use as a
  // directory name here.
  const std::string id = make_session(home, "/w/a", {}, [](auto& m) {
    m.updated_at = kJan;
    m.id = "../../../../precious";
  });
  (void)id;
  const testing::BinaryResult r = home.kelvane({"prune"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(outside));
  // The refusal names the id as stored, and the exit code above is still 0: one refused session
  // doesn't fail the whole command.
  EXPECT_NE(r.err.find("failed to remove ../../../../precious: invalid session id"), std::string::npos)
      << r.err;
}

TEST(TranscriptCommand, FindsTheSessionByIdOrUniquePrefixAndRefusesTheRest) {
  KelvaneHome home;
  const std::string a = make_session(home, "/w/a", {"write docs"}, [](auto&) {});
  const std::string b = make_session(home, "/w/b", {"ship"}, [](auto&) {});
  // Counts the leading characters the two ids have in common. If they were "20ab" and "20cd",
  // `shared` would be 2: "20" fits both, while the 3 characters "20c" pick out only `b`.
  std::size_t shared = 0;
  while (a[shared] == b[shared]) ++shared;

  const testing::BinaryResult full = home.kelvane({"transcript", "--session", a});
  ASSERT_EQ(full.exit_code, 0) << full.err;
  // Without --output the transcript is named after the id and lands in the working directory,
  // which here is the home.
  EXPECT_EQ(full.out, "Exported transcript to " + a + ".md\n");
  EXPECT_NE(read_text(home.path() / (a + ".md")).find("write docs"), std::string::npos);

  const std::filesystem::path out = home.path() / "b.md";
  const testing::BinaryResult by_prefix =
      home.kelvane({"transcript", "--session", b.substr(0, shared + 1), "--output", out.string()});
  ASSERT_EQ(by_prefix.exit_code, 0) << by_prefix.err;
  EXPECT_NE(read_text(out).find("ship"), std::string::npos);

  struct Case {
    std::string given;
    std::string error;
  };
  // A prefix that fits both sessions gets the same "not found" as one that fits none. Values with
  // path parts are refused for their form, even "../" followed by an id that exists.
  const Case refused[] = {
      {a.substr(0, shared), "session '" + a.substr(0, shared) + "' not found"},
      {"zzz", "session 'zzz' not found"},
      {"../" + a, "invalid session id"},
      {"..", "invalid session id"},
  };
  for (const Case& c : refused) {
    // If the ids differ from the first character on, the common prefix is empty and there is no
    // ambiguous prefix to try.
    if (c.given.empty()) continue;
    SCOPED_TRACE(c.given);
    const testing::BinaryResult r = home.kelvane({"transcript", "--session", c.given});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }

  // The parent directory doesn't exist, and the command reports that instead of creating it.
  const std::filesystem::path nowhere = home.path() / "missing" / "t.md";
  const testing::BinaryResult unwritable =
      home.kelvane({"transcript", "--session", a, "--output", nowhere.string()});
  EXPECT_EQ(unwritable.exit_code, 1);
  EXPECT_NE(unwritable.err.find("write transcript to " + nowhere.string()), std::string::npos)
      << unwritable.err;
}

TEST(StatusCommand, ASessionsModelIsShownWithItsSource) {
  KelvaneHome home;
  const std::string id = make_session(home, "/w/a", {}, [](auto&) {});
  // --session is a global option here and goes before the subcommand. No config is written in this
  // home, so the URL and model can be traced to what `make_session` stored.
  const testing::BinaryResult r = home.kelvane({"--session", id, "status"});
  // The status lines are still printed in full although the command ends with 1.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("API: http://127.0.0.1:9 (session metadata)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Model preference: m1 (session metadata)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Session: " + id + "\n"), std::string::npos) << r.out;

  const testing::BinaryResult unsafe = home.kelvane({"--session", "../x", "status"});
  EXPECT_EQ(unsafe.exit_code, 1);
  EXPECT_NE(unsafe.err.find("invalid session id"), std::string::npos) << unsafe.err;
}

TEST(VerifyCommand, RecordsIntoTheNewestSessionOfTheDirectoryOrANewOne) {
  KelvaneHome home;
  const std::filesystem::path repo = home.path() / "shop";
  // The recipe just runs `true`, so the plain `verify` below has a test target that passes. Make
  // requires the tab before it.
  testing::write_file(repo, "Makefile", "test:\n\ttrue\n");
  // No session exists yet, so this run has to create one. The next run, in the same directory,
  // must find and reuse it, hence the single session and two events expected below.
  ASSERT_EQ(home.kelvane({"verify"}, repo).exit_code, 0);
  ASSERT_EQ(home.kelvane({"verify", "--command", "true"}, repo).exit_code, 0);

  const session::SessionStore store(home.paths().sessions_dir);
  const auto sessions = store.list_sessions();
  ASSERT_EQ(sessions.size(), 1u);
  // The marker model given to a session that verify itself created.
  EXPECT_EQ(sessions[0].model, "__kelvane_verify__");
  EXPECT_EQ(sessions[0].cwd, repo);
  const auto events = store.load(sessions[0].id).events;
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events)
    EXPECT_TRUE(std::holds_alternative<session::SessionEvent::VerificationRun>(e.value));
}

TEST(PruneSizes, FormatBytesAndWalkdirSize) {
  // Below 1024 the bytes are printed whole. 1280 is exactly 1.25 KB and 1792 exactly 1.75 KB, and
  // such ties go to the even digit: 1.2 and 1.8. The unit is chosen before rounding, so 1048575
  // gives "1024.0 KB" and not "1.0 MB", and the last row stays in MB however large the number.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1280, "1.2 KB"},
      {1536, "1.5 KB"},
      {1792, "1.8 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {1099511627776, "1048576.0 MB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_bytes(bytes), text) << bytes;

  testing::TempDir dir;
  // A missing directory counts as empty and raises no error.
  EXPECT_EQ(walkdir_size(dir.path() / "missing"), 0u);
  testing::write_file(dir.path() / "a" / "b", "f", std::string(1000, 'x'));
  testing::write_file(dir.path(), "g", std::string(24, 'y'));
  // Following this link would count the 1000 bytes under `a` twice.
  std::filesystem::create_directory_symlink(dir.path() / "a", dir.path() / "link");
  const std::uint64_t link_length = (dir.path() / "a").native().size();
  // 1000 + 24 bytes of files make 1024. The link adds only its own size, which is the length of
  // the target path it stores, and the directories add nothing.
  EXPECT_EQ(walkdir_size(dir.path()), 1024u + link_length);
}

}  // namespace
}  // namespace kelvane::app
