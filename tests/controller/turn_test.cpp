// Whole turns through the controller against the stand-in service: a real
// session in a temporary directory, scripted streamed replies, real tools in
// a temporary workspace.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "approval/approval_handler.hpp"
#include "client/openai_client.hpp"
#include "client/service_kind.hpp"
#include "client/transport/chat_limits.hpp"
#include "client/transport/refused_parameters.hpp"
#include "config/runtime_config.hpp"
#include "context/context_store.hpp"
#include "controller/controller.hpp"
#include "controller/runtime_event.hpp"
#include "http/http_client.hpp"
#include "session/record/session_event.hpp"
#include "session/store/consistency.hpp"
#include "session/store/session_store.hpp"
#include "skills/skills.hpp"
#include "state/local_state.hpp"
#include "state/memory_store.hpp"
#include "support/errors.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/hosted_fixtures.hpp"
#include "support/scoped_env.hpp"
#include "support/stand_in.hpp"
#include "support/temp_dir.hpp"
#include "task/channel.hpp"
#include "task/task.hpp"

namespace kelvane::controller {
namespace {

namespace hosted = kelvane::testing::hosted;
using kelvane::testing::Reply;
using E = session::SessionEvent;
using R = RuntimeEvent;
using namespace std::chrono_literals;

// The route that script() fills and that requests_to() and count() read back. The same constant
// serves both sides, so a test cannot queue replies on one path and count requests on another.
constexpr std::string_view kChat = "/v1/chat/completions";

using hosted::answer;
using hosted::calls;

/// One reply asking for `count` reads of `path` at once, with ids
/// "<prefix>0", "<prefix>1", ...
Reply parallel_reads(const std::string& prefix, std::size_t count, const std::string& path) {
  // A reply for `count` reads has count + 2 steps: with 3 reads, three call frames numbered 0 to
  // 2, then the finish frame, then the end of the stream.
  std::vector<kelvane::testing::BodyStep> steps;
  // Built through the JSON library so that a quote or backslash in `path` is escaped. The text is
  // the same for each call, so only index and id tell the calls apart.
  const std::string arguments = nlohmann::json{{"path", path}}.dump();
  for (std::size_t i = 0; i < count; ++i) {
    // The index marks which call of the reply a frame belongs to, and the id ties the later result
    // to it. Ids must differ within a reply, because tool_messages_paired() strikes them off one
    // by one.
    steps.emplace_back(hosted::tool_call_start(i, prefix + std::to_string(i), "read_file", arguments));
  }
  steps.emplace_back(hosted::finish("tool_calls"));
  steps.emplace_back(hosted::done());
  return Reply::sse(std::move(steps));
}

/// Whether every tool message of a request stands among the tool messages
/// right after the assistant message that made its call, and each of those
/// calls is answered there.
bool tool_messages_paired(const nlohmann::json& messages) {
  // The ids of the latest assistant message's calls that have no tool message yet. For calls a and
  // b followed by tool b, tool a and a user message, it goes {a, b}, {a}, {} and the user message
  // passes; without tool a, the user message finds {a} and the check fails.
  std::vector<std::string> unanswered;
  bool in_run = false;
  for (const auto& message : messages) {
    if (message["role"] == "tool") {
      // A tool message without an id looks up the empty string, which matches nothing as long as
      // no call has an empty id, so it counts as unpaired.
      const auto it = std::find(unanswered.begin(), unanswered.end(), message.value("tool_call_id", ""));
      if (!in_run || it == unanswered.end()) return false;
      // Striking the id off makes a second tool message for the same call fail the lookup, so
      // duplicates are caught as well as strangers. Order within the run does not matter.
      unanswered.erase(it);
      continue;
    }
    // A message of another role closes the run, so a call still open here was not answered in its
    // place, even if an answer follows further on.
    if (!unanswered.empty()) return false;
    // Tool messages skip this line through the `continue`, so one assistant message may be
    // followed by many of them. An assistant message without calls ends the run, and a tool
    // message after it is then refused.
    in_run = message["role"] == "assistant" && message.contains("tool_calls");
    if (in_run) {
      for (const auto& call : message["tool_calls"]) unanswered.push_back(call["id"].get<std::string>());
    }
  }
  // A request usually ends on tool messages, with no later message to close the run, so calls left
  // open at the end are caught here. An empty list counts as paired.
  return unanswered.empty();
}

/// Answers every approval request the same way and remembers them.
class ScriptedApprover final : public approval::ApprovalHandler {
 public:
  explicit ScriptedApprover(bool answer) : answer_(answer) {}
  bool request_approval(approval::ApprovalRequest request, std::stop_token) override {
    // Recorded before the answer is given, so a denied request is remembered as well. The test
    // reads the list once run() has returned.
    asked.push_back(request.tool_name);
    return answer_;
  }
  std::vector<std::string> asked;

 private:
  bool answer_;
};

// What one prompt left behind: the events its front end was sent, and the Error that run_prompt
// threw, if it threw one. Both can be filled at once, since a turn that fails has already sent
// events.
struct TurnOutcome {
  std::vector<RuntimeEvent> events;
  std::optional<Error> error;

  // The names stand in the order of sending, so tests can compare sequences and look at the first
  // and last event.
  std::vector<std::string> kinds() const {
    std::vector<std::string> names;
    for (const auto& event : events) names.emplace_back(event.kind_name());
    return names;
  }
  // Picks out the events whose variant holds `Kind`, as copies and in the order sent. The result
  // is empty when there are none, so a test that indexes it has to be sure of the size first.
  template <class Kind>
  std::vector<Kind> all() const {
    std::vector<Kind> found;
    for (const auto& event : events) {
      if (const auto* kind = std::get_if<Kind>(&event.value)) found.push_back(*kind);
    }
    return found;
  }
};

class TurnTest : public ::testing::Test {
 protected:
  TurnTest()
      : store_(dir_.path() / "sessions"),
        session_(
            store_.create_session({.cwd = workspace(), .model = "m1", .api_base_url = "http://stand-in"})) {
    // Needed before a test writes its input files, since std::ofstream creates no missing
    // directories, and before a tool runs in the workspace.
    std::filesystem::create_directories(workspace());
    // The turn checks its model against this catalogue and ends before any chat request when the
    // model is not offered, so "m1" in settings() has to be one that is served here.
    hosted::serve_catalogue(svc_);
    // The stand-in may have the port of an earlier test's.
    client::forget_chat_limits();
    // What the client learns about a server outlives a Controller:
    // ARequestPastTheServersWindowIsSentAgainOnceWithinIt relies on a limit learned by one
    // Controller still holding for the next. Without clearing it, one test's limits could shape
    // the requests of another.
    client::forget_refused_parameters();
  }

  std::filesystem::path workspace() const { return dir_.path() / "work"; }

  // The baseline that tests copy and then change. In Autonomous and Apply mode a call runs without
  // an approval request, so a test about approval or plan mode has to set its own mode. It returns
  // a fresh value, so a change in one loop round does not reach the next.
  config::RuntimeConfig settings() const {
    config::RuntimeConfig cfg;
    cfg.api_base_url = svc_.base_url();
    cfg.api_key = "k1";
    cfg.model = "m1";
    cfg.shell = "/bin/bash";
    cfg.safety_mode = config::SafetyMode::Autonomous;
    cfg.interaction_mode = config::InteractionMode::Apply;
    // The database, the skills and the profiles lie in the test's own directory, so a turn neither
    // sees nor changes those of the person running the tests.
    cfg.paths.state_db_path = dir_.path() / "state.sqlite";
    cfg.paths.skills_dir = dir_.path() / "skills";
    cfg.paths.repo_profiles_dir = dir_.path() / "profiles";
    return cfg;
  }

  // Queues replies that are served one per request, in order, with the last one repeating when the
  // queue is used up. Replies added to the route later come after these, which
  // AFinishedCallIsRecordedAndShownWhileTheNextRequestWaits uses to answer its thirty-first
  // request with a handler.
  void script(std::vector<Reply> replies) {
    auto route = svc_.on("POST", std::string(kChat));
    for (auto& reply : replies) route.reply(std::move(reply));
  }

  // Runs one prompt to its end on the calling thread and only then collects the events, so it
  // suits tests that look at a finished turn. Tests that must react during a turn set up the
  // channel and a thread themselves.
  TurnOutcome run(const Controller& controller, std::string prompt, approval::ApprovalHandler& approver) {
    auto [sender, receiver] = task::channel<RuntimeEvent>();
    TurnOutcome outcome;
    try {
      controller.run_prompt(session_, std::move(prompt), sender, approver);
    } catch (const Error& e) {
      // Only Error is kept as an outcome. An exception of another type passes through to the test
      // framework and fails the test, so it cannot be taken for a turn that ended properly.
      outcome.error = e;
    }
    // The turn is over, so its events are already queued: the loop takes them without waiting and
    // stops at the first try_recv that has nothing to give.
    sender = {};
    while (auto next = receiver.try_recv().value) outcome.events.push_back(std::move(*next));
    return outcome;
  }

  // Builds a new Controller for each prompt. Whatever a second run() still knows of the first
  // therefore comes from session_ or from what the client remembers process-wide, not from the
  // Controller.
  TurnOutcome run(std::string prompt) {
    approval::AllowAllApprover approver;
    return run(Controller(settings()), std::move(prompt), approver);
  }

  // Asks the session for its events again on each call, so a test can compare the log before and
  // after a step.
  std::vector<std::string> logged_kinds() const {
    std::vector<std::string> kinds;
    for (const auto& event : session_.load_events()) kinds.emplace_back(event.kind_name());
    return kinds;
  }

  // The counterpart of TurnOutcome::all() for the session's log. The two lists are not the same:
  // the log has a user_message where the front end gets a user_prompt, and events such as
  // model_request_started reach the front end alone.
  template <class Kind>
  std::vector<Kind> logged() const {
    std::vector<Kind> found;
    for (const auto& event : session_.load_events()) {
      if (const auto* kind = std::get_if<Kind>(&event.value)) found.push_back(*kind);
    }
    return found;
  }

  /// The session as a later process sees it: reloaded from disk, with no
  /// tool call left unanswered.
  void expect_reloads_consistent() const {
    session::LoadedSession reloaded = store_.load(session_.snapshot().id);
    const std::vector<E> events = reloaded.handle.load_events();
    // The reloaded session must have as many events as the open handle reports. A difference would
    // mean that the handle knows of something the disk lacks, or the reverse.
    EXPECT_EQ(events.size(), session_.load_events().size());
    EXPECT_TRUE(session::validate_event_consistency(events).consistent());
  }

