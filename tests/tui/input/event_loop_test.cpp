// The event loop in-process: scripted keys on a terminal in memory, turns
// against the stand-in service, and the key routing case by case.

#include "tui/input/event_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "session/record/session_event.hpp"
#include "support/hosted_fixtures.hpp"
#include "support/interface_loop.hpp"
#include "task/oneshot.hpp"
#include "tui/input/key_dispatch.hpp"
#include "tui/turn/approvals.hpp"
#include "tui/turn/turn_task_end.hpp"

namespace kelvane::tui {
namespace {

namespace hosted = kelvane::testing::hosted;
using kelvane::testing::ctrl;
using kelvane::testing::InterfaceRig;
using kelvane::testing::key;
using kelvane::testing::typed;
using Step = kelvane::testing::ScriptedTerminal::Step;
using term::KeyCode;
using term::KeyEvent;
using namespace std::chrono_literals;

// The guarded tests look for out.txt in the workspace to learn whether the tool ran, so their file
// checks depend on this path.
constexpr const char* kWriteArguments = R"({"path":"out.txt","content":"x"})";

// Builds a step condition that holds once no turn is active and the transcript has exactly this
// many "Turn summary" entries. Both halves matter when prompts are queued: with three prompts and
// a count of 3, the idle moment after the first or second turn does not satisfy it. The count is
// captured by value because the returned function outlives this call.
std::function<bool(const TuiState&)> turn_over_with(std::size_t summaries) {
  return [summaries](const TuiState& s) {
    return !s.turn.active && static_cast<std::size_t>(std::count_if(
                                 s.transcript.entries.begin(), s.transcript.entries.end(),
                                 [](const auto& e) { return e.title == "Turn summary"; })) == summaries;
  };
}

bool has_title(const TuiState& s, std::string_view title) {
  return std::any_of(s.transcript.entries.begin(), s.transcript.entries.end(),
                     [&](const auto& e) { return e.title == title; });
}

// Index of the first event of this kind, or -1 if there is none. When two positions are compared
// with EXPECT_LT, a missing right-hand kind fails, since nothing returned here is below -1. A
// missing left-hand kind has to be ruled out by a check of its own.
std::ptrdiff_t position(const std::vector<std::string>& kinds, std::string_view kind) {
  const auto it = std::find(kinds.begin(), kinds.end(), kind);
  return it == kinds.end() ? -1 : it - kinds.begin();
}

// Handed to InterfaceRig as the change to make to its configuration, so that a write_file call
// opens the approval dialog.
void guarded(config::RuntimeConfig& cfg) { cfg.safety_mode = config::SafetyMode::Guarded; }

// --- Whole turns through the loop ---------------------------------------------

TEST(EventLoop, APromptStreamsInItsSummaryIsRecordedAndCtrlRRecallsIt) {
  InterfaceRig rig;
  // The reply is cut in two pieces so that the test sees whether the streamed pieces are joined
  // into one entry.
  rig.svc.on("POST", "/v1/chat/completions")
      .sse({hosted::content_delta("Hel"), hosted::content_delta("lo"), hosted::finish("stop"),
            hosted::done()});
  // Each step has a name, a condition on the state, an action and the keys to type; nullptr leaves
  // the condition or the action out. The first Ctrl-R comes before any prompt has run, and the
  // next step goes on only if the composer is still empty. The newline at the end of the typed
  // text submits it.
  const RunLoopExit exit = rig.run({
      {"recall before any prompt", nullptr, nullptr, {ctrl('r')}},
      {"type the prompt", [](const TuiState& s) { return s.composer.text.empty(); }, nullptr,
       typed("hi there\n")},
      {"turn ends", turn_over_with(1), nullptr, {ctrl('r')}},
      {"prompt recalled",
       [](const TuiState& s) { return s.composer.text == "hi there"; },
       nullptr,
       {ctrl('q')}},
  });
  EXPECT_EQ(exit, RunLoopExit::Quit);
  const TranscriptEntry* reply = rig.last_titled("Assistant");
  ASSERT_NE(reply, nullptr);
  // "Hel" and "lo" have to end up in a single entry, in the order they arrived.
  EXPECT_EQ(reply->body, "Hello");
  EXPECT_EQ(rig.user_messages(), std::vector<std::string>{"hi there"});

  // The summary entry is what the session records, with the status the
  // turn ended on.
  const TranscriptEntry* summary = rig.last_titled("Turn summary");
  ASSERT_NE(summary, nullptr);
  std::optional<session::SessionEvent::TurnSummary> recorded;
  for (const session::SessionEvent& e : rig.session.load_events()) {
    // A later summary would replace an earlier one here. One turn ran, so the one kept belongs to
    // the entry found above.
    if (const auto* s = std::get_if<session::SessionEvent::TurnSummary>(&e.value)) recorded = *s;
  }
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->detail, summary->body);
  // "stop" is the finish reason the scripted reply ended with, carried through to the record.
  EXPECT_EQ(recorded->status, "stop");
}

TEST(EventLoop, GuardedModeAsksAndTheAnswerDecidesTheToolCall) {
  struct Case {
    const char* name;
    // Keys typed once the dialog is open. Enter alone approves, so approval is the choice the
    // dialog opens on, and Right moves to denial.
    std::vector<KeyEvent> answer;
    const char* entry;
    bool written;
  };
  const Case cases[] = {
      {"approve", {key(KeyCode::Enter)}, "Approval approved", true},
      {"deny", {key(KeyCode::Right), key(KeyCode::Enter)}, "Approval denied", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case keeps the transcript entries of one answer out of the count made for
    // the next.
    InterfaceRig rig(guarded);
    // The first reply asks for the tool call, and the second is there for the request that follows
    // once the call has been decided.
    rig.svc.on("POST", "/v1/chat/completions")
        .reply(hosted::calls("call1", "write_file", kWriteArguments))
        .reply(hosted::answer("done"));
    std::vector<KeyEvent> dialog_keys = typed("zz");  // swallowed by the dialog
    dialog_keys.insert(dialog_keys.end(), c.answer.begin(), c.answer.end());
    // The second step waits for the pending approval before it types. Keys sent any earlier would
    // be composer input and would leave the dialog unanswered.
    const RunLoopExit exit = rig.run({
        {"type the prompt", nullptr, nullptr, typed("write it\n")},
        {"dialog opens", [](const TuiState& s) { return s.approvals.pending.has_value(); }, nullptr,
         dialog_keys},
        {"turn ends", turn_over_with(1), nullptr, {ctrl('q')}},
    });
    EXPECT_EQ(exit, RunLoopExit::Quit);
    EXPECT_EQ(rig.count_titles(c.entry), 1u);
    // The prompt was submitted and the two z's went to the dialog, so nothing may be left in the
    // composer.
    EXPECT_EQ(rig.state.composer.text, "");
    // The transcript only tells what the interface showed. The file tells whether the tool really
    // ran, which must be the case for the approval alone.
    EXPECT_EQ(std::filesystem::exists(rig.workspace() / "out.txt"), c.written);
  }
}

TEST(EventLoop, EscCancelsAStreamingTurnAndTheInterruptionIsRecordedBeforeItsEndIsShown) {
  InterfaceRig rig;
  // The 30-second pause after "partial" keeps the stream open, so within the test the turn ends
  // through Esc and not because the reply finished.
  rig.svc.on("POST", "/v1/chat/completions")
      .sse({hosted::content_delta("partial"), kelvane::testing::pause(30s), hosted::finish("stop"),
            hosted::done()});
  // Esc is sent only once "partial" is in the draft, so the cancellation hits a reply that is
  // already streaming. It is pressed twice in one go to show that the second press does not make a
  // second request.
  const RunLoopExit exit = rig.run({
      {"type the prompt", nullptr, nullptr, typed("go\n")},
      {"reply streams",
       [](const TuiState& s) { return s.turn.draft_text.find("partial") != std::string::npos; },
       nullptr,
       {key(KeyCode::Esc), key(KeyCode::Esc)}},
      {"turn ends", [](const TuiState& s) { return !s.turn.active; }, nullptr, {ctrl('q')}},
  });
  EXPECT_EQ(exit, RunLoopExit::Quit);
  const TranscriptEntry* resolved = rig.last_titled("Cancel acknowledged");
  ASSERT_NE(resolved, nullptr);
  EXPECT_EQ(resolved->body,
            "Request: unavailable\nlocal controller task aborted; no remote request id was available");
  const std::vector<std::string> kinds = rig.event_kinds();
  // One request although Esc was pressed twice. This also proves that the kind is present, which
  // the comparison below needs, because position gives -1 for a missing kind.
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "cancellation_requested"), 1);
  // The two comparisons form a chain: requested, then resolved, then interrupted. If either of the
  // later two were missing, its -1 on the right-hand side would fail the test.
  EXPECT_LT(position(kinds, "cancellation_requested"), position(kinds, "cancellation_resolved"));
  EXPECT_LT(position(kinds, "cancellation_resolved"), position(kinds, "turn_interrupted"));
}

