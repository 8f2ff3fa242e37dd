// An agentic run started from the interface, in-process against the
// stand-in model over a scratch repository: what it reports and in which
// order, how its end shows, how a cancellation stops it and cleans up after
// it, and the commands that list, merge and undo its workstreams.

#include "tui/turn/agentic_task.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agentic/agentic_run_fixture.hpp"
#include "app/commands/agentic/agentic_run_command.hpp"
#include "controller/controller.hpp"
#include "ids/ids.hpp"
#include "json/nlohmann_bridge.hpp"
#include "json/record.hpp"
#include "state/artifact_store.hpp"
#include "state/local_state.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/interface_loop.hpp"
#include "support/processes.hpp"
#include "text/unicode.hpp"
#include "tui/commands/command_dispatch.hpp"
#include "tui/input/event_loop.hpp"
#include "tui/turn/cancellation.hpp"

namespace kelvane::tui {
namespace {

namespace hosted = kelvane::testing::hosted;
using kelvane::testing::ScriptedTerminal;
using kelvane::testing::typed;
using Event = controller::RuntimeEvent;
using namespace std::chrono_literals;

// Drives an agentic run from the interface's side, with a scripted server as the model. start()
// leaves the run to a background task that sends its reports to channels_.runtime_receiver; a test
// drains them itself and applies them to state_ where the transcript matters, or lets run_loop do
// both. The report that ends a turn can arrive before the task has unwound, so checks on
// workspaces, branches and child processes come after the turn's unsettled marker is set. Commands
// entered by a test act on the same state_, and each test gets a new fixture.
constexpr std::string_view kRunChatPath = "/v1/chat/completions";

class AgenticInterfaceTest : public ::testing::Test, protected agentic::fixture::AgenticFixture {
 protected:
  AgenticInterfaceTest()
      : session_(store().create_session({.cwd = source(), .model = "m1", .api_base_url = svc().base_url()})),
        state_(TuiState::new_with_busy_input_mode(
            session_.snapshot(), "m1", {}, config::SafetyMode::Autonomous, config::ReasoningMode::RlmAuto,
            config::BusyInputMode::Queue, {})),
        channels_(LoopChannels::open()) {}

  // Built on first use, so a test can first emplace a controller with its own configuration. Once
  // start() or context() has run, the one made from the default settings() is in place.
  controller::Controller& controller() {
    if (!controller_) controller_.emplace(settings());
    return *controller_;
  }

  // Returns while the run goes on in its own task, so the turn's fields can be checked at once and
  // the reports read afterwards.
  void start(const std::string& task_text) {
    start_agentic_task(controller(), session_, store(), channels_.runtime_sender, state_, task_text);
  }

  /// The reports up to the first that ends the turn (or up to a minute).
  std::vector<Event> reports_to_the_end() {
    std::vector<Event> reports;
    // The deadline is made anew for each receive, so it limits the wait for the next report and
    // not the length of the whole run.
    while (auto next = channels_.runtime_receiver.recv({}, task::Deadline::after(60s))) {
      reports.push_back(std::move(*next));
      const std::string_view kind = reports.back().kind_name();
      // A turn that fails or is cancelled sends no completion. Without the other two kinds here,
      // such a run would hold the test until the receive times out.
      if (kind == "turn_complete" || kind == "error" || kind == "cancellation_resolved") break;
    }
    return reports;
  }

  /// Waits for the run's task to have returned, then for what it left.
  void wait_for_the_task() {
    // A fatal assertion in a helper returns from the helper only: the failure is recorded, but the
    // test that called it goes on.
    ASSERT_TRUE(state_.turn.unsettled);
    ASSERT_TRUE(state_.turn.unsettled->wait(task::Deadline::after(60s)));
  }

  // Opens the database by the path in settings(), independent of the controller that ran. A test
  // with its own configuration must keep that path for this to find the run's records; the result
  // is empty when nothing of the kind was stored.
  std::optional<state::AgenticArtifactRecord> latest(const std::string& kind) {
    return state::LocalState::open(settings().paths.state_db_path).artifacts().latest_agentic_artifact(kind);
  }

