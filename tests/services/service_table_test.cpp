// End to end against the services people use: `kelvane run` with the built
// binary against the stand-in's dialect of each OpenAI-compatible service
// and local server, in a table of scenarios (a first turn, a tool round
// trip, parallel calls, a patch, a continued session, a history past the
// server's window, the turn after a failed turn, an error inside the
// stream). The rows of one service run side by side, each with a home, a
// workspace and a stand-in of its own.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "session/record/session_event.hpp"
#include "session/store/session_store.hpp"
#include "support/files.hpp"
#include "support/hosted_fixtures.hpp"
#include "support/run_binary.hpp"
#include "support/service_dialects.hpp"
#include "support/stand_in.hpp"
#include "support/temp_dir.hpp"
#include "support/terminal_process.hpp"

namespace kelvane::testing::dialects {
namespace {

using E = session::SessionEvent;
using nlohmann::json;
namespace hosted = kelvane::testing::hosted;

enum class Row {
  FirstTurn,
  ToolRoundTrip,
  ParallelCalls,
  ApplyPatch,
  SessionContinuation,
  PastTheWindow,
  AfterAFailedTurn,
  ErrorInStream,
};

const char* row_name(Row row) {
  switch (row) {
    case Row::FirstTurn:
      return "first turn";
    case Row::ToolRoundTrip:
      return "tool round trip";
    case Row::ParallelCalls:
      return "parallel calls";
    case Row::ApplyPatch:
      return "apply_patch";
    case Row::SessionContinuation:
      return "--session continuation";
    case Row::PastTheWindow:
      return "history past the window";
    case Row::AfterAFailedTurn:
      return "turn after a failed turn";
    case Row::ErrorInStream:
      return "error inside the stream";
  }
  return "?";
}

const std::vector<Row> kEveryRow = {Row::FirstTurn,        Row::ToolRoundTrip,       Row::ParallelCalls,
                                    Row::ApplyPatch,       Row::SessionContinuation, Row::PastTheWindow,
                                    Row::AfterAFailedTurn, Row::ErrorInStream};

// The rows each service runs. Groq's free tier counts every request
// against 8000 tokens a minute, so no history past its window can be sent
// there at all.
std::vector<Row> rows_of(Service service) {
  std::vector<Row> rows = kEveryRow;
  if (service == Service::GroqFree) std::erase(rows, Row::PastTheWindow);
  return rows;
}

// One row's world: a home, a workspace, a stand-in speaking the dialect,
// and what went wrong, as text.
class RowWorld {
 public:
  explicit RowWorld(Service service) : dialect_(svc_, service) {
    std::filesystem::create_directories(workspace());
  }

  std::filesystem::path home() const { return home_.path(); }
  std::filesystem::path workspace() const { return home_.path() / "work"; }
  std::filesystem::path sessions_dir() const {
    return home_.path() / ".local" / "share" / "kelvane" / "sessions";
  }
  ServiceDialect& dialect() { return dialect_; }
  const ServiceTraits& traits() const { return dialect_.traits(); }

  EnvMap environment() const {
    EnvMap env = home_environment(home_.path());
    env["KELVANE_API_BASE_URL"] = dialect_.base_url();
    env["KELVANE_API_KEY"] = traits().api_key;
    env["KELVANE_MODEL"] = traits().model;
    return env;
  }

  BinaryResult kelvane(const std::vector<std::string>& args) {
    return record(args, run_kelvane(args, environment(), workspace()));
  }

  BinaryResult record(const std::vector<std::string>& args, BinaryResult r) {
    ++processes_;
    last_ = r;
    transcripts_.push_back("--- run " + std::to_string(processes_) + ": kelvane " + joined(args, " ") +
                           "\n--- exit " + std::to_string(r.exit_code) + ", output:\n" + r.out + r.err);
    check_plain_requests();
    return r;
  }