TEST(EventLoop, EscWithTheDialogOpenCancelsTheTurnAndTheDialogStaysToBeAnsweredLate) {
  InterfaceRig rig(guarded);
  // One reply is enough: the turn is cancelled while the tool call waits for approval, so no
  // follow-up answer is scripted.
  rig.svc.on("POST", "/v1/chat/completions").reply(hosted::calls("call1", "write_file", kWriteArguments));
  // The same key does two things. While the turn is active, Esc cancels it and leaves the dialog
  // open; once the turn has ended, the next Esc reaches the dialog and denies it. The conditions
  // between the steps keep the two presses apart.
  const RunLoopExit exit = rig.run({
      {"type the prompt", nullptr, nullptr, typed("write it\n")},
      {"dialog opens",
       [](const TuiState& s) { return s.approvals.pending.has_value(); },
       nullptr,
       {key(KeyCode::Esc)}},
      {"turn ends, dialog stays",
       [](const TuiState& s) { return !s.turn.active && s.approvals.pending.has_value(); },
       nullptr,
       {key(KeyCode::Esc)}},
      {"dialog answered",
       [](const TuiState& s) { return !s.approvals.pending.has_value(); },
       nullptr,
       {ctrl('q')}},
  });
  EXPECT_EQ(exit, RunLoopExit::Quit);
  EXPECT_EQ(rig.count_titles("Cancel acknowledged"), 1u);
  const TranscriptEntry* answer = rig.last_titled("Approval denied");
  ASSERT_NE(answer, nullptr);
  // The tool call that asked is gone with its turn, so the entry has to say that the answer came
  // too late to matter.
  EXPECT_NE(answer->body.find("no longer awaited"), std::string::npos);
  EXPECT_EQ(rig.state.status, "approval expired");
  EXPECT_FALSE(std::filesystem::exists(rig.workspace() / "out.txt"));
}

