// End-to-end: status, models and config init against the stand-in service.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <fstream>

#include "config/app_paths.hpp"
#include "config/file_config.hpp"
#include "support/hosted_fixtures.hpp"
#include "support/run_binary.hpp"
#include "support/stand_in.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::app {
namespace {

using nlohmann::json;
using testing::BinaryResult;

// Builds a list entry that supports chat and tools, so only the node count decides its state: 2
// nodes make it runnable, 0 make it waiting.
json model(std::string id, bool ready = true) {
  json m = {
      {"id", id}, {"supports_chat", true}, {"supports_tools", true}, {"available_nodes", ready ? 2 : 0}};
  return m;
}

// The double braces make an object with the single key "data", which holds the entries as an
// array.
json models_body(std::vector<json> entries) { return {{"data", entries}}; }

class HostedCommandTest : public ::testing::Test {
 protected:
  BinaryResult kelvane(std::vector<std::string> args, testing::EnvMap extra = {}) {
    testing::EnvMap env = testing::home_environment(home_.path());
    env["KELVANE_API_BASE_URL"] = svc_.base_url();
    // The extra variables are applied last, so a test can override the home settings and the base
    // URL set above.
    for (auto& [k, v] : extra) env[k] = v;
    return testing::run_kelvane(args, env);
  }
  std::filesystem::path config_file() const { return home_.path() / ".config" / "kelvane" / "config.toml"; }
  std::string read_config() const {
    std::ifstream in(config_file());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testing::TempDir home_;
  testing::StandIn svc_;
};

TEST_F(HostedCommandTest, StatusReadyFromTheModelList) {
  svc_.on("GET", "/v1/models").json(200, models_body({model("coder-a"), model("coder-b", false)}));
  const BinaryResult r = kelvane({"status"}, {{"KELVANE_API_KEY", "sk-test"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The whole report is compared. Of the two entries coder-a has 2 nodes and coder-b has none,
  // hence 2 public, 1 runnable and 1 waiting. The base URL and the key both reach the binary
  // through its environment, which is the source the report names.
  EXPECT_EQ(r.out,
            "Status: ready\n"
            "API: " +
                svc_.base_url() +
                " (CLI or environment)\n"
                "API key: configured (CLI or environment)\n"
                "Model preference: auto\n"
                "Interaction mode: apply (built-in default)\n"
                "Theme: slate (built-in default)\n"
                "API key: accepted by the public model catalog\n"
                "Catalog: 2 public, 1 runnable, 1 waiting, 0 unsupported\n"
                "selected model: coder-a (auto); ready: 2 available node(s)\n");
  const auto requests = svc_.requests_to("GET", "/v1/models");
  // One request serves the key check, the counts and the model selection alike, and it carries the
  // key in the x-api-key header.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests.front().header("x-api-key"), "sk-test");
}

// A catalogue that answers but has nothing runnable is "limited", not broken, so the exit code
// stays 0 and the Selection line explains why.
TEST_F(HostedCommandTest, StatusLimitedWhenNothingCanRun) {
  svc_.on("GET", "/v1/models").json(200, models_body({model("coder-a", false)}));
  const BinaryResult r = kelvane({"status", "--api-key", "k"});
  EXPECT_EQ(r.exit_code, 0);
  // Searching backwards from position 0 can only match at the very start, so this tests for a
  // prefix.
  EXPECT_EQ(r.out.rfind("Status: limited\n", 0), 0u) << r.out;
  EXPECT_NE(
      r.out.find("\nSelection: Kelvane could not find a runnable chat+tool model in /v1/models.  Published "
                 "public models: coder-a (waiting: 0 available nodes) Run `kelvane models`"),
      std::string::npos)
      << r.out;
}

// Asking for a model by name is stricter than automatic choice: coder-a could run, yet the busy
// coder-b makes the status fail. The report goes to standard output even then, and standard error
// stays empty.
TEST_F(HostedCommandTest, StatusBrokenForABusyRequestedModelOrAFailedCatalogue) {
  svc_.on("GET", "/v1/models").json(200, models_body({model("coder-a"), model("coder-b", false)}));
  BinaryResult r = kelvane({"status", "--api-key", "k", "--model", "coder-b"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(
      r.out.find("Selection: Kelvane could not start with model 'coder-b'.  Current state: waiting: 0 "
                 "available nodes. Runnable alternatives right now: coder-a.\nRunnable models: coder-a\n"),
      std::string::npos)
      << r.out;

  testing::StandIn failing;
  failing.on("GET", "/v1/models").json(500, R"({"error":{"message":"down"}})");
  r = kelvane({"status", "--api-key", "k", "--api-base-url", failing.base_url()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("\nCatalog: unavailable ("), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("\nNext step: run `kelvane doctor` for detailed diagnostics.\n")) << r.out;
}

TEST_F(HostedCommandTest, ModelsFromTheCapabilitiesCatalogue) {
  testing::hosted::serve_catalogue(svc_, "m1");
  const BinaryResult r = kelvane({"models", "--api-key", "k"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Catalog: 1 public model(s), 1 runnable for Kelvane, 0 waiting for capacity, 0 "
                        "unsupported\n[default] ready       ",
                        0),
            0u)
      << r.out;
  // When the capabilities catalogue answers, the plain model list is not asked for at all.
  EXPECT_EQ(svc_.count("GET", "/v1/models"), 0u);
}

TEST_F(HostedCommandTest, ModelsFallBackToTheModelList) {
  json a = model("coder-a");
  a["display_name"] = "Coder A";
  a["max_output_tokens"] = 4096;
  // Three entries go in but 2 are counted, because the legacy id local-coder is left out. coder-b
  // has no display name, so its id is printed twice, and no output limit, so its row has no "out="
  // part.
  svc_.on("GET", "/v1/models").json(200, models_body({model("local-coder"), a, model("coder-b", false)}));
  const BinaryResult r = kelvane({"models", "--api-key", "k"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(
      r.out,
      "Catalog: 2 public model(s), 1 runnable for Kelvane, 1 waiting for capacity, 0 unsupported\n"
      "[       ] ready       Coder A (coder-a)  nodes=2  caps=chat,tools out=4096  ready: 2 available "
      "node(s)\n"
      "[       ] waiting     coder-b (coder-b)  nodes=0  caps=chat,tools  waiting: 0 available nodes\n");
  // The capabilities route was still tried, once, before the fallback.
  EXPECT_EQ(svc_.count("GET", "/v1/agent-capabilities"), 1u);
}

TEST_F(HostedCommandTest, ConfigInitWritesRefusesAndForces) {
  svc_.on("GET", "/v1/models").json(200, models_body({model("coder-a"), model("coder-b")}));
  // The spaces around the key are deliberate: the file must hold it trimmed, as "sk-1".
  BinaryResult r = kelvane({"config", "init", "--api-key", " sk-1 ", "--model", "coder-b"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Wrote " + config_file().string() + "\nSelected model: coder-b\n");
  const std::string first = read_config();
  EXPECT_NE(first.find("api_key = \"sk-1\"\n"), std::string::npos) << first;
  EXPECT_NE(first.find("model = \"coder-b\"\n"), std::string::npos);
  EXPECT_NE(first.find("api_base_url = \"" + svc_.base_url() + "\"\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(config_file().c_str(), &st), 0);
  // The file contains the API key, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  r = kelvane({"config", "init", "--api-key", "sk-2"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Kelvane failed.\n\nDetails: " + config_file().string() +
                       " already exists; rerun with --force to overwrite\n");
  EXPECT_EQ(read_config(), first);
  // One lookup for each `init` so far: the refused call had already asked for the catalogue before
  // it found the file in its way.
  EXPECT_EQ(svc_.count("GET", "/v1/models"), 2u);

  r = kelvane({"config", "init", "--api-key", "sk-2", "--force"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // `--force` starts afresh: the coder-b saved by the first call is not carried over, and with no
  // `--model` the automatic choice is coder-a.
  EXPECT_EQ(r.out, "Wrote " + config_file().string() + "\nSelected model: coder-a\n");
  EXPECT_NE(read_config().find("api_key = \"sk-2\"\n"), std::string::npos);
  // Nothing is left behind in the directory but the file itself.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(config_file().parent_path()))
    ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(HostedCommandTest, ConfigInitWithAnUnpublishedModelPrintsTheGuidanceAlone) {
  svc_.on("GET", "/v1/models").json(200, models_body({model("coder-a")}));
  const BinaryResult r = kelvane({"config", "init", "--api-key", "k", "--model", "nope"});
  EXPECT_EQ(r.exit_code, 1);
  // Guidance of this kind is printed as it stands, without the "Kelvane failed." heading and
  // "Details:" label that the refusal to overwrite gets.
  EXPECT_EQ(
      r.err,
      "Kelvane could not find model 'nope' in /v1/models.\n\nPublished public models: coder-a\nRun `kelvane "
      "models` to inspect the live catalog.\nRun `kelvane status` for a quick readiness check.\n");
  // The model is checked before anything is written, so a failed `init` leaves no half-made
  // configuration behind.
  EXPECT_FALSE(std::filesystem::exists(config_file()));
}

}  // namespace
}  // namespace kelvane::app
