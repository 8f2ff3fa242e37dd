// End to end: `kelvane run` with the built binary against the stand-in
// service, scripted request by request, with real tools in a temporary
// workspace and the session read back from disk.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "session/record/session_event.hpp"
#include "session/store/consistency.hpp"
#include "session/store/session_store.hpp"
#include "state/local_state.hpp"
#include "state/run_store.hpp"
#include "state/session_index.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/hosted_fixtures.hpp"
#include "support/run_binary.hpp"
#include "support/stand_in.hpp"
#include "support/temp_dir.hpp"
#include "support/terminal_process.hpp"

namespace kelvane::app {
namespace {

namespace hosted = kelvane::testing::hosted;
using kelvane::testing::BinaryResult;
using kelvane::testing::Reply;
using kelvane::testing::TerminalProcess;
using E = session::SessionEvent;
using namespace std::chrono_literals;

// One spelling of the chat path for every place that scripts, resets, counts or reads chat
// requests. A count or a reset under a different string would look at another route and say
// nothing about the turn under test.
constexpr std::string_view kChat = "/v1/chat/completions";

class RunCommandTest : public ::testing::Test {
 protected:
  // The workspace must exist before a process can be started in it. The catalogue and the remote
  // sessions are answered from the start, so a test usually scripts the chat route alone; one that
  // needs other answers there resets the route or adds to it.
  RunCommandTest() {
    std::filesystem::create_directories(workspace());
    hosted::serve_catalogue(svc_);
    hosted::serve_remote_sessions(svc_);
  }

  // Lies inside the home directory, so workspace().parent_path() is a place the test can use for
  // files that the tools' workspace should not contain.
  std::filesystem::path workspace() const { return home_.path() / "work"; }
  // Has to agree with where the binary keeps its data when its home is home_. The tests open
  // "sessions" and "state.sqlite" below it directly, both to read what a run left and to plant
  // sessions before one.
  std::filesystem::path data_dir() const { return home_.path() / ".local" / "share" / "kelvane"; }

  // Builds a new map at each call. kelvane() and on_terminal() call it themselves, so a test that
  // changes a variable in its own copy must hand that copy to testing::run_kelvane() or another
  // runner, or the change never reaches the process.
  testing::EnvMap env() const {
    testing::EnvMap env = testing::home_environment(home_.path());
    env["KELVANE_API_BASE_URL"] = svc_.base_url();
    env["KELVANE_API_KEY"] = "k1";
    return env;
  }

  // Queues the replies in order on the chat route, one for each request. The last one goes on
  // answering when no other follows, which lets one scripted answer serve several runs. A further
  // call adds behind what is already queued, so a test that must not meet leftovers resets the
  // route first.
  void script(std::vector<Reply> replies) {
    auto route = svc_.on("POST", std::string(kChat));
    for (auto& reply : replies) route.reply(std::move(reply));
  }

  // Runs to the end without a terminal and returns the exit code and both outputs. A test that
  // must act while the process is still running, by typing or by a signal, needs on_terminal()
  // instead.
  BinaryResult kelvane(std::vector<std::string> args) {
    return testing::run_kelvane(args, env(), workspace());
  }
  // Returns while the process is still running. The usual order is wait_for() a known piece of
  // output, then type() or signal(), then finish() for the result; acting before the wait would
  // race with the start of the turn.
  std::unique_ptr<TerminalProcess> on_terminal(std::vector<std::string> args) {
    return std::make_unique<TerminalProcess>(KELVANE_BINARY, args, env(), workspace());
  }

  /// The id of "Session <id>" in the output.
  static std::string session_id(const std::string& out) {
    // Takes the first match and skips the 8 characters of "Session ". For "Session ab12\r\n" at is
    // 0 and end is 12, so substr(8, 4) gives "ab12". Stopping at '\r' as well matters because a
    // terminal ends its lines with "\r\n". Without the word the result is empty, which callers
    // check through the length or empty().
    const auto at = out.find("Session ");
    if (at == std::string::npos) return {};
    const auto end = out.find_first_of("\r\n", at);
    return out.substr(at + 8, end - at - 8);
  }

  // Opens the store anew at each call, so a test may call it before, during and after a run and
  // get the log as it is on disk at that moment.
  session::LoadedSession load(const std::string& id) const {
    return session::SessionStore(data_dir() / "sessions").load(id);
  }
  // Reduces the log to the names of its events in log order, so one comparison checks which events
  // were written, how many and in what sequence.
  std::vector<std::string> kinds(const std::string& id) const {
    std::vector<std::string> names;
    for (const auto& event : load(id).events) names.emplace_back(event.kind_name());
    return names;
  }
  // Picks the events of one kind out of the log and keeps their order, so back() is the latest.
  // The result is empty when there are none; a test that indexes it relies on an earlier check or
  // on the event having to be there.
  template <class Kind>
  std::vector<Kind> logged(const std::string& id) const {
    std::vector<Kind> found;
    // The loop may range over a member of the temporary that load() returns, because binding to
    // the member keeps the whole object alive until the loop ends. After that it is gone, which is
    // why copies are collected and not pointers.
    for (const auto& event : load(id).events) {
      if (const auto* kind = std::get_if<Kind>(&event.value)) found.push_back(*kind);
    }
    return found;
  }
  // Applies the program's own consistency rules to the log on disk. Tests call it after
  // interruptions, refusals and repairs, where a tool call could be left without its result.
  void expect_consistent(const std::string& id) const {
    EXPECT_TRUE(session::validate_event_consistency(load(id).events).consistent());
  }