TEST(EventLoop, InQueueModePromptsSubmittedDuringATurnRunAfterItInOrder) {
  InterfaceRig rig;
  // The first answer is held back until the gate opens, so the first turn is sure to be running
  // while the other two prompts are typed.
  rig.gate_first_chat(hosted::answer("first done"), hosted::answer("ok"));
  // The gate is opened by the action of the third step, after both prompts are seen in the queue.
  // Opening it sooner could let the first turn end before "three" was submitted, and that prompt
  // might then start without being queued.
  const RunLoopExit exit = rig.run({
      {"type the first prompt", nullptr, nullptr, typed("one\n")},
      {"turn runs", [](const TuiState& s) { return s.turn.active; }, nullptr, typed("two\nthree\n")},
      {"both queued",
       [](const TuiState& s) { return s.composer.queued_prompts.size() == 2; },
       [&rig] { rig.gate.open(); },
       {}},
      {"all three ran", turn_over_with(3), nullptr, {ctrl('q')}},
  });
  EXPECT_EQ(exit, RunLoopExit::Quit);
  // The prompts reach the session in the order they were typed, whether they started at once or
  // waited.
  EXPECT_EQ(rig.user_messages(), (std::vector<std::string>{"one", "two", "three"}));
  std::vector<std::string> queued;
  for (const session::SessionEvent& e : rig.session.load_events()) {
    if (const auto* q = std::get_if<session::SessionEvent::QueuedPrompt>(&e.value))
      queued.push_back(q->content);
  }
  // "one" started straight away, so it leaves no queue record; only the two submitted during the
  // turn do.
  EXPECT_EQ(queued, (std::vector<std::string>{"two", "three"}));
}

TEST(EventLoop, InInterruptModeAPromptCancelsTheTurnAndRunsOnceItsInterruptionIsRecorded) {
  InterfaceRig rig(
      [](config::RuntimeConfig& cfg) { cfg.busy_input_mode = config::BusyInputMode::Interrupt; });
  // The first answer is held at the gate while its turn is cancelled, so its text is not expected
  // in the transcript. The second belongs to the prompt that did the interrupting.
  rig.gate_first_chat(hosted::answer("never shown"), hosted::answer("second done"));
  // The last step waits for a single summary although two prompts were sent: the cancelled turn
  // adds none, and the one counted is the second turn's.
  const RunLoopExit exit = rig.run({
      {"type the first prompt", nullptr, nullptr, typed("one\n")},
      {"turn runs", [](const TuiState& s) { return s.turn.active; }, nullptr, typed("two\n")},
      // The stand-in answers one request at a time: the held one goes first.
      {"first turn cancelled",
       [](const TuiState& s) { return has_title(s, "Cancel acknowledged"); },
       [&rig] { rig.gate.open(); },
       {}},
      {"second turn ends", turn_over_with(1), nullptr, {ctrl('q')}},
  });
  EXPECT_EQ(exit, RunLoopExit::Quit);
  const TranscriptEntry* queued = rig.last_titled("Queued prompt");
  ASSERT_NE(queued, nullptr);
  EXPECT_EQ(queued->body, "two\n\nThis prompt will run next after the active turn stops.");
  EXPECT_EQ(rig.count_titles("Cancel acknowledged"), 1u);
  EXPECT_EQ(rig.user_messages(), (std::vector<std::string>{"one", "two"}));
  const std::vector<std::string> kinds = rig.event_kinds();
  // Searches from the back, because the first user_message belongs to the turn that was
  // interrupted. With two prompts sent, the last one is the second.
  const auto second_prompt = std::find(kinds.rbegin(), kinds.rend(), "user_message");
  // Turns the reverse iterator into a forward index. With five kinds and the last user_message at
  // index 3, the search stops one step after rbegin, rend is 4 steps further on, and 4 - 1 gives
  // 3. The interruption must have a lower index, which means it was recorded before the second
  // prompt.
  EXPECT_LT(position(kinds, "turn_interrupted"), kinds.rend() - second_prompt - 1);
}