  /// Runs kelvane on a terminal until its output holds `text`, then
  /// interrupts it as Ctrl-C does.
  BinaryResult interrupted(const std::vector<std::string>& args, const std::string& text) {
    TerminalProcess run(KELVANE_BINARY, args, environment(), workspace(), /*typed_input=*/false);
    if (!run.wait_for(text)) fail("never saw: " + text);
    run.signal(SIGINT);
    return record(args, run.finish());
  }

  /// Records a failure of the last run.
  void fail(const std::string& what) {
    failures_.push_back("[run " + std::to_string(processes_) + "] " + what);
    failed_runs_.insert(processes_);
  }
  void expect(bool condition, const std::string& what) {
    if (!condition) fail(what);
  }
  void expect_in_output(const std::string& text) {
    expect(last_.out.find(text) != std::string::npos, "expected in the output: " + text);
  }
  void expect_success(const std::string& answer) {
    expect(last_.exit_code == 0, "expected exit status 0");
    expect_in_output("assistant> " + answer);
  }

  /// What failed, then the output of each run that failed and the
  /// service's refusals; empty when all went well.
  std::string report() const {
    if (failures_.empty()) return {};
    std::string out = joined(failures_, "\n") + "\n";
    for (const std::size_t run : failed_runs_) {
      if (run >= 1 && run <= transcripts_.size()) out += transcripts_[run - 1];
    }
    return out + "--- refusals:\n" + joined(dialect_.refusals(), "\n");
  }

  static std::string session_id(const std::string& out) {
    const auto at = out.find("Session ");
    if (at == std::string::npos) return {};
    const auto end = out.find_first_of("\r\n", at);
    return out.substr(at + 8, end - at - 8);
  }
  std::vector<E> events(const std::string& id) const {
    if (id.empty()) return {};
    return session::SessionStore(sessions_dir()).load(id).events;
  }
  std::vector<std::string> assistant_texts(const std::string& id) const {
    std::vector<std::string> texts;
    for (const E& event : events(id)) {
      if (const auto* m = std::get_if<E::AssistantMessage>(&event.value)) texts.push_back(m->content);
    }
    return texts;
  }

  /// The last chat request the dialect took.
  json last_accepted() const { return last_accepted_exchange().request; }
  ChatExchange last_accepted_exchange() const {
    const auto exchanges = dialect_.exchanges();
    for (auto it = exchanges.rbegin(); it != exchanges.rend(); ++it) {
      if (it->status == 200) return *it;
    }
    return {};
  }

 private:
  static std::string joined(const std::vector<std::string>& parts, std::string_view between) {
    std::string out;
    for (const std::string& part : parts) out += (out.empty() ? "" : std::string(between)) + part;
    return out;
  }

  // What every run against a plain server must hold: nothing but the
  // catalogue and the chat, the catalogue asked once per process, no
  // hosted-only fields.
  void check_plain_requests() {
    for (const std::string& request : dialect_.unserved_requests()) {
      if (reported_.insert(request).second) fail("request to a route the service does not have: " + request);
    }
    expect(dialect_.capability_requests() <= processes_,
           "catalogue asked more than once per process: " + std::to_string(dialect_.capability_requests()) +
               " capability requests in " + std::to_string(processes_) + " runs");
    expect(last_.out.find("failed to register remote session") == std::string::npos,
           "a remote session was registered with a plain server");
    // A keyless server's placeholder key ("x") is no secret to hide.
    if (traits().api_key.size() < 8) {
      expect(last_.out.find("[redacted]") == std::string::npos, "a short placeholder key was redacted");
    }
    for (const ChatExchange& exchange : dialect_.exchanges()) {
      if (!exchange.request.is_object()) continue;
      if (exchange.request.contains("metadata") && reported_.insert("metadata").second) {
        fail("a chat request to a plain server carries metadata");
      }
      if (exchange.request.value("parallel_tool_calls", false) && reported_.insert("parallel").second) {
        fail("a chat request to a plain server carries parallel_tool_calls true");
      }
    }
  }