  /// The tool messages of the chat request number `n` (from 0).
  std::vector<nlohmann::json> tool_messages_of_request(std::size_t n) const {
    std::vector<nlohmann::json> found;
    const auto requests = svc_.requests_to("POST", kChat);
    // Too few requests give an empty list in place of an index past the end, so the caller's size
    // assertion reports the problem.
    if (n >= requests.size()) return found;
    // Held in a named object so that the messages stay alive for the whole loop; looping over a
    // member of a temporary would not ensure that.
    const nlohmann::json body = requests[n].json();
    // The content of a tool message is itself a JSON document inside a string, hence the second
    // parse. Content that is not JSON throws and so fails the test.
    for (const auto& message : body["messages"]) {
      if (message["role"] == "tool")
        found.push_back(nlohmann::json::parse(message["content"].get<std::string>()));
    }
    return found;
  }

  // Declared first because the members below build their paths from it. Members are destroyed in
  // reverse order, so the directory also outlives the store and the session that write into it.
  kelvane::testing::TempDir dir_;
  // Commands run through a login shell: the developer's own profile (one
  // that rehashes pyenv, say) would add output of its own to what they print.
  kelvane::testing::ScopedEnv home_{"HOME", dir_.path().string()};
  // Both the service the turns talk to and the record the tests read: settings() takes its
  // address, and its list of requests shows what the model was sent.
  kelvane::testing::StandIn svc_;
  session::SessionStore store_;
  // Not const, since tests with several cases assign a new session for each round. That way the
  // counts taken by logged() start at zero again.
  session::SessionHandle session_;
};

TEST_F(TurnTest, APlainAnswerEndsTheTurnAfterOnePass) {
  script({answer("Hello there")});
  const TurnOutcome outcome = run("say hello");

  ASSERT_FALSE(outcome.error) << outcome.error->full_text();
  EXPECT_EQ(outcome.kinds().front(), "user_prompt");
  EXPECT_EQ(outcome.kinds().back(), "turn_complete");
  ASSERT_EQ(outcome.all<R::ModelRequestStarted>().size(), 1u);
  // Passes are counted from 1, which is why a turn stopped by the pass limit reports 32 as its
  // last iteration and not 31.
  EXPECT_EQ(outcome.all<R::ModelRequestStarted>()[0].iteration, 1u);
  ASSERT_EQ(outcome.all<R::AssistantMessageSaved>().size(), 1u);
  EXPECT_EQ(outcome.all<R::AssistantMessageSaved>()[0].content, "Hello there");
  EXPECT_EQ(outcome.all<R::TurnComplete>()[0].finish_reason, "stop");

  // A plain exchange leaves just two events in the log. The start of the request and the end of
  // the turn are told to the front end but not recorded.
  EXPECT_EQ(logged_kinds(), (std::vector<std::string>{"user_message", "assistant_message"}));
  const auto user = logged<E::UserMessage>();
  // The trace is optional, so it is asserted before the next lines dereference it.
  ASSERT_TRUE(user[0].trace);
  EXPECT_EQ(user[0].trace->recursive_depth, 0);
  EXPECT_TRUE(user[0].trace->call_tree_id.starts_with("tree_"));
  // The prefix "tree_" has 5 characters and the id after it 32, so the whole is 37 characters
  // long.
  EXPECT_EQ(user[0].trace->call_tree_id.size(), 5u + 32u);

  const auto requests = svc_.requests_to("POST", kChat);
  ASSERT_EQ(requests.size(), 1u);
  // A copy of the array, so it does not depend on the parsed body. The system message comes first
  // and the prompt last, which the tests below count on when they index messages.
  const nlohmann::json messages = requests[0].json()["messages"];
  EXPECT_EQ(messages[0]["role"], "system");
  EXPECT_EQ(messages.back()["content"], "say hello");
  expect_reloads_consistent();
}

// The title update that the prompt's message sends goes on its own task: a
// service that holds it for a long time never keeps the prompt from the
// model.
TEST_F(TurnTest, APromptIsAnsweredWhileTheServiceHoldsItsTitleUpdate) {
  session::StoreTuning patient;
  // Longer than the service will hold the update, so the update cannot end through its own limit.
  // Otherwise the prompt might get through only because the update had been given up.
  patient.remote_update_limit = std::chrono::hours(1);
  const session::SessionStore store(dir_.path() / "synced", std::nullopt, patient);
  // The remote registration is answered by this lambda, without an HTTP request. The id it
  // returns, "r1", is the one in the path of the PATCH route below; the two have to agree for the
  // title update to reach the handler.
  const session::SessionHandle synced = store.create_session(
      {.cwd = workspace(),
       .model = "m1",
       .api_base_url = svc_.base_url(),
       .register_remote = [](const protocol::RemoteSessionCreateRequest&, std::stop_token) {
         protocol::RemoteSessionView view;
         view.id = "r1";
         return view;
       }});
  synced.set_sync_client(std::make_shared<const client::OpenAiClient>(settings()));
  script({answer("Hello there")});
  // Atomic because the service's handler writes it on its own thread while the test polls it.
  std::atomic<bool> asked_while_held = false;
  svc_.on("PATCH", "/v1/kelvane/sessions/r1")
      .handle([this, &asked_while_held](const testing::RecordedRequest&) {
        // The update is held until the chat request has arrived. If the prompt waited for the
        // update instead, no chat request could come, the wait would run out after 30 seconds and
        // the flag would stay false.
        asked_while_held = svc_.wait_for_requests_to("POST", kChat, 1, 30s);
        return Reply::json(200, hosted::remote_session("r1"));
      });

  approval::AllowAllApprover approver;
  const Controller controller(settings());
  auto [sender, receiver] = task::channel<RuntimeEvent>();
  controller.run_prompt(synced, "say hello", sender, approver);
  EXPECT_EQ(std::get<E::AssistantMessage>(synced.load_events().back().value).content, "Hello there");
  // Polled, since run_prompt can return before the handler has woken up and stored its flag.
  EXPECT_TRUE(kelvane::testing::eventually([&] { return asked_while_held.load(); }));
  ASSERT_EQ(svc_.count("PATCH", "/v1/kelvane/sessions/r1"), 1u);
  // The title joins "work", the last part of the workspace path, and the text of the prompt.
  EXPECT_EQ(svc_.requests_to("PATCH", "/v1/kelvane/sessions/r1")[0].json().at("title"), "work: say hello");
}

// The turn reads saved memory from the settings' database, whichever
// database the session's store indexes into, and sees what was saved after
// the session was opened.
TEST_F(TurnTest, SavedMemoryReachesTheSystemPromptFromTheSettingsDatabase) {
  struct Case {
    const char* name;
    bool store_uses_settings_database;
  };
  for (const Case& c :
       {Case{"store on the settings' database", true}, Case{"store on another database", false}}) {
    SCOPED_TRACE(c.name);
    // A directory for each case, so that the memory saved in the first round is not found in the
    // second.
    const kelvane::testing::TempDir dir;
    config::RuntimeConfig cfg = settings();
    cfg.paths.state_db_path = dir.path() / "state.sqlite";
    const std::filesystem::path store_db =
        c.store_uses_settings_database ? cfg.paths.state_db_path : dir.path() / "other.sqlite";
    const state::LocalState store_state = state::LocalState::open(store_db);
    // Goes into the database the store was given. Whether the turn should see it depends on the
    // case: only when that file is also the one named in the settings.
    store_state.memory().add_memory("memory", "the store's own database", 200);
    const session::SessionStore store(dir.path() / "sessions", store_state);
    const session::SessionHandle session =
        store.create_session({.cwd = workspace(), .model = "m1", .api_base_url = "http://stand-in"});
    // Saved once the session exists, through a separately opened database. In the first case this
    // is a second opening of the file that store_state already has open.
    state::LocalState::open(cfg.paths.state_db_path).memory().add_memory("user", "prefers tabs", 200);

    script({answer("ok")});
    auto [sender, receiver] = task::channel<RuntimeEvent>();
    approval::AllowAllApprover approver;
    Controller(cfg).run_prompt(session, "hi", sender, approver);

    const auto requests = svc_.requests_to("POST", kChat);
    ASSERT_FALSE(requests.empty());
    const std::string system = requests.back().json()["messages"][0]["content"].get<std::string>();
    EXPECT_NE(system.find("prefers tabs"), std::string::npos);
    // Compares two truths: with a shared database the store's entry must be in the prompt, with
    // separate databases it must be absent. A turn that read the store's database in the second
    // case would fail here.
    EXPECT_EQ(system.find("the store's own database") != std::string::npos, c.store_uses_settings_database);
  }
}

TEST_F(TurnTest, AnInvokedSkillIsRecordedAndStaysForTheSessionsLaterPrompts) {
  // Written to the directory that settings() names as skills_dir. With any other directory,
  // "/review" would name a skill the turn cannot find.
  skills::create_skill(dir_.path() / "skills", "review", std::nullopt, "# Review\nLook closely.\n");
  script({answer("first"), answer("second")});
  const TurnOutcome first = run("/review");
  ASSERT_FALSE(first.error) << first.error->full_text();
  const TurnOutcome second = run("and again");
  ASSERT_FALSE(second.error) << second.error->full_text();

  EXPECT_EQ(first.all<R::UserPrompt>()[0].prompt, "Use the review skill for this turn.");
  const auto loaded = logged<E::SkillLoaded>();
  // Two turns ran, yet the skill was loaded once. The second prompt does not name it, and its text
  // still has to be in that request's system message, as the loop below checks for both requests.
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].skill_id, "review");
  const auto users = logged<E::UserMessage>();
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].content, "Use the review skill for this turn.");
  // The load belongs to the prompt that caused it, so the traces are equal. The next prompt starts
  // a call tree of its own, which the following line checks.
  EXPECT_EQ(loaded[0].trace, users[0].trace);
  EXPECT_NE(users[0].trace->call_tree_id, users[1].trace->call_tree_id);

  for (const auto& request : svc_.requests_to("POST", kChat)) {
    const std::string system = request.json()["messages"][0]["content"];
    EXPECT_NE(system.find("Look closely."), std::string::npos);
  }
  // The second prompt's history holds the first exchange.
  const nlohmann::json messages = svc_.requests_to("POST", kChat)[1].json()["messages"];
  // The system message, the first prompt, its answer and the second prompt.
  EXPECT_EQ(messages.size(), 4u);
}