TEST(EventLoop, ANewTurnWaitsUntilThePreviousTurnsTaskHasReturnedAndItsLastReportIsApplied) {
  InterfaceRig rig;
  // The test does not open this gate, so the turn that starts in the end is held there and is
  // still active when the last step looks.
  rig.gate_first_chat(hosted::answer("ok"), hosted::answer("ok"));
  // The turn before has reported its end, but its task is still on its way
  // out and will report once more.
  const TurnTaskEnd previous;
  // The state gets a copy, while the test keeps the original and sets it later. This works because
  // both stand for the same end: setting one has to be visible through the other.
  rig.state.turn.unsettled = previous;
  // The prompt is put straight into the queue, so the loop has a turn ready to start from its
  // first pass and only the unsettled task holds it back.
  rig.state.composer.queued_prompts.push_back("next");
  int passes = 0;
  // The first condition counts its own calls and holds on the sixth, which gives the loop several
  // chances to start the queued turn too early. The last one asks for the late report and the
  // running turn together.
  const RunLoopExit exit = rig.run({
      {"a few passes",
       [&passes](const TuiState&) { return ++passes > 5; },
       [&] {
         // After those passes the queued prompt must still be waiting.
         EXPECT_FALSE(rig.state.turn.active);
         (void)rig.channels.runtime_sender.send(
             controller::RuntimeEvent::Error{.message = "late", .trace = {}});
         // Set after the report is sent, so the report is already in the channel when the task
         // counts as finished. The loop must apply it before it starts the next turn.
         previous.set();
       },
       {}},
      {"late report applied, next turn running",
       [](const TuiState& s) { return has_title(s, "Error") && s.turn.active; },
       nullptr,
       {ctrl('q')}},
  });
  EXPECT_EQ(exit, RunLoopExit::Quit);
  // The recall text is that of the last prompt started, so this shows that it was the queued
  // prompt that ran.
  EXPECT_EQ(rig.state.composer.recall_prompt, "next");
}

