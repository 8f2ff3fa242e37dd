// The model and session pickers: opening, filtering and moving, the keys
// of an open picker, choosing a model, and switching session in place.

#include "tui/commands/pickers.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "session/store/event_builders.hpp"
#include "support/files.hpp"
#include "support/lock_holders.hpp"
#include "tui/loop_fixture.hpp"

namespace kelvane::tui {
namespace {

using E = session::SessionEvent;
using term::KeyCode;
using term::KeyEvent;

// Sends keys straight to the picker handlers and reads the result back from state_.pickers, on top
// of the context, session and controller of LoopFixture. A case has to open a picker first, since
// press() only chooses between the two handlers and opens nothing.
class PickerTest : public testing::LoopFixture, public ::testing::Test {
 protected:
  // The model picker takes the key whenever it is open, and everything else goes to the session
  // handler. A session case therefore needs the model picker closed, or its keys land in the wrong
  // place.
  void press(const KeyEvent& key) {
    if (state_.pickers.model) {
      handle_model_picker_key(ctx_, key);
    } else {
      handle_session_picker_key(ctx_, key);
    }
  }
  // Sends one key per byte, so the text has to be ASCII: a two-byte letter would arrive as two
  // wrong characters. The cast to unsigned char keeps a byte above 127 from turning negative
  // before it becomes a code point.
  void type(std::string_view text) {
    for (const char c : text) press(KeyEvent::character(static_cast<unsigned char>(c)));
  }
  // Dereferences the model picker, so it may only be called while that picker is open. The ids
  // come in display order, which lets a comparison check sorting and filtering together.
  std::vector<std::string> filtered_model_ids() const {
    std::vector<std::string> ids;
    for (const auto* model : state_.pickers.model->filtered_models()) ids.push_back(model->id);
    return ids;
  }
  // "(none)" stands for no selection, so a failed expectation prints a readable word instead of
  // reading through an empty result.
  std::string highlighted_model() const {
    const auto model = state_.pickers.selected_model();
    return model ? model->id : "(none)";
  }
};

// Sets only the id and the update time, which is what the ordering and movement cases depend on.
// The seconds are small made-up values where a larger one means newer.
session::SessionMetadata saved_session(std::string id, std::int64_t updated_seconds) {
  session::SessionMetadata metadata;
  metadata.id = std::move(id);
  metadata.updated_at = time::Timestamp(std::chrono::seconds(updated_seconds));
  return metadata;
}

TEST_F(PickerTest, ModelPickerOpensSortedByIdOnTheCurrentModel) {
  state_.pickers.open_model(state_.session.models, state_.session.model);
  EXPECT_EQ(filtered_model_ids(), (std::vector<std::string>{"m1", "m2", "m3"}));
  EXPECT_EQ(highlighted_model(), "m1");
  // The catalogue itself keeps the service's order.
  EXPECT_EQ(state_.session.models[0].id, "m2");

  // A current model that is not in the list leaves the highlight on the first sorted row, which is
  // m1 again, instead of leaving no selection.
  state_.session.model = "gone";
  state_.pickers.open_model(state_.session.models, state_.session.model);
  EXPECT_EQ(highlighted_model(), "m1");
}

// The expected rows show that the filter searches the id and the name joined by a space. That is
// why a lone space matches every model, and why "3 m" finds m3, whose searched text is "m3 m3".
TEST_F(PickerTest, FilterKeysEditTheFilterAndReturnToTheFirstRow) {
  struct Case {
    const char* name;
    std::vector<KeyEvent> keys;
    std::string filter;
    std::vector<std::string> rows;
    std::size_t selected;
  };
  const KeyEvent backspace = KeyEvent::key(KeyCode::Backspace);
  // Ctrl+T carries a printable letter but must not type it, whereas the Alt case below does type
  // its letter. These keys have to leave both the filter and the selected row alone.
  const std::vector<KeyEvent> ignored = {KeyEvent::key(KeyCode::Left), KeyEvent::key(KeyCode::Tab),
                                         KeyEvent::key(KeyCode::Delete), KeyEvent::function(5),
                                         KeyEvent::character('t', term::kControl)};
  const std::vector<Case> cases = {
      {"ASCII letters fold",
       {KeyEvent::character('T'), KeyEvent::character('W', term::kShift)},
       "TW",
       {"m2"},
       0},
      {"a space matches every model", {KeyEvent::character(' ')}, " ", {"m1", "m2", "m3", "m4"}, 0},
      {"the id stands in for a missing name",
       {KeyEvent::character('3'), KeyEvent::character(' '), KeyEvent::character('m')},
       "3 m",
       {"m3"},
       0},
      {"alt still types", {KeyEvent::character('o', term::kAlt)}, "o", {"m1", "m2"}, 0},
      {"non-ASCII letters match only in their own case", {KeyEvent::character(U'\u00c9')}, "\u00c9", {}, 0},
      {"backspace removes a whole character",
       {KeyEvent::character(U'\u00e9'), KeyEvent::character(U'\u00e9'), backspace},
       "\u00e9",
       {"m4"},
       0},
      {"backspace on an empty filter", {backspace}, "", {"m1", "m2", "m3", "m4"}, 0},
      {"keys a picker ignores", ignored, "", {"m1", "m2", "m3", "m4"}, 2},
  };
  // m4 has the only accented name. Its lower-case letters show that É does not match é, and that
  // one Backspace after two é leaves one whole é rather than half of its bytes.
  state_.session.models.push_back(testing::catalogue_model("m4", "\u00e9t\u00e9"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_.pickers.open_model(state_.session.models, state_.session.model);
    // Starting on row 2 makes the reset visible: an edit has to bring the selection to 0, even a
    // Backspace with nothing to remove, while ignored keys have to leave it at 2.
    state_.pickers.model->selected = 2;
    for (const KeyEvent& key : c.keys) press(key);
    // The expectations below dereference the picker, so a key that closed it by mistake has to
    // stop the test here.
    ASSERT_TRUE(state_.pickers.model);
    EXPECT_EQ(state_.pickers.model->filter, c.filter);
    EXPECT_EQ(filtered_model_ids(), c.rows);
    EXPECT_EQ(state_.pickers.model->selected, c.selected);
  }
}

TEST_F(PickerTest, MovesAreClampedAndNeverWrap) {
  std::vector<session::SessionMetadata> sessions;
  // The times fall from 100 to 93, so newest-first order keeps s0 to s7 on rows 0 to 7 and the
  // last valid row is 7.
  for (int i = 0; i < 8; ++i) sessions.push_back(saved_session("s" + std::to_string(i), 100 - i));
  struct Case {
    std::size_t from;
    KeyEvent key;
    std::size_t to;
  };
  // Starts of 9 and 12 lie beyond the last row, like a selection gone stale. The value is brought
  // into range before the move: 12 becomes 7 and Up then gives 6, where clamping only afterwards
  // would give 7.
  const Case cases[] = {
      {0, KeyEvent::key(KeyCode::Up), 0},     {7, KeyEvent::key(KeyCode::Down), 7},
      {3, KeyEvent::key(KeyCode::Down), 4},   {2, KeyEvent::key(KeyCode::PageDown), 7},
      {9, KeyEvent::key(KeyCode::PageUp), 0}, {12, KeyEvent::key(KeyCode::Up), 6},
      {12, KeyEvent::key(KeyCode::Down), 7},  {5, KeyEvent::key(KeyCode::Home), 0},
      {1, KeyEvent::key(KeyCode::End), 7},    {4, KeyEvent::key(KeyCode::PageUp), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(term::describe(c.key) + " from " + std::to_string(c.from));
    state_.pickers.open_session(sessions);
    state_.pickers.session->selected = c.from;
    press(c.key);
    EXPECT_EQ(state_.pickers.session->selected, c.to);
  }

  // An empty filtered list keeps the selection at 0 whatever moves.
  state_.pickers.open_session(sessions);
  type("zz");
  for (const KeyCode code : {KeyCode::Down, KeyCode::End, KeyCode::PageDown}) {
    press(KeyEvent::key(code));
    EXPECT_EQ(state_.pickers.session->selected, 0u);
  }
  // With no rows left, index 0 refers to nothing, so the lookup has to report no id rather than
  // read the first element.
  EXPECT_EQ(state_.pickers.selected_session_id(), std::nullopt);
}

// Both ties carry time 50 and have "new" between them in the input. They must come out as tie-a,
// then tie-b, which needs a stable sort.
TEST_F(PickerTest, SessionPickerListsNewestFirstKeepingTiesInOrder) {
  state_.pickers.open_session({saved_session("old", 10), saved_session("tie-a", 50), saved_session("new", 90),
                               saved_session("tie-b", 50)});
  std::vector<std::string> ids;
  for (const auto& s : state_.pickers.session->sessions) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"new", "tie-a", "tie-b", "old"}));
  EXPECT_EQ(state_.pickers.selected_session_id(), "new");
}

// The picker opens on m1, so one Down reaches m2. The choice has to reach the controller's
// configuration, the saved session and the displayed state alike, or the next turn, a later resume
// and the screen would disagree about the model.
TEST_F(PickerTest, EnterOnAnotherModelChangesControllerSessionAndState) {
  state_.pickers.open_model(state_.session.models, state_.session.model);
  press(KeyEvent::key(KeyCode::Down));
  press(KeyEvent::key(KeyCode::Enter));

  EXPECT_FALSE(state_.pickers.model);
  EXPECT_EQ(controller_.config().model, "m2");
  EXPECT_EQ(session_.snapshot().model, "m2");
  EXPECT_EQ(session_.snapshot().model_display_name, "Model Two");
  EXPECT_EQ(state_.session.model, "m2");
  EXPECT_EQ(last_entry(), plain_entry("Model changed", "Previous: Model One (m1)\nCurrent: Model Two (m2)"));
  const std::vector<E> recorded = events();
  // Exactly one event may be recorded. The assert also guards the index on the next line, and
  // std::get throws if the event is of another kind.
  ASSERT_EQ(recorded.size(), 1u);
  const auto& changed = std::get<E::ModelChanged>(recorded[0].value);
  EXPECT_EQ(changed.previous_model, "m1");
  EXPECT_EQ(changed.previous_display_name, "Model One");
  EXPECT_EQ(changed.model, "m2");
  EXPECT_EQ(changed.display_name, "Model Two");
}

// Enter on the model already in use, Enter with no row left and Esc with another model highlighted
// all close the picker. None of them may add a transcript entry or a session event.
TEST_F(PickerTest, EnterWithoutAChangeAndEscCloseWithoutTrace) {
  struct Case {
    const char* name;
    std::string filter;
    KeyEvent key;
  };
  const Case cases[] = {
      {"current model", "", KeyEvent::key(KeyCode::Enter)},
      {"no matching model", "zz", KeyEvent::key(KeyCode::Enter)},
      {"escape", "m2", KeyEvent::key(KeyCode::Esc)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted anew for each case, so the comparison covers what this case added and does not
    // assume an empty transcript.
    const std::size_t entries = state_.transcript.entries.size();
    state_.pickers.open_model(state_.session.models, state_.session.model);
    type(c.filter);
    press(c.key);
    EXPECT_FALSE(state_.pickers.model);
    EXPECT_EQ(state_.session.model, "m1");
    EXPECT_EQ(controller_.config().model, "m1");
    EXPECT_EQ(state_.transcript.entries.size(), entries);
    EXPECT_TRUE(events().empty());
  }
}

TEST_F(PickerTest, AModelTheSessionCannotRecordEndsTheLoop) {
  // "session.json" cannot be replaced by a file while a directory holds its
  // place.
  const std::filesystem::path metadata = session_.session_dir() / "session.json";
  std::filesystem::remove(metadata);
  std::filesystem::create_directory(metadata);
  state_.pickers.open_model(state_.session.models, state_.session.model);
  type("m2");
  // The error leaves the key handler instead of becoming a transcript entry. The displayed model
  // is still m1 afterwards, so state must not be changed before the session has recorded the
  // choice.
  EXPECT_THROW(press(KeyEvent::key(KeyCode::Enter)), Error);
  EXPECT_EQ(state_.session.model, "m1");
}

// Adds a second session to the same store and switches to it through the picker, as a user would,
// instead of calling the loading code directly.
class SessionSwitchTest : public PickerTest {
 protected:
  /// A second saved session in another directory, on model m3.
  session::SessionHandle other_session(const std::vector<E>& events) {
    // Directory and model both differ from those of the fixture's session, so a value left over
    // from before the switch shows up in the expectations.
    const std::filesystem::path dir = make_dir(home_.path() / "other");
    session::SessionHandle other =
        store_.create_session({.cwd = dir, .model = "m3", .api_base_url = "http://x"});
    for (const E& event : events) other.append_event(event);
    return other;
  }

  // Typing the start of the id narrows the list and puts the selection on its first row, which
  // Enter then loads. This relies on the first 12 characters telling the wanted session apart from
  // the others in the store.
  void switch_to(const session::SessionHandle& other) {
    state_.pickers.open_session(store_.list_sessions());
    type(other.snapshot().id.substr(0, 12));
    press(KeyEvent::key(KeyCode::Enter));
  }
};

TEST_F(SessionSwitchTest, LoadsTheOtherSessionInPlace) {
  const session::SessionHandle other =
      other_session({kelvane::testing::user_event("hello there"), kelvane::testing::reply_event("hi"),
                     E::InteractionModeChanged{time::now_utc(), config::InteractionMode::Apply,
                                               config::InteractionMode::Review}});
  // What belongs to the interface, not to the session, survives the switch.
  state_.composer.text = "half typed";
  // The queued prompt, the visible navigator and the turn's draft, tool and stage are set here to
  // prove the opposite: the switch clears them, while composer text, safety mode and inspector tab
  // stay.
  state_.enqueue_prompt("queued");
  state_.modes.safety = config::SafetyMode::Guarded;
  state_.view.navigator_visible = true;
  state_.view.inspector_tab = InspectorTab::Diff;
  state_.turn.draft_text = "streaming";
  state_.turn.active_tool = "bash";
  state_.turn.stage = TurnStage::Tooling;

  switch_to(other);

  EXPECT_EQ(session_.session_dir(), other.session_dir());
  EXPECT_EQ(state_.session.id, other.snapshot().id);
  EXPECT_EQ(state_.session.cwd, (home_.path() / "other").string());
  EXPECT_EQ(state_.session.model, "m3");
  // The other session was created without a display name, so the model id is shown in its place.
  EXPECT_EQ(state_.session.model_display_name, "m3");
  EXPECT_EQ(controller_.config().model, "m3");
  // The mode comes from the recorded InteractionModeChanged event, and it has to reach both the
  // state and the controller.
  EXPECT_EQ(state_.modes.interaction, config::InteractionMode::Review);
  EXPECT_EQ(controller_.config().interaction_mode, config::InteractionMode::Review);

  // The prompt, the reply and the recap make at least three entries. The recap comes last, and the
  // selection is expected on it.
  ASSERT_GE(state_.transcript.entries.size(), 3u);
  EXPECT_EQ(state_.transcript.entries[0].title, "You");
  EXPECT_EQ(last_entry().title, "Resume recap");
  EXPECT_EQ(state_.transcript.raw_selection, state_.transcript.entries.size() - 1);
  EXPECT_EQ(state_.status, "loaded saved session");
  EXPECT_EQ(state_.view.focus, Focus::Transcript);
  EXPECT_FALSE(state_.view.navigator_visible);
  EXPECT_FALSE(state_.pickers.session);
  EXPECT_TRUE(state_.composer.queued_prompts.empty());
  EXPECT_EQ(state_.turn.draft_text, "");
  EXPECT_EQ(state_.turn.active_tool, std::nullopt);
  EXPECT_EQ(state_.turn.stage, TurnStage::Idle);

  EXPECT_EQ(state_.composer.text, "half typed");
  EXPECT_EQ(state_.modes.safety, config::SafetyMode::Guarded);
  EXPECT_EQ(state_.view.inspector_tab, InspectorTab::Diff);

  // Later commands write to the loaded session.
  enter("/busy interrupt");
  // Three seeded events plus the one from /busy make four, so the switch itself appends nothing to
  // the session it loads.
  EXPECT_EQ(other.load_events().size(), 4u);
}

TEST_F(SessionSwitchTest, ASessionWithoutModeOrRecapKeepsTheModeAndAddsNoRecap) {
  const session::SessionHandle other = other_session({});
  // Only the state is set to Plan, while the controller stays on Apply. With no recorded mode to
  // restore, the switch leaves both values as they were and does not bring them into line.
  state_.modes.interaction = config::InteractionMode::Plan;
  switch_to(other);
  EXPECT_EQ(state_.session.id, other.snapshot().id);
  EXPECT_EQ(state_.modes.interaction, config::InteractionMode::Plan);
  EXPECT_EQ(controller_.config().interaction_mode, config::InteractionMode::Apply);
  EXPECT_TRUE(state_.transcript.entries.empty());
}

TEST_F(SessionSwitchTest, ASessionThatDoesNotLoadIsShownAndNothingSwitches) {
  const session::SessionHandle other = other_session({});
  const std::string original_dir = session_.session_dir().string();
  state_.pickers.open_session(store_.list_sessions());
  type(other.snapshot().id.substr(0, 12));
  // Removed only after the list was read, so the row can still be chosen and the failure comes
  // from loading it.
  std::filesystem::remove(other.session_dir() / "session.json");
  press(KeyEvent::key(KeyCode::Enter));

  EXPECT_FALSE(state_.pickers.session);
  EXPECT_EQ(last_entry().title, "Command failed");
  EXPECT_EQ(state_.status, "command failed");
  // The directory was copied as a string before the switch because session_ is changed in place
  // and could not serve as its own reference.
  EXPECT_EQ(session_.session_dir().string(), original_dir);
  EXPECT_EQ(state_.session.model, "m1");
}

TEST_F(SessionSwitchTest, ATurnThatStartedWhileThePickerWasOpenKeepsTheSession) {
  const session::SessionHandle other = other_session({});
  const std::string original_id = state_.session.id;
  state_.pickers.open_session(store_.list_sessions());
  type(other.snapshot().id.substr(0, 12));
  // Set after the picker opened, so the check has to happen when Enter is pressed and not merely
  // on opening.
  state_.turn.active = true;
  press(KeyEvent::key(KeyCode::Enter));

  EXPECT_FALSE(state_.pickers.session);
  EXPECT_EQ(last_entry(), plain_entry("Session switch skipped", "A turn is currently running."));
  EXPECT_EQ(state_.session.id, original_id);
  EXPECT_TRUE(state_.turn.active);
  EXPECT_NE(session_.session_dir(), other.session_dir());
}

TEST_F(SessionSwitchTest, TheLoadedSessionIsMarkedAsOursAndThePreviousGivenUp) {
  const session::SessionHandle other = other_session({});
  // Taken before the switch, since session_dir() names the other directory afterwards.
  const std::filesystem::path previous_lock = session_.session_dir() / ".session.lock";
  session_.hold();
  switch_to(other);
  EXPECT_EQ(state_.session.id, other.snapshot().id);
  // The lock file holds the process id and a newline. After the switch the new session carries
  // ours and the previous lock file is gone, so one process does not keep two sessions marked.
  EXPECT_EQ(kelvane::testing::read_text(other.session_dir() / ".session.lock"),
            std::to_string(::getpid()) + "\n");
  EXPECT_FALSE(std::filesystem::exists(previous_lock));
}

TEST_F(SessionSwitchTest, ASessionAnotherProcessWorksOnIsNotSwitchedTo) {
  const session::SessionHandle other = other_session({});
  // The parent's id belongs to a running process other than this one, so the lock cannot be taken
  // for our own or for one left by a dead process.
  const std::string holder = std::to_string(::getppid());
  const kelvane::testing::HeldLockFile marked(other.session_dir() / ".session.lock", holder + "\n");
  const std::string original_id = state_.session.id;
  switch_to(other);

  EXPECT_FALSE(state_.pickers.session);
  ASSERT_FALSE(state_.transcript.entries.empty());
  EXPECT_EQ(last_entry(), plain_entry("Session switch skipped",
                                      "session " + other.snapshot().id + " is in use by process " + holder));
  EXPECT_EQ(state_.session.id, original_id);
  EXPECT_NE(session_.session_dir(), other.session_dir());
  EXPECT_EQ(state_.session.model, "m1");
  // A refused switch must leave the other holder's mark as it was, not overwrite it with our id.
  EXPECT_EQ(kelvane::testing::read_text(other.session_dir() / ".session.lock"), holder + "\n");
}

}  // namespace
}  // namespace kelvane::tui