// A read changes nothing, so the reply that asks for it, its invocation and
// its result go to the session together once it ends (what it read of the
// session's own log shows that nothing of the step was there yet); a call
// that can change something is on record before it runs. Either way the
// log ends the same, and the front end hears of the reply before the call
// starts.
TEST_F(TurnTest, AReadIsRecordedWithItsResultAndOtherCallsBeforeTheyRun) {
  struct Case {
    const char* name;
    const char* tool;
    const char* arguments;
    // Whether the tool, reading the log while it runs, should already find its own invocation
    // there.
    bool on_record_while_running;
  };
  const Case cases[] = {
      {"a read", "read_file", R"({"path":".sessions/LOG"})", false},
      {"a command", "bash", R"({"command":"cat .sessions/LOG"})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The store lies inside the workspace so that the tools can reach the session's log through a
    // path relative to it.
    const session::SessionStore store(workspace() / ".sessions");
    const session::SessionHandle handle =
        store.create_session({.cwd = workspace(), .model = "m1", .api_base_url = "http://stand-in"});
    const std::string log = handle.snapshot().id + "/events.jsonl";
    std::string arguments = c.arguments;
    // Replaces the three letters LOG with the session's path, which is known only now. An argument
    // string without LOG would make replace() throw, as find() would give npos.
    arguments.replace(arguments.find("LOG"), 3, log);
    // Clears the route's replies from the round before, so that the first request of this round
    // gets the tool call and not a repeat of the old answer.
    svc_.reset("POST", kChat);
    script({calls("call_1", c.tool, arguments), answer("Read it.")});

    auto [sender, receiver] = task::channel<RuntimeEvent>();
    approval::AllowAllApprover approver;
    ASSERT_NO_THROW(Controller(settings()).run_prompt(handle, "read the log", sender, approver));
    sender = {};
    TurnOutcome outcome;
    while (auto next = receiver.try_recv().value) outcome.events.push_back(std::move(*next));

    const std::vector<E> events = handle.load_events();
    std::vector<std::string> kinds;
    for (const auto& event : events) kinds.emplace_back(event.kind_name());
    // The command logs its output in chunks and the read logs none. With the chunks taken out,
    // both cases must leave the same five events.
    kinds.erase(std::remove(kinds.begin(), kinds.end(), "tool_output_chunk"), kinds.end());
    EXPECT_EQ(kinds, (std::vector<std::string>{"user_message", "assistant_message", "tool_invocation",
                                               "tool_result", "assistant_message"}));
    // Collected by hand because logged() reads session_, while this test works on a session of its
    // own.
    const auto results = [&] {
      std::vector<E::ToolResult> found;
      for (const auto& event : events) {
        if (const auto* result = std::get_if<E::ToolResult>(&event.value)) found.push_back(*result);
      }
      return found;
    }();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].success) << results[0].content;
    // The prompt is in the log by the time either tool runs, which shows that the tool did read
    // the log. Only then does the next check say something about the invocation.
    EXPECT_NE(results[0].content.find("user_message"), std::string::npos) << results[0].content;
    EXPECT_EQ(results[0].content.find("tool_invocation") != std::string::npos, c.on_record_while_running)
        << results[0].content;

    const std::vector<std::string> shown = outcome.kinds();
    const auto saved = std::find(shown.begin(), shown.end(), "assistant_message_saved");
    const auto started = std::find(shown.begin(), shown.end(), "tool_started");
    ASSERT_NE(saved, shown.end());
    // Both iterators point into the same vector, so the smaller one is the earlier event.
    EXPECT_LT(saved, started);
    EXPECT_EQ(outcome.all<R::AssistantMessageSaved>().size(), 2u);
    EXPECT_TRUE(session::validate_event_consistency(events).consistent());
  }
}

TEST_F(TurnTest, AToolCallRunsAndItsResultReachesTheNextPass) {
  // The second call prints the file that the first one wrote, in a later pass. Its output
  // therefore shows that the write was finished before the next request was made.
  script({calls("call_w", "write_file", R"({"path":"notes.txt","content":"hi\n"})"),
          calls("call_b", "bash", R"({"command":"cat notes.txt"})"), answer("Wrote and read it.")});
  const TurnOutcome outcome = run("create notes.txt");

  ASSERT_FALSE(outcome.error) << outcome.error->full_text();
  std::ifstream written(workspace() / "notes.txt");
  std::string text((std::istreambuf_iterator<char>(written)), {});
  EXPECT_EQ(text, "hi\n");

  // Nine events for three passes: the write logs no output chunk, the command logs one, and the
  // closing answer adds no tool events.
  EXPECT_EQ(logged_kinds(),
            (std::vector<std::string>{"user_message", "assistant_message", "tool_invocation", "tool_result",
                                      "assistant_message", "tool_invocation", "tool_output_chunk",
                                      "tool_result", "assistant_message"}));
  const auto chunks = logged<E::ToolOutputChunk>();
  EXPECT_EQ(chunks[0].stream, "stdout");
  EXPECT_EQ(chunks[0].content, "hi\n");
  const auto results = logged<E::ToolResult>();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0].success);
  EXPECT_TRUE(results[1].success);

  const auto finished = outcome.all<R::ToolFinished>();
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_EQ(finished[0].call_id, "call_w");
  EXPECT_EQ(outcome.all<R::ToolStarted>().size(), 2u);
  EXPECT_EQ(outcome.all<R::ToolOutputChunk>().size(), 1u);
  EXPECT_TRUE(outcome.all<R::ApprovalRequested>().empty());
  ASSERT_EQ(outcome.all<R::ModelRequestStarted>().size(), 3u);

  // The third request carries both results as tool messages.
  const auto tool_messages = tool_messages_of_request(2);
  ASSERT_EQ(tool_messages.size(), 2u);
  EXPECT_EQ(tool_messages[0]["tool"], "write_file");
  EXPECT_EQ(tool_messages[1]["tool"], "bash");
  // The hosted service gets the ids it sent back as they were.
  std::vector<std::string> sent_ids;
  const nlohmann::json third = svc_.requests_to("POST", kChat)[2].json();
  for (const auto& message : third["messages"]) {
    // A message without calls yields an empty array here, so the inner loop does nothing for it.
    for (const auto& call : message.value("tool_calls", nlohmann::json::array()))
      sent_ids.push_back(call["id"]);
    if (message.contains("tool_call_id")) sent_ids.push_back(message["tool_call_id"]);
  }
  // Each id appears twice in a row: once on the assistant message that made the call and once on
  // the tool message that answers it.
  EXPECT_EQ(sent_ids, (std::vector<std::string>{"call_w", "call_w", "call_b", "call_b"}));
  expect_reloads_consistent();

  // Front ends hear of the steps in their order: the reply saved, the tool
  // run, and only then the next request.
  std::vector<std::string> steps;
  for (const std::string& kind : outcome.kinds()) {
    if (kind == "model_request_started" || kind == "assistant_message_saved" || kind == "tool_started" ||
        kind == "tool_finished")
      steps.push_back(kind);
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"model_request_started", "assistant_message_saved",
                                             "tool_started", "tool_finished", "model_request_started",
                                             "assistant_message_saved", "tool_started", "tool_finished",
                                             "model_request_started", "assistant_message_saved"}));
}

// A read of a file that is not there tells the model and the front end why,
// in the system's words.
TEST_F(TurnTest, AFailedReadTellsTheModelAndTheUserTheSystemsReason) {
  // Nothing creates src/ttl.py, so the read fails. The turn itself does not: the model gets the
  // failure as a result and answers it.
  script({calls("call_r", "read_file", R"({"path":"src/ttl.py"})"), answer("It is not there.")});
  const TurnOutcome outcome = run("read ttl.py");
  ASSERT_FALSE(outcome.error) << outcome.error->full_text();

  const auto tool_messages = tool_messages_of_request(1);
  ASSERT_EQ(tool_messages.size(), 1u);
  // The summary is the same general sentence whatever went wrong; the reason stands in the
  // details, and in the content shown to the front end.
  EXPECT_EQ(tool_messages[0]["summary"], "tool execution failed");
  EXPECT_EQ(tool_messages[0]["details"]["cause"], "No such file or directory") << tool_messages[0].dump();
  const auto finished = outcome.all<R::ToolFinished>();
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_FALSE(finished[0].success);
  EXPECT_NE(finished[0].content.find("No such file or directory"), std::string::npos) << finished[0].content;
}

// DeepSeek's thinking mode wants each reply's reasoning back on it, Gemini
// a call's thought signature: a plain server gets them on the later
// requests of the turn; nothing records or shows them, and the hosted
// service's requests stay as they were.
TEST_F(TurnTest, WhatAPlainServerStreamsForItselfGoesBackOnItsReplyWithinTheTurn) {
  const auto thinking_call = [](std::string reasoning, std::string id, std::string name, std::string args) {
    // The signature is made from the call's id, "sig-c1" for c1, so the assertions can tell
    // whether a signature came back on its own call or on another.
    nlohmann::json call = {{"index", 0},
                           {"id", id},
                           {"type", "function"},
                           {"function", {{"name", name}, {"arguments", args}}},
                           {"extra_content", {{"google", {{"thought_signature", "sig-" + id}}}}}};
    // The reasoning comes in a frame of its own before the call, with no shared id. The client has
    // to join the two into one assistant message for both to go back together.
    return Reply::sse({hosted::sse_json({{"choices", {{{"delta", {{"reasoning_content", reasoning}}}}}}}),
                       hosted::sse_json({{"choices", {{{"delta", {{"tool_calls", {call}}}}}}}}),
                       hosted::finish("tool_calls"), hosted::done()});
  };
  testing::write_text(workspace() / "a.txt", "alpha\n");
  for (const bool plain : {true, false}) {
    SCOPED_TRACE(plain ? "plain" : "hosted");
    svc_.reset("POST", std::string(kChat));
    // The number of requests seen so far, so that requests[before + n] is request n of this round
    // whatever the round before has left in the list.
    const std::size_t before = svc_.requests_to("POST", kChat).size();
    if (plain) client::remember_service_kind(svc_.base_url(), client::ServiceKind::Plain);
    // Four replies for four requests: two passes with a call and the answer for the first prompt,
    // then one answer for the second prompt.
    script({thinking_call("Let me read.", "c1", "read_file", R"({"path":"a.txt"})"),
            thinking_call("Now list.", "c2", "list_files", "{}"), answer("Done."), answer("Again.")});
    const TurnOutcome outcome = run("look around");
    ASSERT_FALSE(outcome.error) << outcome.error->full_text();
    run("once more");
    client::forget_service_kinds();

    const auto requests = svc_.requests_to("POST", kChat);
    ASSERT_EQ(requests.size(), before + 4);
    // The assistant messages with calls of request `n` of this round.
    const auto assistants = [&](std::size_t n) {
      std::vector<nlohmann::json> found;
      const nlohmann::json body = requests[before + n].json();
      for (const auto& m : body["messages"])
        if (m["role"] == "assistant" && m.contains("tool_calls")) found.push_back(m);
      return found;
    };
    const auto third = assistants(2);
    // At least two and not exactly two: both rounds share session_, so the history of the hosted
    // round also holds the calls of the plain round. The last two are those of this round.
    ASSERT_GE(third.size(), 2u);
    const nlohmann::json& read = third[third.size() - 2];
    const nlohmann::json& list = third.back();
    if (plain) {
      EXPECT_EQ(read["reasoning_content"], "Let me read.");
      EXPECT_EQ(read["tool_calls"][0]["extra_content"]["google"]["thought_signature"], "sig-c1");
      EXPECT_EQ(list["reasoning_content"], "Now list.");
      EXPECT_EQ(list["tool_calls"][0]["extra_content"]["google"]["thought_signature"], "sig-c2");
      // Request 1 is the second of the turn, so the latest assistant message it carries is the
      // first reply, with the first reasoning.
      EXPECT_EQ(assistants(1).back()["reasoning_content"], "Let me read.");
    }
    // The hosted service never gets them, and no later turn does.
    for (std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
      // For the plain server, requests 1 and 2 belong to the same turn and do carry the fields, so
      // only request 3, made by the second prompt, is checked. For the hosted service all three
      // are.
      if (plain && n != 3) continue;
      for (const auto& m : assistants(n)) {
        EXPECT_FALSE(m.contains("reasoning_content")) << m.dump();
        EXPECT_FALSE(m["tool_calls"][0].contains("extra_content")) << m.dump();
      }
    }
    // Not shown, not recorded.
    for (const auto& event : outcome.events) {
      if (const auto* delta = std::get_if<R::AssistantDelta>(&event.value)) {
        EXPECT_EQ(delta->content.find("Let me"), std::string::npos);
      }
    }
    // Searched as raw text, so the reasoning would be found in whichever field of an event it had
    // been put.
    const std::string log = testing::read_text(store_.session_dir(session_.snapshot().id) / "events.jsonl");
    EXPECT_EQ(log.find("Let me read."), std::string::npos);
    EXPECT_EQ(log.find("sig-c1"), std::string::npos);
  }
}