// With a terminal whose wait for input ends only when the loop is woken,
// a turn still gets through: its reports and its approval requests each
// end the wait as they arrive.
TEST(EventLoop, ReportsAndApprovalRequestsEndTheWaitForInput) {
  struct Case {
    const char* name;
    bool guarded;
    std::vector<Step> steps;
  };
  // The two cases cover the two sources that must wake the loop: reports from a running turn, and
  // a request for approval, which comes while the turn is stopped waiting for the user.
  const std::vector<Case> cases = {
      {"a streamed answer",
       false,
       {{"type the prompt", nullptr, nullptr, typed("hi\n")},
        {"turn ends", turn_over_with(1), nullptr, {ctrl('q')}}}},
      {"an approval asked for",
       true,
       {{"type the prompt", nullptr, nullptr, typed("write it\n")},
        {"dialog opens",
         [](const TuiState& s) { return s.approvals.pending.has_value(); },
         nullptr,
         {key(KeyCode::Enter)}},
        {"turn ends", turn_over_with(1), nullptr, {ctrl('q')}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty function is the case that makes no change to the configuration.
    InterfaceRig rig(c.guarded ? guarded : std::function<void(config::RuntimeConfig&)>{});
    if (c.guarded) {
      rig.svc.on("POST", "/v1/chat/completions")
          .reply(hosted::calls("call1", "write_file", kWriteArguments))
          .reply(hosted::answer("done"));
    } else {
      rig.svc.on("POST", "/v1/chat/completions")
          .sse({hosted::content_delta("Hel"), hosted::content_delta("lo"), hosted::finish("stop"),
                hosted::done()});
    }
    // Without a wake for a report or a request, the wait would not end, the next condition would
    // not be looked at and the script would not get as far as Ctrl-Q.
    EXPECT_EQ(rig.run(c.steps, kelvane::testing::ScriptedTerminal::Waits::ForWakes), RunLoopExit::Quit);
    EXPECT_EQ(rig.count_titles("Turn summary"), 1u);
  }
}

// Counts the frames drawn: each reads the terminal's size once.
class FrameCountingTerminal : public kelvane::testing::ScriptedTerminal {
 public:
  using ScriptedTerminal::ScriptedTerminal;
  term::Size size() override {
    ++frames;
    return ScriptedTerminal::size();
  }
  int frames = 0;
};

// Polls that time out with nothing changed draw nothing, and keys typed in
// one go (a paste) are all taken before the next frame.
TEST(EventLoop, FramesAreDrawnWhenSomethingChanged) {
  InterfaceRig rig;
  // The condition of the second step counts its own calls and holds on the 21st, so the loop goes
  // through a run of polls that bring no keys and no changes.
  int idle_polls = 0;
  FrameCountingTerminal input(
      rig.state, {{"paste", nullptr, nullptr, typed("a pasted line")},
                  {"idle polls", [&](const TuiState&) { return ++idle_polls > 20; }, nullptr, {}},
                  {"quit", nullptr, nullptr, {ctrl('q')}}});
  term::Terminal terminal(input, term::ColorMode::NoColor);
  // Calls run_loop directly, with the rig's parts, so that the counting terminal takes the place
  // of the usual scripted one.
  const RunLoopExit exit =
      run_loop(rig.store, rig.controller, rig.session, rig.state, terminal, input, rig.channels);
  EXPECT_EQ(exit, RunLoopExit::Quit);
  // The paste is 13 characters, so a frame for each key would already make 14 with the first one,
  // and a frame for each idle poll would add some twenty more.
  EXPECT_EQ(input.frames, 2) << "the first frame, then one with the whole paste";
  const std::vector<std::string> lines = input.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("a pasted line") != std::string::npos;
  }));
}

// --- Key routing, one key at a time --------------------------------------------

struct KeyCase {
  const char* name;
  // Runs on a fresh state before the first key; nullptr leaves the state as the rig made it.
  std::function<void(TuiState&)> setup;
  std::vector<KeyEvent> keys;
  // What the last key dispatched must return. An empty value means that the loop would go on.
  std::optional<RunLoopExit> exit;
  std::function<void(const TuiState&)> check;
};

// Hands each key straight to dispatch_key without running the loop, so a case sees only what the
// key itself did to the state. Every case has its own rig, and nothing carries over from one row
// to the next.
void run_key_cases(const std::vector<KeyCase>& cases) {
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    InterfaceRig rig;
    if (c.setup) c.setup(rig.state);
    LoopContext ctx = rig.context();
    std::optional<RunLoopExit> exit;
    for (const KeyEvent& k : c.keys) {
      exit = dispatch_key(ctx, k);
      // Stops as the loop would. Going on would let the result of a later key overwrite the exit.
      if (exit) break;
    }
    EXPECT_EQ(exit, c.exit);
    if (c.check) c.check(rig.state);
  }
}

// Puts a dialog in the state with no tool call behind it. The receiving end is dropped on return,
// so an answer would reach nobody; the cases that use this look at the dialog and do not answer
// it.
void pending_approval(TuiState& s) {
  auto [tx, rx] = task::oneshot<bool>();
  s.enqueue_approval(
      ApprovalEnvelope{approval::ApprovalRequest{"c1", "bash", {{"command", "ls"}}}, std::move(tx)});
}
// Sets the flag alone, with no task running. That is enough for the routing, which decides by the
// state.
void turn_running(TuiState& s) { s.turn.active = true; }

