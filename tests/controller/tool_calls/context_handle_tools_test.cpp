// Context handles made and listed by the controller over a real session,
// its context store and a temporary workspace.

#include "controller/tool_calls/context_handle_tools.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "approval/approval_handler.hpp"
#include "config/runtime_config.hpp"
#include "controller/controller.hpp"
#include "controller/tool_calls/structured_result.hpp"
#include "controller/turn/recursive_call.hpp"
#include "session/store/session_store.hpp"
#include "support/errors.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::controller {
namespace {

using E = session::SessionEvent;

// Members are built in declaration order and destroyed in reverse, so dir_ comes first and goes
// last, and session_ and approver_ exist before run_ is built from them. Moving run_ up or dir_
// down would let an initializer use a member that is not yet constructed.
class ContextHandleToolsTest : public ::testing::Test {
 protected:
  // The initializers already call workspace() for the session, the context store and the run,
  // while the directory itself is made later in the body, so at that point it is a path with
  // nothing behind it. Both history counters start at zero, which the recursion test relies on for
  // its first check.
  ContextHandleToolsTest()
      : store_(dir_.path() / "sessions"),
        session_(store_.create_session({.cwd = workspace(), .model = "m1"})),
        controller_(settings()),
        run_{.contexts = context::ContextStore::for_session(session_.session_dir(), workspace()),
             .repo_summary = std::nullopt,
             .memory = std::nullopt,
             .skill_context = std::nullopt,
             .session = session_,
             .workspace = workspace(),
             .runtime_events = {},
             .approver = approver_,
             .prior_history_bytes = 0,
             .prior_event_count = 0,
             .stop = {},
             .recursion_budget = {},
             .call_memory = {},
             .held_reply = std::nullopt} {
    std::filesystem::create_directories(workspace());
    // An ofstream creates the file but no missing directories, and by default reports a failure
    // through its state alone, so the directory has to be made first. The temporary closes at the
    // end of the statement, which puts the three lines on disk before a test reads them.
    std::ofstream(workspace() / "a.txt") << "one\ntwo\nthree\n";
  }

  std::filesystem::path workspace() const { return dir_.path() / "work"; }

  // Reads no member, so the initializer of controller_ can call it while the fixture is half
  // built.
  config::RuntimeConfig settings() const {
    config::RuntimeConfig cfg;
    cfg.api_base_url = "http://127.0.0.1:9";
    cfg.api_key = "k1";
    cfg.model = "m1";
    cfg.shell = "/bin/bash";
    return cfg;
  }

  // Runs the creation step with a fresh scope that names no handles, against the shared run_, so
  // handles and session events pile up over the calls of one test. The default mode is Execute
  // because command_output is refused in Analysis.
  context::ContextHandleMetadata create(
      const nlohmann::json& arguments,
      session::RecursiveCallMode mode = session::RecursiveCallMode::Execute) {
    ScopeConfig scope{
        .prompt = "p", .trace = trace_, .context_handle_ids = {}, .mode = mode, .is_child = false};
    return create_context_handle(controller_.tools(), scope, run_, history_, arguments);
  }

  // Reads the payload back by id, so a test sees what was stored and not what creation returned.
  // The handle must be in the store that run_.contexts holds at this moment; one made before that
  // store was replaced is looked up in the wrong place.
  nlohmann::json payload_of(const context::ContextHandleMetadata& metadata) const {
    return run_.contexts.load_handle(metadata.id).payload;
  }

