// A turn whose chat request fails keeps the failure's causes: the front
// ends show why ("POST <url>" alone does not say), and the scope ends with
// the whole chain.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "approval/approval_handler.hpp"
#include "client/openai_client.hpp"
#include "client/service_catalog.hpp"
#include "config/runtime_config.hpp"
#include "controller/controller.hpp"
#include "controller/runtime_event.hpp"
#include "session/store/session_store.hpp"
#include "support/hosted_fixtures.hpp"
#include "support/stand_in.hpp"
#include "support/temp_dir.hpp"
#include "task/channel.hpp"

namespace kelvane::controller {
namespace {

TEST(FailedChatRequest, ShowsTheConnectionsOwnReasonAfterTheRequest) {
  kelvane::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "work");
  kelvane::testing::StandIn svc;
  kelvane::testing::hosted::serve_catalogue(svc);
  config::RuntimeConfig cfg;
  cfg.api_base_url = svc.base_url();
  cfg.api_key = "k1";
  cfg.model = "m1";
  cfg.shell = "/bin/bash";
  cfg.paths.state_db_path = dir.path() / "state.sqlite";
  cfg.paths.skills_dir = dir.path() / "skills";
  cfg.paths.repo_profiles_dir = dir.path() / "profiles";
  // The catalogue is known to the process; then the server goes away, so
  // that the chat request itself cannot connect.
  (void)client::OpenAiClient(cfg).service_catalog();
  svc.stop();

  const session::SessionStore store(dir.path() / "sessions");
  const session::SessionHandle session =
      store.create_session({.cwd = dir.path() / "work", .model = "m1", .api_base_url = cfg.api_base_url});
  auto [sender, receiver] = task::channel<RuntimeEvent>();
  approval::AllowAllApprover approver;
  std::optional<Error> failure;
  try {
    Controller(cfg).run_prompt(session, "hello", sender, approver);
  } catch (const Error& e) {
    failure = e;
  }
  sender = {};
  ASSERT_TRUE(failure);
  const std::string request = "POST " + svc.base_url() + "/v1/chat/completions";
  ASSERT_GE(failure->chain().size(), 2u) << failure->full_text();
  EXPECT_EQ(failure->chain().front(), request);

  std::optional<RuntimeEvent> error;
  while (auto next = receiver.try_recv().value) {
    if (std::holds_alternative<RuntimeEvent::Error>(next->value)) error = std::move(*next);
  }
  ASSERT_TRUE(error);
  const auto& event = std::get<RuntimeEvent::Error>(error->value);
  EXPECT_EQ(event.message, request);
  EXPECT_EQ(event.causes, failure->causes());
  EXPECT_EQ(error->render_cli(), "error> " + failure->full_text());
}

}  // namespace
}  // namespace kelvane::controller