TEST(KeyRouting, QuitAccountAndCancelKeysComeBeforeEveryPopup) {
  const KeyEvent release = KeyEvent{KeyCode::Esc, 0, 0, 0, term::KeyKind::Release};
  const KeyEvent repeat = KeyEvent{KeyCode::Esc, 0, 0, 0, term::KeyKind::Repeat};
  // In each popup case the key would also make sense to the popup or be swallowed by it, so the
  // result shows who is asked first. Ctrl-C and Esc depend on the turn: with one active they
  // cancel it, and Ctrl-C quits only when idle.
  run_key_cases({
      {"Ctrl-Q idle", nullptr, {ctrl('q')}, RunLoopExit::Quit, nullptr},
      {"Ctrl-Q during a turn", turn_running, {ctrl('q')}, RunLoopExit::Quit, nullptr},
      {"Ctrl-Q with the dialog open", pending_approval, {ctrl('q')}, RunLoopExit::Quit, nullptr},
      {"Ctrl-C idle with the expanded view open",
       [](TuiState& s) { s.view.expanded = ExpandedView::Entry; },
       {ctrl('c')},
       RunLoopExit::Quit,
       nullptr},
      {"Ctrl-A idle with a picker open",
       [](TuiState& s) { s.pickers.open_model(s.session.models, s.session.model); },
       {ctrl('a')},
       RunLoopExit::AccountRequested,
       nullptr},
      {"Ctrl-A during a turn does nothing",
       turn_running,
       {ctrl('a')},
       std::nullopt,
       [](const TuiState& s) { EXPECT_EQ(s.status, "idle"); }},
      {"upper-case A with Control is not Ctrl-A",
       nullptr,
       {KeyEvent::character(U'A', term::kControl | term::kShift)},
       std::nullopt,
       nullptr},
      {"Ctrl-C during a turn cancels",
       turn_running,
       {ctrl('c')},
       std::nullopt,
       [](const TuiState& s) {
         EXPECT_TRUE(s.turn.cancel_requested);
         EXPECT_EQ(s.status, "cancel requested");
       }},
      {"Esc during a turn with the dialog open cancels, the dialog stays",
       [](TuiState& s) {
         turn_running(s);
         pending_approval(s);
       },
       {key(KeyCode::Esc)},
       std::nullopt,
       [](const TuiState& s) {
         // The turn takes the Esc before the dialog does. Had the dialog been first, the request
         // would have been answered and no longer pending.
         EXPECT_EQ(s.status, "cancel requested");
         EXPECT_TRUE(s.approvals.pending);
       }},
      {"second Esc",
       turn_running,
       {key(KeyCode::Esc), key(KeyCode::Esc)},
       std::nullopt,
       [](const TuiState& s) { EXPECT_EQ(s.status, "cancel already requested"); }},
      {"Esc released or repeated during a turn does nothing",
       turn_running,
       {release, repeat},
       std::nullopt,
       [](const TuiState& s) { EXPECT_FALSE(s.turn.cancel_requested); }},
  });
}