TEST_F(TurnTest, AResultThatCannotBeWrittenEndsTheTurnWithTheWriteError) {
  // The command leaves the session's log unwritable: its result fails to be
  // written, and that failure ends the turn before any next request.
  const std::filesystem::path log = dir_.path() / "sessions" / session_.snapshot().id / "events.jsonl";
  // The command moves the log into the workspace and puts a directory in its place. A directory
  // cannot be opened for appending, so the next write to the log fails. The paths are in single
  // quotes for the shell.
  script(
      {calls("call_b", "bash",
             R"({"command":"mv ')" + log.string() + R"(' saved.jsonl && mkdir ')" + log.string() + R"('"})"),
       answer("Never reached.")});
  const TurnOutcome outcome = run("break the log");

  ASSERT_TRUE(outcome.error);
  EXPECT_NE(outcome.error->full_text().find("events.jsonl"), std::string::npos) << outcome.error->full_text();
  // The front end is not told that a call finished when its result could not be put on record. The
  // reply that made the call was saved before the command ran, so that one event is still expected
  // below.
  EXPECT_TRUE(outcome.all<R::ToolFinished>().empty());
  EXPECT_TRUE(outcome.all<R::TurnComplete>().empty());
  EXPECT_TRUE(outcome.all<R::AssistantMessageSaved>().size() == 1u);
  // The log as it stood before the command: the failed write added nothing.
  std::filesystem::remove_all(log);
  // Puts the moved log back now that the directory is gone, as a file cannot be renamed onto a
  // directory. logged_kinds() below then has a file to read again.
  std::filesystem::rename(workspace() / "saved.jsonl", log);
  EXPECT_EQ(logged_kinds(),
            (std::vector<std::string>{"user_message", "assistant_message", "tool_invocation"}));
}

TEST_F(TurnTest, AResultWhoseMetadataCannotBeWrittenEndsTheTurnOnceTheNextRequestIsAnswered) {
  // The result's line is written before the next request; what follows from
  // it (session.json, the index) is done meanwhile, and its failure ends the
  // turn when that request has been answered, the answer not kept.
  const std::filesystem::path meta = dir_.path() / "sessions" / session_.snapshot().id / "session.json";
  // As in the test before, but with session.json: the log itself stays writable, so the result's
  // line can still be recorded and only the metadata fails.
  script({calls("call_b", "bash",
                R"({"command":"rm ')" + meta.string() + R"(' && mkdir ')" + meta.string() + R"('"})"),
          answer("Not kept.")});
  const TurnOutcome outcome = run("break the metadata");

  ASSERT_TRUE(outcome.error);
  EXPECT_NE(outcome.error->full_text().find("session.json"), std::string::npos) << outcome.error->full_text();
  // The result is on record and shown, unlike in the test before, where the write of the result
  // itself failed.
  EXPECT_EQ(outcome.all<R::ToolFinished>().size(), 1u);
  EXPECT_TRUE(outcome.all<R::TurnComplete>().empty());
  EXPECT_EQ(outcome.all<R::AssistantMessageSaved>().size(), 1u);
  std::filesystem::remove_all(meta);
  const std::vector<std::string> kinds = logged_kinds();
  // Only the first four events are fixed. What the failed turn may log after them is left open,
  // apart from the count of assistant messages below, which shows that the second answer was not
  // kept.
  ASSERT_GE(kinds.size(), 4u);
  EXPECT_EQ(
      std::vector<std::string>(kinds.begin(), kinds.begin() + 4),
      (std::vector<std::string>{"user_message", "assistant_message", "tool_invocation", "tool_result"}));
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "assistant_message"), 1);
}

TEST_F(TurnTest, AStepsResultIsStoredWhileTheNextRequestIsAnswered) {
  // The result's line goes out before the next request; "session.json"
  // follows while the service works on that request, not once it has
  // answered: the service here answers only once the file counts the
  // result (the user message, the reply, its invocation and the result).
  std::ofstream(workspace() / "a.txt") << "alpha\n";
  const std::filesystem::path meta = dir_.path() / "sessions" / session_.snapshot().id / "session.json";
  // Reads the file as it is at this moment. A missing count is taken as 0, and a file that is
  // absent or half written counts as not there yet, so eventually() simply asks again.
  const auto counted = [&meta] {
    try {
      return nlohmann::json::parse(kelvane::testing::read_text(meta)).value("event_count", 0) >= 4;
    } catch (const std::exception&) {
      return false;  // caught between two writes
    }
  };
  // Written by the handler on the service's thread and read by the test after the turn.
  std::atomic<bool> stored_before_answer{false};
  script({calls("call_a", "read_file", R"({"path":"a.txt"})")});
  svc_.on("POST", std::string(kChat)).handle([&](const kelvane::testing::RecordedRequest&) {
    // The answer is held back until the metadata is up to date. If storing waited for the answer,
    // each would wait for the other; the limit of 10 seconds ends that and leaves the flag false.
    stored_before_answer = kelvane::testing::eventually(counted, 10s);
    return answer("Read.");
  });
  const TurnOutcome outcome = run("read a");

  ASSERT_FALSE(outcome.error) << outcome.error->full_text();
  EXPECT_TRUE(stored_before_answer);
  EXPECT_EQ(logged_kinds(), (std::vector<std::string>{"user_message", "assistant_message", "tool_invocation",
                                                      "tool_result", "assistant_message"}));
}

TEST_F(TurnTest, TheRequestAfterTwoHundredParallelReadsCarriesTheirCall) {
  // 200 invocations and 200 results: more than the 400 events the history
  // keeps, so its window would begin after the reply that made the calls.
  std::ofstream(workspace() / "notes.txt") << "a note\n";
  // By the second request the log holds 402 events: the prompt, the reply, 200 invocations and 200
  // results. A window of the last 400 would leave out precisely the prompt and the reply.
  script({parallel_reads("read_", 200, "notes.txt"), answer("All read.")});
  const TurnOutcome outcome = run("read the notes 200 times");

  ASSERT_FALSE(outcome.error) << outcome.error->full_text();
  const auto requests = svc_.requests_to("POST", kChat);
  ASSERT_EQ(requests.size(), 2u);
  const nlohmann::json messages = requests[1].json()["messages"];
  EXPECT_TRUE(tool_messages_paired(messages));
  // The system message, the prompt, the assistant message with its 200 calls and 200 tool messages
  // make 203.
  ASSERT_EQ(messages.size(), 203u);
  EXPECT_EQ(messages[1]["role"], "user");
  EXPECT_EQ(messages[2]["tool_calls"].size(), 200u);
  EXPECT_EQ(outcome.all<R::ToolFinished>().size(), 200u);
}

TEST_F(TurnTest, EveryRequestOfALongRunCarriesWholeToolExchanges) {
  // Two prompts of 61 requests in all, each pass reading six files at once:
  // the history's window soon begins inside an exchange.
  for (int i = 0; i < 6; ++i) std::ofstream(workspace() / ("f" + std::to_string(i))) << "content " << i;
  // Like parallel_reads(), but each call reads a file of its own, f0 to f5. The prefix contains
  // the pass, so ids do not repeat across the 59 passes that use it.
  const auto six_reads = [](const std::string& prefix) {
    std::vector<kelvane::testing::BodyStep> steps;
    for (std::size_t i = 0; i < 6; ++i) {
      steps.emplace_back(hosted::tool_call_start(i, prefix + std::to_string(i), "read_file",
                                                 nlohmann::json{{"path", "f" + std::to_string(i)}}.dump()));
    }
    steps.emplace_back(hosted::finish("tool_calls"));
    steps.emplace_back(hosted::done());
    return Reply::sse(std::move(steps));
  };
  // Each pass logs 13 events: a reply, six invocations and six results. The first prompt comes to
  // 392 with its own message and its answer, so the second prompt goes past 400 in its first pass,
  // at 406.
  std::vector<Reply> replies;
  for (int pass = 0; pass < 30; ++pass) replies.push_back(six_reads("a" + std::to_string(pass) + "_"));
  replies.push_back(answer("First done."));
  for (int pass = 0; pass < 29; ++pass) replies.push_back(six_reads("b" + std::to_string(pass) + "_"));
  replies.push_back(answer("Second done."));
  script(std::move(replies));
  client::ClientTuning tuning;
  // The client lets only thirty requests start within a window. With 61 requests, a short window
  // keeps the waits small.
  tuning.rate_window = std::chrono::milliseconds(300);
  approval::AllowAllApprover approver;
  const TurnOutcome first = run(Controller(settings(), tuning), "read everything", approver);
  ASSERT_FALSE(first.error) << first.error->full_text();
  const TurnOutcome second = run(Controller(settings(), tuning), "again", approver);
  ASSERT_FALSE(second.error) << second.error->full_text();

  const auto requests = svc_.requests_to("POST", kChat);
  ASSERT_EQ(requests.size(), 61u);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const nlohmann::json messages = requests[i].json()["messages"];
    // Checked for each request and not just the last, because the window moves on by a pass at a
    // time and may begin at a different place in an exchange each time.
    EXPECT_TRUE(tool_messages_paired(messages)) << "request " << i + 1;
    // The window is at work: past 400 events, the history no longer begins
    // with the first prompt's reply.
    if (i == 60) {
      EXPECT_LT(messages.size(), session_.load_events().size());
    }
  }
  EXPECT_EQ(logged<E::AssistantMessage>().back().content, "Second done.");
}