  std::vector<std::string> kinds(const std::vector<Event>& reports) const {
    std::vector<std::string> out;
    for (const Event& report : reports) out.emplace_back(report.kind_name());
    return out;
  }

  LoopContext context() {
    return LoopContext{
        loop_store_, controller(), session_, state_, channels_.runtime_sender, channels_.approval_sender};
  }

  // Dispatches a line without the event loop or any key handling. The composer holds the line as
  // typed while the parser gets it trimmed, and the command's entry and status can be read from
  // state_ as soon as this returns.
  CommandOutcome enter(const std::string& line) {
    LoopContext ctx = context();
    state_.composer.text = line;
    const std::string trimmed(text::trim(line));
    return dispatch_composer_line(ctx, parse_composer_command(trimmed), trimmed);
  }

  // Needs a transcript with at least one entry, since back() on an empty vector is undefined.
  const TranscriptEntry& last_entry() const { return state_.transcript.entries.back(); }
  // Searches from the newest entry, because titles such as "Assistant" repeat from turn to turn.
  // The pointer leads into the transcript's vector, so it must not be kept across anything that
  // adds an entry; null means no entry has the title.
  const TranscriptEntry* last_titled(std::string_view title) const {
    for (auto it = state_.transcript.entries.rbegin(); it != state_.transcript.entries.rend(); ++it) {
      if (it->title == title) return &*it;
    }
    return nullptr;
  }

  /// Runs the event loop over scripted keys; a step that waits in vain or an
  /// error of the loop fails the test.
  void run_loop_with(std::vector<ScriptedTerminal::Step> steps) {
    // The scripted terminal sees state_ so that a step can hold back its keys until a condition on
    // the state is true. A step without a condition sends them without such a wait.
    ScriptedTerminal input(state_, std::move(steps), 60s);
    term::Terminal terminal(input, term::ColorMode::NoColor);
    try {
      (void)run_loop(loop_store_, controller(), session_, state_, terminal, input, channels_);
    } catch (const std::exception& e) {
      // Names the step the script was stuck at, without which a timeout would not tell which
      // condition never came true.
      ADD_FAILURE() << "the loop ended with \"" << e.what()
                    << "\"; waiting for: " << input.stuck_at().value_or("-") << "; status: " << state_.status;
    }
  }

  /// Names in the agentic workspaces directory.
  std::vector<std::string> workspace_names() const {
    std::vector<std::string> names;
    // Iterating a directory that does not exist would throw, and a run stopped early may never
    // have created it. An absent directory counts as no workspaces.
    if (!std::filesystem::exists(workspaces_dir())) return names;
    for (const auto& entry : std::filesystem::directory_iterator(workspaces_dir()))
      names.push_back(entry.path().filename().string());
    return names;
  }

