// End to end: `kelvane run` against stand-ins that answer as plain
// OpenAI-compatible servers do (LM Studio, vLLM, Ollama, Together, Gemini,
// Anthropic): what they are sent, the base URLs as each documents them, and
// a catalogue that is advisory.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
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
using kelvane::testing::Reply;
using kelvane::testing::StandIn;
using namespace std::chrono_literals;

// Counts matches that do not overlap, since each search resumes behind the last match. The part
// must not be empty: the search would then never move on.
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// LM Studio answers every route it does not know with 200 and this body.
nlohmann::json lm_studio_unknown_route(std::string_view path) {
  // The status is 200 although the body is an error, so a client cannot tell from the status alone
  // that the route does not exist.
  return {{"error", "Unexpected endpoint or method. (GET " + std::string(path) + ")"}};
}

class PlainServerRunTest : public ::testing::Test {
 protected:
  // The workspace must exist before the first call, because it is the working directory the binary
  // is started in. The temporary home is a member and so is already there when this body runs.
  PlainServerRunTest() { std::filesystem::create_directories(workspace()); }

  std::filesystem::path workspace() const { return home_.path() / "work"; }

  // Starts the binary with nothing but the base URL and a key in its environment. A test that
  // needs a model passes it as an argument, and one that needs other settings writes the config
  // file first.
  BinaryResult kelvane(const std::string& base_url, const std::vector<std::string>& args) {
    testing::EnvMap env = testing::home_environment(home_.path());
    env["KELVANE_API_BASE_URL"] = base_url;
    env["KELVANE_API_KEY"] = "lm-studio";
    return testing::run_kelvane(args, env, workspace());
  }
  BinaryResult run(const std::string& base_url, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"run"};
    args.insert(args.end(), extra.begin(), extra.end());
    // The prompt goes last, behind any extra options.
    args.emplace_back("hello");
    return kelvane(base_url, args);
  }
  void write_config(const std::string& toml) const {
    const std::filesystem::path dir = home_.path() / ".config" / "kelvane";
    std::filesystem::create_directories(dir);
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before the binary reads it.
    std::ofstream(dir / "config.toml") << toml;
  }

  // Lists the requests as "METHOD path" in the order they came in. Comparing the whole list
  // catches an extra, missing or misplaced request alike.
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
  // The run has to see from the body that this is no capabilities catalogue and go on to
  // /v1/models.
  svc.on("GET", "/v1/agent-capabilities").json(200, lm_studio_unknown_route("/v1/agent-capabilities"));
  svc.on("GET", "/v1/models")
      .json(200, R"({"object":"list","data":[{"id":"qwen2.5-coder-7b","object":"model"}]})");
  svc.on("POST", "/v1/chat/completions").reply(hosted::answer("Hello there"));
  // Any other POST would be answered with 200 and so seem to succeed. A registration or push would
  // therefore cause no error, and only the exact list of paths below would show it.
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
    // Only the expected paths use the trimmed root; the binary gets the base path as written. For
    // "/v1beta/openai/" the list must be asked for at "/v1beta/openai/models", with no doubled
    // slash and no further "/v1".
    std::string root = c.base_path;
    while (root.ends_with('/')) root.pop_back();
    // Like Gemini, a 404 page for anything else.
    svc.on("GET", root + "/models").json(200, R"({"data":[{"id":"m1"}]})");
    svc.on("POST", root + "/chat/completions").reply(hosted::answer("rooted"));
    const BinaryResult r = run(svc.base_url() + c.base_path);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("assistant> rooted"), std::string::npos) << r.out;
    // The capabilities catalogue is looked for under the same root, and its absence does not stop
    // the run.
    EXPECT_EQ(paths_of(svc),
              (std::vector<std::string>{"GET " + root + "/agent-capabilities", "GET " + root + "/models",
                                        "POST " + root + "/chat/completions"}));
  }
}

// A plain server's list is advisory: the model asked for is the one used,
// with one warning that says what the list showed.
TEST_F(PlainServerRunTest, AModelTheListDoesNotNameGoesOnAsConfiguredWithOneWarning) {
  struct Case {
    const char* name;
    Reply models;
    std::string model;
    std::string found;
  };
  // Used both as the reply and inside the expected warning, because the server's own body must be
  // quoted there unchanged.
  const std::string anthropic =
      R"({"type":"error","error":{"type":"invalid_request_error","message":"anthropic-version: header is required"}})";
  // The first three lists can be read but lack the model; the last two cannot be used at all, one
  // refused with 400 and one with a number where the array should be. For that last case only the
  // start of the parse error is fixed, as the rest is the parser's wording.
  const Case cases[] = {
      {"Ollama lists the tagged name",
       Reply::json(200, R"({"object":"list","data":[{"id":"qwen2.5-coder:latest","object":"model"}]})"),
       "qwen2.5-coder",
       "is not listed by {base} (listed: qwen2.5-coder:latest); going on with it as configured"},
      {"Azure lists base models, not deployments",
       Reply::json(200, R"({"data":[{"id":"gpt-4o","object":"model"}],"object":"list"})"), "my-deployment",
       "is not listed by {base} (listed: gpt-4o); going on with it as configured"},
      {"Together's bare list", Reply::json(200, R"([{"id":"other","object":"model","context_length":8192}])"),
       "meta-llama/Llama-3.3-70B", "is not listed by {base} (listed: other); going on with it as configured"},
      {"Anthropic's header-guarded list", Reply::json(400, anthropic), "claude-sonnet-4",
       "could not be read (model lookup failed with 400 Bad Request: " + anthropic +
           "); going on with model 'claude-sonnet-4' as configured"},
      {"a list that cannot be read", Reply::json(200, R"({"data":7})"), "m1",
       "could not be read (parse model list: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn svc;
    svc.on("GET", "/v1/models").reply(c.models);
    svc.on("POST", "/v1/chat/completions").reply(hosted::answer("went on"));
    const BinaryResult r = run(svc.base_url(), {"--model", c.model});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("assistant> went on"), std::string::npos) << r.out;
    const auto chats = svc.requests_to("POST", "/v1/chat/completions");
    ASSERT_EQ(chats.size(), 1u);
    // The id goes out exactly as asked for: "qwen2.5-coder" is not replaced by the listed
    // "qwen2.5-coder:latest".
    EXPECT_EQ(chats[0].json()["model"], c.model);
    std::string found = c.found;
    // The placeholder is 6 characters long. No case holds it more than once, so a single
    // replacement is enough, and a text without it stays as it is.
    if (const auto at = found.find("{base}"); at != std::string::npos) found.replace(at, 6, svc.base_url());
    EXPECT_EQ(occurrences(r.out, found), 1u) << r.out;
    // Together with the check above this means that the expected warning is the only one.
    EXPECT_EQ(occurrences(r.out, "WARN"), 1u) << r.out;
  }
}