TEST_F(TurnTest, ThirtyLargeReadsAreShrunkToFitAndTheSessionGoesOn) {
  // Each result is cut to 16016 bytes: 30 of them are more than the
  // 446464 bytes a request may carry, yet less than 600000.
  std::string lockfile;
  while (lockfile.size() < 20000) lockfile += "package-" + std::to_string(lockfile.size()) + " = \"1.0\"\n";
  // The file is longer than what one result keeps, so each of the 30 results has the full 16016
  // bytes: 480480 in all, about 34000 more than a request may carry.
  std::ofstream(workspace() / "Cargo.lock") << lockfile;
  script({parallel_reads("lock_", 30, "Cargo.lock"), answer("The lockfile is read."), answer("Still here.")});
  const TurnOutcome outcome = run("read the lockfile 30 times");
  ASSERT_FALSE(outcome.error) << outcome.error->full_text();
  EXPECT_EQ(outcome.all<R::AssistantMessageSaved>().back().content, "The lockfile is read.");

  // The large results are still in the session's history, so this prompt has to shrink them again
  // to fit.
  const TurnOutcome next = run("and now?");
  ASSERT_FALSE(next.error) << next.error->full_text();
  EXPECT_EQ(next.all<R::AssistantMessageSaved>().back().content, "Still here.");
  const auto requests = svc_.requests_to("POST", kChat);
  ASSERT_EQ(requests.size(), 3u);
  // Starts at the second request, since the first was made before any file had been read.
  for (std::size_t i = 1; i < requests.size(); ++i) {
    const nlohmann::json body = requests[i].json();
    std::size_t bytes = 0;
    for (const auto& message : body["messages"]) bytes += message.value("content", "").size();
    EXPECT_LE(bytes, 446464u) << "request " << i + 1;
    // A lower bound as well, a third of the limit rounded down, so that dropping most of the
    // history would fail the test even though it fits.
    EXPECT_GT(bytes, 148821u) << "request " << i + 1;
  }
}

/// A server with a window of `window` tokens, as llama.cpp answers past it:
/// a request counts a token for each `bytes_per_token` bytes of its body
/// and its "max_tokens"; one past the window is refused with llama.cpp's
/// error, the others get `replies` in turn (the last repeating). Whether
/// each request fitted is pushed to `fitted`.
kelvane::testing::ReplyFunction server_with_window(std::uint64_t window, std::uint64_t bytes_per_token,
                                                   std::vector<Reply> replies,
                                                   std::shared_ptr<std::vector<bool>> fitted) {
  // Shared through a pointer because the function captures by value: copies of it then count
  // together, and the count can change although the lambda is not mutable.
  auto next = std::make_shared<std::size_t>(0);
  return [=](const kelvane::testing::RecordedRequest& r) {
    // Whole tokens, rounded down. At 4 bytes per token a body of 65536 bytes counts 16384; with
    // 16384 asked for the reply the sum is 32768, which still fits a window of that size, and four
    // bytes more would not.
    const std::uint64_t prompt = r.body.size() / bytes_per_token;
    const std::uint64_t asked = r.json()["max_tokens"].get<std::uint64_t>();
    fitted->push_back(prompt + asked <= window);
    if (!fitted->back()) {
      return Reply::json(
          400, nlohmann::json{{"error",
                               {{"code", 400},
                                {"message", "request (" + std::to_string(prompt + asked) +
                                                " tokens) exceeds the available context size (" +
                                                std::to_string(window) + " tokens), try increasing it"},
                                {"type", "exceed_context_size_error"},
                                {"n_prompt_tokens", prompt},
                                {"n_ctx", window}}}});
    }
    // A refused request returns before this, so it uses up no reply: the request sent in its place
    // gets the one that was due.
    Reply reply = replies[std::min(*next, replies.size() - 1)];
    ++*next;
    return reply;
  };
}

// The request that outgrows the server's window is built again within it,
// once; the learned window holds for the later requests, which fit from
// the start.
TEST_F(TurnTest, ARequestPastTheServersWindowIsSentAgainOnceWithinIt) {
  std::string text;
  while (text.size() < 20000) text += "line " + std::to_string(text.size()) + " of a long file\n";
  std::ofstream(workspace() / "big.txt") << text;
  // Shared with the handler, which keeps its own reference and adds to it while the test holds
  // this one.
  auto fitted = std::make_shared<std::vector<bool>>();
  svc_.on("POST", std::string(kChat))
      .handle(server_with_window(
          32768, 4, {parallel_reads("big_", 8, "big.txt"), answer("All eight read."), answer("Still here.")},
          fitted));

  const TurnOutcome outcome = run("read the big file eight times");
  ASSERT_FALSE(outcome.error) << outcome.error->full_text();
  EXPECT_EQ(outcome.all<R::AssistantMessageSaved>().back().content, "All eight read.");
  // The first request is small. The second carries eight results of about 16000 bytes, some 32000
  // tokens at four bytes each, and with 16384 more for the reply it is refused. The third is the
  // same request built smaller.
  EXPECT_EQ(*fitted, (std::vector<bool>{true, false, true}));
  const auto requests = svc_.requests_to("POST", kChat);
  ASSERT_EQ(requests.size(), 3u);
  const nlohmann::json resent = requests[2].json();
  // Not only the history gives way: the room asked for the reply also falls below the 16384 that
  // was asked before.
  EXPECT_LT(resent["max_tokens"].get<std::uint64_t>(), 16384u);
  EXPECT_EQ(resent.count("max_completion_tokens"), 0u);
  EXPECT_TRUE(tool_messages_paired(resent["messages"]));
  EXPECT_LT(requests[2].body.size(), requests[1].body.size());

  const TurnOutcome next = run("and now?");
  ASSERT_FALSE(next.error) << next.error->full_text();
  EXPECT_EQ(next.all<R::AssistantMessageSaved>().back().content, "Still here.");
  // The fourth request fits at the first try although a new Controller made it, so the learned
  // window is not kept in the Controller.
  EXPECT_EQ(*fitted, (std::vector<bool>{true, false, true, true}));
  EXPECT_EQ(svc_.requests_to("POST", kChat).back().json()["max_tokens"], resent["max_tokens"]);
}

// Sixty tool round trips in six turns on a server with a 32k window whose
// tokens are denser than four bytes: a request that outgrows the window is
// sent again within it, never refused twice, and every turn ends with its
// answer.
TEST_F(TurnTest, SixtyToolRoundTripsFitAServerWithA32kWindow) {
  std::string text;
  while (text.size() < 6000) text += "line " + std::to_string(text.size()) + " of a file\n";
  std::ofstream(workspace() / "mid.txt") << text;
  auto fitted = std::make_shared<std::vector<bool>>();
  // Eleven replies for each turn, ten single reads and the closing answer, so 66 in all. Because
  // refused requests use up none, the replies stay in step with the turns.
  std::vector<Reply> replies;
  for (int turn = 0; turn < 6; ++turn) {
    for (int i = 0; i < 10; ++i) {
      replies.push_back(
          parallel_reads("t" + std::to_string(turn) + "_" + std::to_string(i) + "_", 1, "mid.txt"));
    }
    replies.push_back(answer("turn " + std::to_string(turn) + " done"));
  }
  // At 3 bytes per token the server counts a third more tokens than an estimate of 4 bytes per
  // token would, so a request that seems to fit can be refused.
  svc_.on("POST", std::string(kChat)).handle(server_with_window(32768, 3, replies, fitted));
  for (int turn = 0; turn < 6; ++turn) {
    SCOPED_TRACE(turn);
    const TurnOutcome outcome = run("read the file ten times");
    ASSERT_FALSE(outcome.error) << outcome.error->full_text();
    EXPECT_EQ(outcome.all<R::AssistantMessageSaved>().back().content,
              "turn " + std::to_string(turn) + " done");
  }
  ASSERT_FALSE(fitted->empty());
  EXPECT_TRUE(fitted->back());
  std::size_t refused = 0;
  for (std::size_t i = 0; i < fitted->size(); ++i) {
    if ((*fitted)[i]) continue;
    ++refused;
    // A refusal as the very last request would have no successor to look at, so this is asserted
    // before the next index is used.
    ASSERT_LT(i + 1, fitted->size());
    EXPECT_TRUE((*fitted)[i + 1]) << "request " << i + 1 << " was refused twice";
  }
  // Each refusal costs one extra request and nothing else, so the total is the 66 replies plus the
  // refusals.
  EXPECT_EQ(fitted->size(), 66u + refused);
  expect_reloads_consistent();
}

// Sent again once only: a second refusal of the same request ends the turn
// with the service's answer.
TEST_F(TurnTest, ARequestRefusedAgainWithinTheLearnedLimitEndsTheTurn) {
  const std::string refusal =
      R"({"error":{"message":"max_tokens is too large: 16384. This model supports at most 4096 completion )"
      R"(tokens, whereas you provided 16384.","type":"invalid_request_error","param":"max_tokens",)"
      R"("code":"invalid_value"}})";
  // Every request gets this same refusal, including the one that already keeps to the limit it
  // states.
  svc_.on("POST", std::string(kChat)).json(400, refusal);
  const TurnOutcome outcome = run("hi");
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(std::string(outcome.error->what()), "chat completion failed with 400 Bad Request: " + refusal);
  const auto requests = svc_.requests_to("POST", kChat);
  ASSERT_EQ(requests.size(), 2u);
  // The first request asks for the usual 16384. The second takes the 4096 named in the refusal,
  // and as it is refused too, there is no third.
  EXPECT_EQ(requests[0].json()["max_tokens"], 16384);
  EXPECT_EQ(requests[1].json()["max_tokens"], 4096);
}