  // Members are constructed in the order they stand here, whatever the order in the constructor.
  // session_ must stay above state_, which is built from session_.snapshot().
  session::SessionStore loop_store_{store()};
  session::SessionHandle session_;
  std::optional<controller::Controller> controller_;
  TuiState state_;
  LoopChannels channels_;
};

TEST_F(AgenticInterfaceTest, ARunReportsThePromptThenItsProgressThenItsSummary) {
  // Leftovers of an earlier turn, planted so that the checks below show the start clearing them. A
  // request id kept from before would let a cancel go to the wrong request.
  state_.turn.request_id = "req-of-an-earlier-turn";
  state_.turn.cancel_requested = true;
  start("Add the feature.");
  // Marked busy before the task has run at all, so a cancel key pressed at
  // once reaches this run, and never the request of the turn before.
  EXPECT_TRUE(state_.turn.active);
  EXPECT_FALSE(state_.turn.cancel_requested);
  EXPECT_FALSE(state_.turn.request_id);
  EXPECT_TRUE(state_.turn.task);
  EXPECT_EQ(state_.status, "starting agentic run");

  std::vector<Event> reports = reports_to_the_end();
  wait_for_the_task();
  // The smallest complete run has four reports: the prompt, one progress report, the saved message
  // and the completion.
  ASSERT_GE(reports.size(), 4u) << ::testing::PrintToString(kinds(reports));
  EXPECT_EQ(std::get<Event::UserPrompt>(reports.front().value).prompt, "/agentic Add the feature.");
  // Covers what lies between the prompt and the last two reports. With four reports only index 1
  // passes, since 1 + 2 < 4 but 2 + 2 is not. Adding to i, and not subtracting from size(), avoids
  // unsigned wraparound.
  for (std::size_t i = 1; i + 2 < reports.size(); ++i) {
    const auto* progress = std::get_if<Event::Progress>(&reports[i].value);
    ASSERT_NE(progress, nullptr) << reports[i].kind_name();
    EXPECT_EQ(progress->status, "agentic");
  }

  // The stored report is the source of the expected text, so the comparison holds whatever id,
  // status and score this run came to.
  const auto run = latest("run_report");
  ASSERT_TRUE(run);
  const auto& saved = std::get<Event::AssistantMessageSaved>(reports[reports.size() - 2].value);
  const std::string run_id = run->payload["id"];
  const std::string run_status = run->payload["status"];
  const std::string score = run->payload["trust_report"]["score"];
  // The summary line, then the lines `kelvane run --agentic` prints of the
  // run after its first.
  std::string result_lines = app::format_agentic_result_lines(
      json::read_record<agentic::AgenticRunReport>(json::from_nlohmann(run->payload)));
  ASSERT_TRUE(result_lines.starts_with("agent> ")) << result_lines;
  // Takes off the final line end: the printed form has one, the message in the transcript does
  // not.
  result_lines.pop_back();
  EXPECT_EQ(saved.content, "Agentic run " + run_id + " finished with status " + run_status +
                               ". Trust score: " + score + ".\n" + result_lines);
  // The message carries the run's own status, while the turn's completion always reads "agentic
  // run complete", even for a run that needs a review.
  EXPECT_EQ(saved.finish_reason, run_status);
  EXPECT_TRUE(saved.tool_calls.empty());
  const auto& complete = std::get<Event::TurnComplete>(reports.back().value);
  EXPECT_EQ(complete.finish_reason, "agentic run complete");
  // Both closing reports share one trace, that of a root call: depth 0 and neither a recursive
  // call id nor a parent.
  EXPECT_EQ(complete.trace, saved.trace);
  EXPECT_TRUE(ids::has_id_form(complete.trace.call_tree_id, "agentic_")) << complete.trace.call_tree_id;
  EXPECT_EQ(complete.trace.recursive_depth, 0);
  EXPECT_FALSE(complete.trace.recursive_call_id);
  EXPECT_FALSE(complete.trace.parent_recursive_call_id);

  // Copied before the loop, because saved refers into reports and the loop moves every report out.
  const std::string summary = saved.content;
  for (Event& report : reports) state_.apply_runtime_event(std::move(report));
  EXPECT_FALSE(state_.turn.active);
  EXPECT_EQ(state_.status, "agentic run complete");
  EXPECT_EQ(state_.transcript.entries.front().title, "You");
  EXPECT_EQ(state_.transcript.entries.front().body, "/agentic Add the feature.");
  // The turn summary is added after the answer, so the answer has to be looked up by its title and
  // not taken as the last entry.
  EXPECT_EQ(last_entry().title, "Turn summary");
  ASSERT_NE(last_titled("Assistant"), nullptr);
  EXPECT_EQ(last_titled("Assistant")->body, summary);
}

// Every model request of the workers fails: the run still ends, and its
// entry names each workstream with the error that failed it, the merge and
// the trust score and the package, as `kelvane run --agentic` prints them.
TEST_F(AgenticInterfaceTest, TheRunsEntryShowsEachWorkstreamAndTheErrorThatFailedIt) {
  config::RuntimeConfig cfg = settings();
  // Fixes the number of workers at two, which the six lines of the entry and the two rows of the
  // listing below depend on.
  cfg.parallel_agent_limit = 2;
  controller_.emplace(cfg);
  // The path is reset before the failing answer is set, so that no worker gets a working reply
  // from the fixture's model.
  svc().reset("POST", std::string(kRunChatPath));
  svc()
      .on("POST", std::string(kRunChatPath))
      .json(500, R"({"error":{"message":"the model is down"},"retry_after_seconds":0})");

  start("Add the feature.");
  std::vector<Event> reports = reports_to_the_end();
  wait_for_the_task();
  ASSERT_FALSE(reports.empty());
  ASSERT_EQ(reports.back().kind_name(), "turn_complete") << ::testing::PrintToString(kinds(reports));
  for (Event& report : reports) state_.apply_runtime_event(std::move(report));

  const TranscriptEntry* answer = last_titled("Assistant");
  ASSERT_NE(answer, nullptr);
  std::vector<std::string> lines;
  // Splits at newlines. For "ab\nc" the first pass takes 0 to 2, the second starts at 3, where
  // find returns npos and min turns it into the size 4, and start becomes 5, which ends the loop.
  // Because of the <=, a trailing newline would give one more, empty line and so break the count
  // below.
  for (std::size_t start = 0; start <= answer->body.size();) {
    const std::size_t end = std::min(answer->body.find('\n', start), answer->body.size());
    lines.push_back(answer->body.substr(start, end - start));
    start = end + 1;
  }
  // One summary line, one line for each of the two workers, then the merge, trust and package
  // lines.
  ASSERT_EQ(lines.size(), 6u) << answer->body;
  EXPECT_TRUE(lines[0].starts_with("Agentic run arun_")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" finished with status completed_needs_review. Trust score: red."))
      << lines[0];
  for (const std::size_t i : {1u, 2u}) {
    EXPECT_TRUE(lines[i].starts_with("agent> ws_")) << lines[i];
    EXPECT_NE(lines[i].find(" failed safe=false changes=0 risk="), std::string::npos) << lines[i];
    // Both the HTTP status and the server's own message must reach the line, so a user can see why
    // the worker failed without opening a log.
    EXPECT_NE(lines[i].find("500"), std::string::npos) << lines[i];
    EXPECT_NE(lines[i].find("the model is down"), std::string::npos) << lines[i];
  }
  EXPECT_EQ(lines[3], "merge> no worker met safe auto-merge criteria");
  EXPECT_EQ(lines[4], "trust> red");
  EXPECT_TRUE(lines[5].starts_with("pr> package artifact prpkg_")) << lines[5];