TEST(KeyRouting, ThePanesAndTheComposer) {
  // These helpers return functions that run later, inside run_key_cases, so they capture their
  // arguments by value.
  auto composer = [](std::string text) { return [text](TuiState& s) { s.composer.text = text; }; };
  auto focus = [](Focus f) { return [f](TuiState& s) { s.view.focus = f; }; };
  auto composer_is = [](std::string text) {
    return [text](const TuiState& s) { EXPECT_EQ(s.composer.text, text); };
  };
  run_key_cases({
      {"Enter on blanks keeps them",
       composer("   "),
       {key(KeyCode::Enter)},
       std::nullopt,
       [](const TuiState& s) {
         // Blank text is neither submitted nor cleared.
         EXPECT_EQ(s.composer.text, "   ");
         EXPECT_FALSE(s.turn.active);
       }},
      {"Enter after a backslash continues the line",
       composer("line\\"),
       {key(KeyCode::Enter)},
       std::nullopt,
       composer_is("line\n")},
      {"Alt-Enter", composer("a"), {key(KeyCode::Enter, term::kAlt)}, std::nullopt, composer_is("a\n")},
      {"Ctrl-J", composer("a"), {ctrl('j')}, std::nullopt, composer_is("a\n")},
      {"Ctrl-J outside the composer",
       [](TuiState& s) {
         // With text already in the composer, a line break wrongly added from another pane would
         // show up as "a\n".
         s.composer.text = "a";
         s.view.focus = Focus::Transcript;
       },
       {ctrl('j')},
       std::nullopt,
       composer_is("a")},
      {"digits are typed in the composer", nullptr, typed("123"), std::nullopt, composer_is("123")},
      {"digits switch the Inspector's tab", focus(Focus::Inspector), typed("2"), std::nullopt,
       [](const TuiState& s) {
         // The tabs are Status, Selection and Diff, so 2 is the middle one. The digit is used up
         // by the switch and is not typed as well.
         EXPECT_EQ(s.view.inspector_tab, InspectorTab::Selection);
         EXPECT_EQ(s.composer.text, "");
       }},
      {"other characters on the Inspector go to the composer", focus(Focus::Inspector), typed("x4"),
       std::nullopt,
       [](const TuiState& s) {
         // The x moves the focus to the composer and is typed there. The 4 after it is therefore
         // ordinary text and no longer a key of the Inspector.
         EXPECT_EQ(s.view.focus, Focus::Composer);
         EXPECT_EQ(s.composer.text, "x4");
         EXPECT_EQ(s.view.expanded, ExpandedView::Closed);
       }},
      {"typing on the Transcript goes to the composer",
       [](TuiState& s) {
         s.composer.text = "a";
         s.view.focus = Focus::Transcript;
       },
       {KeyEvent::character(U'B', term::kShift), KeyEvent::character(U'c', term::kAlt),
        KeyEvent::character(U'1')},
       std::nullopt,
       [](const TuiState& s) {
         EXPECT_EQ(s.view.focus, Focus::Composer);
         // The characters are added after the text already there. Shift and Alt do not keep a
         // character from counting as text, unlike Control in a case further down.
         EXPECT_EQ(s.composer.text, "aBc1");
         EXPECT_EQ(s.view.expanded, ExpandedView::Closed);
       }},
      {"typing on the Events list goes to the composer",
       [](TuiState& s) {
         s.view.navigator_visible = true;
         s.view.focus = Focus::Events;
       },
       typed("second prompt"), std::nullopt,
       [](const TuiState& s) {
         EXPECT_EQ(s.view.focus, Focus::Composer);
         EXPECT_EQ(s.composer.text, "second prompt");
       }},
      {"Control characters on the Transcript stay there",
       focus(Focus::Transcript),
       {ctrl('x'), ctrl('j')},
       std::nullopt,
       [](const TuiState& s) {
         EXPECT_EQ(s.view.focus, Focus::Transcript);
         EXPECT_EQ(s.composer.text, "");
       }},
      {"Left wraps from Status to Diff",
       focus(Focus::Inspector),
       {key(KeyCode::Left)},
       std::nullopt,
       [](const TuiState& s) { EXPECT_EQ(s.view.inspector_tab, InspectorTab::Diff); }},
      {"Right twice from Status is Diff",
       focus(Focus::Inspector),
       {key(KeyCode::Right), key(KeyCode::Right)},
       std::nullopt,
       [](const TuiState& s) { EXPECT_EQ(s.view.inspector_tab, InspectorTab::Diff); }},
      {"Enter on the Transcript expands the entry",
       focus(Focus::Transcript),
       {key(KeyCode::Enter)},
       std::nullopt,
       [](const TuiState& s) { EXPECT_EQ(s.view.expanded, ExpandedView::Entry); }},
      {"Enter on the Inspector expands it",
       focus(Focus::Inspector),
       {key(KeyCode::Enter)},
       std::nullopt,
       [](const TuiState& s) { EXPECT_EQ(s.view.expanded, ExpandedView::Inspector); }},
      {"Esc empties the composer into the history",
       composer("draft"),
       {key(KeyCode::Esc)},
       std::nullopt,
       [](const TuiState& s) {
         EXPECT_EQ(s.composer.text, "");
         // Esc with no turn running clears the draft but keeps it in the history, so the text can
         // still be got back.
         EXPECT_EQ(s.composer.history, std::vector<std::string>{"draft"});
       }},
      {"Ctrl-R brings back the last started prompt",
       [](TuiState& s) { s.composer.recall_prompt = "earlier"; },
       {ctrl('r')},
       std::nullopt,
       composer_is("earlier")},
      {"Ctrl-R during a turn does nothing",
       [](TuiState& s) {
         // Something to recall is set on purpose, so that an empty composer afterwards can only
         // mean that the running turn blocked the key.
         s.composer.recall_prompt = "earlier";
         s.turn.active = true;
       },
       {ctrl('r')},
       std::nullopt,
       composer_is("")},
      {"a prompt submitted while the last turn's task winds down waits for it",
       [](TuiState& s) {
         // A newly made end that nobody has set stands for a task still on its way out.
         s.turn.unsettled = TurnTaskEnd();
         s.composer.text = "go";
       },
       {key(KeyCode::Enter)},
       std::nullopt,
       [](const TuiState& s) {
         // No turn is active, so the prompt is not a queued one: it goes to held_prompt and leaves
         // the composer, and the queue stays empty.
         EXPECT_FALSE(s.turn.active);
         EXPECT_EQ(s.composer.held_prompt, "go");
         EXPECT_TRUE(s.composer.queued_prompts.empty());
         EXPECT_EQ(s.composer.text, "");
       }},
      {"Ctrl-T opens the model picker",
       nullptr,
       {ctrl('t')},
       std::nullopt,
       [](const TuiState& s) { EXPECT_TRUE(s.pickers.model); }},
      {"Ctrl-T during a turn does nothing",
       turn_running,
       {ctrl('t')},
       std::nullopt,
       [](const TuiState& s) { EXPECT_FALSE(s.pickers.model); }},
      {"Ctrl-P lists the saved sessions",
       nullptr,
       {ctrl('p')},
       std::nullopt,
       [](const TuiState& s) {
         // ASSERT leaves this function before the empty picker could be dereferenced. It ends the
         // check only, and the remaining cases still run.
         ASSERT_TRUE(s.pickers.session);
         EXPECT_EQ(s.pickers.session->sessions.size(), 1u);
       }},
      {"keys the dialog does not use reach nothing else",
       pending_approval,
       {KeyEvent::character(U'x'), key(KeyCode::Backspace), key(KeyCode::Tab), key(KeyCode::Down)},
       std::nullopt,
       [](const TuiState& s) {
         // The dialog takes these keys before the panes do: the x is not typed and Tab does not
         // move the focus.
         EXPECT_EQ(s.composer.text, "");
         EXPECT_EQ(s.view.focus, Focus::Composer);
         ASSERT_TRUE(s.approvals.pending);
         EXPECT_EQ(s.approvals.pending->selected, ApprovalButton::Deny);
       }},
      {"releases and repeats type nothing",
       nullptr,
       {KeyEvent{KeyCode::Char, U'x', 0, 0, term::KeyKind::Release},
        KeyEvent{KeyCode::Char, U'y', 0, 0, term::KeyKind::Repeat}},
       std::nullopt,
       composer_is("")},
  });
}