  // Shared by every process a test starts, and the reason that sessions, the state database and
  // remembered settings carry over from one run to the next within a test.
  testing::TempDir home_;
  testing::StandIn svc_;
};

TEST_F(RunCommandTest, APlainReplyPrintsItsEventsAndAnEmptySummaryAndClosesTheSession) {
  script({hosted::answer("Hello there")});
  const BinaryResult r = kelvane({"run", "hello"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string id = session_id(r.out);
  // Also catches output without a session line: session_id() then returns an empty string, and the
  // checks below would look for a session without a name.
  ASSERT_EQ(id.size(), 32u) << r.out;
  EXPECT_TRUE(r.out.starts_with("Ready: m1 on " + svc_.base_url())) << r.out;
  // The block is searched as one string, so it also fixes the order of the lines and rules out
  // anything printed between them. Separate searches for each line would let both slip.
  EXPECT_NE(r.out.find("Session " + id +
                       "\n"
                       "you> hello\n"
                       "model> request 1\n"
                       "assistant> Hello there\n"
                       "done> stop\n"
                       "summary>\n"
                       "Status: stop\n"
                       "Changed paths: none\n"
                       "Commands: none\n"
                       "Failed tools: none\n"
                       "Approvals: none\n"
                       "Cancellation: none\n"),
            std::string::npos)
      << r.out;
  // The whole list is compared, so an additional event fails the test as much as a missing one.
  // The summary has to come before the close, which is the last event of a finished run.
  EXPECT_EQ(kinds(id), (std::vector<std::string>{"user_message", "assistant_message", "turn_summary",
                                                 "session_closed"}));
  EXPECT_EQ(load(id).metadata.close_reason, "completed");
  const auto summaries = logged<E::TurnSummary>(id);
  EXPECT_EQ(summaries[0].status, "stop");
  EXPECT_TRUE(summaries[0].detail.starts_with("Status: stop\nChanged paths: none\n"));
  // The model saw the prompt, and the session was registered and pushed.
  const auto request = svc_.requests_to("POST", kChat).at(0).json();
  // The prompt is looked for at the end of the messages, since what the program puts before it is
  // not the concern of this test.
  EXPECT_EQ(request["messages"].back()["content"], "hello");
  EXPECT_EQ(svc_.count("POST", "/v1/kelvane/sessions"), 1u);
}

TEST_F(RunCommandTest, AServiceThatReadsOnlyTheBearerHeaderAcceptsTheKey) {
  // As OpenAI-compatible servers do: the key counts only when it comes as
  // "Authorization: Bearer <key>".
  const auto bearer_only = [](Reply accepted) {
    // The handler holds its own copy of the reply. It runs when a request arrives, long after
    // bearer_only() has returned, so a reference to the parameter would dangle.
    return [accepted](const testing::RecordedRequest& request) {
      if (request.header("authorization") == "Bearer k1") return accepted;
      return Reply::json(
          401, R"({"error":{"message":"Incorrect API key provided: k1.","type":"invalid_request_error"}})");
    };
  };
  // The fixture already answers this route without looking at any header. Left in place, that
  // answer would come first and the catalogue request would pass even without the bearer header.
  svc_.reset("GET", "/v1/agent-capabilities");
  svc_.on("GET", "/v1/agent-capabilities")
      .handle(bearer_only(Reply::json(200, hosted::agent_capabilities("m1"))));
  svc_.on("POST", std::string(kChat)).handle(bearer_only(hosted::answer("Hello there")));

  const BinaryResult r = kelvane({"run", "hello"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("assistant> Hello there\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Incorrect API key"), std::string::npos) << r.out;
  // Keeps the loop below from passing for lack of requests: at least the chat request is then
  // among those whose headers are compared.
  ASSERT_EQ(svc_.count("POST", kChat), 1u);
  // Both headers are expected on every request, not just on chat: a service may read either one,
  // and the catalogue and session routes need the key as well.
  for (const auto& request : svc_.requests()) {
    EXPECT_EQ(request.header("x-api-key"), "k1") << request.method << " " << request.path;
    EXPECT_EQ(request.header("authorization"), "Bearer k1") << request.method << " " << request.path;
  }
}

TEST_F(RunCommandTest, LogLinesAreColouredOnlyOnATerminalWithoutNoColor) {
  script({hosted::answer("Hello there")});
  // A directive the filter cannot read: its warning is a log line on
  // standard output at the start of every command.
  testing::EnvMap env = this->env();
  // The first two directives can be read and the third, "x=loud", cannot, so the warning names
  // just that one. It is a convenient line to test colour on because it does not depend on the
  // turn.
  env["KELVANE_LOG"] = "kelvane=info,warn,x=loud";
  const std::string plain = " WARN kelvane::log: ignoring invalid log directive directive=\"x=loud\"\n";
  const std::string coloured =
      "\x1b[33m WARN\x1b[0m \x1b[2mkelvane::log:\x1b[0m ignoring invalid log directive";
  const std::filesystem::path file = home_.path() / "out.txt";
  enum class Stream { Pipe, File, Terminal };
  struct Case {
    const char* name;
    Stream stream;
    std::optional<std::string> no_color;
    bool colour;
  };
  // Colour needs a terminal and no NO_COLOR with a value: the pipe and the file stay plain without
  // the variable, and an empty NO_COLOR on a terminal counts as not set.
  const Case cases[] = {
      {"pipe", Stream::Pipe, std::nullopt, false},
      {"file", Stream::File, std::nullopt, false},
      {"terminal", Stream::Terminal, std::nullopt, true},
      {"terminal, empty NO_COLOR", Stream::Terminal, "", true},
      {"terminal, NO_COLOR=1", Stream::Terminal, "1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The map is reused by all the cases, so the value of the case before must be taken out.
    // Otherwise a case with nullopt would run with whatever the previous one had set.
    env.erase("NO_COLOR");
    if (c.no_color) env["NO_COLOR"] = *c.no_color;
    BinaryResult r;
    switch (c.stream) {
      case Stream::Pipe:
        r = testing::run_kelvane({"run", "hello"}, env, workspace());
        break;
      case Stream::File:
        // The shell does the redirection, so the binary's standard output really is a regular file
        // and not a pipe that the test copies into one. The single quotes keep paths with spaces
        // in one piece.
        r = testing::run_binary(
            "/bin/bash", {"-c", std::string("'") + KELVANE_BINARY + "' run hello > '" + file.string() + "'"},
            env, workspace());
        // The output went into the file, so what the runner captured does not hold it. Reading it
        // back into r.out lets the checks after the switch treat all three kinds of stream alike.
        r.out = testing::read_text(file);
        break;
      case Stream::Terminal:
        r = testing::run_binary_on_terminal(KELVANE_BINARY, {"run", "hello"}, env, workspace());
        break;
    }
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("assistant> Hello there"), std::string::npos) << r.out;
    if (c.colour) {
      EXPECT_NE(r.out.find(coloured), std::string::npos) << r.out;
    } else {
      // No escape sequence is allowed anywhere, not merely around the warning, so a coloured line
      // elsewhere in the output would fail the case too.
      EXPECT_EQ(r.out.find("\x1b["), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(plain), std::string::npos) << r.out;
    }
  }
}

TEST_F(RunCommandTest, TheModelsCatalogueLimitsBoundTheTurnUnlessItStatesNone) {
  // A stated output limit becomes the request's token reserve; a stated
  // context limit smaller than the history refuses the pass. A catalogue
  // entry without limits (0) leaves the built-in ones, as the other tests show.
  nlohmann::json capabilities = hosted::agent_capabilities("m1");
  capabilities["models"][0]["limit"] = {{"context", 100000}, {"output", 1234}};
  // Each run asks for the catalogue once: its first answer must be this one.
  svc_.reset("GET", "/v1/agent-capabilities");
  svc_.on("GET", "/v1/agent-capabilities").json(200, capabilities);
  script({hosted::answer("fits")});
  BinaryResult r = kelvane({"run", "hello"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The number the catalogue states has to arrive unchanged in the request: output 1234 gives
  // max_tokens 1234. at(0) is the request of this first run, as nothing has asked the chat route
  // before.
  EXPECT_EQ(svc_.requests_to("POST", kChat).at(0).json()["max_tokens"], 1234);

  // Ten tokens of context cannot hold even a short conversation, so the turn has to fail by the
  // program's own check, with its message on standard output and exit code 1.
  capabilities["models"][0]["limit"] = {{"context", 10}, {"output", 5}};
  svc_.reset("GET", "/v1/agent-capabilities");
  svc_.on("GET", "/v1/agent-capabilities").json(200, capabilities);
  r = kelvane({"run", "hello"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("error> Chat history is too large"), std::string::npos) << r.out;

  // A small window keeps room for the stated output, not for the built-in one.
  capabilities["models"][0]["limit"] = {{"context", 8192}, {"output", 1024}};
  svc_.reset("GET", "/v1/agent-capabilities");
  svc_.on("GET", "/v1/agent-capabilities").json(200, capabilities);
  // Queued behind "fits", which the first run used. The refused run did not get an answer, so the
  // next chat request is this run's and receives "small fits".
  script({hosted::answer("small fits")});
  r = kelvane({"run", "hello"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("assistant> small fits"), std::string::npos) << r.out;
}

TEST_F(RunCommandTest, EveryToolRunsAndTheSummaryNamesWhatChanged) {
  // The git_status call needs a repository in the workspace to succeed; all ten tools are expected
  // to end with "(ok)".
  ASSERT_EQ(std::system(("git init -q " + workspace().string()).c_str()), 0);
  testing::write_text(workspace() / "notes.txt", "alpha\nbeta\n");
  // One tool call for each reply, so the calls run strictly one after another and later ones can
  // build on earlier ones: the patch turns "beta" into "gamma" in the file that the next calls
  // then find. Ten calls and a closing answer make the eleven requests counted below.
  script({
      hosted::calls("c1", "read_file", R"({"path":"notes.txt"})"),
      hosted::calls("c2", "list_files", R"({})"),
      hosted::calls("c3", "search", R"({"pattern":"beta"})"),
      hosted::calls("c4", "apply_patch",
                    R"({"path":"notes.txt","patch":"@@ -1,2 +1,2 @@\n alpha\n-beta\n+gamma\n"})"),
      hosted::calls("c5", "write_file", R"({"path":"new.txt","content":"fresh\n"})"),
      hosted::calls("c6", "bash", R"({"command":"echo ran > ran.txt"})"),
      hosted::calls("c7", "git_status", R"({})"),
      hosted::calls("c8", "create_context_handle", R"({"kind":"file","path":"notes.txt"})"),
      hosted::calls("c9", "list_context_handles", R"({})"),
      hosted::calls("c10", "search_sessions", R"({"query":"gamma"})"),
      hosted::answer("all done"),
  });
  const BinaryResult r = kelvane({"run", "work through the tools"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  for (const char* tool :
       {"read_file", "list_files", "search", "apply_patch", "write_file", "bash", "git_status",
        "create_context_handle", "list_context_handles", "search_sessions"}) {
    EXPECT_NE(r.out.find(std::string("tool done> ") + tool + " (ok)"), std::string::npos) << tool << "\n"
                                                                                          << r.out;
  }
  EXPECT_EQ(testing::read_text(workspace() / "notes.txt"), "alpha\ngamma\n");
  EXPECT_EQ(testing::read_text(workspace() / "new.txt"), "fresh\n");
  EXPECT_EQ(testing::read_text(workspace() / "ran.txt"), "ran\n");
  // The paths come in alphabetical order, not in the order of the calls: notes.txt was changed
  // first. ran.txt is missing because a bash command wrote it and not one of the file tools; it
  // shows up under the commands instead.
  EXPECT_NE(r.out.find("Changed paths: new.txt, notes.txt\n"), std::string::npos) << r.out;
  // The search ends at "(exit 0" because what follows in the brackets is not fixed by the script.
  EXPECT_NE(r.out.find("Commands: echo ran > ran.txt (exit 0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Failed tools: none\n"), std::string::npos) << r.out;
  const std::string id = session_id(r.out);
  expect_consistent(id);
  EXPECT_EQ(logged<E::ToolResult>(id).size(), 10u);
  // Every pass after the first carried the previous tool result back.
  EXPECT_EQ(svc_.count("POST", kChat), 11u);

  // The audit of the session tells the same story from the log alone.
  const BinaryResult audit = kelvane({"audit", "--session", id});
  // A separate process that is given nothing but the session id. That it lists the same paths and
  // commands shows that the log holds enough to rebuild them after the run has gone.
  ASSERT_EQ(audit.exit_code, 0) << audit.out << audit.err;
  EXPECT_TRUE(audit.out.starts_with("Audit " + id + "\nWorkspace: ")) << audit.out;
  for (const char* line :
       {"\nPrompts: 1\n", "\nChanged paths: new.txt, notes.txt\n", "\nFailed tools: none\n",
        "\nVerification: none\n", "\nLatest summary:\nStatus: stop\n"}) {
    EXPECT_NE(audit.out.find(line), std::string::npos) << line << audit.out;
  }
  EXPECT_NE(audit.out.find("\nCommands: echo ran > ran.txt (exit 0"), std::string::npos) << audit.out;
}

TEST_F(RunCommandTest, BadModelOutputAndServiceFailuresGetTheirRepairRetryOrError) {
  testing::write_text(workspace() / "notes.txt", "alpha\n");
  // 2 << 20 is 2,097,152 characters, so the arguments of this call are a little over 2 MiB once
  // the JSON around them is added.
  const std::string huge(2 << 20, 'x');
  struct Case {
    std::string name;
    std::vector<Reply> replies;
    int exit_code;
    std::string line;
  };
  std::vector<Case> cases;
  // A tool that fails is no failure of the turn: the result goes back to the model, which then
  // gets the "done" that the loop adds to every case, so the exit code is 0.
  cases.push_back(
      {"unknown tool", {hosted::calls("c1", "fetch_url", "{}")}, 0, "tool done> fetch_url (failed)"});
  cases.push_back({"argument of the wrong type",
                   {hosted::calls("c1", "read_file", R"({"path":5})")},
                   0,
                   "tool done> read_file (failed)"});
  // The expected line stops before the outcome in brackets. What is fixed here is that the call
  // ends with a result and the turn goes on, not whether the tool accepts such arguments.
  cases.push_back({"arguments as an array",
                   {hosted::calls("c1", "read_file", R"(["notes.txt"])")},
                   0,
                   "tool done> read_file"});
  cases.push_back({"truncated argument text",
                   {hosted::calls("c1", "read_file", R"({"path":"no)")},
                   0,
                   "tool done> read_file"});
  cases.push_back(
      {"huge arguments",
       {hosted::calls("c1", "write_file", nlohmann::json{{"path", "big.txt"}, {"content", huge}}.dump())},
       0,
       "tool done> write_file"});
  // The drop comes in the middle of the arguments, after a call has begun. The turn ends with an
  // error although another answer is waiting in the script, so this case also shows that such a
  // stream is not asked for again.
  cases.push_back({"stream dropped inside a tool call",
                   {Reply::sse({hosted::tool_call_start(0, "c1", "read_file", R"({"pa)"),
                                kelvane::testing::drop_connection()})},
                   1,
                   "error> read streaming response chunk"});
  // A wait of zero seconds lets the retry follow at once. The same holds for the 503 below; in
  // both the second request gets "done" and the user sees a normal answer.
  cases.push_back({"rate limited", {Reply::json(429, hosted::retry_after(0))}, 0, "assistant> done"});
  cases.push_back({"service unavailable", {Reply::json(503, hosted::retry_after(0))}, 0, "assistant> done"});
  cases.push_back({"error frame",
                   {Reply::sse({hosted::error_frame("upstream exploded")})},
                   1,
                   "error> chat completion stream error: upstream exploded"});
  cases.push_back({"frame that is not JSON",
                   {Reply::sse({hosted::sse_frame("{not json"), hosted::done()})},
                   1,
                   "error> parse SSE chat chunk: {not json"});
  // Errors inside the stream as OpenRouter and llama.cpp send them, after
  // part of an answer: the turn fails, nothing of it is the answer.
  cases.push_back(
      {"error chunk beside a finish reason",
       {Reply::sse(
           {hosted::content_delta("half an "),
            hosted::sse_json(
                {{"error", {{"code", 502}, {"message", "Provider returned error"}}},
                 {"choices", {{{"index", 0}, {"delta", {{"content", ""}}}, {"finish_reason", "error"}}}}}),
            hosted::done()})},
       1,
       "error> chat completion stream error: Provider returned error"});
  cases.push_back({"error event",
                   {Reply::sse({hosted::content_delta("half an "),
                                std::string("error: {\"code\":500,\"message\":\"out of memory\"}\n\n")})},
                   1,
                   "error> chat completion stream error: out of memory"});
  // A body that ends without a finish reason or "[DONE]" was cut off: tried
  // again, and only the complete answer is kept.
  cases.push_back(
      {"stream cut short", {Reply::sse({hosted::content_delta("half an ")})}, 0, "assistant> done"});
  // The cases are taken by non-const reference because their replies are moved into the route.
  // Each case can therefore be played once.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case that fails its turn leaves the added "done" unused. Without the reset the next case
    // would be given that answer first and never meet its own replies.
    svc_.reset("POST", kChat);
    auto route = svc_.on("POST", std::string(kChat));
    for (Reply& reply : c.replies) route.reply(std::move(reply));
    route.reply(hosted::answer("done"));
    const BinaryResult r = kelvane({"run", "try " + c.name});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    const std::string id = session_id(r.out);
    // Stops the test here, since load() and the checks below need the name of a session that
    // exists.
    ASSERT_FALSE(id.empty()) << r.out;
    expect_consistent(id);
    if (c.exit_code != 0) {
      EXPECT_EQ(r.out.find("Status: completed"), std::string::npos) << r.out;
    }
    // Two kinds of case meet this check: those that failed after part of an answer, and the one
    // that was cut short and tried again. In neither may the abandoned piece reach the log. The
    // other cases never send that text.
    for (const auto& saved : logged<E::AssistantMessage>(id)) {
      EXPECT_EQ(saved.content.find("half an"), std::string::npos);
    }
  }
}

TEST_F(RunCommandTest, EveryCallOfAReplyIsNamedAsItIsRequested) {
  testing::write_text(workspace() / "notes.txt", "alpha\n");
  // Three calls in one reply, told apart by their index 0, 1 and 2. The line that names them has
  // to list all three in that order, not the first or the last alone.
  script({Reply::sse({hosted::tool_call_start(0, "c1", "read_file", R"({"path":"notes.txt"})"),
                      hosted::tool_call_start(1, "c2", "list_files", "{}"),
                      hosted::tool_call_start(2, "c3", "search", R"({"pattern":"alpha"})"),
                      hosted::finish("tool_calls"), hosted::done()}),
          hosted::answer("Looked.")});
  const BinaryResult r = kelvane({"run", "look"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("assistant requested tools: read_file, list_files, search\n"), std::string::npos)
      << r.out;
}

// Two commands, one allowed and one refused, so that each answer is tested by its effect: one file
// appears and the other does not. The turn still ends with exit code 0, since a denied command is
// reported to the model like any other result.
TEST_F(RunCommandTest, GuardedModeAsksOnTheTerminalAndObeysEachAnswer) {
  script({hosted::calls("c1", "bash", R"({"command":"echo yes > approved.txt"})"),
          hosted::calls("c2", "bash", R"({"command":"echo no > denied.txt"})"), hosted::answer("ok")});
  auto run = on_terminal({"run", "--safety-mode", "guarded", "make two files"});
  ASSERT_TRUE(run->wait_for("approve or deny>")) << run->output();
  run->type("approve\n");
  const std::size_t after_first = run->output().size();
  ASSERT_TRUE(run->wait_for("approve or deny>", 30s, after_first)) << run->output();
  // Blanks around the word and capital letters are there on purpose: the answer has to be
  // understood as "deny" all the same.
  run->type("  DENY \n");
  const BinaryResult r = run->finish();
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(std::filesystem::exists(workspace() / "approved.txt"));
  EXPECT_FALSE(std::filesystem::exists(workspace() / "denied.txt"));
  EXPECT_NE(r.out.find("approval granted> bash"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("approval denied> bash"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Approvals: approved bash, denied bash\n"), std::string::npos) << r.out;
  expect_consistent(session_id(r.out));
}

// In guarded mode a patch and a file's content are shown as their lines,
// after the one line that names the tool, and each question comes once,
// after everything it asks about.
TEST_F(RunCommandTest, GuardedModeShowsWhatItAsksAboutBeforeTheQuestion) {
  testing::write_text(workspace() / "a.txt", "one\ntwo\n");
  // The arguments go through nlohmann::json so that line breaks in the patch and the content are
  // escaped as a service would send them. The checks below then look for the same text with real
  // line breaks.
  script({hosted::calls(
              "c1", "apply_patch",
              nlohmann::json{{"path", "a.txt"}, {"patch", "@@ -1,2 +1,2 @@\n one\n-two\n+TWO\n"}}.dump()),
          hosted::calls("c2", "write_file",
                        nlohmann::json{{"path", "t.py"}, {"content", "import os\n\nprint(1)\n"}}.dump()),
          hosted::answer("ok")});
  auto run = on_terminal({"run", "--safety-mode", "guarded", "patch and write"});
  ASSERT_TRUE(run->wait_for("approve or deny>")) << run->output();
  // Measured before the answer is typed. The second question cannot appear until the first is
  // answered, so it is sure to lie behind this offset, and the wait below cannot be satisfied by
  // the first one.
  const std::size_t after_first = run->output().size();
  run->type("approve\n");
  ASSERT_TRUE(run->wait_for("approve or deny>", 30s, after_first)) << run->output();
  run->type("approve\n");
  const BinaryResult r = run->finish();
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(testing::read_text(workspace() / "a.txt"), "one\nTWO\n");
  EXPECT_EQ(testing::read_text(workspace() / "t.py"), "import os\n\nprint(1)\n");

  // A terminal turns "\n" into "\r\n". Removing the '\r' lets the expected blocks, which span
  // several lines, be written with plain line breaks.
  std::string out;
  for (const char c : r.out) {
    if (c != '\r') out += c;
  }
  for (const std::string tool : {"apply_patch", "write_file"}) {
    EXPECT_NE(out.find("approval needed> " + tool + "\napproval required>\nTool: " + tool + "\n"),
              std::string::npos)
        << out;
  }
  // The patch ends with a line break of its own and an empty line follows before the question. As
  // the block is one string, nothing can come between what is shown and what is asked.
  EXPECT_NE(out.find("patch:\n@@ -1,2 +1,2 @@\n one\n-two\n+TWO\n\napprove or deny>\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("content:\nimport os\n\nprint(1)\n\napprove or deny>\n"), std::string::npos) << out;
  // Counts every occurrence by starting again one character after the last. Two calls must give
  // two; a prompt drawn again would raise the number.
  std::size_t questions = 0;
  for (std::size_t at = out.find("approve or deny>"); at != std::string::npos;
       at = out.find("approve or deny>", at + 1))
    ++questions;
  EXPECT_EQ(questions, 2u) << out;
  // The key with its quotation marks would show that the raw JSON arguments were printed beside
  // the readable lines. The plain word "patch:" does not match.
  EXPECT_EQ(out.find("\"patch\""), std::string::npos) << out;
  EXPECT_EQ(out.find("\"content\""), std::string::npos) << out;
}

// The refusal is a failed tool result, not an error of the turn: the model is told, gives its
// answer, and the run exits with 0. The missing file shows that the write was stopped before it
// happened and not just reported as failed.
TEST_F(RunCommandTest, PlanModeRefusesAWrite) {
  script(
      {hosted::calls("c1", "write_file", R"({"path":"plan.txt","content":"x"})"), hosted::answer("planned")});
  const BinaryResult r = kelvane({"run", "--interaction-mode", "plan", "plan it"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_FALSE(std::filesystem::exists(workspace() / "plan.txt"));
  EXPECT_NE(r.out.find("tool done> write_file (failed) tool blocked by interaction mode\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Failed tools: write_file: tool blocked by interaction mode\n"), std::string::npos)
      << r.out;
  expect_consistent(session_id(r.out));
}

// The turn's thread keeps to one processor; the commands it runs must not:
// a build started by the model gets every processor this program may use.
TEST_F(RunCommandTest, ACommandTheModelRunsMayUseEveryProcessor) {
  // "self" is the grep process, which inherits its set of allowed processors from the shell that
  // started it. The line therefore tells what a command started from there may use.
  const char* const kProcessors = "grep '^Cpus_allowed_list' /proc/self/status";
  const std::filesystem::path mine = workspace().parent_path() / "test-processors.txt";
  // Run from the test process itself, this records the set the test has, which is also what the
  // binary starts with. The comparison works on any machine, even where the test is confined to a
  // few processors.
  ASSERT_EQ(std::system((std::string(kProcessors) + " > '" + mine.string() + "'").c_str()), 0);
  script({hosted::calls("c1", "read_file", R"({"path":"notes.txt"})"),
          hosted::calls("c2", "bash",
                        nlohmann::json{{"command", std::string(kProcessors) + " > cpus.txt"}}.dump()),
          hosted::answer("counted")});
  testing::write_text(workspace() / "notes.txt", "a note\n");
  const BinaryResult r = kelvane({"run", "count the processors"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("tool done> read_file (ok)"), std::string::npos) << r.out;
  // The two files hold the whole line that grep printed, so the sets must be equal; a command left
  // on a single processor would show a shorter list wherever more than one is allowed.
  EXPECT_EQ(testing::read_text(workspace() / "cpus.txt"), testing::read_text(mine));
}

// The second call has a different id but the same command. It gets a result marked ok, so the
// model sees an answer for both calls, while the command itself ran once.
TEST_F(RunCommandTest, ARepeatedCommandIsSkippedWithoutRunningAgain) {
  script({hosted::calls("c1", "bash", R"({"command":"echo look"})"),
          hosted::calls("c2", "bash", R"({"command":"echo look"})"), hosted::answer("looked")});
  const BinaryResult r = kelvane({"run", "look twice"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("tool done> bash (ok) skipped duplicate bash command\n"), std::string::npos) << r.out;
  const std::string id = session_id(r.out);
  // Each run of "echo look" would leave a chunk of output in the log. One chunk for two calls is
  // the proof that the second did not run.
  EXPECT_EQ(logged<E::ToolOutputChunk>(id).size(), 1u);
  expect_consistent(id);
}

TEST_F(RunCommandTest, ARecursiveCallRunsItsChildScopeWithinTheBudget) {
  // All scopes draw on the same queue, so the order of the replies is the order of the requests:
  // the root asks for the call, the child gets "child answer", and the root then gets "root done".
  // An additional request by the child would take the root's answer.
  script({hosted::calls("call_r", "recursive_call",
                        R"({"query":"sum up","context_handle_ids":[],"mode":"analysis"})"),
          hosted::answer("child answer"), hosted::answer("root done")});
  const BinaryResult r = kelvane({"run", "--reasoning-mode", "rlm_force", "delegate"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("recursive start> "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[d1 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("tool done> recursive_call (ok)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("assistant> root done\n"), std::string::npos) << r.out;
  expect_consistent(session_id(r.out));
}

TEST_F(RunCommandTest, ASecondRunWithSessionContinuesTheConversation) {
  script({hosted::answer("first answer"), hosted::answer("second answer")});
  const BinaryResult first = kelvane({"run", "first question"});
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  const std::string id = session_id(first.out);
  // The session option stands before the subcommand. Both processes share the home directory,
  // which is how the second finds the log that the first wrote.
  const BinaryResult second = kelvane({"--session", id, "run", "second question"});
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_EQ(session_id(second.out), id);
  // A cleanly closed session is continued without a warning.
  EXPECT_EQ(second.out.find("did not close cleanly"), std::string::npos) << second.out;
  // Each run makes one chat request, so index 1 is the request of the second run. It must hold the
  // earlier question and answer in order before the new question.
  const auto request = svc_.requests_to("POST", kChat).at(1).json();
  std::vector<std::string> contents;
  for (const auto& message : request["messages"]) {
    if (message["role"] != "system") contents.push_back(message["content"]);
  }
  EXPECT_EQ(contents, (std::vector<std::string>{"first question", "first answer", "second question"}));
  // Continuing does not remove the earlier close: each run appends its own, and the log keeps
  // both.
  EXPECT_EQ(logged<E::SessionClosed>(id).size(), 2u);
}

// A session that is not on this machine is said to be not found: by `run
// --session`, which looks only here, and by `resume`, which also asks the
// service, with the key this process was given wherever it came from, and
// shows what the service answered. Never the file that could not be read,
// never a missing key while one is set.
TEST_F(RunCommandTest, ASessionThatIsNotHereIsNotFoundWhereverTheKeyCameFrom) {
  // Takes out the key that env() always sets, so that each case has exactly one source for it.
  // Otherwise the key "k1" could be the one that was sent.
  const auto without_key = [&] {
    testing::EnvMap env = this->env();
    env.erase("KELVANE_API_KEY");
    return env;
  };
  const auto with = [&](std::string name, std::string value) {
    testing::EnvMap env = without_key();
    env[std::move(name)] = std::move(value);
    return env;
  };
  const struct {
    const char* name;
    testing::EnvMap env;
    std::vector<std::string> args;
    std::optional<std::string> key_sent;  // nothing: the service is not asked
  } cases[] = {
      {"run --session", env(), {"--session", "deadbeef", "run", "hi"}, std::nullopt},
      {"resume, KELVANE_API_KEY", with("KELVANE_API_KEY", "k-legacy"), {"resume", "deadbeef"}, "k-legacy"},
      {"resume, KELVANET_API_KEY", with("KELVANET_API_KEY", "k-env"), {"resume", "deadbeef"}, "k-env"},
      {"resume, --api-key", without_key(), {"--api-key", "k-cli", "resume", "deadbeef"}, "k-cli"},
      {"--session without a command", with("KELVANET_API_KEY", "k-env"), {"--session", "deadbeef"}, "k-env"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaves the route without an answer, and the service then replies with 404, which the last
    // check of the loop expects to see in the output.
    svc_.reset("GET", "/v1/kelvane/sessions/deadbeef");
    // Requests recorded for earlier cases are still counted after a reset, so each case compares
    // with the number from before its own run.
    const std::size_t asked_before = svc_.count("GET", "/v1/kelvane/sessions/deadbeef");
    const BinaryResult r = testing::run_kelvane(c.args, c.env, workspace());
    const std::string said = r.out + r.err;
    EXPECT_NE(r.exit_code, 0) << said;
    EXPECT_NE(said.find("session 'deadbeef' not found on this machine"), std::string::npos) << said;
    EXPECT_EQ(said.find("no API key configured"), std::string::npos) << said;
    // The name of the missing file would tell the user about the store's layout and not that the
    // session is unknown.
    EXPECT_EQ(said.find("session.json"), std::string::npos) << said;
    const auto asked = svc_.requests_to("GET", "/v1/kelvane/sessions/deadbeef");
    if (!c.key_sent) {
      EXPECT_EQ(asked.size(), asked_before);
      continue;
    }
    ASSERT_EQ(asked.size(), asked_before + 1) << said;
    EXPECT_EQ(asked.back().header("x-api-key"), c.key_sent);
    EXPECT_NE(said.find("session 'deadbeef' not found on this machine or on the service"), std::string::npos)
        << said;
    EXPECT_NE(said.find("404 Not Found"), std::string::npos) << said;
  }
}

TEST_F(RunCommandTest, AContinuedSessionThatCrashedMidToolIsRepairedFirst) {
  // A log that ends with a tool call that never got its result.
  const session::SessionStore store(data_dir() / "sessions");
  // The id outlives the block while the handle does not, so the test has let go of the session
  // before the binary opens it. No SessionClosed event is written, which is what makes the session
  // look like one whose process died.
  std::string id;
  {
    const session::SessionHandle handle = store.create_session({.cwd = workspace(), .model = "m1"});
    id = handle.snapshot().id;
    handle.append_event(E::UserMessage{.content = "earlier", .trace = std::nullopt});
    handle.append_event(E::ToolInvocation{
        .call_id = "lost", .name = "bash", .arguments = nlohmann::json::object(), .trace = std::nullopt});
  }
  script({hosted::answer("carried on")});
  const BinaryResult r = kelvane({"--session", id, "run", "go on"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("session did not close cleanly; previous process may have crashed"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("repairing inconsistent session events"), std::string::npos) << r.out;
  const auto k = kinds(id);
  // The first two events are the planted ones. The repair adds a result for the lost call and a
  // record of the interruption directly behind them, before anything of the new turn, so that the
  // conversation sent to the model has no open call. The comparison stops at four because the new
  // turn's events follow.
  EXPECT_EQ(std::vector<std::string>(k.begin(), k.begin() + 4),
            (std::vector<std::string>{"user_message", "tool_invocation", "tool_result", "turn_interrupted"}));
  expect_consistent(id);
}

// A long log is read for the repair whole, then compacted, and its index
// rows are those of what the compaction kept.
TEST_F(RunCommandTest, ALongContinuedSessionThatCrashedMidToolIsRepairedThenCompacted) {
  const session::SessionStore store(data_dir() / "sessions");
  std::string id;
  {
    const session::SessionHandle handle = store.create_session({.cwd = workspace(), .model = "m1"});
    id = handle.snapshot().id;
    std::vector<E> events;
    // 450 questions and 450 answers, with the open call behind them, make 901 events. That is more
    // than the 800 from which a session is compacted on loading. The numbers in the texts let the
    // index be asked later for old and new ones separately.
    for (int i = 0; i < 450; ++i) {
      events.push_back(E::UserMessage{.content = "ask " + std::to_string(i), .trace = std::nullopt});
      events.push_back(E::AssistantMessage{.content = "answer " + std::to_string(i),
                                           .tool_calls = {},
                                           .protocol_recoveries = {},
                                           .finish_reason = std::nullopt,
                                           .trace = std::nullopt});
    }
    events.push_back(E::ToolInvocation{
        .call_id = "lost", .name = "bash", .arguments = nlohmann::json::object(), .trace = std::nullopt});
    handle.append_events_batch(std::move(events));
  }
  script({hosted::answer("carried on")});
  const BinaryResult r = kelvane({"--session", id, "run", "go on"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("repairing inconsistent session events"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("compacted session events on disk"), std::string::npos) << r.out;
  const std::vector<E> events = load(id).events;
  EXPECT_LT(events.size(), 500u);
  expect_consistent(id);
  // The repair happens before the compaction, so its record must still be there afterwards, and
  // still name the call that was lost.
  ASSERT_EQ(logged<E::TurnInterrupted>(id).size(), 1u);
  EXPECT_EQ(logged<E::TurnInterrupted>(id)[0].interrupted_call_ids, std::vector<std::string>{"lost"});
  // The index holds what the log holds now, not the events compacted away.
  const auto state = state::LocalState::open(data_dir() / "state.sqlite");
  // Three samples of the index: the early answers are compacted away and must not be found, the
  // last question was kept, and "carried" belongs to the turn that has just run. Rows left from
  // before the compaction would make the first search return something.
  EXPECT_EQ(state.session_index().search_sessions("answer 3", 50).size(), 0u);
  EXPECT_EQ(state.session_index().search_sessions("ask 449", 50).size(), 1u);
  EXPECT_EQ(state.session_index().search_sessions("carried", 50).size(), 1u);
}

TEST_F(RunCommandTest, AContinuedSessionIsCompactedOnLoadOnlyPastEightHundredEvents) {
  const session::SessionStore store(data_dir() / "sessions");
  // The two sides of the limit: 800 events are still left alone on loading and 801 are not.
  for (const std::size_t count : {800u, 801u}) {
    SCOPED_TRACE(count);
    std::string id;
    {
      const session::SessionHandle handle = store.create_session({.cwd = workspace(), .model = "m1"});
      id = handle.snapshot().id;
      std::vector<E> events;
      for (std::size_t i = 0; i < count - 1; ++i) {
        events.push_back(E::UserMessage{.content = "note " + std::to_string(i), .trace = std::nullopt});
      }
      // Brings the total to exactly count, after the count - 1 messages. It also marks the session
      // as closed cleanly, so no repair is run that would add events and shift the limit.
      events.push_back(E::SessionClosed{.reason = "completed"});
      handle.append_events_batch(std::move(events));
    }
    svc_.reset("POST", kChat);
    script({hosted::answer("ok")});
    const BinaryResult r = kelvane({"--session", id, "run", "more"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // The close compacts a long log in any case; only past 800 does the
    // load do it first.
    std::size_t compactions = 0;
    for (auto at = r.out.find("compacted session events on disk"); at != std::string::npos;
         at = r.out.find("compacted session events on disk", at + 1)) {
      ++compactions;
    }
    // With 800 events only the close compacts, which gives one message; with 801 the load does it
    // too, which gives two.
    EXPECT_EQ(compactions, count == 800 ? 1u : 2u) << r.out;
  }
}

// Processes still alive (not zombies) in process group `group`.
bool group_has_live_members(pid_t group) {
  // Looks through all processes of the machine, since a process group has no directory of its own
  // under /proc. The descendants of a command are found as well, as long as they stayed in the
  // group.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Directories named by digits alone are processes; the others, such as "sys" or "net", are
    // skipped.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and this open. The read then yields an empty text, no
    // parenthesis is found and the entry is passed over.
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    // After the command's name in parentheses: state, parent, group.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    // Reading starts after the last ')' because the name before it may contain blanks and
    // parentheses itself. From "12 (a b) S 1 12 0" the rest is " S 1 12 0", which gives state 'S',
    // parent 1 and group 12.
    std::istringstream fields(text.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    pid_t member_of = 0;
    // A killed process stays listed as a zombie until its parent collects it. It can no longer do
    // anything, so counting it would make the wait for an empty group longer than needed or
    // endless.
    if (fields >> state >> parent >> member_of && member_of == group && state != 'Z') return true;
  }
  return false;
}

TEST_F(RunCommandTest, CtrlCDuringTheStreamKeepsThePartialAnswerAndClosesAsInterrupted) {
  // The progress frame behind the first piece is printed once the client
  // has read both: the piece is then part of the answer being drafted.
  script({Reply::sse({hosted::content_delta("Partial answ"),
                      hosted::progress({{"request_status", "running"}, {"message", "still thinking"}}),
                      kelvane::testing::pause(20s), hosted::done()})});
  auto run = on_terminal({"run", "explain"});
  // Signals sent earlier could arrive before the piece was read, and the log would then hold no
  // partial answer to check.
  ASSERT_TRUE(run->wait_for("progress> [running] still thinking")) << run->output();
  const auto interrupted_at = std::chrono::steady_clock::now();
  run->signal(SIGINT);
  const BinaryResult r = run->finish();
  // Well before the scripted pause would have ended the stream.
  EXPECT_LT(std::chrono::steady_clock::now() - interrupted_at, 10s);
  // 128 plus the signal's number, as shells report it: SIGINT is 2, which gives 130.
  ASSERT_EQ(r.exit_code, 130) << r.out;
  EXPECT_NE(r.out.find("\nInterrupted. Recording turn interruption...\n"), std::string::npos) << r.out;
  const std::string id = session_id(r.out);
  EXPECT_EQ(kinds(id), (std::vector<std::string>{"user_message", "assistant_message", "turn_interrupted",
                                                 "session_closed"}));
  const auto saved = logged<E::AssistantMessage>(id);
  // The piece is stored exactly as far as it came, and the finish reason marks it as unfinished,
  // so it can be told from a complete answer. The interruption and the close follow it in the log.
  EXPECT_EQ(saved[0].content, "Partial answ");
  EXPECT_EQ(saved[0].finish_reason, "interrupted");
  EXPECT_EQ(load(id).metadata.close_reason, "interrupted");
  expect_consistent(id);
}

TEST_F(RunCommandTest, CtrlCDuringAToolKillsTheCommandAndRecordsTheInterruption) {
  // The fifth field of /proc/$$/stat is the shell's process group. It is written before "started"
  // is printed, so the file is complete once the test has seen that word. The sleep leaves time
  // for the signal, and never.txt would appear if the shell outlived it.
  script({hosted::calls("c1", "bash",
                        (R"({"command":"cut -d' ' -f5 /proc/$$/stat > group.txt; echo started; sleep 30; )"
                         R"(echo never > never.txt"})")),
          hosted::answer("not reached")});
  auto run = on_terminal({"run", "wait a while"});
  ASSERT_TRUE(run->wait_for("tool output> bash stdout: started")) << run->output();
  const pid_t group = std::stoi(kelvane::testing::read_text(workspace() / "group.txt"));
  const auto interrupted_at = std::chrono::steady_clock::now();
  run->signal(SIGINT);
  const BinaryResult r = run->finish();
  EXPECT_LT(std::chrono::steady_clock::now() - interrupted_at, 10s);
  ASSERT_EQ(r.exit_code, 130) << r.out;
  EXPECT_NE(r.out.find("Interrupted. Recording turn interruption..."), std::string::npos) << r.out;
  const std::string id = session_id(r.out);
  const auto k = kinds(id);
  EXPECT_EQ(k.back(), "session_closed");
  EXPECT_NE(std::find(k.begin(), k.end(), "turn_interrupted"), k.end());
  expect_consistent(id);
  // The reply "not reached" was never asked for: after the interruption the tool's result is not
  // sent to the model.
  EXPECT_EQ(svc_.count("POST", kChat), 1u);
  // Once nothing of the command is left, nothing can write the file.
  EXPECT_TRUE(kelvane::testing::eventually([&] { return !group_has_live_members(group); }));
  // Checked after the group is empty. Looking earlier could find no file merely because the sleep
  // was not over.
  EXPECT_FALSE(std::filesystem::exists(workspace() / "never.txt"));
}

// At this point the process is waiting for input and neither streams nor runs a command, so the
// signal has to end the wait itself. No answer is typed, and the command must not run for lack of
// one.
TEST_F(RunCommandTest, CtrlCWhileAnApprovalIsAskedStopsWaitingForTheAnswer) {
  script(
      {hosted::calls("c1", "bash", R"({"command":"echo no > never.txt"})"), hosted::answer("not reached")});
  auto run = on_terminal({"run", "--safety-mode", "guarded", "make a file"});
  ASSERT_TRUE(run->wait_for("approve or deny>")) << run->output();
  const auto interrupted_at = std::chrono::steady_clock::now();
  run->signal(SIGINT);
  const BinaryResult r = run->finish();
  EXPECT_LT(std::chrono::steady_clock::now() - interrupted_at, 10s);
  ASSERT_EQ(r.exit_code, 130) << r.out;
  EXPECT_NE(r.out.find("Interrupted. Recording turn interruption..."), std::string::npos) << r.out;
  EXPECT_FALSE(std::filesystem::exists(workspace() / "never.txt"));
  const std::string id = session_id(r.out);
  EXPECT_EQ(kinds(id).back(), "session_closed");
  expect_consistent(id);
}

TEST_F(RunCommandTest, TerminationAndAClosedTerminalStopTheTurnAsCtrlCDoes) {
  struct Case {
    int signal;
    int exit_code;
  };
  // Each exit code is 128 plus the signal's number: SIGINT 2 gives 130, SIGTERM 15 gives 143 and
  // SIGHUP 1 gives 129.
  const Case cases[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal);
    // The interrupted case before leaves "not reached" in the queue, which would otherwise answer
    // this case's first request and no command would start.
    svc_.reset("POST", kChat);
    script(
        {hosted::calls("c1", "bash",
                       R"({"command":"cut -d' ' -f5 /proc/$$/stat > group.txt; echo started; sleep 300"})"),
         hosted::answer("not reached")});
    auto run = on_terminal({"run", "wait a while"});
    ASSERT_TRUE(run->wait_for("tool output> bash stdout: started")) << run->output();
    const pid_t group = std::stoi(kelvane::testing::read_text(workspace() / "group.txt"));
    // Confirms that the number read is a group that is really running. Without it the later check
    // for an empty group would also pass on a wrong number.
    ASSERT_TRUE(group_has_live_members(group));

    run->signal(c.signal);
    const BinaryResult r = run->finish();
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out;
    // The process has to end by itself with that code. Had the signal killed it, there would have
    // been no chance to write the interruption and the close.
    EXPECT_EQ(r.signal, std::nullopt);
    // The tool's command and its children went with the turn.
    EXPECT_TRUE(kelvane::testing::eventually([&] { return !group_has_live_members(group); }));
    EXPECT_NE(r.out.find("Interrupted. Recording turn interruption..."), std::string::npos) << r.out;
    const std::string id = session_id(r.out);
    const auto k = kinds(id);
    EXPECT_EQ(k.back(), "session_closed");
    EXPECT_EQ(load(id).metadata.close_reason, "interrupted");
    expect_consistent(id);
    // One record of the interruption, naming the call it cut off, with
    // that call's trace.
    const auto interruptions = logged<E::TurnInterrupted>(id);
    ASSERT_EQ(interruptions.size(), 1u);
    EXPECT_EQ(interruptions[0].interrupted_call_ids, std::vector<std::string>{"c1"});
    const auto calls = logged<E::ToolInvocation>(id);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(interruptions[0].trace.has_value());
    // The traces are compared as a whole after the check that one is present, because two missing
    // traces would be equal as well.
    EXPECT_EQ(interruptions[0].trace, calls[0].trace);
  }
}

TEST_F(RunCommandTest, ASessionAnotherRunWorksOnIsRefusedUntilThatRunEnds) {
  // The pause keeps the first run in the middle of its answer while the others are tried. The
  // second reply is for the last run: the refused one must not use it up.
  script({Reply::sse({hosted::content_delta("Partial answ"), kelvane::testing::pause(60s), hosted::done()}),
          hosted::answer("Continued.")});
  // A new session is marked as soon as it exists.
  auto first = on_terminal({"run", "explain"});
  ASSERT_TRUE(first->wait_for("model> request 1")) << first->output();
  const std::string id = session_id(first->output());
  // Taken while the first run is held by the pause, so nothing else adds events, and any
  // difference after the refusal would come from the refused run.
  const std::vector<std::string> before = kinds(id);

  const BinaryResult refused = kelvane({"--session", id, "run", "again"});
  EXPECT_EQ(refused.exit_code, 1) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("session " + id + " is in use by process " + std::to_string(first->pid())),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(kinds(id), before);
  EXPECT_EQ(svc_.count("POST", kChat), 1u);

  first->signal(SIGTERM);
  EXPECT_EQ(first->finish().exit_code, 143);
  // Its mark went with it.
  const BinaryResult later = kelvane({"--session", id, "run", "again"});
  EXPECT_EQ(later.exit_code, 0) << later.out << later.err;
  // The count in the metadata and the events in the log are stored apart. Two processes writing to
  // one session could leave them different, so they are compared after all the runs.
  EXPECT_EQ(load(id).metadata.event_count, load(id).events.size());
}

// A FIFO at a lock name once made `--session <id> run` wait for good, deaf
// to SIGTERM and Ctrl-C: the run is refused at once with the lock's path.
TEST_F(RunCommandTest, ALockPathThatIsNotARegularFileIsRefusedAtOnce) {
  const session::SessionStore store(data_dir() / "sessions");
  std::string id;
  {
    const session::SessionHandle handle = store.create_session({.cwd = workspace(), .model = "m1"});
    id = handle.snapshot().id;
  }
  const std::filesystem::path dir = data_dir() / "sessions" / id;
  // The two names are tried one at a time, so each refusal is known to come from that file.
  for (const char* name : {".write.lock", ".session.lock"}) {
    SCOPED_TRACE(name);
    // Opening a FIFO can block until another process opens the other end, and here none ever does.
    // A run that opened the file before checking its type would hang.
    testing::make_non_regular(dir / name, testing::NonRegular::Fifo);
    const BinaryResult r = kelvane({"--session", id, "run", "go on"});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("could not acquire session lock: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("/" + std::string(name)), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
    EXPECT_EQ(svc_.count("POST", kChat), 0u);
    // The FIFO of this round has to go, or the second round could be refused because of the first
    // name.
    std::filesystem::remove(dir / name);
  }
}

TEST_F(RunCommandTest, PruneLeavesTheSessionOfALiveRunWhole) {
  script({Reply::sse({hosted::content_delta("Partial answ"), kelvane::testing::pause(60s), hosted::done()})});
  auto run = on_terminal({"run", "explain"});
  ASSERT_TRUE(run->wait_for("model> request 1")) << run->output();
  const std::string id = session_id(run->output());

  // An age of 0 days makes every session old enough, so nothing but the mark of the live run can
  // keep this one. The dry run comes first and has to say the same as the real one, to the letter.
  for (const bool dry_run : {true, false}) {
    SCOPED_TRACE(dry_run);
    std::vector<std::string> args{"prune", "--older-than-days", "0"};
    if (dry_run) args.push_back("--dry-run");
    const BinaryResult pruned = kelvane(args);
    EXPECT_EQ(pruned.exit_code, 0);
    EXPECT_EQ(pruned.err, "skipped " + id + ": in use by process " + std::to_string(run->pid()) + "\n");
    EXPECT_EQ(pruned.out, "No sessions older than 0 days found.\n");
  }

  run->signal(SIGTERM);
  EXPECT_EQ(run->finish().exit_code, 143);
  // Every event from the prompt on is still in the log, and the count agrees.
  const auto k = kinds(id);
  ASSERT_FALSE(k.empty());
  EXPECT_EQ(k.front(), "user_message");
  EXPECT_EQ(k.back(), "session_closed");
  EXPECT_EQ(load(id).metadata.event_count, load(id).events.size());
  expect_consistent(id);
}

TEST_F(RunCommandTest, AFailedTurnEndsWithItsErrorAndClosesTheSessionAsFailed) {
  // The first reply refuses the request and the second is left for the run that continues the
  // session. The exit code 1 shows that a 400 is not tried again, as a retry would have received
  // "Hello again".
  svc_.on("POST", std::string(kChat))
      .json(400, R"({"error":{"message":"bad request"}})")
      .reply(hosted::answer("Hello again"));
  const BinaryResult r = kelvane({"run", "hello"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("error> "), std::string::npos) << r.out;
  EXPECT_NE(r.err, "");
  EXPECT_EQ(r.out.find("summary>"), std::string::npos) << r.out;
  const std::string id = session_id(r.out);
  ASSERT_EQ(logged<E::SessionClosed>(id).size(), 1u);
  EXPECT_EQ(load(id).metadata.close_reason, "failed");
  // The next run of the session takes it for closed, not crashed.
  testing::EnvMap env = this->env();
  // The finer log level is there so that a warning about an unclean close would be printed if
  // there were one, which gives its absence below some weight.
  env["KELVANE_LOG"] = "kelvane=debug";
  const BinaryResult next = testing::run_kelvane({"--session", id, "run", "again"}, env, workspace());
  EXPECT_EQ(next.exit_code, 0) << next.out << next.err;
  EXPECT_EQ((next.out + next.err).find("did not close cleanly"), std::string::npos) << next.out << next.err;
}

// The push at the end of a continued run gives an answer that drips in one
// byte at a time no longer than any other session update: the run ends,
// and the events wait for the next push.
TEST_F(RunCommandTest, AnAnswerThatDripsInDoesNotHoldTheEndOfTheRun) {
  script({hosted::answer("Hello there")});
  const std::string id = session_id(kelvane({"run", "hello"}).out);
  ASSERT_EQ(id.size(), 32u);
  svc_.reset("POST", "/v1/kelvane/sessions/r1/events");
  // The JSON has 31 characters and 100 blanks follow, which JSON permits at the end. At 500 ms a
  // byte the 131 bytes take about 65 seconds, while data keeps arriving all the time, so a limit
  // on silence alone would never end the wait.
  const std::string acknowledgement = R"({"first_seq":1,"last_seq":1000})" + std::string(100, ' ');
  svc_.on("POST", "/v1/kelvane/sessions/r1/events")
      .reply(Reply::drip(200, "application/json", acknowledgement, 500ms));
  testing::EnvMap env = this->env();
  env["KELVANE_LOG"] = "kelvane=debug";
  const BinaryResult r = testing::run_kelvane({"--session", id, "run", "again"}, env, workspace());
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(svc_.count("POST", "/v1/kelvane/sessions/r1/events"), 1u);
  EXPECT_EQ(load(id).metadata.close_reason, "completed");
  // Given up on before the whole answer came (it would have said 1000).
  EXPECT_EQ(load(id).metadata.remote_sync_seq, 0u);
  EXPECT_NE((r.out + r.err).find("final sync flush failed"), std::string::npos) << r.out << r.err;
}

// What the service echoes of the key, in error answers to the chat and to
// the registration, is kept out of the sessions, the state database, the
// log and what the next push sends back.
TEST_F(RunCommandTest, AKeyTheServiceEchoesIsNeverStoredLoggedOrSentBack) {
  const std::string key = "sk-echoed-5b8d1f7a2c9e4036";
  const nlohmann::json echo = {{"error", {{"message", "invalid api key " + key}}},
                               {"retry_after_seconds", 0}};
  // The newest prompt decides: "hello" is refused (401), "again" fails
  // (500, retried at once until the budget ends), the others are answered.
  svc_.on("POST", std::string(kChat)).handle([echo](const testing::RecordedRequest& request) {
    // The order of the tests matters. Each request carries the earlier prompts of its session, so
    // the one for "third" also contains "hello" and "again"; looking for the oldest prompt first
    // would refuse it again.
    if (request.body.find("\"third\"") != std::string::npos) return hosted::answer("done");
    if (request.body.find("\"again\"") != std::string::npos) return Reply::json(500, echo);
    if (request.body.find("\"hello\"") != std::string::npos) return Reply::json(401, echo);
    return hosted::answer("fine");
  });
  // The second registration fails (the first gets the fixture's answer).
  svc_.on("POST", "/v1/kelvane/sessions").json(500, echo);

  testing::EnvMap env = this->env();
  env["KELVANE_API_KEY"] = key;
  env["KELVANE_LOG"] = "kelvane=debug";
  std::string printed;
  // Collects the output of all four runs, so that the search for the key below covers each of them
  // and the failures are found whichever run reported them.
  const auto run = [&](std::vector<std::string> args, int status) {
    const BinaryResult r = testing::run_kelvane(args, env, workspace());
    EXPECT_EQ(r.exit_code, status) << r.out << r.err;
    printed += r.out + r.err;
    return r;
  };
  const std::string id = session_id(run({"run", "hello"}, 1).out);
  ASSERT_EQ(id.size(), 32u);
  run({"--session", id, "run", "again"}, 1);
  // Starts a new session, and with it the second registration, which the service answers with the
  // echoed key. The run itself must still succeed.
  run({"run", "other"}, 0);
  run({"--session", id, "run", "third"}, 0);

  EXPECT_EQ(printed.find(key), std::string::npos) << printed;
  EXPECT_NE(printed.find("failed to register remote session"), std::string::npos) << printed;
  EXPECT_NE(printed.find("invalid api key [redacted]"), std::string::npos) << printed;
  // Nothing under the home directory holds it: sessions, state database,
  // log files.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home_.path())) {
    // Directories and other special entries have no content to read.
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(testing::read_text(entry.path()).find(key), std::string::npos) << entry.path();
  }
  EXPECT_NE(
      testing::read_text(data_dir() / "sessions" / id / "events.jsonl").find("invalid api key [redacted]"),
      std::string::npos);
  // The closes of the runs pushed the session's events, the refusals among
  // them (each failed run closes its session too), without the key.
  const auto pushes = svc_.requests_to("POST", "/v1/kelvane/sessions/r1/events");
  ASSERT_FALSE(pushes.empty());
  EXPECT_TRUE(std::any_of(pushes.begin(), pushes.end(), [](const auto& push) {
    return push.body.find("invalid api key [redacted]") != std::string::npos;
  }));
  // The bodies alone are searched, since the headers have to carry the key for the service to
  // accept the request.
  for (const auto& request : svc_.requests())
    EXPECT_EQ(request.body.find(key), std::string::npos) << request.path;
}

TEST_F(RunCommandTest, AReaderThatWentAwayBeforeTheSessionLineEndsTheRunQuietly) {
  // The model check of the driver is the second catalogue request; holding
  // it back gives `head` time to take the first line and leave.
  svc_.on("GET", "/v1/agent-capabilities")
      .json(200, hosted::agent_capabilities("m1"))
      .json(200, hosted::agent_capabilities("m1"))
      .delay_head(500ms);
  script({hosted::answer("never asked")});
  testing::EnvMap env = this->env();
  // A pipeline's exit status is that of its last command, so the 0 below is head's. What speaks
  // for the run itself is the empty error output and the chat request that was never made.
  const BinaryResult r = testing::run_binary(
      "/bin/bash", {"-c", std::string("'") + KELVANE_BINARY + "' run hello | head -n 1"}, env, workspace());
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("Ready: m1")) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(svc_.count("POST", kChat), 0u);
}

TEST_F(RunCommandTest, ADetachedRunIsOnlyQueued) {
  struct Case {
    std::vector<std::string> args;
    std::string stored_prompt;
    bool agentic;
  };
  const Case cases[] = {
      {{"run", "--detach", "later please"}, "later please", false},
      {{"run", "--detach", "--agentic", "fan out"}, "::kelvane-agentic::\nfan out", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored_prompt);
    const BinaryResult r = kelvane(c.args);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string prefix = "Queued detached run ";
    ASSERT_TRUE(r.out.starts_with(prefix)) << r.out;
    // The id is what stands between the prefix and ". Start". The prefix has 20 characters, so for
    // "Queued detached run abc. Start" the dot is at 23 and 3 characters are taken. The full line
    // is then rebuilt from it and compared.
    const std::string run_id = r.out.substr(prefix.size(), r.out.find(". Start") - prefix.size());
    EXPECT_EQ(r.out, prefix + run_id + ". Start `kelvane daemon` to process background runs.\n");
    const state::LocalState state = state::LocalState::open(data_dir() / "state.sqlite");
    const auto run = state.runs().get_run(run_id);
    ASSERT_TRUE(run);
    // The agentic choice is stored as a first line in the prompt itself, while the queued event
    // keeps the prompt as typed and carries the choice as a separate value.
    EXPECT_EQ(run->prompt, c.stored_prompt);
    EXPECT_EQ(run->status, "queued");
    EXPECT_EQ(std::filesystem::path(run->cwd), workspace());
    const auto events = state.runs().list_run_event_rows_after(run_id, 0);
    ASSERT_EQ(events.size(), 1u);
    // Both sides are compared as text. nlohmann::json keeps the keys of an object sorted, so the
    // order in which they are written here makes no difference.
    EXPECT_EQ(events[0].event->dump(), nlohmann::json({{"agentic", c.agentic},
                                                       {"kind", "queued"},
                                                       {"prompt", c.agentic ? "fan out" : "later please"}})
                                           .dump());
  }
  // Queuing needs no service at all, not even the catalogue, and no session is created until
  // something processes the run.
  EXPECT_TRUE(svc_.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "sessions"));
}

// --- Hosted services as they are -------------------------------------------

// A tool call of one fragment that comes without an id.
std::string call_without_id(std::string_view name, std::string_view arguments) {
  return hosted::sse_json({{"choices",
                            {{{"index", 0},
                              {"delta",
                               {{"tool_calls",
                                 {{{"index", 0},
                                   {"type", "function"},
                                   {"function", {{"name", name}, {"arguments", arguments}}}}}}}}}}}});
}

/// Every tool call of an assistant message in `request` with the ids of
/// the tool messages after it; and whether every call has its result.
bool every_call_has_its_result(const nlohmann::json& request, std::vector<std::string>& call_ids) {
  const auto& messages = request["messages"];
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i]["role"] != "assistant" || !messages[i].contains("tool_calls")) continue;
    for (const auto& call : messages[i]["tool_calls"]) {
      const std::string id = call["id"];
      call_ids.push_back(id);
      bool answered = false;
      // Only the tool messages directly behind the assistant message count. A result that comes
      // after some other message does not answer the call, because chat services expect the
      // results to follow at once.
      for (std::size_t j = i + 1; j < messages.size() && messages[j]["role"] == "tool"; ++j) {
        answered = answered || messages[j]["tool_call_id"] == id;
      }
      // Stops at the first call without a result, whose id is then the last one in call_ids. The
      // ids are complete only when the function returns true.
      if (!answered) return false;
    }
  }
  return true;
}

TEST_F(RunCommandTest, ATurnAgainstAServiceRefusingAsOpenAiDoesEndsWithTheAnswer) {
  svc_.refuse_chat_parameters_like_openai();
  script({hosted::answer("all right")});
  const BinaryResult r = kelvane({"run", "hello"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("assistant> all right"), std::string::npos) << r.out;
  // Four refused parameters cost one request each and the fifth request is answered, so five is
  // the most the turn may need.
  EXPECT_LE(svc_.count("POST", kChat), 5u);
  // Each change is logged once.
  std::size_t logged_changes = 0;
  // The search moves at itself and the loop steps one character on, so each message is counted
  // once. An npos ends the loop before it is stepped.
  for (std::size_t at = 0;
       (at = r.out.find("the service refused a chat request parameter", at)) != std::string::npos; ++at) {
    ++logged_changes;
  }
  EXPECT_EQ(logged_changes, 4u) << r.out;

  // The next process remembers them: it sends no request refused before.
  const std::size_t before = svc_.count("POST", kChat);
  const BinaryResult again = kelvane({"run", "hello again"});
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("assistant> all right"), std::string::npos) << again.out;
  // Exactly one more request: what the first process learned was kept on disk under the shared
  // home, and the second sends an acceptable request straight away.
  EXPECT_EQ(svc_.count("POST", kChat), before + 1);
  EXPECT_EQ(again.out.find("the service refused a chat request parameter"), std::string::npos) << again.out;
}

TEST_F(RunCommandTest, ACallSentTwiceWithOneIdRunsOnce) {
  // Appending makes a repetition visible: a second run of the command would leave two lines in
  // log.txt, where writing with ">" would look the same both times.
  const std::string append = R"({"command":"echo line >> log.txt"})";
  script({Reply::sse({hosted::tool_call_start(0, "c1", "bash", append),
                      hosted::tool_call_start(1, "c1", "bash", append), hosted::finish("tool_calls"),
                      hosted::done()}),
          hosted::answer("appended")});
  const BinaryResult r = kelvane({"run", "append a line"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(testing::read_text(workspace() / "log.txt"), "line\n");
  std::vector<std::string> ids;
  EXPECT_TRUE(every_call_has_its_result(svc_.requests_to("POST", kChat).at(1).json(), ids));
  // The call must also appear once in what goes back to the model, since two calls with one id
  // could not be matched with their results.
  EXPECT_EQ(ids, std::vector<std::string>{"c1"});
  expect_consistent(session_id(r.out));
}

// Calls that come without ids, in two turns, the second cut off by Ctrl-C:
// the interruption names the second turn's call, and the continued session
// sends each call with its result.
TEST_F(RunCommandTest, CallsWithoutIdsAreToldApartAcrossTurnsAndAfterAnInterruption) {
  script({Reply::sse({call_without_id("bash", R"({"command":"echo one"})"), hosted::finish("tool_calls"),
                      hosted::done()}),
          hosted::answer("first done")});
  const BinaryResult first = kelvane({"run", "first"});
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  const std::string id = session_id(first.out);

  svc_.reset("POST", kChat);
  script({Reply::sse({call_without_id("bash", R"({"command":"echo started; sleep 30"})"),
                      hosted::finish("tool_calls"), hosted::done()}),
          hosted::answer("not reached")});
  auto run = on_terminal({"--session", id, "run", "second"});
  ASSERT_TRUE(run->wait_for("tool output> bash stdout: started")) << run->output();
  run->signal(SIGINT);
  ASSERT_EQ(run->finish().exit_code, 130);

  const auto invocations = logged<E::ToolInvocation>(id);
  ASSERT_EQ(invocations.size(), 2u);
  // The service gave neither call an id, and both come first in their turn with the same index and
  // tool. The ids the program makes up must still differ, or the result of the first would seem to
  // answer the second.
  EXPECT_NE(invocations[0].call_id, invocations[1].call_id);
  const auto interruptions = logged<E::TurnInterrupted>(id);
  ASSERT_FALSE(interruptions.empty());
  EXPECT_EQ(interruptions.back().interrupted_call_ids, std::vector<std::string>{invocations[1].call_id});

  svc_.reset("POST", kChat);
  script({hosted::answer("third")});
  const BinaryResult third = kelvane({"--session", id, "run", "go on"});
  ASSERT_EQ(third.exit_code, 0) << third.out << third.err;
  std::vector<std::string> ids;
  EXPECT_TRUE(every_call_has_its_result(svc_.requests_to("POST", kChat).back().json(), ids))
      << svc_.requests_to("POST", kChat).back().body;
  // The ids sent are the ones in the log, in the order of the turns, so they stay the same when a
  // later process rebuilds the conversation.
  EXPECT_EQ(ids, (std::vector<std::string>{invocations[0].call_id, invocations[1].call_id}));
}

TEST_F(RunCommandTest, AReplyPastTheAnswerLimitFailsTheTurnAndNothingOfItIsStored) {
  // 1 << 20 characters are 1 MiB. Seventeen such pieces pass the limit of 16 MiB, while no single
  // piece comes near it, so the limit has to apply to the sum.
  const std::string piece(1 << 20, 'y');
  std::vector<testing::BodyStep> steps;
  for (int i = 0; i < 17; ++i) steps.emplace_back(hosted::content_delta(piece));
  steps.emplace_back(hosted::finish("stop"));
  steps.emplace_back(hosted::done());
  script({Reply::sse(std::move(steps))});
  const BinaryResult r = kelvane({"run", "say a lot"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(
      (r.out + r.err).find("answer from " + svc_.base_url() + std::string(kChat) + " is larger than 16 MiB"),
      std::string::npos)
      << r.err;
  const std::string id = session_id(r.out);
  EXPECT_TRUE(logged<E::AssistantMessage>(id).empty());
  const std::string log = testing::read_text(data_dir() / "sessions" / id / "events.jsonl");
  // The log still holds the prompt, the failure and the close, for which 64 KiB is ample. A single
  // stored piece of the answer would be sixteen times that.
  EXPECT_LT(log.size(), 64u * 1024);
  EXPECT_EQ(log.find("yyyy"), std::string::npos);
}

}  // namespace
}  // namespace kelvane::app
