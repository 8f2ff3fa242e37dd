// Long sessions through the controller against a plain OpenAI-compatible
// stand-in that holds every chat request to the strictest servers' rules
// (`strict_history_fault`): turns that fail, are interrupted or stop at the
// tool-loop limit, calls with every kind of id and unreadable arguments,
// and repair reissues; and the beginning that consecutive requests of a
// long session share.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "approval/approval_handler.hpp"
#include "client/openai_client.hpp"
#include "client/service_kind.hpp"
#include "config/runtime_config.hpp"
#include "controller/controller.hpp"
#include "controller/runtime_event.hpp"
#include "session/record/session_event.hpp"
#include "session/store/session_store.hpp"
#include "support/hosted_fixtures.hpp"
#include "support/stand_in.hpp"
#include "support/strict_history.hpp"
#include "support/temp_dir.hpp"
#include "task/channel.hpp"
#include "task/task.hpp"
#include "time/timestamp.hpp"

namespace kelvane::controller {
namespace {

namespace hosted = kelvane::testing::hosted;
using kelvane::testing::Reply;
using kelvane::testing::strict_history_fault;
using E = session::SessionEvent;
using R = RuntimeEvent;
using namespace std::chrono_literals;

constexpr std::string_view kStrictChatPath = "/v1/chat/completions";

nlohmann::json body_of(const nlohmann::json& messages) { return {{"messages", messages}}; }
nlohmann::json message(std::string_view role, std::string_view content) {
  return {{"role", role}, {"content", content}};
}
nlohmann::json calling(const std::vector<std::string>& ids, std::string_view arguments = R"({"path":"a"})") {
  nlohmann::json calls = nlohmann::json::array();
  for (const auto& id : ids)
    calls.push_back(
        {{"id", id}, {"type", "function"}, {"function", {{"name", "read_file"}, {"arguments", arguments}}}});
  return {{"role", "assistant"}, {"content", ""}, {"tool_calls", calls}};
}
nlohmann::json result(std::string_view id) {
  return {{"role", "tool"}, {"content", "out"}, {"tool_call_id", id}};
}

TEST(StrictHistory, RefusesWhatStrictServersRefuseAndAcceptsTheRest) {
  const auto system = message("system", "s");
  const auto user = message("user", "u");
  const auto answer = message("assistant", "a");
  const struct {
    const char* name;
    nlohmann::json messages;
    std::optional<std::string> fault;
  } cases[] = {
      {"a plain exchange", {system, user}, std::nullopt},
      {"a tool round trip",
       {system, user, calling({"a1B2c3D4e"}), result("a1B2c3D4e"), answer, user},
       std::nullopt},
      {"parallel results in another order",
       {user, calling({"aaaaaaaaa", "bbbbbbbbb"}), result("bbbbbbbbb"), result("aaaaaaaaa")},
       std::nullopt},
      {"user after tool",
       {system, user, calling({"a1B2c3D4e"}), result("a1B2c3D4e"), user},
       "Unexpected role 'user' after role 'tool' (message 4)"},
      {"user after user",
       {system, user, user},
       "After the optional system message, conversation roles must alternate "
       "user/assistant/user/assistant/... (message 2)"},
      {"an assistant first",
       {system, answer},
       "After the optional system message, conversation roles must alternate "
       "user/assistant/user/assistant/... (message 1)"},
      {"a late system message",
       {system, user, system},
       "Only user and assistant roles are supported, with the exception of an initial optional system "
       "message! (message 2)"},
      {"arguments that are a JSON string",
       {user, calling({"a1B2c3D4e"}, R"("{\"path\":")"), result("a1B2c3D4e")},
       "Unknown (built-in) filter 'items' for type String (message 1)"},
      {"empty arguments",
       {user, calling({"a1B2c3D4e"}, ""), result("a1B2c3D4e")},
       "Unknown (built-in) filter 'items' for type String (message 1)"},
      {"a 32-character id",
       {user, calling({"0123456789abcdef0123456789abcdef"}), result("0123456789abcdef0123456789abcdef")},
       "Tool call IDs should be alphanumeric strings with length 9! (message 1)"},
      {"an id with an underscore",
       {user, calling({"call_1234"}), result("call_1234")},
       "Tool call IDs should be alphanumeric strings with length 9! (message 1)"},
      {"a call without its result",
       {user, calling({"a1B2c3D4e"}), answer},
       "Not the same number of function calls and responses (message 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(strict_history_fault(body_of(c.messages)), c.fault);
  }
}

/// What the stand-in answers a chat request with, once the history passed.
struct Script {
  std::mutex mutex;
  std::deque<Reply> replies;
  std::vector<std::string> faults;
  /// Whether a request with a fault is refused (400) or only recorded.
  bool refuse = true;
};

class StrictSessionTest : public ::testing::Test {
 protected:
  StrictSessionTest()
      : store_(dir_.path() / "sessions"),
        session_(
            store_.create_session({.cwd = workspace(), .model = "m1", .api_base_url = svc_.base_url()})) {
    std::filesystem::create_directories(workspace());
    std::ofstream(workspace() / "a.txt") << "alpha\n";
    // A plain server: no catalogue of the hosted kind, a model list.
    svc_.on("GET", "/v1/agent-capabilities").json(404, R"({"error":{"message":"not found"}})");
    svc_.on("GET", "/v1/models").json(200, hosted::models_list("m1"));
    client::remember_service_kind(svc_.base_url(), client::ServiceKind::Plain);
    svc_.on("POST", std::string(kStrictChatPath))
        .handle([this](const kelvane::testing::RecordedRequest& request) {
          std::lock_guard lock(script_.mutex);
          if (auto fault = strict_history_fault(request.json())) {
            script_.faults.push_back(*fault);
            if (script_.refuse)
              return Reply::json(400, nlohmann::json{{"object", "error"},
                                                     {"message", *fault},
                                                     {"type", "invalid_request_message_order"},
                                                     {"code", "3230"}});
          }
          if (script_.replies.empty()) return hosted::answer("nothing scripted");
          Reply next = std::move(script_.replies.front());
          script_.replies.pop_front();
          return next;
        });
  }
  ~StrictSessionTest() override { client::forget_service_kinds(); }

  std::filesystem::path workspace() const { return dir_.path() / "work"; }

  config::RuntimeConfig settings() const {
    config::RuntimeConfig cfg;
    cfg.api_base_url = svc_.base_url();
    cfg.api_key = "k1";
    cfg.model = "m1";
    cfg.shell = "/bin/bash";
    cfg.safety_mode = config::SafetyMode::Autonomous;
    cfg.interaction_mode = config::InteractionMode::Apply;
    cfg.paths.state_db_path = dir_.path() / "state.sqlite";
    cfg.paths.skills_dir = dir_.path() / "skills";
    cfg.paths.repo_profiles_dir = dir_.path() / "profiles";
    return cfg;
  }

  void script(std::vector<Reply> replies) {
    std::lock_guard lock(script_.mutex);
    script_.replies.clear();
    for (auto& reply : replies) script_.replies.push_back(std::move(reply));
  }

  /// Runs one prompt to its end; true when it completed.
  bool run(const Controller& controller, std::string prompt) {
    auto [sender, receiver] = task::channel<RuntimeEvent>();
    approval::AllowAllApprover approver;
    try {
      controller.run_prompt(session_, std::move(prompt), sender, approver);
      return true;
    } catch (const Error&) {
      return false;
    }
  }

  /// Runs one prompt and stops it once its second model request has begun
  /// (its first pass's tools have run), as Ctrl-C in the interface does.
  void run_and_interrupt(const Controller& controller, std::string prompt) {
    auto [sender, receiver] = task::channel<RuntimeEvent>();
    auto turn = task::spawn([&, sender = sender](std::stop_token stop) {
      approval::AllowAllApprover approver;
      try {
        controller.run_prompt(session_, prompt, sender, approver, stop);
      } catch (const Error&) {
      }
    });
    sender = {};
    for (;;) {
      auto next = receiver.recv();
      ASSERT_TRUE(next.value);
      const auto* started = std::get_if<R::ModelRequestStarted>(&next.value->value);
      if (started != nullptr && started->iteration == 2) break;
    }
    turn.request_stop();
    turn.join();
    controller.record_shutdown_interrupt(session_);
  }

  std::vector<kelvane::testing::RecordedRequest> chat_requests() const {
    return svc_.requests_to("POST", kStrictChatPath);
  }

  kelvane::testing::TempDir dir_;
  kelvane::testing::StandIn svc_;
  session::SessionStore store_;
  session::SessionHandle session_;
  Script script_;
};

/// One reply with one `read_file` call: `id` as the server sends it (empty
/// for none) and `arguments` as its whole text, cut off when `finish` says
/// "length".
Reply read_call(std::string_view id, std::string_view arguments = R"({"path":"a.txt"})",
                std::string_view finish = "tool_calls") {
  return Reply::sse(
      {hosted::tool_call_start(0, id, "read_file", arguments), hosted::finish(finish), hosted::done()});
}

TEST_F(StrictSessionTest, EveryRequestOfASixtyRoundSessionWithFailedInterruptedAndStoppedTurnsIsAccepted) {
  client::ClientTuning tuning;
  // The tool-loop limit's 32 requests pass the start limiter quickly.
  tuning.rate_window = std::chrono::milliseconds(300);
  const Controller controller(settings(), tuning);
  // Ids as servers and models send them: llama-server's 32 characters,
  // another model's "call_" form, none at all, and a 9-character one that
  // the server uses again in every turn.
  const std::string ids[] = {"0123456789abcdef0123456789abcdef", "call_7", "", "a1B2c3D4e"};
  std::vector<std::string> outcomes;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string id = ids[round % 4];
    const std::string prompt = "round " + std::to_string(round);
    if (round == 12) {
      // Failed after its tools ran: the next request is refused.
      script({read_call(id), Reply::json(400, R"({"error":{"message":"bad request"}})")});
      EXPECT_FALSE(run(controller, prompt));
    } else if (round == 13) {
      // Failed before any reply.
      script({Reply::json(400, R"({"error":{"message":"bad request"}})")});
      EXPECT_FALSE(run(controller, prompt));
    } else if (round == 25) {
      script({read_call(id), Reply::sse({kelvane::testing::pause(20s), hosted::done()})});
      run_and_interrupt(controller, prompt);
    } else if (round == 38) {
      // The stand-in answers every pass with another call until the limit.
      std::vector<Reply> loop;
      for (int pass = 0; pass < 40; ++pass) loop.push_back(read_call(""));
      script(std::move(loop));
      EXPECT_FALSE(run(controller, prompt));
    } else if (round == 44) {
      // Unreadable arguments: cut off by the output limit, and empty.
      script({read_call(id, R"({"path":"a.t)", "length"), read_call("", ""), hosted::answer("done")});
      run(controller, prompt);
    } else if (round == 50) {
      // An empty reply is reissued with a repair text.
      script({Reply::sse({hosted::finish("stop"), hosted::done()}), hosted::answer("done")});
      EXPECT_TRUE(run(controller, prompt));
    } else {
      script({read_call(id), hosted::answer("done " + std::to_string(round))});
      EXPECT_TRUE(run(controller, prompt));
    }
  }
  std::lock_guard lock(script_.mutex);
  EXPECT_EQ(script_.faults, std::vector<std::string>{});
  const auto requests = chat_requests();
  EXPECT_GT(requests.size(), 140u);
  // The reissue carried its repair text in the leading system message.
  bool repaired = false;
  for (const auto& request : requests) {
    const std::string system = request.json()["messages"][0]["content"];
    repaired = repaired || system.ends_with(
                               "Do not restart already completed work unless the workspace "
                               "state requires it.");
  }
  EXPECT_TRUE(repaired);
  // The log keeps the ids the server sent.
  bool kept_long_id = false;
  for (const auto& event : session_.load_events()) {
    if (const auto* reply = std::get_if<E::AssistantMessage>(&event.value)) {
      for (const auto& call : reply->tool_calls) kept_long_id = kept_long_id || call.id == ids[0];
    }
  }
  EXPECT_TRUE(kept_long_id);
}

// Past 400 events, consecutive requests begin alike: a local server's
// prompt cache holds, instead of the whole prompt being processed again
// for every request.
TEST_F(StrictSessionTest, ConsecutiveRequestsPast400EventsShareTheirBeginning) {
  std::vector<E> seeded;
  const auto at = time::now_utc();
  for (int round = 0; round < 100; ++round) {
    const std::string id =
        "seed" + std::string(5 - std::to_string(round).size(), '0') + std::to_string(round);
    seeded.push_back(E::UserMessage{at, "question " + std::to_string(round), std::nullopt});
    seeded.push_back(E::AssistantMessage{
        at, "", {{id, "read_file", {{"path", "a.txt"}}}}, {}, std::string("tool_calls"), std::nullopt});
    seeded.push_back(E::ToolInvocation{at, id, "read_file", {{"path", "a.txt"}}, std::nullopt});
    seeded.push_back(E::ToolResult{at, id, "read_file", true, std::string(300, 'r'), std::nullopt});
    seeded.push_back(E::AssistantMessage{
        at, "answer " + std::to_string(round), {}, {}, std::string("stop"), std::nullopt});
  }
  session_.append_events_batch(std::move(seeded));
  {
    // Faults are counted below; what is measured here is the requests'
    // beginning.
    std::lock_guard lock(script_.mutex);
    script_.refuse = false;
  }

  client::ClientTuning tuning;
  tuning.rate_window = std::chrono::milliseconds(300);
  const Controller controller(settings(), tuning);
  for (int round = 0; round < 40; ++round) {
    script({read_call(""), hosted::answer("done " + std::to_string(round))});
    ASSERT_TRUE(run(controller, "round " + std::to_string(round)));
  }
  const auto requests = chat_requests();
  ASSERT_EQ(requests.size(), 80u);
  std::size_t shared = 0;
  std::size_t total = 0;
  for (std::size_t i = 1; i < requests.size(); ++i) {
    // The conversation, which a server's prompt cache holds; the tool
    // definitions after it in the body are the same in every request.
    const std::string before = requests[i - 1].json()["messages"].dump();
    const std::string now = requests[i].json()["messages"].dump();
    std::size_t common = 0;
    while (common < before.size() && common < now.size() && before[common] == now[common]) ++common;
    shared += common;
    total += now.size();
  }
  EXPECT_GE(static_cast<double>(shared), 0.9 * static_cast<double>(total))
      << shared << " of " << total << " bytes shared";
  std::lock_guard lock(script_.mutex);
  EXPECT_EQ(script_.faults, std::vector<std::string>{});
}

}  // namespace
}  // namespace kelvane::controller
