#include "controller/model_readiness.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client/openai_client.hpp"
#include "support/catalogue_entries.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/hosted_fixtures.hpp"
#include "support/stand_in.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::controller {
namespace {

using kelvane::testing::busy;
using kelvane::testing::chat_only;
using kelvane::testing::error_of;
using kelvane::testing::ready;
using kelvane::testing::StandIn;
using kelvane::testing::TempDir;

// The trailing slash shows up in the expected texts, so this value and the URL spelled out in the
// two message helpers have to change together.
constexpr const char* kBase = "https://api.example/";

// Leaves every capability field at its default, which the check reads as "no metadata" rather than
// as "cannot chat". Such a model passes unless its node count is known to be zero.
protocol::ModelSummary without_flags(std::string id) {
  protocol::ModelSummary m;
  m.id = std::move(id);
  return m;
}

// Works on its own copy, so it can wrap any of the other builders without touching their result.
protocol::ModelSummary with_nodes(protocol::ModelSummary m, std::uint64_t nodes) {
  m.available_nodes = nodes;
  return m;
}

// One flag set is enough to count as metadata: the flags left unset then read as missing
// capabilities, and the model is refused.
protocol::ModelSummary embeddings_only(std::string id) {
  protocol::ModelSummary m = without_flags(std::move(id));
  m.supports_embeddings = true;
  return m;
}

protocol::ModelSummary tools_only(std::string id) {
  protocol::ModelSummary m = without_flags(std::move(id));
  m.supports_tools = true;
  return m;
}

// `detail` is a complete sentence without outer spaces; the spaces on both sides of it are added
// here.
std::string not_published(const std::string& model, const std::string& detail) {
  return "Kelvane could not start this turn because model '" + model +
         "' is not currently published by /v1/models at https://api.example/. " + detail +
         " Run `kelvane models` to inspect the current catalog.";
}

// Ends without a space because the tails appended to it, kNoneRunnable or runnable(), begin with
// one.
std::string incapable(const std::string& model) {
  return "Kelvane could not start this turn because model '" + model +
         "' is published by /v1/models at https://api.example/, but it does not currently advertise the "
         "chat+tool capabilities Kelvane needs.";
}

const std::string kNoneRunnable =
    " No runnable chat+tool models are currently advertised. Run `kelvane doctor` for readiness diagnostics.";

// `ids` is the finished list as it should print, such as "a, c", in catalogue order.
std::string runnable(const std::string& ids) {
  return " Runnable chat+tool models right now: " + ids +
         ". Run `kelvane models`, choose one in the TUI with Ctrl-T, or pass `--model <real-model-id>`.";
}

/// The check's message for `model`, or "" when it passes.
std::string readiness_message(const std::string& model, const std::vector<protocol::ModelSummary>& catalogue,
                              const std::filesystem::path& workspace) {
  try {
    ensure_model_catalog_supports_prompt(model, catalogue, kBase, workspace);
    return "";
  } catch (const Error& e) {
    // A chain of one means no context was wrapped around the refusal. The expectation is
    // non-fatal, so the text is still returned and compared by the caller.
    EXPECT_EQ(e.chain().size(), 1u) << "the guidance is the whole error";
    return e.what();
  }
}

// Each row is one verdict, with an empty message standing for a pass. The whole text is compared,
// so a row also fixes which alternatives are offered and in which order.
TEST(ModelReadiness, CatalogueVerdicts) {
  TempDir ws;
  struct Case {
    const char* name;
    std::string model;
    std::vector<protocol::ModelSummary> catalogue;
    std::string message;
  };
  // In the "chat without tools" row the catalogue holds m1, a, b and c. m1 is refused for lacking
  // tools, b is left out of the alternatives because it is busy, and "a, c" remains. Being busy
  // only keeps a model from being suggested: asked for by name, a busy m1 passes even with 0
  // nodes. The legacy id local-coder is treated as unpublished, both when requested and when the
  // advertised models are listed.
  const Case cases[] = {
      {"ready", "m1", {ready("m1")}, ""},
      {"busy and without nodes still passes", "m1", {with_nodes(busy("m1"), 0)}, ""},
      {"no capability metadata", "m1", {without_flags("m1")}, ""},
      {"no capability metadata and no nodes",
       "m1",
       {with_nodes(without_flags("m1"), 0)},
       incapable("m1") + kNoneRunnable},
      {"chat without tools",
       "m1",
       {chat_only("m1"), ready("a"), busy("b"), ready("c")},
       incapable("m1") + runnable("a, c")},
      {"embeddings only", "m1", {embeddings_only("m1")}, incapable("m1") + kNoneRunnable},
      {"tools without chat", "m1", {tools_only("m1"), busy("b")}, incapable("m1") + kNoneRunnable},
      {"the refused model is never an alternative",
       "m1",
       {chat_only("m1"), chat_only("m1"), ready("z")},
       incapable("m1") + runnable("z")},
      {"empty catalogue", "m1", {}, not_published("m1", "No public models are currently advertised.")},
      {"only the legacy model",
       "local-coder",
       {ready("local-coder")},
       not_published("local-coder", "No public models are currently advertised.")},
      {"legacy model asked for",
       "local-coder",
       {ready("local-coder"), ready("a"), chat_only("b")},
       not_published("local-coder", "Advertised public models: a, b.")},
      {"letter case differs", "M1", {ready("m1")}, not_published("M1", "Advertised public models: m1.")},
      {"first entry of an id decides", "m1", {ready("m1"), chat_only("m1")}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readiness_message(c.model, c.catalogue, ws.path()), c.message);
  }
}

// The fallback hint is searched for from the workspace upwards, and the closest script wins. The
// steps build on one another in the same tree, so their order matters.
TEST(ModelReadiness, RepoLocalFallbackNearestFirst) {
  TempDir tmp;
  const std::filesystem::path ws = tmp.path() / "repo" / "crates" / "core";
  std::filesystem::create_directories(ws);
  const std::vector<protocol::ModelSummary> refused = {chat_only("m1")};
  const std::string base = incapable("m1") + kNoneRunnable;
  // With no script anywhere in the tree yet, this is the baseline that the later messages extend.
  EXPECT_EQ(readiness_message("m1", refused, ws), base);

  // A directory of that name is no script.
  std::filesystem::create_directories(ws / "scripts" / "kelvane-local.sh");
  EXPECT_EQ(readiness_message("m1", refused, ws), base);

  // Two levels above the workspace. The directory created in the step before still sits at the
  // nearer place, so this also shows that the search passes over it and goes on upwards.
  const std::filesystem::path higher = tmp.path() / "repo" / "scripts" / "kelvane-local.sh";
  kelvane::testing::write_text(higher, "#!/bin/sh\n");
  EXPECT_EQ(readiness_message("m1", refused, ws), base + " Repo-local fallback: `" + higher.string() + "`.");

  // The directory has to go first, since a symlink cannot be created under a name already taken.
  // The link then counts as a script because it leads to a regular file, and the message prints
  // the link's own path, not its target.
  std::filesystem::remove(ws / "scripts" / "kelvane-local.sh");
  std::filesystem::create_symlink(higher, ws / "scripts" / "kelvane-local.sh");
  const std::string nearest = (ws / "scripts" / "kelvane-local.sh").string();
  EXPECT_EQ(readiness_message("m1", refused, ws), base + " Repo-local fallback: `" + nearest + "`.");

  EXPECT_EQ(readiness_message("m2", refused, ws), not_published("m2", "Advertised public models: m1."))
      << "the not-published message has no fallback";
}

// The added slash makes the configured URL end as it is expected to print in the refusal. The key
// is checked again in the header of the model list request.
config::RuntimeConfig readiness_settings(const StandIn& svc, std::string model) {
  config::RuntimeConfig cfg;
  cfg.api_base_url = svc.base_url() + "/";
  cfg.api_key = "k1";
  cfg.model = std::move(model);
  return cfg;
}

// Four different answers count as "no capabilities known": 404, 405, an empty model list and an
// empty object. In each the model list must be asked instead. Its m1 advertises chat but not
// tools, so the refusal itself proves that the list was read and judged.
TEST(ModelReadiness, PreflightAsksTheModelListWhenCapabilitiesSayNothing) {
  struct Case {
    const char* name;
    kelvane::testing::Reply capabilities;
  } cases[] = {
      {"404", kelvane::testing::Reply::status(404)},
      {"405", kelvane::testing::Reply::json(405, R"({"error":"no"})")},
      {"no models", kelvane::testing::Reply::json(200, R"({"default_model":"x","models":[]})")},
      {"empty answer", kelvane::testing::Reply::json(200, "{}")},
  };
  TempDir ws;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn svc;
    svc.on("GET", "/v1/agent-capabilities").reply(c.capabilities);
    svc.on("GET", "/v1/models").json(200, R"({"data":[{"id":"m1","supports_chat":true}]})");
    const config::RuntimeConfig cfg = readiness_settings(svc, "m1");
    const Error e = error_of([&] { check_selected_model_ready(client::OpenAiClient(cfg), cfg, ws.path()); });
    EXPECT_EQ(std::string(e.what()),
              "Kelvane could not start this turn because model 'm1' is published by /v1/models at " +
                  cfg.api_base_url +
                  ", but it does not currently advertise the chat+tool capabilities Kelvane needs." +
                  kNoneRunnable);
    EXPECT_EQ(svc.count("GET", "/v1/models"), 1u);
    const auto requests = svc.requests();
    // Fatal, because the next lines index both entries.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/v1/agent-capabilities");
    EXPECT_EQ(requests[1].header("x-api-key"), "k1");
  }
}

