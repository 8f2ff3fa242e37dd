/*
 * Writes log text into the fixture's directory and checks what reading it gives back: the events,
 * the number of skipped lines and the warnings logged on the way. Cases build their text from
 * to_json_text, one event per line, and mix in blank or damaged lines. The line counter is held
 * against the same reader, because it must be an upper bound for it. Two functions that need no
 * log file follow: the automatic session title and the records made for a push. Tests that look at
 * warnings call clear_log first, so that earlier output does not count.
 */
#include "session/store/event_log.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "session/store/chat_history.hpp"
#include "store_fixture.hpp"
#include "support/files.hpp"

namespace kelvane::session {
namespace {

using namespace store_testing;

class EventLogTest : public StoreTest {
 protected:
  std::filesystem::path log_file() const { return dir_.path() / "events.jsonl"; }
  std::string line(const SessionEvent& e) const { return e.to_json_text(); }
};

TEST_F(EventLogTest, ReadsPastDamageAndReportsWhatItSkipped) {
  const std::string a = line(user("first", 1));
  const std::string b = line(reply("second", 2));
  const std::string accented = line(user("caf\u00e9", 3));
  // Keeps the first of the two UTF-8 bytes of the accented letter and drops the second. This needs
  // to_json_text to write the letter unescaped: otherwise find gives npos, npos + 1 wraps to 0,
  // and the cut is an empty line that would not count as skipped.
  const std::string cut_inside_character = accented.substr(0, accented.find('\xc3') + 1);
  struct Case {
    const char* name;
    std::string text;
    std::size_t events;
    std::size_t skipped;
  };
  // A line of white space alone is neither an event nor a skipped line, while a line with other
  // content is always one of the two. Valid JSON is not enough: an unknown or absent kind is
  // skipped as well.
  const Case cases[] = {
      {"empty file", "", 0, 0},
      {"blank lines only", "\n  \n\t\n", 0, 0},
      {"blank lines anywhere", "\n" + a + "\n\n  \n" + b + "\n\n", 2, 0},
      {"carriage returns before line feeds", a + "\r\n" + b + "\r\n", 2, 0},
      {"last line without line feed", a + "\n" + b, 2, 0},
      {"middle line not JSON", a + "\n{not json\n" + b + "\n", 2, 1},
      {"unknown kind", a + "\n{\"kind\":\"nope\",\"at\":\"2024-05-01T10:00:00Z\"}\n" + b + "\n", 2, 1},
      {"no kind", a + "\n{\"at\":\"2024-05-01T10:00:00Z\"}\n", 1, 1},
      // A writer that died mid-line leaves a fragment without a line feed.
      {"torn last line", a + "\n" + b + "\n" + b.substr(0, b.size() / 2), 2, 1},
      // A fragment cut inside a character is not UTF-8; it costs its own
      // line, not the whole log.
      {"torn inside a character", a + "\n" + cut_inside_character + "\n" + b, 2, 1},
      {"bytes that are not UTF-8", a + "\n\xff\xfe\n" + b + "\n", 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_text(log_file(), c.text);
    const EventLogRead read = read_event_log(log_file());
    EXPECT_EQ(read.events.size(), c.events);
    EXPECT_EQ(read.skipped_lines, c.skipped);
  }
}

TEST_F(EventLogTest, KeepsFileOrderAndTheEventsWhole) {
  // The line feed inside the first message has to be escaped in the JSON, or it would split the
  // event over two lines. The 200000-byte chunk checks that a long line is not cut.
  const std::vector<SessionEvent> events{user("a\nb", 1), chunk(std::string(200000, 'x'), 2), reply("c", 3)};
  std::string text;
  for (const auto& e : events) text += line(e) + "\n";
  testing::write_text(log_file(), text);
  EXPECT_EQ(load_events(log_file()), events);
}

// A large log is parsed on several threads in batches of lines.
TEST_F(EventLogTest, ReadsALargeLogInFileOrder) {
  std::vector<SessionEvent> events;
  std::string text;
  const std::string output(3000, 'o');
  // With a little over 3000 bytes to a line, 9 MiB takes roughly 3000 events. Each output begins
  // with its own number, so batches joined in the wrong order would not compare equal. Damaged
  // lines follow events 0, 997, 1994 and so on, which spreads them over the log.
  for (int i = 0; text.size() < 9 * 1024 * 1024; ++i) {
    events.push_back(chunk(std::to_string(i) + output, i));
    text += events.back().to_json_text() + "\n";
    if (i % 997 == 0) text += "not an event " + std::to_string(i) + "\n";
  }
  testing::write_text(log_file(), text);
  clear_log();
  const EventLogRead read = read_event_log(log_file());
  EXPECT_EQ(read.events, events);
  const auto skipped = logged("skipping malformed session event");
  ASSERT_EQ(read.skipped_lines, skipped.size());
  // The warnings must come in file order too: the one at index 2 has to quote "not an event 1994".
  // The closing quote is part of the search, so a longer number with the same start does not
  // match.
  for (std::size_t k = 0; k < skipped.size(); ++k) {
    EXPECT_NE(skipped[k].find("\"not an event " + std::to_string(k * 997) + "\""), std::string::npos)
        << skipped[k];
  }
}

TEST_F(EventLogTest, WarnsOncePerSkippedLineAndOnceInAll) {
  clear_log();
  // The text [1] parses as JSON but is not an event, so it is skipped and warned about just like
  // the line that is not JSON.
  testing::write_text(log_file(), line(user("a")) + "\nnot json\n" + line(user("b")) + "\n[1]\n");
  EXPECT_EQ(load_events(log_file()).size(), 2u);
  EXPECT_EQ(logged("skipping malformed session event").size(), 2u);
  const auto total = logged("session event file contained malformed lines that were skipped");
  ASSERT_EQ(total.size(), 1u);
  EXPECT_NE(total[0].find("skipped=2"), std::string::npos) << total[0];
}

TEST_F(EventLogTest, AMissingLogIsEmptyAndQuiet) {
  clear_log();
  // Even the parent directory is absent here, and that still means an empty log, not an error.
  EXPECT_TRUE(load_events(dir_.path() / "missing" / "events.jsonl").empty());
  EXPECT_TRUE(logged("WARN").empty());
}

TEST_F(EventLogTest, ALogThatCannotBeReadIsAnError) {
  std::filesystem::create_directories(log_file());  // a directory in its place
  try {
    load_events(log_file());
    // Without this line a call that returned normally would pass the test.
    FAIL() << "expected an error";
  } catch (const Error&) {
  }
}

// The count that decides whether a log is long enough to compact is never
// below the events a read finds, so a log that needs compacting is never
// passed over.
TEST_F(EventLogTest, LineCountIsNeverBelowTheEventsRead) {
  const std::string a = line(user("first", 1));
  const std::string b = line(reply("second", 2));
  const std::string long_reply = line(reply(std::string(300'000, 'x'), 3));
  struct Case {
    const char* name;
    std::string text;
    std::size_t lines;
  } cases[] = {
      {"empty", "", 0},
      {"one line with its line feed", a + "\n", 1},
      {"a last line without one", a + "\n" + b, 2},
      {"blank lines", "\n" + a + "\n\n" + b + "\n", 4},
      {"a line longer than a read", a + "\n" + long_reply + "\n" + b + "\n", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_text(log_file(), c.text);
    EXPECT_EQ(count_log_lines(log_file()), c.lines);
    EXPECT_GE(count_log_lines(log_file()), load_events(log_file()).size());
  }
  EXPECT_EQ(count_log_lines(dir_.path() / "missing" / "events.jsonl"), 0u);
  std::filesystem::remove(log_file());
  std::filesystem::create_directories(log_file());  // unreadable: counts as long
  // The largest value keeps the bound when the number of lines cannot be known, whereas a missing
  // log counts 0, just as it reads as no events.
  EXPECT_EQ(count_log_lines(log_file()), SIZE_MAX);
}

TEST(AutoTitle, NamesTheDirectoryAndTheFirstLine) {
  const std::string sixty(60, 'a');
  const std::string sixty_one(61, 'b');
  const std::string wide(61, 'x');
  struct Case {
    std::filesystem::path cwd;
    std::string message;
    std::string title;
  };
  std::string two_byte_61;
  for (int i = 0; i < 61; ++i) two_byte_61 += "\u00e9";
  std::string two_byte_59;
  for (int i = 0; i < 59; ++i) two_byte_59 += "\u00e9";
  // The directory name is the last component after dots are resolved, so "/work/.." is the root
  // and has no name. A name that is absent, blank or not UTF-8 becomes "workspace", but an empty
  // first line stays empty. The message is cut by characters, not bytes: 60 fit whole, and 61
  // become 59 and an ellipsis, also when each takes two bytes.
  const Case cases[] = {
      {"/work/shop", "Fix the login page", "shop: Fix the login page"},
      {"/work/shop/", "  Fix it  \r\nand more", "shop: Fix it"},
      {"/work/shop/.", "x", "shop: x"},
      {"/", "x", "workspace: x"},
      {"/work/..", "x", "workspace: x"},
      {"", "x", "workspace: x"},
      {"/work/ \u00a0", "x", "workspace: x"},
      {"/work/\xff", "x", "workspace: x"},
      {"/w", "\nsecond line", "w: "},
      {"/w", "", "w: "},
      {"/w", sixty, "w: " + sixty},
      {"/w", sixty_one, "w: " + std::string(59, 'b') + "\u2026"},
      {"/w", two_byte_61, "w: " + two_byte_59 + "\u2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cwd.native() + " / " + c.message);
    EXPECT_EQ(format_auto_title(c.cwd, c.message), c.title);
  }
}

TEST(PushRecord, CarriesKindTimeWithPlusZeroAndTheWholeEvent) {
  const SessionEvent whole = user("hi", 5);
  SessionEvent fraction = user("later", 6);
  std::get<SessionEvent::UserMessage>(fraction.value).at += std::chrono::milliseconds(250);
  const auto pushes = push_records(std::vector<SessionEvent>{whole, fraction});
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(pushes[0].kind, "user_message");
  EXPECT_EQ(pushes[0].at, "2024-05-01T10:00:05+00:00");
  EXPECT_EQ(pushes[1].at, "2024-05-01T10:00:06.250+00:00");
  // The payload keeps the event's own form of the time, with Z, while the record's time field
  // writes +00:00. The keys stand in alphabetical order because nlohmann::json sorts them, and the
  // absent trace is left out.
  EXPECT_EQ(pushes[0].payload->dump(),
            R"({"at":"2024-05-01T10:00:05Z","content":"hi","kind":"user_message"})");
}

}  // namespace
}  // namespace kelvane::session