  // `/agents` lists one stored workstream per worker, each the one its line
  // names.
  std::set<std::string> named;
  // "agent> " is 7 characters long, so the id starts at index 7 and ends before the next space. In
  // "agent> ws_ab failed" that space is at 12, and 12 - 7 gives the 5 characters of ws_ab.
  for (const std::size_t i : {1u, 2u}) named.insert(lines[i].substr(7, lines[i].find(' ', 7) - 7));
  enter("/agents");
  ASSERT_EQ(last_entry().title, "Workstreams");
  const state::LocalState db = state::LocalState::open(cfg.paths.state_db_path);
  std::set<std::string> listed;
  std::size_t rows = 0;
  // Here the condition is < and not <=, so a newline at the end of the listing would not count as
  // another row.
  for (std::size_t start = 0; start < last_entry().body.size(); ++rows) {
    const std::size_t end = std::min(last_entry().body.find('\n', start), last_entry().body.size());
    const std::string row = last_entry().body.substr(start, end - start);
    start = end + 1;
    // A row begins with the id of the stored artifact, while the run's entry names the workstream.
    // The record links the two: its payload holds the workstream's id.
    const auto record = db.artifacts().get_agentic_artifact(row.substr(0, row.find(' ')));
    ASSERT_TRUE(record) << row;
    EXPECT_NE(row.find("  failed  worker-"), std::string::npos) << row;
    listed.insert(record->payload["id"].get<std::string>());
  }
  // Rows are counted apart from the set, which would hide a workstream listed twice.
  EXPECT_EQ(rows, 2u) << last_entry().body;
  EXPECT_EQ(listed, named) << last_entry().body;
}

TEST_F(AgenticInterfaceTest, AFailingRunReportsOneErrorAndNoCompletion) {
  config::RuntimeConfig cfg = settings();
  // The state database cannot be opened where a directory stands.
  std::filesystem::create_directories(cfg.paths.state_db_path);
  controller_.emplace(cfg);
  start("Add the feature.");
  const std::vector<Event> reports = reports_to_the_end();
  // Once the task has returned it can send nothing more, which is what gives the check for an
  // empty channel at the end its meaning.
  wait_for_the_task();
  // The prompt is reported before the database is opened, so even a run that fails at once shows
  // in the transcript what was asked.
  ASSERT_EQ(kinds(reports), (std::vector<std::string>{"user_prompt", "error"}));
  const auto& error = std::get<Event::Error>(reports.back().value);
  EXPECT_FALSE(error.message.empty());
  ASSERT_TRUE(error.trace);
  EXPECT_TRUE(ids::has_id_form(error.trace->call_tree_id, "agentic_"));
  // Nothing follows the error.
  EXPECT_EQ(channels_.runtime_receiver.try_recv().status, task::RecvStatus::Empty);
}

TEST_F(AgenticInterfaceTest, CancellingStopsEveryWorkstreamAndRemovesOnlyItsWorkspaces) {
  config::RuntimeConfig cfg = settings();
  // Must agree with the number of running commands the test waits for before it cancels.
  cfg.parallel_agent_limit = 3;
  controller_.emplace(cfg);
  // Every worker starts a long command; its model then stalls in the middle
  // of its reply.
  // Seconds no other process runs with, so that other test runs beside
  // this one cannot change the count.
  const std::string sleep = "sleep " + kelvane::testing::unique_sleep_seconds(97);
  svc().reset("POST", std::string(kRunChatPath));
  svc()
      .on("POST", std::string(kRunChatPath))
      .handle([sleep](const kelvane::testing::RecordedRequest& request) {
        // Tells a worker's turns apart by the last message: after a tool result comes a stream
        // that pauses in the middle, and on any other request the sleep command as a bash call.
        if (agentic::fixture::last_message(request).first == "tool") {
          return kelvane::testing::Reply::sse({hosted::content_delta("Working"), kelvane::testing::pause(60s),
                                               hosted::finish("stop"), hosted::done()});
        }
        return hosted::calls("call_sleep", "bash", nlohmann::json{{"command", sleep}}.dump());
      });
  // Another run's workspace, which this run must leave alone (recorded, so
  // that the sweep at the run's start keeps it for a merge).
  const std::filesystem::path other = workspaces_dir() / "ws_other_run";
  kelvane::testing::write_text(other / "kept.txt", "kept\n");
  (void)state::LocalState::open(cfg.paths.state_db_path)
      .artifacts()
      .record_agentic_artifact("workstream", "arun_other", "worker-1 ready_to_merge",
                               nlohmann::json{{"id", "ws_other_run"}, {"status", "ready_to_merge"}});
  // Compared again after the cancellation, to show that the user's own checkout was not touched.
  const std::string status_before = tree().git(source(), {"status", "--porcelain"});

  start("Add the feature.");
  // Cancelling only once all three commands run makes sure that each worker has a child process to
  // be killed.
  ASSERT_TRUE(kelvane::testing::eventually([&] { return kelvane::testing::processes_running(sleep) >= 3; }));
  request_active_cancel(controller(), session_, channels_.runtime_sender, state_);
  const std::vector<Event> reports = reports_to_the_end();
  ASSERT_FALSE(reports.empty());
  const auto* resolved = std::get_if<Event::CancellationResolved>(&reports.back().value);
  ASSERT_NE(resolved, nullptr) << reports.back().kind_name();
  EXPECT_TRUE(resolved->success);
  // The run has given the turn no remote request id, so the cancellation is the local stop alone.
  EXPECT_EQ(resolved->summary, "local controller task aborted; no remote request id was available");
  // The resolved report may come while the task is still killing commands and removing workspaces,
  // so the checks on what is left must wait for its end.
  wait_for_the_task();
  // The stopped run sent nothing of its own after the cancellation.
  for (const Event& report : reports) EXPECT_NE(report.kind_name(), "error");
  while (auto late = channels_.runtime_receiver.try_recv().value) EXPECT_NE(late->kind_name(), "error");

  EXPECT_EQ(kelvane::testing::processes_running(sleep), 0u);
  EXPECT_EQ(workspace_names(), std::vector<std::string>{"ws_other_run"});
  EXPECT_EQ(kelvane::testing::read_text(other / "kept.txt"), "kept\n");
  EXPECT_EQ(tree().git(source(), {"status", "--porcelain"}), status_before);
  EXPECT_EQ(tree().git(source(), {"branch", "--list", "kelvane-*"}), "");
  // The listing starts with the main worktree's own "worktree " at position 0. Searching from 1
  // skips it, so a match would mean that a worker's worktree is still registered.
  EXPECT_EQ(tree().git(source(), {"worktree", "list", "--porcelain"}).find("worktree ", 1),
            std::string::npos);
  // A cancelled run stores no report, so it cannot later be taken for a finished one.
  EXPECT_FALSE(latest("run_report"));
}

TEST_F(AgenticInterfaceTest, ACancelRightAfterTheStartEndsTheTurnCleanly) {
  start("Add the feature.");
  // Nothing is awaited between the start and the cancel, so the stop may reach the task before it
  // has done any work, or while it is setting up.
  request_active_cancel(controller(), session_, channels_.runtime_sender, state_);
  const std::vector<Event> reports = reports_to_the_end();
  ASSERT_FALSE(reports.empty());
  const auto* resolved = std::get_if<Event::CancellationResolved>(&reports.back().value);
  ASSERT_NE(resolved, nullptr) << reports.back().kind_name();
  EXPECT_TRUE(resolved->success);
  wait_for_the_task();
  // Each report is copied, since reports is const and applying an event consumes it.
  for (Event report : reports) state_.apply_runtime_event(std::move(report));
  EXPECT_FALSE(state_.turn.active);
  EXPECT_EQ(state_.status, "cancel acknowledged");
  // Progress sent before the stop took hold may still be in the channel. An error or a completion
  // may not, as it would end a turn that is already over.
  while (auto late = channels_.runtime_receiver.try_recv().value) {
    EXPECT_NE(late->kind_name(), "error");
    EXPECT_NE(late->kind_name(), "turn_complete");
  }
  EXPECT_TRUE(workspace_names().empty()) << ::testing::PrintToString(workspace_names());
  EXPECT_EQ(tree().git(source(), {"status", "--porcelain"}), "");
}

TEST_F(AgenticInterfaceTest, TheLoopRunsARunTypedInTheComposerToItsEnd) {
  // Both conditions are needed: active goes off when the closing report is applied, unsettled only
  // once the task itself is done. Quitting between the two would test the exit path instead of a
  // normal end.
  const auto ended = [](const TuiState& s) { return !s.turn.active && !s.turn.unsettled; };
  run_loop_with({
      {"type the run", nullptr, nullptr, typed("/agentic Add the feature.\n")},
      {"the run ends", ended, nullptr, {kelvane::testing::ctrl('q')}},
  });
  EXPECT_EQ(state_.transcript.entries.front(), plain_entry("You", "/agentic Add the feature."));
  ASSERT_NE(last_titled("Assistant"), nullptr);
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // id differs from run to run.
  EXPECT_EQ(last_titled("Assistant")->body.rfind("Agentic run arun_", 0), 0u)
      << last_titled("Assistant")->body;
  EXPECT_EQ(last_entry().title, "Turn summary");
  EXPECT_EQ(state_.status, "agentic run complete");
  EXPECT_EQ(state_.composer.text, "");
  // The loop records the summary as for any turn.
  const std::vector<session::SessionEvent> events = session_.load_events();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                          [](const session::SessionEvent& e) { return e.kind_name() == "turn_summary"; }));
}