// The call has no expectation around it: a refusal would throw and fail the test. The zero count
// then shows that a usable capability answer makes the second request unnecessary.
TEST(ModelReadiness, PreflightPassesOnTheCapabilitiesAlone) {
  StandIn svc;
  kelvane::testing::hosted::serve_catalogue(svc, "m1");
  const config::RuntimeConfig cfg = readiness_settings(svc, "m1");
  TempDir ws;
  check_selected_model_ready(client::OpenAiClient(cfg), cfg, ws.path());
  EXPECT_EQ(svc.count("GET", "/v1/models"), 0u);
}

TEST(ModelReadiness, PreflightCatalogueFailures) {
  TempDir ws;
  {
    StandIn svc;
    svc.on("GET", "/v1/agent-capabilities").text(500, " boom \n");
    const config::RuntimeConfig cfg = readiness_settings(svc, "m1");
    const Error e = error_of([&] { check_selected_model_ready(client::OpenAiClient(cfg), cfg, ws.path()); });
    // The chain runs from the outermost context to the cause. The body " boom \n" arrives trimmed
    // in the cause.
    EXPECT_EQ(e.chain(),
              (std::vector<std::string>{"load model catalog for Kelvane readiness preflight",
                                        "agent capability lookup failed with 500 Internal Server Error: "
                                        "boom"}));
    EXPECT_EQ(svc.count("GET", "/v1/models"), 0u) << "a failed capability lookup does not fall back";
  }
  {
    // A plain server's list that cannot be read is advisory: the turn goes
    // on with the configured model.
    StandIn svc;
    svc.on("GET", "/v1/agent-capabilities").status(404);
    // Valid JSON with status 200, but `data` is a number where a list is needed.
    svc.on("GET", "/v1/models").json(200, R"({"data":7})");
    const config::RuntimeConfig cfg = readiness_settings(svc, "m1");
    // Returning without a throw is the result under test; the count below confirms that the list
    // was really requested.
    check_selected_model_ready(client::OpenAiClient(cfg), cfg, ws.path());
    EXPECT_EQ(svc.count("GET", "/v1/models"), 1u);
  }
  {
    // A refused key is not.
    StandIn svc;
    svc.on("GET", "/v1/agent-capabilities").status(404);
    // Differs from the block before in the status: an authorization failure stops the turn, and
    // the response body is quoted unparsed in the cause.
    svc.on("GET", "/v1/models").json(401, R"({"error":{"message":"bad key"}})");
    const config::RuntimeConfig cfg = readiness_settings(svc, "m1");
    const Error e = error_of([&] { check_selected_model_ready(client::OpenAiClient(cfg), cfg, ws.path()); });
    EXPECT_EQ(e.chain(),
              (std::vector<std::string>{
                  "load model catalog for Kelvane readiness preflight",
                  R"(model lookup failed with 401 Unauthorized: {"error":{"message":"bad key"}})"}));
  }
}

}  // namespace
}  // namespace kelvane::controller
