#pragma once
// A client pointed at a fresh stand-in service, for the tests that go
// through real HTTP.

#include <gtest/gtest.h>

#include <string>

#include "client/openai_client.hpp"
#include "client/service_kind.hpp"
#include "client/transport/chat_limits.hpp"
#include "client/transport/refused_parameters.hpp"
#include "config/runtime_config.hpp"
#include "error/error.hpp"
#include "support/errors.hpp"
#include "support/hosted_fixtures.hpp"
#include "support/stand_in.hpp"

namespace kelvane::client::testing {

inline config::RuntimeConfig settings_for(const std::string& base_url,
                                          std::uint64_t command_timeout_secs = 1) {
  config::RuntimeConfig cfg;
  cfg.api_base_url = base_url;
  cfg.api_key = "k1";
  cfg.model = "m1";
  cfg.command_timeout_secs = command_timeout_secs;
  return cfg;
}

class StandInClientTest : public ::testing::Test {
 protected:
  // A stand-in may get the port of an earlier test's: nothing the process
  // learned about that address carries over.
  StandInClientTest() {
    forget_service_kinds();
    forget_refused_parameters();
    forget_chat_limits();
  }

  OpenAiClient client(std::uint64_t command_timeout_secs = 1, ClientTuning tuning = fast_tuning()) {
    return OpenAiClient(settings_for(svc_.base_url(), command_timeout_secs), tuning);
  }
  static ClientTuning fast_tuning() {
    ClientTuning t;
    t.push_retry_step = std::chrono::milliseconds(20);
    return t;
  }

  kelvane::testing::StandIn svc_;
};

using kelvane::testing::error_of;

}  // namespace kelvane::client::testing
