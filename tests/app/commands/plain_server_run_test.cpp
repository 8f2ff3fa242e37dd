// End to end: `kelvane run` against stand-ins that answer as plain
// OpenAI-compatible servers do (LM Studio, vLLM, Ollama, Together, Gemini,
// Anthropic): what they are sent, the base URLs as each documents them, and
// a catalogue that is advisory.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "support/hosted_fixtures.hpp"
#include "support/run_binary.hpp"
#include "support/stand_in.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::app {
namespace {

namespace hosted = kelvane::testing::hosted;
using kelvane::testing::BinaryResult;
using kelvane::testing::StandIn;

// LM Studio answers every route it does not know with 200 and this body.
nlohmann::json lm_studio_unknown_route(std::string_view path) {
  return {{"error", "Unexpected endpoint or method. (GET " + std::string(path) + ")"}};
}

class PlainServerRunTest : public ::testing::Test {
 protected:
  PlainServerRunTest() { std::filesystem::create_directories(workspace()); }

  std::filesystem::path workspace() const { return home_.path() / "work"; }

  BinaryResult run(const std::string& base_url, std::vector<std::string> extra = {}) {
    testing::EnvMap env = testing::home_environment(home_.path());
    env["KELVANE_API_BASE_URL"] = base_url;
    env["KELVANE_API_KEY"] = "lm-studio";
    std::vector<std::string> args = {"run"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.emplace_back("hello");
    return testing::run_kelvane(args, env, workspace());
  }

  static std::vector<std::string> paths_of(const StandIn& svc) {
    std::vector<std::string> paths;
    for (const auto& request : svc.requests()) paths.push_back(request.method + " " + request.path);
    return paths;
  }

  testing::TempDir home_;
};

// The catalogue is asked once, the session stays local: no registration,
// no pushes, and no warning about either.
TEST_F(PlainServerRunTest, APlainServerIsAskedForItsModelsOnceAndSentOnlyTheChat) {
  StandIn svc;
  svc.on("GET", "/v1/agent-capabilities").json(200, lm_studio_unknown_route("/v1/agent-capabilities"));
  svc.on("GET", "/v1/models")
      .json(200, R"({"object":"list","data":[{"id":"qwen2.5-coder-7b","object":"model"}]})");
  svc.on("POST", "/v1/chat/completions").reply(hosted::answer("Hello there"));
  svc.on("POST", "/v1/*").json(200, lm_studio_unknown_route("/v1/kelvane/sessions"));
  const BinaryResult r = run(svc.base_url());
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("assistant> Hello there"), std::string::npos) << r.out;
  EXPECT_EQ(paths_of(svc), (std::vector<std::string>{"GET /v1/agent-capabilities", "GET /v1/models",
                                                     "POST /v1/chat/completions"}))
      << r.out;
  EXPECT_EQ(r.out.find("WARN"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("WARN"), std::string::npos) << r.err;
}

// A base URL whose path names the API version is the API root: the
// service's paths follow it as its documentation gives them.
TEST_F(PlainServerRunTest, ABaseUrlWithAVersionSegmentIsTheApiRoot) {
  struct Case {
    const char* name;
    std::string base_path;
  };
  const Case cases[] = {
      {"vLLM pasted with /v1", "/v1"},
      {"Gemini", "/v1beta/openai/"},
      {"OpenRouter", "/api/v1"},
      {"Zhipu", "/api/paas/v4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn svc;
    std::string root = c.base_path;
    while (root.ends_with('/')) root.pop_back();
    // Like Gemini, a 404 page for anything else.
    svc.on("GET", root + "/models").json(200, R"({"data":[{"id":"m1"}]})");
    svc.on("POST", root + "/chat/completions").reply(hosted::answer("rooted"));
    const BinaryResult r = run(svc.base_url() + c.base_path);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("assistant> rooted"), std::string::npos) << r.out;
    EXPECT_EQ(paths_of(svc),
              (std::vector<std::string>{"GET " + root + "/agent-capabilities", "GET " + root + "/models",
                                        "POST " + root + "/chat/completions"}));
  }
}

}  // namespace
}  // namespace kelvane::app