  TempDir home_;
  StandIn svc_;
  ServiceDialect dialect_;
  std::size_t processes_ = 0;
  BinaryResult last_;
  std::vector<std::string> failures_;
  std::vector<std::string> transcripts_;
  std::set<std::size_t> failed_runs_;
  std::set<std::string> reported_;
};

void expect_clean(const RowWorld& world) {
  if (const std::string report = world.report(); !report.empty()) ADD_FAILURE() << report;
}

std::string tool_message_contents(const json& request) {
  std::string out;
  if (!request.is_object()) return out;
  for (const json& message : request["messages"]) {
    if (message.value("role", "") == "tool") out += message.value("content", "") + "\n";
  }
  return out;
}

std::size_t tool_messages(const json& request) {
  std::size_t n = 0;
  if (!request.is_object()) return n;
  for (const json& message : request["messages"]) n += message.value("role", "") == "tool";
  return n;
}

// Prose of about `bytes` bytes, about four bytes a token as a tokenizer
// reads English.
std::string prose(std::size_t bytes, std::size_t seed) {
  static const char* const words[] = {"the", "service", "answered", "with",  "a",      "long",   "account",
                                      "of",  "what",    "changed",  "in",    "module", "number", "and",
                                      "why", "tests",   "failed",   "after", "merge",  "window"};
  std::string out;
  std::size_t i = seed;
  while (out.size() < bytes) {
    out += words[i % 20];
    out += (i % 13 == 0) ? ".\n" : " ";
    i = i * 7 + 3;
  }
  return out;
}

// A session on disk whose history is half again as large as the server's
// window (or as the program's own default window, when the server's is
// larger).
std::string write_long_session(const RowWorld& world) {
  const std::uint64_t window =
      std::min<std::uint64_t>(std::max<std::uint64_t>(world.traits().context_window, 32768), 128000);
  const std::size_t total = window * 4 * 3 / 2;
  const std::size_t message_bytes = 4000;
  const session::SessionStore store(world.sessions_dir());
  const session::SessionHandle handle =
      store.create_session({.cwd = world.workspace(), .model = world.traits().model});
  std::vector<E> events;
  for (std::size_t i = 0; i * 2 * message_bytes < total; ++i) {
    events.push_back(E::UserMessage{
        .content = "question " + std::to_string(i) + ": " + prose(message_bytes, i), .trace = std::nullopt});
    events.push_back(
        E::AssistantMessage{.content = "answer " + std::to_string(i) + ": " + prose(message_bytes, i + 1),
                            .tool_calls = {},
                            .protocol_recoveries = {},
                            .finish_reason = std::string("stop"),
                            .trace = std::nullopt});
  }
  handle.append_events_batch(std::move(events));
  return handle.snapshot().id;
}

void run_row(RowWorld& world, Row row) {
  ServiceDialect& d = world.dialect();
  switch (row) {
    case Row::FirstTurn: {
      d.script({say("Hello from the service")});
      world.kelvane({"run", "hello"});
      world.expect_success("Hello from the service");
      break;
    }
    case Row::ToolRoundTrip: {
      write_text(world.workspace() / "notes.txt", "alpha\nbeta\n");
      d.script({call("read_file", R"({"path":"notes.txt"})"), say("It says alpha and beta")});
      world.kelvane({"run", "read the notes"});
      world.expect_success("It says alpha and beta");
      world.expect_in_output("tool done> read_file (ok)");
      world.expect(tool_message_contents(world.last_accepted()).find("beta") != std::string::npos,
                   "the tool result went back to the model");
      break;
    }
    case Row::ParallelCalls: {
      write_text(world.workspace() / "a.txt", "first file\n");
      write_text(world.workspace() / "b.txt", "second file\n");
      d.script({calls({{"read_file", R"({"path":"a.txt"})"}, {"read_file", R"({"path":"b.txt"})"}}),
                say("Both files read")});
      world.kelvane({"run", "read both"});
      world.expect_success("Both files read");
      world.expect_in_output("assistant requested tools: read_file, read_file");
      world.expect(tool_messages(world.last_accepted()) == 2, "both results went back to the model");
      const std::string results = tool_message_contents(world.last_accepted());
      world.expect(
          results.find("first file") != std::string::npos && results.find("second file") != std::string::npos,
          "both files' text went back to the model");
      break;
    }
    case Row::ApplyPatch: {
      write_text(world.workspace() / "notes.txt", "alpha\nbeta\n");
      d.script(
          {call("apply_patch", R"({"path":"notes.txt","patch":"@@ -1,2 +1,2 @@\n alpha\n-beta\n+gamma\n"})"),
           say("Patched")});
      world.kelvane({"run", "patch the notes"});
      world.expect_success("Patched");
      world.expect_in_output("tool done> apply_patch (ok)");
      world.expect(read_text(world.workspace() / "notes.txt") == "alpha\ngamma\n", "the patch was applied");
      break;
    }
    case Row::SessionContinuation: {
      d.script({say("First answer")});
      const BinaryResult first = world.kelvane({"run", "first question"});
      world.expect_success("First answer");
      const std::string id = RowWorld::session_id(first.out);
      d.script({say("Second answer")});
      const BinaryResult second = world.kelvane({"--session", id, "run", "second question"});
      world.expect_success("Second answer");
      world.expect(RowWorld::session_id(second.out) == id, "the same session went on");
      world.expect(second.out.find("did not close cleanly") == std::string::npos,
                   "a cleanly closed session continues without a warning");
      std::vector<std::string> contents;
      const json request = world.last_accepted();
      if (request.is_object()) {
        for (const json& message : request["messages"]) {
          if (message.value("role", "") != "system") contents.push_back(message.value("content", ""));
        }
      }
      world.expect(contents == std::vector<std::string>{"first question", "First answer", "second question"},
                   "the continued request carries the first exchange");
      break;
    }
    case Row::PastTheWindow: {
      const std::string id = write_long_session(world);
      d.script({say("Still here")});
      world.kelvane({"--session", id, "run", "and now?"});
      world.expect_success("Still here");
      // A server whose model list states its window is never sent past it;
      // another may teach it once.
      const std::size_t taught = world.traits().lists_window ? 0 : 1;
      world.expect(world.dialect().refused_for(Refused::Window) <= taught,
                   "the window was refused more than " + std::to_string(taught) + " times");
      break;
    }
    case Row::AfterAFailedTurn: {
      write_text(world.workspace() / "notes.txt", "alpha\nbeta\n");
      d.script({call("read_file", R"({"path":"notes.txt"})"), stream_error("")});
      const BinaryResult failed = world.kelvane({"run", "read the notes"});
      world.expect(failed.exit_code != 0, "the failed turn ends with a non-zero status");
      const std::string id = RowWorld::session_id(failed.out);
      d.script({say("Recovered")});
      const BinaryResult next = world.kelvane({"--session", id, "run", "try again"});
      world.expect_success("Recovered");
      world.expect(next.out.find("did not close cleanly") == std::string::npos,
                   "a failed turn closes its session normally");
      break;
    }
    case Row::ErrorInStream: {
      d.script({stream_error("Half an ans"), say("The whole answer")});
      const BinaryResult first = world.kelvane({"run", "answer me"});
      const std::string id = RowWorld::session_id(first.out);
      const auto half_saved = [&](const std::string& partial) {
        const auto texts = world.assistant_texts(id);
        return std::find(texts.begin(), texts.end(), partial) != texts.end();
      };
      world.expect(!half_saved("Half an ans"), "a failed stream's text is never saved as the answer");
      if (first.exit_code == 0) world.expect_in_output("assistant> The whole answer");

      d.script({cut_stream("Half a reply"), say("The full reply")});
      const BinaryResult second = world.kelvane({"--session", id, "run", "once more"});
      world.expect(!half_saved("Half a reply"), "a cut stream's text is never saved as the answer");
      if (second.exit_code == 0) world.expect_in_output("assistant> The full reply");

      d.script({say("Fine again")});
      world.kelvane({"--session", id, "run", "and now"});
      world.expect_success("Fine again");
      break;
    }
  }
}

std::string test_name(const ::testing::TestParamInfo<Service>& info) { return traits_of(info.param).name; }

class ServiceTable : public ::testing::TestWithParam<Service> {};

TEST_P(ServiceTable, EveryRowWorks) {
  const std::vector<Row> rows = rows_of(GetParam());
  std::vector<std::future<std::string>> outcomes;
  for (const Row row : rows) {
    outcomes.push_back(std::async(std::launch::async, [service = GetParam(), row] {
      RowWorld world(service);
      run_row(world, row);
      return world.report();
    }));
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string report = outcomes[i].get();
    if (!report.empty())
      ADD_FAILURE() << traits_of(GetParam()).name << ", " << row_name(rows[i]) << ":\n" << report;
  }
}

std::vector<Service> services_with_rows() {
  std::vector<Service> services;
  for (const Service service : all_services()) {
    if (!rows_of(service).empty()) services.push_back(service);
  }
  return services;
}

INSTANTIATE_TEST_SUITE_P(Services, ServiceTable, ::testing::ValuesIn(services_with_rows()), test_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ServiceTable);

// What a reasoning model refuses is learned once: the next process sends
// none of it again.
TEST(ServiceRuns, ASecondRunAgainstAReasoningModelSendsNoRefusedRequest) {
  RowWorld world(Service::OpenAiReasoning);
  world.dialect().script({say("First")});
  world.kelvane({"run", "one"});
  world.expect_success("First");
  const std::size_t refused = world.dialect().refused_count();
  world.dialect().script({say("Second")});
  world.kelvane({"run", "two"});
  world.expect_success("Second");
  world.expect(world.dialect().refused_count() == refused,
               "the second process sent a request the model refuses");
  // Kept in the state directory, created private, not beside the data.
  const std::filesystem::path state_dir = world.home() / ".local" / "state" / "kelvane";
  world.expect(std::filesystem::exists(state_dir / "refused-parameters.json"),
               "the refusals are kept in the state directory");
  world.expect((std::filesystem::status(state_dir).permissions() & std::filesystem::perms::all) ==
                   std::filesystem::perms::owner_all,
               "the state directory is private");
  world.expect(!std::filesystem::exists(world.sessions_dir().parent_path() / "refused-parameters.json"),
               "nothing is kept beside the state database");
  expect_clean(world);
}

// Sixty tool round trips, ten a run, each reading a file of about 1500
// tokens, against a 32768-token window that states itself in the model
// list and whose Mistral template refuses histories that do not
// alternate: every turn ends with its answer, and no request is refused
// for its size, since the list said what the window is before the first.
TEST(ServiceRuns, A32kWindowHoldsASessionOfSixtyToolRoundTrips) {
  RowWorld world(Service::Vllm);
  constexpr int kRuns = 6;
  constexpr int kTripsPerRun = 10;
  std::string id;
  for (int run = 0; run < kRuns; ++run) {
    std::vector<Step> steps;
    for (int trip = 0; trip < kTripsPerRun; ++trip) {
      const std::string name = "part" + std::to_string(run * kTripsPerRun + trip) + ".txt";
      write_text(world.workspace() / name, prose(6000, static_cast<std::size_t>(run * kTripsPerRun + trip)));
      steps.push_back(call("read_file", json{{"path", name}}.dump()));
    }
    const std::string answer = "Read ten more, " + std::to_string(run + 1);
    steps.push_back(say(answer));
    world.dialect().script(std::move(steps));
    std::vector<std::string> args = {"run", "read the next ten parts"};
    if (!id.empty()) args.insert(args.begin(), {"--session", id});
    const BinaryResult r = world.kelvane(args);
    world.expect_success(answer);
    if (id.empty()) id = RowWorld::session_id(r.out);
    if (r.exit_code != 0) break;
  }
  world.expect(world.dialect().refused_for(Refused::Window) == 0,
               "a request was refused for its size though the model list stated the window");
  expect_clean(world);
}

// A strict server (roles that alternate, one system message, arguments
// that are objects, ids of 9 letters and digits) takes every request of a
// sixty-round session that has a limit-stopped, a failed and an
// interrupted turn among its turns. The limit-stopped turn (32 passes,
// which the program's 30 requests a minute would stretch past a minute) is
// written as the program records one, with a call whose argument text was
// cut off and an id another model made.
TEST(ServiceRuns, AStrictServerTakesEveryRequestOfASessionWithLimitStoppedFailedAndInterruptedTurns) {
  RowWorld world(Service::Vllm);
  std::string id;
  {
    const session::SessionStore store(world.sessions_dir());
    const session::SessionHandle handle =
        store.create_session({.cwd = world.workspace(), .model = world.traits().model});
    id = handle.snapshot().id;
    std::vector<E> events{E::UserMessage{.content = "read everything", .trace = std::nullopt}};
    const std::vector<std::pair<std::string, json>> calls = {{"call_0", json{{"path", "a.txt"}}},
                                                             {"abcDEF123", json{{"path", "b.txt"}}},
                                                             {"xyzXYZ789", json(R"({"pa)")}};
    for (const auto& [call_id, arguments] : calls) {
      events.push_back(E::AssistantMessage{.content = "",
                                           .tool_calls = {{call_id, "read_file", arguments}},
                                           .protocol_recoveries = {},
                                           .finish_reason = std::string("tool_calls"),
                                           .trace = std::nullopt});
      events.push_back(E::ToolInvocation{
          .call_id = call_id, .name = "read_file", .arguments = arguments, .trace = std::nullopt});
      events.push_back(E::ToolResult{.call_id = call_id,
                                     .name = "read_file",
                                     .success = false,
                                     .content = R"({"ok":false,"error":"no such file"})",
                                     .trace = std::nullopt});
    }
    events.push_back(
        E::Error{.message = "assistant exceeded the maximum tool loop iterations", .trace = std::nullopt});
    handle.append_events_batch(std::move(events));
  }
  int round = 3;
  const auto reads = [&](int n) {
    std::vector<Step> steps;
    for (int i = 0; i < n; ++i, ++round) {
      const std::string name = "part" + std::to_string(round) + ".txt";
      write_text(world.workspace() / name, prose(2000, static_cast<std::size_t>(round)));
      steps.push_back(call("read_file", json{{"path", name}}.dump()));
    }
    return steps;
  };
  const auto with = [](std::vector<Step> steps, Step last) {
    steps.push_back(std::move(last));
    return steps;
  };
  const auto in_session = [&](std::string prompt) {
    return std::vector<std::string>{"--session", id, "run", std::move(prompt)};
  };

  world.dialect().script(with(reads(10), say("Ten read")));
  world.kelvane(in_session("read ten parts"));
  world.expect_success("Ten read");

  world.dialect().script(with(reads(1), stream_error("")));
  world.kelvane(in_session("read one and fail"));
  world.dialect().script(with(reads(10), say("Ten more read")));
  world.kelvane(in_session("read ten more"));
  world.expect_success("Ten more read");

  ++round;
  world.dialect().script({call("bash", R"({"command":"echo started; sleep 30"})"), say("not reached")});
  world.interrupted(in_session("run something slow"), "tool output> bash stdout: started");

  for (int run = 0; run < 3; ++run) {
    world.dialect().script(with(reads(10), say("Read on")));
    world.kelvane(in_session("read on"));
    world.expect_success("Read on");
  }
  world.dialect().script(with(reads(7), say("Done at last")));
  world.kelvane(in_session("finish"));
  world.expect_success("Done at last");
  world.expect(round >= 60, "sixty rounds ran");
  world.expect(world.dialect().refused_for(Refused::History) == 0,
               "the server refused a history of the session");
  expect_clean(world);
}

// Past 400 events, consecutive requests of a session begin alike, so a
// server's prompt cache keeps holding: each prompt (tool definitions, then
// the messages) shares at least 90% of its bytes with the one before as a
// prefix.
TEST(ServiceRuns, ConsecutiveRequestsOfALongSessionShareTheirBeginning) {
  RowWorld world(Service::LlamaCpp);
  const session::SessionStore store(world.sessions_dir());
  const session::SessionHandle handle =
      store.create_session({.cwd = world.workspace(), .model = world.traits().model});
  std::vector<E> events;
  for (int i = 0; i < 260; ++i) {
    events.push_back(E::UserMessage{.content = "ask " + std::to_string(i), .trace = std::nullopt});
    events.push_back(E::AssistantMessage{.content = "answer " + std::to_string(i),
                                         .tool_calls = {},
                                         .protocol_recoveries = {},
                                         .finish_reason = std::string("stop"),
                                         .trace = std::nullopt});
  }
  handle.append_events_batch(std::move(events));
  const std::string id = handle.snapshot().id;
  std::vector<std::string> bodies;
  for (int turn = 0; turn < 4; ++turn) {
    world.dialect().script({say("reply " + std::to_string(turn))});
    world.kelvane({"--session", id, "run", "next " + std::to_string(turn)});
    world.expect_success("reply " + std::to_string(turn));
    // As a chat template lays the prompt out for the server's cache: the
    // tool definitions first, then the messages in order.
    const nlohmann::ordered_json body =
        nlohmann::ordered_json::parse(world.last_accepted_exchange().body, nullptr, false);
    bodies.push_back(body.is_object()
                         ? body.value("tools", nlohmann::ordered_json()).dump() + body["messages"].dump()
                         : std::string());
  }
  for (std::size_t i = 1; i < bodies.size(); ++i) {
    const std::string& a = bodies[i - 1];
    const std::string& b = bodies[i];
    std::size_t shared = 0;
    while (shared < a.size() && shared < b.size() && a[shared] == b[shared]) ++shared;
    world.expect(shared * 10 >= b.size() * 9, "request " + std::to_string(i + 1) + " shares " +
                                                  std::to_string(shared) + " of its " +
                                                  std::to_string(b.size()) + " bytes with the one before");
  }
  expect_clean(world);
}

// The hosted service (a catalogue with models at /v1/agent-capabilities)
// gets every chat request byte for byte as before: the recorded requests
// of a tool round trip, with the workspace's path and the tool's result
// masked.
TEST(ServiceRuns, TheHostedServiceGetsTheSameRequestBytes) {
  TempDir home;
  StandIn svc;
  hosted::serve_catalogue(svc);
  hosted::serve_remote_sessions(svc);
  const std::filesystem::path workspace = home.path() / "work";
  write_text(workspace / "notes.txt", "alpha\n");
  svc.on("POST", "/v1/chat/completions")
      .reply(hosted::calls("c1", "read_file", R"({"path":"notes.txt"})"))
      .reply(hosted::answer("done"));
  EnvMap env = home_environment(home.path());
  env["KELVANE_API_BASE_URL"] = svc.base_url();
  env["KELVANE_API_KEY"] = "k1";
  const BinaryResult r = run_kelvane({"run", "read"}, env, workspace);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  std::string sent;
  for (const RecordedRequest& request : svc.requests_to("POST", "/v1/chat/completions")) {
    // The body is compact JSON in the program's member order, so reading
    // and writing it back keeps every byte; then the workspace's path and
    // the tool result (whose text belongs to the tool) are masked.
    nlohmann::ordered_json body = nlohmann::ordered_json::parse(request.body);
    EXPECT_EQ(body.dump(), request.body);
    for (auto& message : body["messages"]) {
      if (message["role"] == "tool") message["content"] = "<tool result>";
      if (message["role"] != "system") continue;
      std::string text = message["content"];
      const auto at = text.find(workspace.string());
      if (at != std::string::npos) text.replace(at, workspace.string().size(), "<workspace>");
      message["content"] = text;
    }
    sent += body.dump() + "\n";
  }
  EXPECT_EQ(sent, read_text(std::filesystem::path(KELVANE_TEST_DATA_DIR) / "services" /
                            "hosted_chat_requests.jsonl"));
}

}  // namespace
}  // namespace kelvane::testing::dialects
