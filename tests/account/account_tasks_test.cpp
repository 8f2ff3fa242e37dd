// The account screen's background tasks against the stand-in service:
// browser pairing (its two calls, carrying no key; its polling; each way it
// ends), key validation and account preparation, and the choice of a model
// for a new key. Also the browser opener: what it refuses and how it
// reports an opener that fails, through a stand-in `xdg-open` on PATH.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "account/browser.hpp"
#include "account/tasks.hpp"
#include "support/hosted_fixtures.hpp"
#include "support/scoped_env.hpp"
#include "support/stand_in.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::account {
namespace {

namespace hosted = kelvane::testing::hosted;
using namespace std::chrono_literals;

// The poll path begins with this one, yet the first test counts one create beside two polls, so
// `svc_` matches whole paths and not prefixes.
constexpr std::string_view kCreatePath = "/v1/platform/desktop/kelvane/pairings";
constexpr std::string_view kPollPath = "/v1/platform/desktop/kelvane/pairings/poll";

// The display name stays empty because choosing a model goes by id and `is_default`.
protocol::ModelSummary listed_model(std::string id, bool is_default = false) {
  protocol::ModelSummary m;
  m.id = std::move(id);
  m.is_default = is_default;
  return m;
}

// Keeps the order of the list, so comparing the result checks the sorting as well as the contents.
std::vector<std::string> ids_of(const std::vector<protocol::ModelSummary>& models) {
  std::vector<std::string> ids;
  for (const auto& m : models) ids.push_back(m.id);
  return ids;
}

// Apart from the test of the screen's state, the task functions are called directly on the test's
// thread. When one returns, its events are already in the channel and can be read without waiting.
class AccountTasksTest : public ::testing::Test {
 protected:
  // An empty `base` means the address of `svc_`. Any other is passed on unchanged, so a test can
  // hand the tasks an address with trailing slashes.
  config::RuntimeConfig settings(std::string key = "", std::string base = "") const {
    return account_runtime(paths_, base.empty() ? svc_.base_url() : base, std::move(key),
                           theme::kDefaultThemeName);
  }

  /// Runs one pairing flow to its end and returns every event it sent.
  std::vector<AccountEvent> pair(std::string base = "") {
    auto [sender, receiver] = task::channel<AccountEvent>();
    // 7 is the flow number that every event of this run has to carry; the tests check for it. The
    // settings hold an empty key, as pairing happens before there is one.
    run_pairing_task(settings("", std::move(base)), sender, 7, [this](const std::string& url) {
      opened_.push_back(url);
      return open_failure_;
    });
    // The task has returned, so nothing more will be sent; the loop below takes what is queued
    // until no value is left.
    sender.close();
    std::vector<AccountEvent> events;
    while (auto next = receiver.try_recv().value) events.push_back(std::move(*next));
    return events;
  }

  // Returns a reference into `events`, so the vector must outlive its use. `std::get` throws if
  // the last event is of another type than `E`.
  template <class E>
  static const E& only_last(const std::vector<AccountEvent>& events) {
    EXPECT_FALSE(events.empty());
    return std::get<E>(events.back());
  }