TEST(ExpandedViewKeys, ScrollCloseAndSwitchTabs) {
  struct Case {
    const char* name;
    ExpandedView view;
    std::uint16_t offset;
    KeyEvent key;
    std::uint16_t expected_offset;
    ExpandedView expected_view;
    InspectorTab expected_tab;
  };
  const auto E = ExpandedView::Entry;
  const auto I = ExpandedView::Inspector;
  const auto Status = InspectorTab::Status;
  // The offsets are 16-bit and stop at the ends instead of wrapping: Down at 65535 stays there,
  // and PageUp from 5 gives 0, not a huge offset. Closing keeps the offset. Digits and arrows
  // change the tab only when the Inspector is the expanded view, and a digit does so even with
  // Control held.
  const Case cases[] = {
      {"End", E, 3, key(KeyCode::End), 16383, E, Status},
      {"Home", I, 300, key(KeyCode::Home), 0, I, Status},
      {"Down at the top of the range", E, 65535, key(KeyCode::Down), 65535, E, Status},
      {"Up at 0", E, 0, key(KeyCode::Up), 0, E, Status},
      {"Down", I, 7, key(KeyCode::Down), 8, I, Status},
      {"PageUp below 10", E, 5, key(KeyCode::PageUp), 0, E, Status},
      {"PageDown near the top", E, 65530, key(KeyCode::PageDown), 65535, E, Status},
      {"Enter closes", E, 4, key(KeyCode::Enter), 4, ExpandedView::Closed, Status},
      {"Esc closes", I, 4, key(KeyCode::Esc), 4, ExpandedView::Closed, Status},
      {"3 in the Inspector", I, 4, KeyEvent::character(U'3', term::kControl), 4, I, InspectorTab::Diff},
      {"3 in an entry", E, 4, KeyEvent::character(U'3'), 4, E, Status},
      {"Left in the Inspector", I, 0, key(KeyCode::Left), 0, I, InspectorTab::Diff},
      {"Right in an entry", E, 0, key(KeyCode::Right), 0, E, Status},
      {"other keys", E, 9, key(KeyCode::Tab), 9, E, Status},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TuiState s =
        TuiState::with_transcript(session::SessionMetadata{}, "m1", {}, config::SafetyMode::Autonomous,
                                  config::ReasoningMode::Standard, config::BusyInputMode::Queue, {});
    s.view.expanded = c.view;
    // The Inspector and the transcript keep separate offsets. The reference is chosen by the view
    // the case starts in, so it still names the right one after a key has closed the view.
    std::uint16_t& offset = c.view == I ? s.transcript.inspector_scroll : s.transcript.scroll;
    offset = c.offset;
    handle_expanded_view_key(s, c.key);
    EXPECT_EQ(offset, c.expected_offset);
    EXPECT_EQ(s.view.expanded, c.expected_view);
    EXPECT_EQ(s.view.inspector_tab, c.expected_tab);
    // While a view is expanded, keys such as 3 must not end up as text in the composer.
    EXPECT_EQ(s.composer.text, "");
  }
}

}  // namespace
}  // namespace kelvane::tui