  kelvane::testing::TempDir dir_;
  session::SessionStore store_;
  session::SessionHandle session_;
  Controller controller_;
  approval::AllowAllApprover approver_;
  RunContext run_;
  // Stays empty throughout, so a session summary has no events to draw on.
  std::vector<E> history_;
  session::ExecutionTrace trace_{"tree_1", std::nullopt, std::nullopt, 0};
};

// The rows check labels, one store per row; the creations after the loop check payloads and
// metadata, and go into the store left by the last row.
TEST_F(ContextHandleToolsTest, EachKindGetsItsLabelAndPayload) {
  struct Case {
    nlohmann::json arguments;
    std::string label;
  };
  // A span without start_line begins at 1, and one without end_line ends where it starts, so
  // start_line 2 alone gives "2-2". A file set counts its entries, repeats included, and a
  // command's label is its description when there is one. An empty pattern and a max_events of 0
  // are accepted values, not missing ones.
  const std::vector<Case> cases = {
      {{{"kind", "file"}, {"path", "a.txt"}}, "a.txt"},
      {{{"kind", "file_span"}, {"path", "a.txt"}}, "a.txt:1-1"},
      {{{"kind", "file_span"}, {"path", "a.txt"}, {"start_line", 2}}, "a.txt:2-2"},
      {{{"kind", "file_set"}, {"paths", {"x", "x"}}}, "2 paths"},
      {{{"kind", "search_results"}, {"pattern", ""}}, "search "},
      {{{"kind", "git_diff"}}, "git diff"},
      {{{"kind", "command_output"}, {"command", "echo hi"}}, "echo hi"},
      {{{"kind", "command_output"}, {"command", "echo ho"}, {"description", "greeting"}}, "greeting"},
      {{{"kind", "session_summary"}, {"max_events", 0}}, "session summary"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.arguments.dump());
    // A store of its own: one holding an equal payload would give back its
    // handle, label and all.
    run_.contexts = context::ContextStore(dir_.path() / ("contexts" + std::to_string(i)), workspace());
    const context::ContextHandleMetadata metadata = create(c.arguments);
    EXPECT_EQ(metadata.label, c.label);
    EXPECT_TRUE(payload_of(metadata).is_object());
  }
  EXPECT_EQ(payload_of(create({{"kind", "file_set"}, {"paths", {"x", "x"}}})),
            (nlohmann::json{{"count", 2}, {"paths", {"x", "x"}}}));
  // The last row already stored this payload in the same store, so this creation gets the existing
  // handle back. It still adds a session event, which the count below includes.
  EXPECT_EQ(payload_of(create({{"kind", "session_summary"}, {"max_events", 0}})),
            (nlohmann::json{{"summary", ""}}));
  const auto file = create({{"kind", "file"}, {"path", "a.txt"}});
  EXPECT_EQ(file.source_path, "a.txt");
  EXPECT_TRUE(file.source_modified_at);
  EXPECT_NE(payload_of(create({{"kind", "command_output"}, {"command", "echo hi"}})).dump().find("hi"),
            std::string::npos);

  // Every creation is recorded, an equal payload's included.
  const auto events = session_.load_events();
  // Nine rows and the four creations after the loop make 13 events. Replacing the context store
  // did not touch session_, so its log spans them all.
  EXPECT_EQ(events.size(), cases.size() + 4);
  // The pointer leads into events, which is why the loaded list is kept in a variable. It is null
  // when the first event is of another type, hence the ASSERT before it is used.
  const auto* created = std::get_if<E::ContextHandleCreated>(&events.front().value);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->handle_kind, "file");
  EXPECT_EQ(created->trace, trace_);
}