  testing::TempDir dir_;
  config::AppPaths paths_ = config::app_paths_from({.home = dir_.path().string()});
  testing::StandIn svc_;
  std::vector<std::string> opened_;
  // Read when the opener is called, so it has to be set before `pair` runs. While empty, the
  // browser counts as opened.
  std::optional<std::string> open_failure_;
};

TEST_F(AccountTasksTest, APairingIsCreatedOpenedPolledAndApprovedWithoutAnyKey) {
  // The create answer gives an interval of 0, and the poll answers are served in order: pending
  // first, then approved, which makes two polls.
  svc_.on("POST", std::string(kCreatePath)).json(200, hosted::pairing_created(svc_.base_url(), 0));
  svc_.on("POST", std::string(kPollPath))
      .json(200, hosted::pairing_pending())
      .json(200, hosted::pairing_approved("k-approved", "prj_1", "Demo"));
  const auto started = std::chrono::steady_clock::now();
  // The two extra slashes must be dropped before the paths are joined on, or the requests would
  // miss the scripted paths.
  const std::vector<AccountEvent> events = pair(svc_.base_url() + "//");
  const auto took = std::chrono::steady_clock::now() - started;

  ASSERT_EQ(events.size(), 2u);
  const auto& first = std::get<event::PairingStarted>(events[0]);
  EXPECT_EQ(first.flow_id, 7u);
  EXPECT_EQ(first.pairing.pairing_secret, "s1");
  EXPECT_FALSE(first.browser_error);
  const auto& approved = std::get<event::PairingApproved>(events[1]);
  EXPECT_EQ(approved.flow_id, 7u);
  EXPECT_EQ(approved.account,
            (PendingAccount{.api_key = "k-approved", .project_name = "Demo", .project_id = "prj_1"}));
  // The page comes from the service's answer and is opened once, not again with each poll.
  EXPECT_EQ(opened_, std::vector<std::string>{svc_.base_url() + "/verify"});
  // A poll interval of 0 waits the floor of 500 ms before each poll.
  EXPECT_GE(took, 1000ms);

  const auto creates = svc_.requests_to("POST", kCreatePath);
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].body, "");
  const auto polls = svc_.requests_to("POST", kPollPath);
  ASSERT_EQ(polls.size(), 2u);
  // Checks both headers that could carry a key on the create call and on both polls. Polling is
  // tied to its pairing by the id and secret in the body.
  for (const auto& request : {creates[0], polls[0], polls[1]}) {
    EXPECT_FALSE(request.header("x-api-key"));
    EXPECT_FALSE(request.header("authorization"));
  }
  EXPECT_EQ(polls[0].body, R"({"pairing_id":"p1","pairing_secret":"s1"})");
  EXPECT_EQ(polls[0].header("content-type"), "application/json");
}