TEST_F(TurnTest, AFinishedCallIsRecordedAndShownWhileTheNextRequestWaits) {
  // Thirty requests fill the client's start limiter; the thirty-first waits
  // for the oldest start to leave the window of six seconds (long enough
  // that a slow build's thirty passes still leave it a long wait).
  std::ofstream(workspace() / "a.txt") << "a";
  std::vector<Reply> replies;
  // Twenty-nine reads and the command below make the thirty replies whose requests may start at
  // once. The request that follows the command's result is the thirty-first and has to wait.
  for (int pass = 0; pass < 29; ++pass) {
    replies.push_back(calls("read_" + std::to_string(pass), "read_file", R"({"path":"a.txt"})"));
  }
  replies.push_back(calls("call_cmd", "bash", R"({"command":"sleep 0.04; echo done"})"));
  // Holds the clock's bare count, since it crosses from the service's thread to the test; it is
  // turned back into a time point at the end.
  std::atomic<std::chrono::steady_clock::rep> asked_at{0};
  script(std::move(replies));
  // Comes after the thirty scripted replies on the same route, so it answers the thirty-first
  // request and notes when that one arrived.
  svc_.on("POST", std::string(kChat)).handle([&asked_at](const kelvane::testing::RecordedRequest&) {
    asked_at = std::chrono::steady_clock::now().time_since_epoch().count();
    return answer("Done.");
  });
  client::ClientTuning tuning;
  tuning.rate_window = std::chrono::seconds(6);
  const Controller controller(settings(), tuning);
  auto [sender, receiver] = task::channel<RuntimeEvent>();
  std::optional<std::string> failure;
  // The turn runs on a thread of its own because the test has to act the moment an event arrives.
  // The lambda holds its own copy of the sender, and an exception is kept as text, since one that
  // left the thread would end the process.
  std::thread turn([&, sender = sender] {
    approval::AllowAllApprover approver;
    try {
      controller.run_prompt(session_, "run it", sender, approver);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  // With this sender gone, only the turn's own is left, so the loop below can end when the turn
  // does and need not wait out its time limit.
  sender = {};

  std::optional<std::chrono::steady_clock::time_point> finished_at;
  bool result_logged = false;
  std::size_t requests_by_then = 0;
  // The 30 seconds are counted anew for each event, so they limit a silence and not the whole
  // turn.
  while (auto next = receiver.recv({}, task::Deadline::after(30s))) {
    const auto* finished = std::get_if<R::ToolFinished>(&next->value);
    if (finished == nullptr || finished->call_id != "call_cmd") continue;
    finished_at = std::chrono::steady_clock::now();
    // Counted, and the log read, while the next request is still held back. Done after the loop,
    // both would show the finished turn and prove nothing about the order.
    requests_by_then = svc_.count("POST", kChat);
    for (const auto& result : logged<E::ToolResult>())
      result_logged = result_logged || result.call_id == "call_cmd";
  }
  // Joined before `failure` is read, since the other thread writes it without a lock.
  turn.join();

  ASSERT_FALSE(failure) << *failure;
  ASSERT_TRUE(finished_at);
  EXPECT_TRUE(result_logged);
  EXPECT_EQ(requests_by_then, 30u);
  ASSERT_EQ(svc_.count("POST", kChat), 31u);
  const std::chrono::steady_clock::time_point asked{std::chrono::steady_clock::duration(asked_at.load())};
  // Shown when the command ended, not when the limiter let the next request go.
  EXPECT_GT(asked - *finished_at, 1s);
  EXPECT_EQ(logged<E::AssistantMessage>().back().content, "Done.");
}

TEST_F(TurnTest, GuardedModeAsksTheApproverAndObeysItsAnswer) {
  for (const bool approve : {true, false}) {
    SCOPED_TRACE(approve);
    // A new session for each answer, so that the counts and positions checked in the log below
    // start from the beginning.
    session_ = store_.create_session({.cwd = workspace(), .model = "m1"});
    // Different names, so that the file written in the approved round cannot be mistaken for one
    // written in the denied round.
    const std::string file = approve ? "yes.txt" : "no.txt";
    svc_.on("POST", std::string(kChat))
        .reply(calls("call_g", "write_file", R"({"path":")" + file + R"(","content":"x"})"))
        .reply(answer("done"));
    config::RuntimeConfig cfg = settings();
    cfg.safety_mode = config::SafetyMode::Guarded;
    ScriptedApprover approver(approve);
    const TurnOutcome outcome = run(Controller(cfg), "write a file", approver);

    ASSERT_FALSE(outcome.error) << outcome.error->full_text();
    // Asked exactly once, and for this tool, whichever way the answer goes.
    EXPECT_EQ(approver.asked, std::vector<std::string>{"write_file"});
    EXPECT_EQ(std::filesystem::exists(workspace() / file), approve);
    ASSERT_EQ(outcome.all<R::ApprovalResolved>().size(), 1u);
    EXPECT_EQ(outcome.all<R::ApprovalResolved>()[0].approved, approve);
    // A denied call never starts, yet it finishes with its result.
    EXPECT_EQ(outcome.all<R::ToolStarted>().size(), approve ? 1u : 0u);
    ASSERT_EQ(outcome.all<R::ToolFinished>().size(), 1u);
    EXPECT_EQ(outcome.all<R::ToolFinished>()[0].success, approve);
    if (!approve) {
      EXPECT_EQ(outcome.all<R::ToolFinished>()[0].summary, "tool execution denied by user");
    }

    const auto resolved = logged<E::ApprovalResolved>();
    ASSERT_EQ(resolved.size(), 1u);
    EXPECT_EQ(resolved[0].approved, approve);
    EXPECT_NE(resolved[0].detail.find("Tool: write_file"), std::string::npos);
    // The approval event sits between the invocation and the result.
    const auto kinds = logged_kinds();
    // Positions 0 and 1 are the prompt and the reply, so the call's own events are those from 2 to
    // 4.
    EXPECT_EQ(std::vector<std::string>(kinds.begin() + 2, kinds.begin() + 5),
              (std::vector<std::string>{"tool_invocation", "approval_resolved", "tool_result"}));
    expect_reloads_consistent();
  }
}

TEST_F(TurnTest, PlanModeRefusesAWriteAfterStartingIt) {
  script({calls("call_p", "write_file", R"({"path":"plan.txt","content":"x"})"), answer("I may not write.")});
  config::RuntimeConfig cfg = settings();
  cfg.interaction_mode = config::InteractionMode::Plan;
  // This approver would allow everything, so the refusal checked below can only come from the
  // interaction mode.
  approval::AllowAllApprover approver;
  const TurnOutcome outcome = run(Controller(cfg), "write plan.txt", approver);

  ASSERT_FALSE(outcome.error) << outcome.error->full_text();
  EXPECT_FALSE(std::filesystem::exists(workspace() / "plan.txt"));
  // Unlike a call that the user denies, a call blocked by the mode is reported as started before
  // it finishes with a failure.
  EXPECT_EQ(outcome.all<R::ToolStarted>().size(), 1u);
  const auto finished = outcome.all<R::ToolFinished>();
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_FALSE(finished[0].success);
  EXPECT_EQ(finished[0].summary, "tool blocked by interaction mode");
  const auto tool_messages = tool_messages_of_request(1);
  ASSERT_EQ(tool_messages.size(), 1u);
  // The model is told the mode as well as the failure, so it can learn why the write was refused.
  EXPECT_EQ(tool_messages[0]["details"]["interaction_mode"], "plan");

  // The plan mode offers no writing tool to the model.
  const nlohmann::json first_request = svc_.requests_to("POST", kChat)[0].json();
  for (const auto& tool : first_request["tools"]) {
    EXPECT_NE(tool["function"]["name"], "write_file");
  }
  expect_reloads_consistent();
}

// A command that floods its output: the session records, and the front end
// is sent, the output limit's worth of each stream, as the result keeps it.
TEST_F(TurnTest, AFloodingCommandIsRecordedAndSentUpToTheOutputLimit) {
  // The command writes 4000000 bytes to standard output and then as many to standard error, far
  // more than the limit set below.
  script(
      {calls("call_f", "bash", R"({"command":"yes out | head -c 4000000; yes err | head -c 4000000 >&2"})"),
       answer("Flooded.")});
  config::RuntimeConfig cfg = settings();
  cfg.max_tool_output_bytes = 4096;
  approval::AllowAllApprover approver;
  const TurnOutcome outcome = run(Controller(cfg), "flood", approver);
  ASSERT_FALSE(outcome.error) << outcome.error->full_text();

  std::map<std::string, std::size_t> recorded;
  // Sums the sizes per stream because the number of chunks depends on how the output happens to
  // arrive; only the total is fixed.
  for (const auto& chunk : logged<E::ToolOutputChunk>()) recorded[chunk.stream] += chunk.content.size();
  // Comparing whole maps also rules out chunks under any other stream name. The limit holds for
  // each stream, so 8192 bytes are recorded in all.
  EXPECT_EQ(recorded, (std::map<std::string, std::size_t>{{"stderr", 4096}, {"stdout", 4096}}));
  std::map<std::string, std::size_t> sent;
  for (const auto& chunk : outcome.all<R::ToolOutputChunk>()) sent[chunk.stream] += chunk.content.size();
  EXPECT_EQ(sent, recorded);
  const nlohmann::json details = nlohmann::json::parse(logged<E::ToolResult>().at(0).content)["details"];
  // The result still tells how much the command wrote, although only 4096 bytes of it were kept.
  EXPECT_EQ(details["stdout_original_bytes"], 4000000);
  EXPECT_EQ(details["stderr_truncated"], true);
  expect_reloads_consistent();
}

TEST_F(TurnTest, ARepeatedCommandIsSkippedAndReadsInARowRunAsOneGroup) {
  // The second command differs from the first only in the spaces around it, so it must count as
  // the same. The two status calls stand next to each other and form the group checked at the end.
  Reply twice = Reply::sse({hosted::tool_call_start(0, "c1", "bash", R"({"command":"echo one"})"),
                            hosted::tool_call_start(1, "c2", "bash", R"({"command":"  echo one "})"),
                            hosted::tool_call_start(2, "c3", "git_status", "{}"),
                            hosted::tool_call_start(3, "c4", "git_status", "{}"),
                            hosted::finish("tool_calls"), hosted::done()});
  // The third `echo one` comes in a later pass, so it shows that the check for repeats covers the
  // whole turn and not just one reply.
  script({std::move(twice), calls("c5", "bash", R"({"command":"echo one"})"), answer("ok")});
  const TurnOutcome outcome = run("look around");

  ASSERT_FALSE(outcome.error) << outcome.error->full_text();
  const auto results = logged<E::ToolResult>();
  ASSERT_EQ(results.size(), 5u);
  const auto finished = outcome.all<R::ToolFinished>();
  EXPECT_NE(finished[0].summary, "skipped duplicate bash command");
  EXPECT_EQ(finished[1].summary, "skipped duplicate bash command");
  // A skipped call still finishes, as a success, so it has a result like the others and five calls
  // give five results.
  EXPECT_TRUE(finished[1].success);
  EXPECT_EQ(finished[4].summary, "skipped duplicate bash command");
  // Only the first command ran: one output chunk.
  EXPECT_EQ(logged<E::ToolOutputChunk>().size(), 1u);

  // The two status calls: both invocations, then both results in one write.
  const auto kinds = logged_kinds();
  // Before position 7 come the prompt, the reply, the first command with its chunk (three events)
  // and the skipped one (two events). Without the grouping, the four events here would alternate
  // between invocation and result.
  const std::vector<std::string> group(kinds.begin() + 7, kinds.begin() + 11);
  EXPECT_EQ(group,
            (std::vector<std::string>{"tool_invocation", "tool_invocation", "tool_result", "tool_result"}));
  expect_reloads_consistent();
}

TEST_F(TurnTest, ARecursiveCallRunsAChildScopeAndReportsItsAnswerAndBudget) {
  // Parent and child take their replies from the same queue in the order of their requests: the
  // parent's call, the child's answer, the parent's closing answer.
  script(
      {calls("call_r", "recursive_call", R"({"query":"sum up","context_handle_ids":[],"mode":"analysis"})"),
       answer("child answer"), answer("root done")});
  config::RuntimeConfig cfg = settings();
  cfg.reasoning_mode = config::ReasoningMode::RlmForce;
  approval::AllowAllApprover approver;
  const TurnOutcome outcome = run(Controller(cfg), "delegate", approver);

  ASSERT_FALSE(outcome.error) << outcome.error->full_text();
  // The child's prompt and answer lie in the parent's log, between the start and the end of the
  // call; the tool result follows once the child is done.
  EXPECT_EQ(logged_kinds(),
            (std::vector<std::string>{"user_message", "assistant_message", "tool_invocation",
                                      "recursive_call_started", "user_message", "assistant_message",
                                      "recursive_call_finished", "tool_result", "assistant_message"}));
  const auto users = logged<E::UserMessage>();
  EXPECT_EQ(users[1].trace->recursive_depth, 1);
  EXPECT_TRUE(users[1].content.starts_with("Recursive child task.\nQuery:\nsum up\n"));
  // The child belongs to the call tree of the prompt that led to it, and only its depth tells its
  // messages from the parent's.
  EXPECT_EQ(users[1].trace->call_tree_id, users[0].trace->call_tree_id);

  const auto finished = outcome.all<R::ToolFinished>();
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_TRUE(finished[0].success);
  const nlohmann::json details = nlohmann::json::parse(finished[0].content)["details"];
  EXPECT_EQ(details["result"], "child answer");
  // Taken after one call: 1 used and 19 left make 20 in all, and with 5 left for this parent it
  // could make 6.
  EXPECT_EQ(details["budget"], (nlohmann::json{{"remaining_child_calls_for_parent", 5},
                                               {"remaining_depth", 1},
                                               {"remaining_total_calls", 19},
                                               {"total_recursive_calls", 1}}));
  EXPECT_EQ(finished[0].summary,
            "recursive call " + details["recursive_call_id"].get<std::string>() + " completed");

  // The child saw only its own prompt; an analysis child is offered no writes.
  const nlohmann::json child_request = svc_.requests_to("POST", kChat)[1].json();
  // The system message and the child's prompt: the parent's conversation is not passed on.
  EXPECT_EQ(child_request["messages"].size(), 2u);
  for (const auto& tool : child_request["tools"]) EXPECT_NE(tool["function"]["name"], "write_file");
  expect_reloads_consistent();
}

TEST_F(TurnTest, AFailedChildIsAFailedResultAndGivesItsCallBack) {
  const Reply empty = Reply::sse({hosted::finish("stop"), hosted::done()});
  // Three empty replies use up the child's pass: the first one and two reissues. The fifth reply
  // is then left for the parent.
  script({calls("call_r", "recursive_call", R"({"query":"q","context_handle_ids":[],"mode":"execute"})"),
          empty, empty, empty, answer("root done")});
  config::RuntimeConfig cfg = settings();
  cfg.reasoning_mode = config::ReasoningMode::RlmForce;
  approval::AllowAllApprover approver;
  const TurnOutcome outcome = run(Controller(cfg), "delegate", approver);

  ASSERT_FALSE(outcome.error) << outcome.error->full_text();
  const auto finished = outcome.all<R::ToolFinished>();
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_FALSE(finished[0].success);
  EXPECT_EQ(finished[0].summary, "recursive child call failed");
  const nlohmann::json details = nlohmann::json::parse(finished[0].content)["details"];
  // The child's error message becomes the result of the parent's call, so the model can read why
  // the child failed.
  EXPECT_EQ(details["result"], "max protocol repair reissues exceeded after empty assistant response");
  // Zero again after the failure: the call was counted when the child started and is given back,
  // so failed children do not use up the budget.
  EXPECT_EQ(details["budget"]["total_recursive_calls"], 0);
  const auto closed = logged<E::RecursiveCallFinished>();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_FALSE(closed[0].success);
  // The child's failure is in the log at depth 1, and the turn went on.
  const auto errors = logged<E::Error>();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].trace->recursive_depth, 1);
  EXPECT_EQ(logged<E::AssistantMessage>().back().content, "root done");
}

TEST_F(TurnTest, ARecursiveCallIsRefusedWhenTheReasoningModeDoesNotAllowIt) {
  struct Case {
    config::ReasoningMode mode;
    std::string summary;
  };
  // Standard switches recursion off altogether, while RlmAuto has it but turns this particular
  // call down, hence the two summaries.
  for (const Case& c : {Case{config::ReasoningMode::Standard, "recursive reasoning is disabled"},
                        Case{config::ReasoningMode::RlmAuto, "recursive call rejected"}}) {
    session_ = store_.create_session({.cwd = workspace(), .model = "m1"});
    svc_.on("POST", std::string(kChat))
        .reply(
            calls("call_r", "recursive_call", R"({"query":"q","context_handle_ids":[],"mode":"analysis"})"))
        .reply(answer("fine"));
    config::RuntimeConfig cfg = settings();
    cfg.reasoning_mode = c.mode;
    approval::AllowAllApprover approver;
    const TurnOutcome outcome = run(Controller(cfg), "delegate", approver);
    ASSERT_FALSE(outcome.error) << outcome.error->full_text();
    ASSERT_EQ(outcome.all<R::ToolFinished>().size(), 1u);
    EXPECT_EQ(outcome.all<R::ToolFinished>()[0].summary, c.summary);
    // Refused before a child starts, so the log has the tool's failed result but no start of a
    // recursive call.
    EXPECT_TRUE(logged<E::RecursiveCallStarted>().empty());
  }
}

TEST_F(TurnTest, AModelThatNeverStopsCallingToolsEndsAfterThePassLimit) {
  // The stand-in repeats its last reply: every pass asks for the same command.
  script({calls("call_x", "bash", R"({"command":"echo again"})")});
  // The 32 requests pass the client's start limiter; a window of 300 ms in
  // place of the minute makes the last ones wait for it only briefly.
  client::ClientTuning tuning;
  tuning.rate_window = std::chrono::milliseconds(300);
  approval::AllowAllApprover approver;
  const TurnOutcome outcome = run(Controller(settings(), tuning), "loop", approver);

  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(std::string(outcome.error->what()), "assistant exceeded the maximum tool loop iterations");
  // One request for each pass up to the limit. The limit ends the turn before a thirty-third is
  // sent.
  EXPECT_EQ(svc_.count("POST", kChat), 32u);
  EXPECT_EQ(outcome.all<R::ModelRequestStarted>().back().iteration, 32u);
  EXPECT_EQ(outcome.kinds().back(), "error");
  EXPECT_EQ(logged_kinds().back(), "error");
  // The last pass's call ran before the limit was reached.
  EXPECT_EQ(logged<E::ToolResult>().size(), 32u);
}

TEST_F(TurnTest, FailuresBeforeAndOutsideTheReplyAreRecordedAsErrors) {
  struct Case {
    std::string model;
    // Empty when no chat request is expected, so that nothing is queued for it.
    std::optional<Reply> reply;
    std::string message_start;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"m1", Reply::json(400, R"({"error":{"message":"bad request"}})"), "chat completion failed"});
  // No model request is made for a model the catalogue does not offer.
  cases.push_back(
      {"unknown-model", std::nullopt, "Kelvane could not start this turn because model 'unknown-model'"});
  // Not const, because the reply is moved out of the case into the route.
  for (auto& c : cases) {
    SCOPED_TRACE(c.model);
    session_ = store_.create_session({.cwd = workspace(), .model = "m1"});
    if (c.reply) svc_.on("POST", std::string(kChat)).reply(std::move(*c.reply));
    config::RuntimeConfig cfg = settings();
    cfg.model = c.model;
    approval::AllowAllApprover approver;
    const TurnOutcome outcome = run(Controller(cfg), "hi", approver);

    ASSERT_TRUE(outcome.error);
    EXPECT_TRUE(std::string(outcome.error->what()).starts_with(c.message_start)) << outcome.error->what();
    ASSERT_FALSE(outcome.all<R::Error>().empty());
    // The front end gets the same text that the caller gets from the exception, so the two cannot
    // tell the user different things.
    EXPECT_EQ(outcome.all<R::Error>().back().message, outcome.error->what());
    EXPECT_TRUE(outcome.all<R::TurnComplete>().empty());
    // The prompt is on record in both cases, even when the model was refused before any request,
    // and the error follows it directly.
    EXPECT_EQ(logged_kinds(), (std::vector<std::string>{"user_message", "error"}));
  }
}