// The rows share one session and one context store, so the two checks after the loop catch a write
// made by any of them before it failed.
TEST_F(ContextHandleToolsTest, ArgumentsThatNameNoPayloadFailTheCall) {
  struct Case {
    nlohmann::json arguments;
    session::RecursiveCallMode mode;
    std::string message;
  };
  const auto execute = session::RecursiveCallMode::Execute;
  // The two command_output rows without a command differ in mode alone: in Analysis the mode is
  // refused before the missing field is noticed. The row without a kind shows the caller's
  // context, because what() gives the outermost message and not the field error beneath it.
  const std::vector<Case> cases = {
      {{{"kind", "file"}}, execute, "file handles require 'path'"},
      {{{"kind", "file_span"}}, execute, "file_span handles require 'path'"},
      {{{"kind", "search_results"}}, execute, "search_results handles require 'pattern'"},
      {{{"kind", "command_output"}}, execute, "command_output handles require 'command'"},
      {{{"kind", "command_output"}},
       session::RecursiveCallMode::Analysis,
       "command_output handles are only available to execute scopes"},
      {{{"path", "a.txt"}}, execute, "parse create_context_handle"},
      // A file or span that cannot be read makes no handle at all.
      {{{"kind", "file"}, {"path", "missing.txt"}},
       execute,
       "file handle source 'missing.txt' could not be read"},
      {{{"kind", "file_span"}, {"path", "missing.txt"}, {"end_line", 3}},
       execute,
       "file_span handle source 'missing.txt' could not be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    const Error error = kelvane::testing::error_of([&] { create(c.arguments, c.mode); });
    EXPECT_EQ(std::string(error.what()), c.message);
    // Each is the model's mistake, to be told to it.
    EXPECT_TRUE(error.find<RefusedToolCall>());
  }
  EXPECT_TRUE(session_.load_events().empty());
  EXPECT_TRUE(run_.contexts.list_handles().empty());
}

// An empty store lists as an empty array with a total of 0, not as a failure. With one handle
// stored, the list and the creation result are compared for the fields that have no value.
TEST_F(ContextHandleToolsTest, TheListAndTheCreatedResultCarryTheMetadata) {
  const auto empty = list_context_handles(run_.contexts);
  EXPECT_EQ(empty.summary, "listed 0 context handles");
  EXPECT_EQ(nlohmann::json::parse(empty.content)["details"],
            (nlohmann::json{{"handles", nlohmann::json::array()}, {"total_bytes", 0}}));

  // A one-element brace list can be taken for the string itself, so array() spells out that this
  // is a list of one path.
  const auto metadata = create({{"kind", "file_set"}, {"paths", nlohmann::json::array({"x"})}});
  const auto listed = list_context_handles(run_.contexts);
  EXPECT_EQ(listed.summary, "listed 1 context handles");
  const nlohmann::json details = nlohmann::json::parse(listed.content)["details"];
  // Indexing a const JSON array past its end is undefined, so the size is asserted before element
  // 0 is read.
  ASSERT_EQ(details["handles"].size(), 1u);
  EXPECT_EQ(details["handles"][0]["id"], metadata.id);
  // The list leaves out fields without a value, while the creation result further down keeps them,
  // as null for the parent call and as an empty array for the parent handles.
  EXPECT_FALSE(details["handles"][0].contains("source_path"));
  EXPECT_FALSE(details["handles"][0].contains("parent_handle_ids"));
  EXPECT_EQ(details["total_bytes"], metadata.byte_size);

  const auto created = created_context_handle_result(metadata);
  EXPECT_EQ(created.summary, "created " + metadata.id + " file_set");
  const nlohmann::json created_details = nlohmann::json::parse(created.content)["details"];
  EXPECT_EQ(created_details["label"], "1 paths");
  EXPECT_TRUE(created_details["parent_recursive_call_id"].is_null());
  EXPECT_EQ(created_details["parent_handle_ids"], nlohmann::json::array());
}

// Each limit is tried at its edge with the other signals held below theirs. 98304 bytes together
// with 150 events is not enough, and one more of either is, so the comparisons are strict and one
// signal suffices.
TEST_F(ContextHandleToolsTest, LargeHistoryOrWideHandlesJustifyARecursiveCallInAutoMode) {
  EXPECT_FALSE(recursion_justified(run_));
  run_.prior_history_bytes = 98304;
  run_.prior_event_count = 150;
  EXPECT_FALSE(recursion_justified(run_));
  run_.prior_history_bytes = 98305;
  EXPECT_TRUE(recursion_justified(run_));
  run_.prior_history_bytes = 0;
  run_.prior_event_count = 151;
  EXPECT_TRUE(recursion_justified(run_));
  // Back to zero, so that the handles alone decide the remaining checks.
  run_.prior_event_count = 0;

  // Writes straight to the store, past the creation tool, so a payload can have a shape and size
  // of the test's choosing. Handles accumulate: the first four must stay below the limits together
  // before the fifth tips the answer.
  const auto store_payload = [&](context::ContextHandleKind kind, nlohmann::json payload) {
    run_.contexts.create_handle({.kind = kind, .label = "l", .payload = std::move(payload)});
  };
  const auto paths = [](std::size_t n) {
    nlohmann::json list = nlohmann::json::array();
    for (std::size_t i = 0; i < n; ++i) list.push_back("p" + std::to_string(i));
    return list;
  };
  store_payload(context::ContextHandleKind::FileSet, {{"paths", paths(12)}});
  store_payload(context::ContextHandleKind::SearchResults, {{"matches", paths(50)}});
  // Present but not an array: the details are not looked at.
  store_payload(context::ContextHandleKind::SearchResults,
                {{"matches", "many"}, {"details", {{"matches", paths(51)}}}});
  store_payload(context::ContextHandleKind::GitDiff, {{"paths", paths(20)}});
  EXPECT_FALSE(recursion_justified(run_));
  // With no top-level "matches", the list under "details" is counted instead. Its 51 entries pass
  // a limit that the 50 above did not.
  store_payload(context::ContextHandleKind::SearchResults, {{"details", {{"matches", paths(51)}}}});
  EXPECT_TRUE(recursion_justified(run_));
}

}  // namespace
}  // namespace kelvane::controller