TEST_F(AccountTasksTest, EachWayAPairingEndsSendsOneTerminalEvent) {
  // Shared by the cases that get past creation, whose scripts capture it by reference.
  const nlohmann::json created = hosted::pairing_created("https://verify.test", 0);
  struct Case {
    const char* what;
    std::function<void(testing::StandIn&)> script;
    std::size_t events;   // with PairingStarted when 2
    std::string message;  // of the terminal event; empty for an approval
    std::size_t polls;
  };
  // A failed create sends one event and never polls. An error's body is trimmed and put after a
  // colon, so "  boom \n" ends the message as ": boom", while an empty body leaves the status
  // alone.
  const Case cases[] = {
      {"create answers 404", [](testing::StandIn& s) { s.on("POST", std::string(kCreatePath)).status(404); },
       1, "pairing start failed with 404 Not Found", 0},
      {"create answers 500 with a body",
       [](testing::StandIn& s) { s.on("POST", std::string(kCreatePath)).text(500, "  boom \n"); }, 1,
       "pairing start failed with 500 Internal Server Error: boom", 0},
      {"create answers the wrong shape",
       [](testing::StandIn& s) { s.on("POST", std::string(kCreatePath)).json(200, R"({"pairing_id":"p"})"); },
       1, "parse kelvane pairing response", 0},
      {"poll answers 500",
       [&](testing::StandIn& s) {
         // From here on creation succeeds, so `PairingStarted` comes first and the end of the
         // pairing is the second of two events.
         s.on("POST", std::string(kCreatePath)).json(200, created);
         s.on("POST", std::string(kPollPath)).status(500);
       },
       2, "pairing poll failed with 500 Internal Server Error", 1},
      {"poll answers 429",
       [&](testing::StandIn& s) {
         // Being told to slow down is not retried: one poll, and the pairing has failed with the
         // body quoted as it came.
         s.on("POST", std::string(kCreatePath)).json(200, created);
         s.on("POST", std::string(kPollPath)).json(429, R"({"error":"slow down"})");
       },
       2, R"(pairing poll failed with 429 Too Many Requests: {"error":"slow down"})", 1},
      {"approved without a key",
       [&](testing::StandIn& s) {
         // A null key is an error with a text of its own, unlike the empty string in the last
         // case, which passes as an approval.
         s.on("POST", std::string(kCreatePath)).json(200, created);
         s.on("POST", std::string(kPollPath)).json(200, R"({"status":"approved","api_key":null})");
       },
       2, "pairing was approved without an API key", 1},
      {"an unknown status",
       [&](testing::StandIn& s) {
         // A status the program does not know is a failure to parse, not taken for pending or
         // cancelled.
         s.on("POST", std::string(kCreatePath)).json(200, created);
         s.on("POST", std::string(kPollPath)).json(200, R"({"status":"denied"})");
       },
       2, "parse kelvane pairing poll response", 1},
      {"expired",
       [&](testing::StandIn& s) {
         s.on("POST", std::string(kCreatePath)).json(200, created);
         s.on("POST", std::string(kPollPath)).json(200, R"({"status":"expired"})");
       },
       2, "The browser pairing expired. Start a new one to continue.", 1},
      {"cancelled",
       [&](testing::StandIn& s) {
         s.on("POST", std::string(kCreatePath)).json(200, created);
         s.on("POST", std::string(kPollPath)).json(200, R"({"status":"cancelled"})");
       },
       2, "The browser pairing was cancelled.", 1},
      {"a slow service",
       [&](testing::StandIn& s) {
         // An answer that is merely late is no failure: both the create and the first poll are
         // held for 300 ms, and the flow still reaches its second poll.
         s.on("POST", std::string(kCreatePath)).json(200, created).delay_head(300ms);
         s.on("POST", std::string(kPollPath))
             .json(200, hosted::pairing_pending())
             .delay_head(300ms)
             .json(200, R"({"status":"cancelled"})");
       },
       2, "The browser pairing was cancelled.", 2},
      {"approved with an empty key",
       [&](testing::StandIn& s) {
         // The empty key goes through as approved at this stage. It is turned down later, when the
         // account is prepared, with "missing required API key".
         s.on("POST", std::string(kCreatePath)).json(200, created);
         s.on("POST", std::string(kPollPath)).json(200, R"({"status":"approved","api_key":""})");
       },
       2, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the previous case's answers, so that one left unused there cannot be served here.
    svc_.reset("POST", kCreatePath);
    svc_.reset("POST", kPollPath);
    // Taken before the run and subtracted afterwards, so polls of earlier cases do not count.
    const std::size_t polls_before = svc_.count("POST", kPollPath);
    c.script(svc_);
    const std::vector<AccountEvent> events = pair();
    ASSERT_EQ(events.size(), c.events);
    if (c.events == 2) {
      EXPECT_TRUE(std::holds_alternative<event::PairingStarted>(events[0]));
    }
    const AccountEvent& last = events.back();
    std::string message;
    std::visit(
        [&](const auto& e) {
          // The `requires` tests pick out at compile time the events that have such a member. An
          // approval has no message, so the string stays empty for it.
          if constexpr (requires { e.message; }) message = e.message;
          if constexpr (requires { e.flow_id; }) {
            EXPECT_EQ(e.flow_id, 7u);
          }
        },
        last);
    // In the table an empty message marks the case that should end in an approval.
    if (c.message.empty()) {
      ASSERT_TRUE(std::holds_alternative<event::PairingApproved>(last));
      EXPECT_EQ(std::get<event::PairingApproved>(last).account.api_key, "");
    } else {
      EXPECT_EQ(message, c.message);
    }
    EXPECT_EQ(svc_.count("POST", kPollPath) - polls_before, c.polls);
  }
}

// A service without pairing is told by the 404 it answers the start with,
// not by words of a message: a 500 whose body quotes "failed with 404" is a
// failure like any other.
TEST_F(AccountTasksTest, APairingStartAnswered404IsTheServiceWithoutPairing) {
  const struct {
    int status;
    const char* body;
    bool unsupported;
  } cases[] = {
      {404, R"({"error":"not found"})", true},
      {500, R"({"error":"pairing start failed with 404 upstream"})", false},
      {503, R"({"error":"unavailable"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    svc_.reset("POST", kCreatePath);
    svc_.on("POST", std::string(kCreatePath)).json(c.status, c.body);
    const std::vector<AccountEvent> events = pair();
    const auto& failed = only_last<event::PairingFailed>(events);
    // The body of the 500 contains the words "failed with 404" and must still give false; the
    // failed text is printed to show which message was judged.
    EXPECT_EQ(failed.start_unsupported, c.unsupported) << failed.message;
  }
}

TEST_F(AccountTasksTest, AServiceThatIsDownOrABrowserThatFailsIsReported) {
  {
    // Started only to get an address and then stopped, so that nothing answers there any more.
    testing::StandIn gone;
    // Fetched before `stop`, while the service is still up.
    const std::string base = gone.base_url();
    gone.stop();
    const std::vector<AccountEvent> events = pair(base);
    ASSERT_EQ(events.size(), 1u);
    // When no answer came there is no status to report, so the message names the method and the
    // full address of the call.
    EXPECT_EQ(std::get<event::PairingFailed>(events[0]).message,
              "POST " + base + "/v1/platform/desktop/kelvane/pairings");
  }
  svc_.on("POST", std::string(kCreatePath)).json(200, hosted::pairing_created(svc_.base_url(), 0));
  svc_.on("POST", std::string(kPollPath)).json(200, R"({"status":"cancelled"})");
  open_failure_ = "xdg-open exited with status 3";
  const std::vector<AccountEvent> events = pair();
  ASSERT_EQ(events.size(), 2u);
  // The opener's failure travels inside `PairingStarted` and polling goes on, here until the
  // service says cancelled.
  EXPECT_EQ(std::get<event::PairingStarted>(events[0]).browser_error, "xdg-open exited with status 3");
  EXPECT_TRUE(std::holds_alternative<event::PairingCancelled>(events[1]));
}

// The screen's state going asks a task still waiting on the service to
// stop, and waits for it: nothing of the screen runs on while the process
// ends.
TEST_F(AccountTasksTest, TheScreensStateGoingStopsItsTasksAndWaitsForThem) {
  // Held for 60 s, far beyond what the test waits for, so the task can only end in time by being
  // told to stop.
  svc_.on("GET", "/v1/agent-capabilities").json(200, R"({"models":[]})").delay_head(60s);
  auto [sender, receiver] = task::channel<AccountEvent>();
  {
    AccountSetupContext context;
    context.api_base_url = svc_.base_url();
    AccountState state(paths_, context);  // the standard platform: a thread per task
    // Typing starts no task, so an empty sender is enough; the real one is moved in with Enter,
    // which leaves the task's side as the only sender.
    for (const char c : std::string_view("k-held")) (void)state.handle_key(term::KeyEvent::character(c), {});
    (void)state.handle_key(term::KeyEvent::key(term::KeyCode::Enter), std::move(sender));
    // Without this wait the state might go before the request was made, and the test would not
    // show that a call under way is broken off.
    ASSERT_TRUE(svc_.wait_for_requests_to("GET", "/v1/agent-capabilities", 1, 10s));
  }
  // The task has ended: its answer is there and its end of the channel gone.
  const task::RecvResult<AccountEvent> answer = receiver.try_recv();
  // `try_recv` does not wait, so an answer is found here only if the state's destructor waited for
  // its task.
  ASSERT_TRUE(answer);
  // Being stopped reaches the screen as an ordinary validation failure.
  EXPECT_TRUE(std::holds_alternative<event::KeyValidationFailed>(*answer));
  // `Closed`, and not merely empty, shows that the last sender is gone and nothing can follow.
  EXPECT_EQ(receiver.try_recv().status, task::RecvStatus::Closed);
}

TEST_F(AccountTasksTest, AKeyIsValidByItsCatalogueAndPreparedIntoASelection) {
  // Runs the task to its end on this thread and takes its first event. Dereferencing the value
  // relies on the task having sent one.
  auto run_validation = [&](std::string key) {
    auto [sender, receiver] = task::channel<AccountEvent>();
    run_key_validation_task(settings(key), key, sender);
    return std::move(*receiver.try_recv().value);
  };
  auto run_preparation = [&](PendingAccount account, std::optional<std::string> preferred) {
    auto [sender, receiver] = task::channel<AccountEvent>();
    run_account_preparation_task(settings(account.api_key), account, std::move(preferred), sender);
    return std::move(*receiver.try_recv().value);
  };

  svc_.on("GET", "/v1/agent-capabilities").json(401, R"({"error":"no such key"})");
  EXPECT_EQ(std::get<event::KeyValidationFailed>(run_validation("k-bad")).message,
            R"(agent capability lookup failed with 401 Unauthorized: {"error":"no such key"})");
  // Removes the 401 so that the next answer is the one served.
  svc_.reset("GET", "/v1/agent-capabilities");
  // Valid JSON of the wrong shape: a 200 alone does not make a key valid, the catalogue must parse
  // too.
  svc_.on("GET", "/v1/agent-capabilities").json(200, R"({"models":"not a list"})");
  EXPECT_EQ(std::get<event::KeyValidationFailed>(run_validation("k-odd")).message,
            "parse agent capabilities");
  EXPECT_EQ(
      std::get<event::AccountPreparationFailed>(run_preparation({.api_key = "k-odd"}, std::nullopt)).message,
      "parse agent capabilities");
  svc_.reset("GET", "/v1/agent-capabilities");

  // Without the capability call, the plain list decides; an empty one is
  // a valid key but no account.
  svc_.on("GET", "/v1/agent-capabilities").status(404);
  svc_.on("GET", "/v1/models").json(200, R"({"data":[]})");
  const AccountEvent ok = run_validation("k-empty");
  // Validation asks only whether the service accepts the key and gives a readable list. An empty
  // list passes here and fails in the preparation below, where a model has to be chosen.
  EXPECT_EQ(std::get<event::KeyValidated>(ok).account, PendingAccount{.api_key = "k-empty"});
  // Unlike the pairing calls, this one carries the key.
  EXPECT_EQ(svc_.requests_to("GET", "/v1/models").back().header("x-api-key"), "k-empty");
  EXPECT_EQ(std::get<event::AccountPreparationFailed>(run_preparation({.api_key = "k-empty"}, std::nullopt))
                .message,
            "no models were returned by /v1/models");
  EXPECT_EQ(std::get<event::AccountPreparationFailed>(run_preparation({.api_key = ""}, std::nullopt)).message,
            "missing required API key");
  svc_.reset("GET", "/v1/models");

  // The capability call still answers 404 from above, so this plain list is again the one that
  // decides.
  svc_.on("GET", "/v1/models").json(200, hosted::models_list("m1"));
  const PendingAccount paired{.api_key = "k", .project_name = "Demo", .project_id = "prj"};
  const auto prepared = std::get<event::AccountPrepared>(run_preparation(paired, std::nullopt));
  // The project name and id that came with a pairing pass through preparation unchanged, ready for
  // saving.
  EXPECT_EQ(prepared.account, paired);
  EXPECT_EQ(std::get<SelectedModel>(prepared.selection).model.id, "m1");
}

TEST(PairingPollDelay, TheServicesIntervalWithAFloorAndACeiling) {
  // The interval is held between 500 ms and one hour. The last row guards the conversion: the
  // largest unsigned value turned into a signed 64-bit count would be -1 and come out as the
  // floor, so the ceiling has to be applied first.
  const struct {
    std::uint64_t interval_ms;
    std::chrono::milliseconds wait;
  } cases[] = {
      {0, 500ms},     {1, 500ms},      {500, 500ms},    {501, 501ms},
      {2000, 2000ms}, {3'600'000, 1h}, {3'600'001, 1h}, {std::numeric_limits<std::uint64_t>::max(), 1h}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval_ms);
    protocol::KelvanePairingCreateResponse created;
    created.poll_interval_ms = c.interval_ms;
    EXPECT_EQ(pairing_poll_delay(created), c.wait);
  }
}

// Each rule is tried only when the one before finds nothing. The legacy id is left out throughout,
// even when it is preferred or marked as default.
TEST(PrepareModelSelection, PreferredThenDefaultThenSingleElseThePickerSortedById) {
  struct Case {
    const char* what;
    std::vector<protocol::ModelSummary> models;
    std::optional<std::string> preferred;
    std::string selected;                  // empty when a picker or error
    std::vector<std::string> picker = {};  // ids in order
    std::string error = {};
  };
  // With "a" as default and "b" preferred, b wins; if the preferred id is not listed, the default
  // does. When dropping the legacy id leaves one model, that one is taken without asking.
  const Case cases[] = {
      {"empty", {}, std::nullopt, "", {}, "no models were returned by /v1/models"},
      {"legacy only",
       {listed_model("local-coder", true)},
       "local-coder",
       "",
       {},
       "legacy public model id 'local-coder' is no longer supported. Reconfigure to a real model id."},
      {"preferred beats default", {listed_model("a", true), listed_model("b")}, "b", "b"},
      {"absent preferred falls back to default", {listed_model("a"), listed_model("b", true)}, "zzz", "b"},
      {"legacy preferred is passed over",
       {listed_model("local-coder"), listed_model("x", true)},
       "local-coder",
       "x"},
      {"first of two defaults", {listed_model("d1", true), listed_model("d2", true)}, std::nullopt, "d1"},
      {"a single public model", {listed_model("local-coder"), listed_model("only")}, std::nullopt, "only"},
      {"ids compare exactly", {listed_model("A"), listed_model("b")}, "a", "", {"A", "b"}},
      {"picker in byte order",
       {listed_model("a-2"), listed_model("a-10"), listed_model("B")},
       std::nullopt,
       "",
       {"B", "a-10", "a-2"}},
      {"a prefix first",
       {listed_model("ab"), listed_model("a"), listed_model("local-coder")},
       std::nullopt,
       "",
       {"a", "ab"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      const PreparedModelSelection got = prepare_model_selection(c.models, c.preferred);
      if (!c.selected.empty()) {
        EXPECT_EQ(std::get<SelectedModel>(got).model.id, c.selected);
      } else {
        // Sorting is by byte value: "B" (0x42) comes before "a" (0x61), "a-10" before "a-2"
        // because '1' is less than '2', and "a" before the longer "ab".
        EXPECT_EQ(ids_of(std::get<NeedsPicker>(got).models), c.picker);
      }
      // Reached only when nothing was thrown, so a case that expects an error fails here.
      EXPECT_TRUE(c.error.empty());
    } catch (const Error& e) {
      // An error in a case that expects none fails too, since its expected text is empty.
      EXPECT_EQ(e.full_text(), c.error);
    }
  }
}

TEST(BrowserUrl, OnlyPlainWebAddressesAreOpened) {
  // The scheme may be in any letter case but needs something after it. Blanks and control
  // characters are refused, as is a leading dash, which a command could read as an option.
  const struct {
    std::string url;
    bool refused;
  } cases[] = {
      {"https://app.example.test/pair?c=ABCD", false},
      {"HTTP://127.0.0.1:9/verify", false},
      {"file:///etc/passwd", true},
      {"javascript:alert(1)", true},
      {"-https://x.test", true},
      {"--help", true},
      {"https://", true},
      {"https://x.test/\x1b]52;c;AAAA\x07", true},
      {"https://x.test/a b", true},
      {"/tmp/page.html", true},
      {"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::optional<std::string> refusal = refuse_browser_url(c.url);
    EXPECT_EQ(refusal.has_value(), c.refused);
    if (c.refused) {
      EXPECT_EQ(*refusal, "refusing to open non-http(s) URL");
    }
  }
}

class BrowserOpenerTest : public ::testing::Test {
 protected:
  /// An `xdg-open` first on PATH that records its arguments and exits with
  /// `status` (after `pause` seconds).
  void fake_opener(int status, int pause = 0) {
    const std::filesystem::path script = bin_.path() / "xdg-open";
    std::ofstream out(script);
    // Writes the number of arguments first and then each on its own line, so a split address would
    // show in the count. The path stands in single quotes and so must not contain one.
    out << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << record().string() << "'\n";
    out << "env > '" << (bin_.path() / "env.txt").string() << "'\n";
    // The pause comes after both records are written, so they do not depend on whether the script
    // gets to its end.
    if (pause > 0) out << "sleep " << pause << "\n";
    out << "exit " << status << "\n";
    // Closing writes out the buffer and gives up the handle; Linux refuses to run a file that is
    // still open for writing.
    out.close();
    ::chmod(script.c_str(), 0755);
  }
  std::filesystem::path record() const { return bin_.path() / "args.txt"; }
  // A file that does not exist reads as an empty string, so tests that care about its absence ask
  // `exists` instead.
  std::string read(const std::filesystem::path& p) const {
    std::ifstream in(p);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  testing::TempDir bin_;
  // The temporary directory comes first so that its `xdg-open` is found before an installed one.
  // The system directories stay because the script itself needs `env` and `sleep`.
  testing::ScopedEnv path_{"PATH", bin_.path().string() + ":/usr/bin:/bin"};
  testing::ScopedEnv secret_{"KELVANE_API_KEY", "must-not-leak"};
};

TEST_F(BrowserOpenerTest, TheUrlIsHandedOverAsOneArgumentWithoutTheProgramsSecrets) {
  fake_opener(0);
  // Full of characters that a shell would act on: &, $( ), ;, | and backticks. They arrive
  // unchanged only if no shell takes the address apart on the way.
  const std::string url = "https://x.test/verify?c=A&d=$(touch${IFS}x);b|`id`";
  EXPECT_EQ(open_in_browser(url), std::nullopt);
  EXPECT_EQ(read(record()), "1\n" + url + "\n");
  // Searches for the value set by `secret_`, so it would be found under any variable name.
  EXPECT_EQ(read(bin_.path() / "env.txt").find("must-not-leak"), std::string::npos);
}

TEST_F(BrowserOpenerTest, FailuresCarryATextAndASlowOpenerDoesNotHold) {
  fake_opener(3);
  EXPECT_EQ(open_in_browser("https://x.test/"), "xdg-open exited with status 3");
  // The first call left a record; with it gone, the check below proves that the refused address
  // never started the opener.
  std::filesystem::remove(record());
  EXPECT_EQ(open_in_browser("file:///etc/passwd"), "refusing to open non-http(s) URL");
  EXPECT_FALSE(std::filesystem::exists(record()));

  fake_opener(0, 5);
  const auto started = std::chrono::steady_clock::now();
  // The limit of 200 ms runs out while the script sleeps, and that counts as success: an opener
  // still running has not reported a failure.
  EXPECT_EQ(open_in_browser("https://x.test/", 200ms), std::nullopt);
  // 3 s is well above the limit, to allow for a slow machine, and below the script's 5 s, so
  // waiting for its end would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

  std::filesystem::remove(bin_.path() / "xdg-open");
  // PATH is cut down to the now empty directory, since an `xdg-open` installed in /usr/bin would
  // otherwise be found. This local goes before the fixture's `path_`, so the two values are
  // restored in the right order.
  testing::ScopedEnv no_opener("PATH", bin_.path().string());
  EXPECT_EQ(open_in_browser("https://x.test/"), "failed to launch xdg-open: No such file or directory");
}

}  // namespace
}  // namespace kelvane::account