TEST_F(TurnTest, AMemorySuggestionIsStoredAndUnreadableArgumentsAreToldToTheModel) {
  // Two prompts of two requests each. The second call has no content, which makes its arguments
  // unusable although they are valid JSON.
  script({calls("call_m", "suggest_memory", R"({"target":"memory","content":"prefers tabs"})"),
          answer("noted"), calls("call_n", "suggest_memory", R"({"target":"memory"})"), answer("sorry")});
  const TurnOutcome outcome = run("remember my style");
  ASSERT_FALSE(outcome.error) << outcome.error->full_text();
  const auto finished = outcome.all<R::ToolFinished>();
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_TRUE(finished[0].summary.starts_with("created pending memory suggestion "));
  const nlohmann::json details = nlohmann::json::parse(finished[0].content)["details"];
  // The suggestion is stored as pending and still has to be approved, as the summary above also
  // says.
  EXPECT_EQ(details["approval_required"], true);
  EXPECT_EQ(details["suggestion"]["content"], "prefers tabs");
  const auto suggested = logged<E::MemorySuggested>();
  ASSERT_EQ(suggested.size(), 1u);
  EXPECT_EQ(suggested[0].content, "prefers tabs");

  const TurnOutcome broken = run("and this");
  ASSERT_FALSE(broken.error) << broken.error->full_text();
  ASSERT_EQ(broken.all<R::ToolFinished>().size(), 1u);
  EXPECT_FALSE(broken.all<R::ToolFinished>()[0].success);
  EXPECT_EQ(broken.all<R::ToolFinished>()[0].summary, "parse suggest_memory");
  // Still the one from the first prompt: the call that could not be read stored nothing.
  EXPECT_EQ(logged<E::MemorySuggested>().size(), 1u);
  EXPECT_EQ(logged<E::AssistantMessage>().back().content, "sorry");
}