TEST_F(AgenticInterfaceTest, EscapeOrControlCCancelsARunFromTheLoop) {
  svc().reset("POST", std::string(kRunChatPath));
  svc().on("POST", std::string(kRunChatPath)).handle([](const kelvane::testing::RecordedRequest&) {
    return kelvane::testing::Reply::sse({hosted::content_delta("Working"), kelvane::testing::pause(60s),
                                         hosted::finish("stop"), hosted::done()});
  });
  const term::KeyEvent cancel_keys[] = {kelvane::testing::key(term::KeyCode::Esc),
                                        kelvane::testing::ctrl('c')};
  // Both keys are tried on the same session and state, so the second pass also shows that a new
  // run can start after a cancelled one.
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "Esc" : "Ctrl-C");
    // The server keeps the requests of the first pass. Without this count the second pass would
    // find its condition true at once and press the key before its own run had asked the model.
    const std::size_t asked_before = svc().requests_to("POST", kRunChatPath).size();
    const auto asked_model = [this, asked_before](const TuiState&) {
      return svc().requests_to("POST", kRunChatPath).size() > asked_before;
    };
    const auto ended = [](const TuiState& s) { return !s.turn.active && !s.turn.unsettled; };
    const std::size_t entries_before = state_.transcript.entries.size();
    run_loop_with({
        {"type the run", nullptr, nullptr, typed("/agentic Add the feature.\n")},
        {"the model is asked", asked_model, nullptr, {cancel_keys[i]}},
        {"the run ends", ended, nullptr, {kelvane::testing::ctrl('q')}},
    });
    std::vector<std::string> titles;
    // Looks only at the entries this pass added; the first pass already left a "Cancel
    // acknowledged" that would satisfy the check.
    for (std::size_t e = entries_before; e < state_.transcript.entries.size(); ++e)
      titles.push_back(state_.transcript.entries[e].title);
    EXPECT_NE(std::find(titles.begin(), titles.end(), "Cancel acknowledged"), titles.end());
    EXPECT_EQ(std::find(titles.begin(), titles.end(), "Error"), titles.end());
    // A cancelled run gets no answer entry, not even a partial summary.
    EXPECT_EQ(std::find(titles.begin(), titles.end(), "Assistant"), titles.end());
    EXPECT_EQ(state_.status, "cancel acknowledged");
    EXPECT_TRUE(workspace_names().empty()) << ::testing::PrintToString(workspace_names());
    EXPECT_EQ(tree().git(source(), {"status", "--porcelain"}), "");
  }
}