// A refused key is no catalogue to go on without.
TEST_F(PlainServerRunTest, AModelListThatRefusesTheKeyEndsTheRun) {
  // These two differ from the 400 in the test above, which only causes a warning: a refused key
  // would fail the chat as well, so the run ends at the list.
  for (const int status : {401, 403}) {
    SCOPED_TRACE(status);
    StandIn svc;
    svc.on("GET", "/v1/models").json(status, R"({"error":{"message":"Incorrect API key provided"}})");
    const BinaryResult r = run(svc.base_url(), {"--model", "m1"});
    EXPECT_NE(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("model lookup failed with " + std::to_string(status)), std::string::npos) << r.err;
    // Naming a model with `--model` does not get round the refusal; no chat is sent.
    EXPECT_EQ(svc.count("POST", "/v1/chat/completions"), 0u);
  }
}

// The window and output limit an entry of /v1/models states bound the
// turn as a hosted catalogue entry's do.
TEST_F(PlainServerRunTest, TheLimitsAListEntryStatesBoundTheTurn) {
  {
    // The output limit sits one level down, in top_provider, and must come out as the chat's
    // max_tokens: 1234. The window of 100000 leaves ample room for the short prompt.
    SCOPED_TRACE("OpenRouter's context_length and top_provider");
    StandIn svc;
    svc.on("GET", "/api/v1/models")
        .json(200, R"({"data":[{"id":"m1","context_length":100000,)"
                   R"("top_provider":{"context_length":100000,"max_completion_tokens":1234}}]})");
    svc.on("POST", "/api/v1/chat/completions").reply(hosted::answer("fits"));
    const BinaryResult r = run(svc.base_url() + "/api/v1");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(svc.requests_to("POST", "/api/v1/chat/completions").at(0).json()["max_tokens"], 1234);
  }
  // Each list states a window of 10 tokens under a different key or in a different shape. That is
  // too small even for "hello" with what is sent around it, so a limit that was read shows as a
  // refusal.
  const std::pair<const char*, std::string> small_windows[] = {
      {"vLLM's max_model_len",
       R"({"object":"list","data":[{"id":"m1","object":"model","max_model_len":10}]})"},
      {"Groq's context_window", R"({"data":[{"id":"m1","context_window":10,"max_completion_tokens":5}]})"},
      {"llama.cpp's meta.n_ctx", R"({"data":[{"id":"m1","owned_by":"llamacpp","meta":{"n_ctx":10}}]})"},
      {"Together's bare list", R"([{"id":"m1","context_length":10}])"},
  };
  for (const auto& [name, list] : small_windows) {
    SCOPED_TRACE(name);
    StandIn svc;
    svc.on("GET", "/v1/models").json(200, list);
    // The route exists so that a run which overlooked the limit would succeed and then fail the
    // exit code check below.
    svc.on("POST", "/v1/chat/completions").reply(hosted::answer("never"));
    const BinaryResult r = run(svc.base_url());
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("error> Chat history is too large"), std::string::npos) << r.out;
  }
}

// The catalogue requests take the usual waits, and status says why the
// catalogue is unavailable.
TEST_F(PlainServerRunTest, StatusGivesUpOnAServerThatNeverAnswersAndSaysWhy) {
  // The wait is cut to one second while the reply is held back for thirty, so the timeout comes
  // first by a wide margin.
  write_config("command_timeout_secs = 1\n");
  StandIn svc;
  // The body is a valid catalogue, so the delay is the only thing that can make it unavailable.
  svc.on("GET", "/v1/agent-capabilities").json(200, hosted::agent_capabilities("m1")).delay_head(30s);
  const BinaryResult r = kelvane(svc.base_url(), {"status"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  // The reason names the full URL and the stage that was waited for, here the response head.
  EXPECT_NE(r.out.find("\nCatalog: unavailable (GET " + svc.base_url() +
                       "/v1/agent-capabilities: timed out waiting for the response head)\n"),
            std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace kelvane::app