// Each of the controller's own tools, called with something it cannot use,
// answers with a failed result the model reads; the turn goes on and every
// call has its result.
TEST_F(TurnTest, TheControllersOwnToolsRefuseABadCallAsAResultAndTheTurnGoesOn) {
  struct Case {
    std::string name;
    std::string arguments;
    std::string summary;
  };
  // The position in this list becomes the call's index and the number in its id, so results and
  // tool messages can be matched to their case by position alone.
  const std::vector<Case> cases = {
      {"suggest_memory", R"({"target":"memory"})", "parse suggest_memory"},
      {"suggest_memory", R"({"target":"team","content":"x"})",
       "unsupported memory target 'team', expected 'user' or 'memory'"},
      {"suggest_skill", "not json", "parse suggest_skill"},
      {"create_context_handle", R"({"kind":"nope"})", "parse create_context_handle"},
      {"create_context_handle", R"({"kind":"file"})", "file handles require 'path'"},
      {"create_context_handle", R"({"kind":"file","path":"missing.txt"})",
       "file handle source 'missing.txt' could not be read"},
      {"create_context_handle", R"({"kind":"file_span","path":"missing.txt","start_line":2})",
       "file_span handle source 'missing.txt' could not be read"},
      {"recursive_call", R"({"query":"q","context_handle_ids":[],"mode":"Analysis"})",
       "parse recursive_call arguments"},
      {"recursive_call", R"({"query":"q","context_handle_ids":["ctx_missing"],"mode":"analysis"})",
       "recursive call rejected"},
  };
  std::vector<kelvane::testing::BodyStep> frames;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    frames.push_back(
        hosted::tool_call_start(i, "call_" + std::to_string(i), cases[i].name, cases[i].arguments));
  }
  frames.push_back(hosted::finish("tool_calls"));
  frames.push_back(hosted::done());
  script({Reply::sse(std::move(frames)), answer("I will ask differently.")});
  config::RuntimeConfig cfg = settings();
  // With recursion switched off, both recursive_call cases would fail for that reason. Here they
  // get as far as the check of the arguments, where "Analysis" with a capital letter is not a
  // known mode, and the check of the handles.
  cfg.reasoning_mode = config::ReasoningMode::RlmForce;
  approval::AllowAllApprover approver;
  const TurnOutcome outcome = run(Controller(cfg), "try the tools", approver);

  ASSERT_FALSE(outcome.error) << outcome.error->full_text();
  EXPECT_EQ(outcome.kinds().back(), "turn_complete");
  const auto results = logged<E::ToolResult>();
  // One result for each call even though all of them failed, which a consistent log needs.
  ASSERT_EQ(results.size(), cases.size());
  const auto tool_messages = tool_messages_of_request(1);
  ASSERT_EQ(tool_messages.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].arguments);
    EXPECT_EQ(results[i].call_id, "call_" + std::to_string(i));
    EXPECT_FALSE(results[i].success);
    EXPECT_EQ(tool_messages[i]["tool"], cases[i].name);
    EXPECT_EQ(tool_messages[i]["ok"], false);
    EXPECT_EQ(tool_messages[i]["summary"], cases[i].summary);
    // A missing "error" gives null, which is not a string, so the field must be there and hold
    // text.
    EXPECT_TRUE(tool_messages[i]["details"].value("error", nlohmann::json()).is_string());
  }
  // Nothing was stored, created or started for any of them.
  EXPECT_TRUE(logged<E::MemorySuggested>().empty());
  EXPECT_TRUE(logged<E::SkillSuggested>().empty());
  EXPECT_TRUE(logged<E::ContextHandleCreated>().empty());
  EXPECT_TRUE(logged<E::RecursiveCallStarted>().empty());
  // Opens the context store from the session's directory, so it looks at what was stored there and
  // not only at the events.
  EXPECT_TRUE(context::ContextStore::for_session(session_.session_dir(), workspace()).list_handles().empty());
  EXPECT_EQ(logged<E::AssistantMessage>().back().content, "I will ask differently.");
  expect_reloads_consistent();
}

// A small model's stated limits: the room kept for the reply is its output
// limit, or half its window when that limit is not below the window, so
// the history always has a budget.
TEST_F(TurnTest, ASmallContextWindowStillLeavesTheHistoryABudget) {
  struct Case {
    std::uint32_t context;
    std::uint32_t output;
    bool fits;
  };
  // With 1024 for the reply, 7168 tokens are left. Limits of 8192 and 65536 are not below the
  // window, so half of it, 4096, is kept for the reply. In the last case 1900 is below 2000 and
  // leaves 100 tokens, which at four bytes each are the 400 bytes named below.
  const std::vector<Case> cases = {
      {8192, 1024, true},
      {8192, 8192, true},
      {8192, 65536, true},
      // 400 bytes: less than the system message.
      {2000, 1900, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.context) + "/" + std::to_string(c.output));
    session_ = store_.create_session({.cwd = workspace(), .model = "m1"});
    // The case that does not fit gets no reply, as the turn is expected to fail on the size of its
    // history.
    if (c.fits) svc_.on("POST", std::string(kChat)).reply(answer("small but fine"));
    config::RuntimeConfig cfg = settings();
    cfg.context_limit_tokens = c.context;
    cfg.request_max_tokens = c.output;
    approval::AllowAllApprover approver;
    const TurnOutcome outcome = run(Controller(cfg), "hi", approver);
    if (c.fits) {
      ASSERT_FALSE(outcome.error) << outcome.error->full_text();
      EXPECT_EQ(logged<E::AssistantMessage>().back().content, "small but fine");
    } else {
      ASSERT_TRUE(outcome.error);
      EXPECT_TRUE(std::string(outcome.error->what()).starts_with("Chat history is too large (~"));
      EXPECT_NE(std::string(outcome.error->what()).find("context limit ~2K tokens"), std::string::npos);
    }
  }
}

TEST_F(TurnTest, AMalformedEmptyOrSourcePastingReplyIsReissuedWithARepairMessage) {
  struct Case {
    std::string prompt;
    Reply reply;
    std::string summary;
    std::string repair_start;
  };
  // Three ways in which a reply can be unusable: it has no content, the service reports a
  // malformed call, or it pastes code in answer to a prompt that asks for a change to a file.
  std::vector<Case> cases;
  cases.push_back({"hello", Reply::sse({hosted::finish("stop"), hosted::done()}),
                   "reissuing the model turn after an empty assistant response",
                   "Your previous response did not produce a valid assistant message"});
  cases.push_back({"hello", Reply::sse({hosted::error_frame("malformed tool-call output")}),
                   "reissuing the model turn after malformed tool-call output",
                   "Your previous response did not produce a valid assistant message"});
  cases.push_back({"fix main.rs", answer("```rust\nfn main() {}\n```"),
                   "asking the model to apply code changes with tools instead of pasting source in chat",
                   "Your previous response pasted source code as assistant text"});
  std::size_t requests_before = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.summary);
    session_ = store_.create_session({.cwd = workspace(), .model = "m1"});
    // Exactly two replies for the two requests of the round, so none is left over for the next.
    svc_.on("POST", std::string(kChat)).reply(std::move(c.reply)).reply(answer("Now with words."));
    const TurnOutcome outcome = run(c.prompt);

    ASSERT_FALSE(outcome.error) << outcome.error->full_text();
    const auto repairs = outcome.all<R::ProtocolRepair>();
    ASSERT_EQ(repairs.size(), 1u);
    EXPECT_EQ(repairs[0].summary, c.summary);
    // The reissue belongs to the same pass.
    EXPECT_EQ(outcome.all<R::ModelRequestStarted>().size(), 1u);
    const auto requests = svc_.requests_to("POST", kChat);
    ASSERT_EQ(requests.size(), requests_before + 2);
    const nlohmann::json last = requests.back().json()["messages"].back();
    // The repair message is added after the history as a system message, so it is the last thing
    // the model reads.
    EXPECT_EQ(last["role"], "system");
    EXPECT_TRUE(last["content"].get<std::string>().starts_with(c.repair_start));
    // Neither the unusable reply nor the repair message is recorded, so later prompts do not carry
    // them in their history.
    EXPECT_EQ(logged_kinds(), (std::vector<std::string>{"user_message", "assistant_message"}));
    EXPECT_EQ(logged<E::AssistantMessage>()[0].content, "Now with words.");
    requests_before = requests.size();
  }
}

TEST_F(TurnTest, AThirdEmptyReplyInOnePassEndsTheTurnWithARecordedError) {
  // Served again for every request, so each reissue meets the same empty reply.
  script({Reply::sse({hosted::finish("stop"), hosted::done()})});
  const TurnOutcome outcome = run("hello");

  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(std::string(outcome.error->what()),
            "max protocol repair reissues exceeded after empty assistant response");
  // The first request and two reissues, each announced by a ProtocolRepair event. The third empty
  // reply has no reissue left and ends the turn.
  EXPECT_EQ(svc_.count("POST", kChat), 3u);
  EXPECT_EQ(outcome.all<R::ProtocolRepair>().size(), 2u);
  EXPECT_EQ(outcome.kinds().back(), "error");
  EXPECT_EQ(logged_kinds(), (std::vector<std::string>{"user_message", "error"}));
}

TEST_F(TurnTest, AStopDuringTheStreamEndsTheTurnAndTheInterruptionIsRecorded) {
  // The pause keeps the stream open after its first piece, which gives the test time to stop the
  // turn while the reply is unfinished.
  script({Reply::sse({hosted::content_delta("Partial answ"), kelvane::testing::pause(10s), hosted::done()})});
  const Controller controller(settings());
  auto [sender, receiver] = task::channel<RuntimeEvent>();
  // Runs apart from the test with a stop token of its own, which run_prompt is given so that the
  // stop can reach the open stream.
  auto turn = task::spawn([&, sender = sender](std::stop_token stop) {
    approval::AllowAllApprover approver;
    controller.run_prompt(session_, "explain", sender, approver, stop);
  });
  sender = {};
  // Stop once the first piece of the reply has arrived.
  for (;;) {
    auto next = receiver.recv();
    // No value would mean that the channel closed before any piece of the reply arrived; the next
    // line relies on there being one.
    ASSERT_TRUE(next.value);
    if (std::holds_alternative<R::AssistantDelta>(next.value->value)) break;
  }
  const auto stopped_at = std::chrono::steady_clock::now();
  turn.request_stop();
  // join() passes on the exception that ended the turn, and error_of() catches it for the check
  // below.
  const Error error = kelvane::testing::error_of([&] { turn.join(); });
  // Well before the scripted pause would have ended the stream.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 5s);
  // Looked up by type within the error, so the test does not depend on the wording or on what was
  // wrapped around it.
  EXPECT_TRUE(error.find<http::CancelledError>());

  // Called once the turn has been joined, so nothing else is writing to the session when the
  // interruption is added.
  controller.record_shutdown_interrupt(session_);
  EXPECT_EQ(logged_kinds(),
            (std::vector<std::string>{"user_message", "assistant_message", "turn_interrupted"}));
  const auto saved = logged<E::AssistantMessage>();
  EXPECT_EQ(saved[0].content, "Partial answ");
  // The text that had arrived is kept, marked as cut short, so a later reader of the session can
  // tell it from a finished answer.
  EXPECT_EQ(saved[0].finish_reason, "interrupted");
  expect_reloads_consistent();
}

}  // namespace
}  // namespace kelvane::controller