TEST_F(AgenticInterfaceTest, QuittingDuringARunStopsItAndCleansUp) {
  const std::string sleep = "sleep " + kelvane::testing::unique_sleep_seconds(97);
  svc().reset("POST", std::string(kRunChatPath));
  svc().on("POST", std::string(kRunChatPath)).handle([sleep](const kelvane::testing::RecordedRequest&) {
    return hosted::calls("call_sleep", "bash", nlohmann::json{{"command", sleep}}.dump());
  });
  // One running command is enough here, as the test is about leaving in the middle of a run and
  // not about the number of workers.
  const auto command_runs = [sleep](const TuiState&) {
    return kelvane::testing::processes_running(sleep) > 0;
  };
  // There is no step that waits for the end: Ctrl-Q arrives while the run is active, so the loop
  // itself has to stop it.
  run_loop_with({
      {"type the run", nullptr, nullptr, typed("/agentic Add the feature.\n")},
      {"a worker runs its command", command_runs, nullptr, {kelvane::testing::ctrl('q')}},
  });
  // The loop has stopped the run on its way out; what is left of it ends on
  // its own, and nothing of it stays.
  EXPECT_FALSE(state_.turn.task);
  wait_for_the_task();
  EXPECT_EQ(kelvane::testing::processes_running(sleep), 0u);
  EXPECT_TRUE(workspace_names().empty()) << ::testing::PrintToString(workspace_names());
  EXPECT_EQ(tree().git(source(), {"status", "--porcelain"}), "");
  // Without this record, a session opened again would hold a prompt with no sign of how its turn
  // ended.
  const std::vector<session::SessionEvent> events = session_.load_events();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const session::SessionEvent& e) {
    return e.kind_name() == "turn_interrupted";
  }));
}

TEST_F(AgenticInterfaceTest, AgentsThenMergeThenUndo) {
  // Outside git a workstream works in a copy, which stays after the run
  // for a later merge.
  const std::filesystem::path plain = tree().root() / "plain";
  kelvane::testing::write_text(plain / "Makefile", "test:\n\t@true\n");
  // Only the run uses this session. The commands below go through session_, whose directory is the
  // scratch repository, so the merge landing in plain shows that its target comes from the stored
  // workstream and not from the current session.
  const session::SessionHandle plain_session =
      store().create_session({.cwd = plain, .model = "m1", .api_base_url = svc().base_url()});
  enter("/agents");
  EXPECT_EQ(last_entry(), plain_entry("Workstreams", "No agent workstreams yet."));

  start_agentic_task(controller(), plain_session, store(), channels_.runtime_sender, state_,
                     "Add the feature.");
  ASSERT_EQ(reports_to_the_end().back().kind_name(), "turn_complete");
  wait_for_the_task();
  const auto workstream = latest("workstream");
  ASSERT_TRUE(workstream);
  enter("/agents");
  // A row is the artifact's id, its status and its title, set apart by two spaces. The title
  // repeats the status, so both have to change with a merge or an undo.
  EXPECT_EQ(last_entry(), plain_entry("Workstreams", workstream->id + "  " +
                                                         workstream->payload["status"].get<std::string>() +
                                                         "  " + workstream->title));
  EXPECT_EQ(state_.status, "workstreams listed");

  enter("/merge " + workstream->id);
  EXPECT_EQ(last_entry(), plain_entry("Merge", "merged 1 file(s)\nfeature.txt"));
  EXPECT_EQ(state_.status, "workstream merged");
  EXPECT_EQ(kelvane::testing::read_text(plain / "feature.txt"), "feature\n");
  enter("/agents");
  EXPECT_EQ(last_entry(), plain_entry("Workstreams", workstream->id + "  merged  worker-1 merged"));

  enter("/undo");
  EXPECT_EQ(last_entry().title, "Undo");
  // Only the first line is fixed; what follows it is left open.
  EXPECT_EQ(last_entry().body.rfind("merge undone\n", 0), 0u) << last_entry().body;
  EXPECT_EQ(state_.status, "merge undone");
  EXPECT_FALSE(std::filesystem::exists(plain / "feature.txt"));
  enter("/agents");
  // Undoing a merge puts the workstream back to ready_to_merge instead of dropping it from the
  // list.
  EXPECT_EQ(last_entry(),
            plain_entry("Workstreams", workstream->id + "  ready_to_merge  worker-1 ready_to_merge"));

  // A second undo and an unknown workstream are refused, and the loop goes on.
  for (const std::string line : {"/undo", "/merge ws_nosuch"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(enter(line), CommandOutcome::Continue);
    EXPECT_EQ(last_entry().title, "Command failed");
    EXPECT_FALSE(last_entry().body.empty());
    EXPECT_EQ(state_.status, "command failed");
  }
}

}  // namespace
}  // namespace kelvane::tui
