// End to end: `kelvane doctor` with the built binary in a temporary home,
// against the stand-in service.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "config/runtime_config.hpp"
#include "support/files.hpp"
#include "support/kelvane_home.hpp"
#include "support/run_binary.hpp"
#include "support/stand_in.hpp"
#include "time/timestamp.hpp"

namespace kelvane::doctor {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::BinaryResult;
using kelvane::testing::EnvMap;
using nlohmann::json;
using ::testing::Contains;
using namespace std::chrono_literals;

// With the default two nodes the entry counts as runnable; zero nodes makes it published but
// waiting. Tests change single fields of the returned object to get other states.
json entry(std::string id, int nodes = 2) {
  return {{"id", id}, {"supports_chat", true}, {"supports_tools", true}, {"available_nodes", nodes}};
}

// The shape of a /v1/models answer, with the list under "data". The capabilities endpoint uses
// "models" instead, so this helper does not fit it. No entries give an empty array.
json catalogue(std::vector<json> entries) { return {{"data", entries}}; }

// A final line feed adds no empty element: "a\nb\n" gives "a" and "b". Tests rely on this when
// they index from the end to reach the verdict and the lines just before it.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Follows the verdict of a ready report. The verdict is therefore the second line from the end
// there, and the last line in a broken or degraded report.
constexpr std::string_view kSmokeHint =
    "Optional smoke: run `kelvane smoke` to verify the selected model can edit and check a temporary "
    "workspace.";

// GoogleTest makes a new fixture for each test, so no home or service answer leaks between tests.
// Within one test they persist across doctor() calls: a config file, a smoke file or a registered
// answer stays until it is removed or reset.
class DoctorCommandTest : public ::testing::Test {
 protected:
  /// `kelvane doctor` with `args`, in the home, with `extra` variables.
  BinaryResult doctor(std::vector<std::string> args = {}, const EnvMap& extra = {}) const {
    EnvMap env = kelvane::testing::home_environment(home_.path());
    // Assigned rather than inserted, so a variable in extra replaces one of the same name from the
    // home's environment.
    for (const auto& [name, value] : extra) env[name] = value;
    // The subcommand goes in front of the flags. The vector was taken by value, so the caller's
    // copy is unchanged.
    args.insert(args.begin(), "doctor");
    return kelvane::testing::run_kelvane(args, env, home_.path());
  }
  /// A user with the stand-in's address, a key and model "coder-a", all
  /// from the environment.
  EnvMap configured(std::string model = "coder-a") const {
    EnvMap env{{"KELVANE_API_BASE_URL", svc_.base_url()}, {"KELVANE_API_KEY", "sk-secret"}};
    // An empty model leaves the variable out instead of setting it to an empty string, which is
    // how a test gets a run with a key but no model.
    if (!model.empty()) env["KELVANE_MODEL"] = model;
    return env;
  }
  /// The catalogue lists `entries`, with no capabilities endpoint.
  void serve(std::vector<json> entries) {
    svc_.on("GET", "/v1/models").json(200, catalogue(std::move(entries)));
  }

  // A file here has no effect by itself: doctor has to be given the path by --smoke-status-path or
  // KELVANE_SMOKE_STATUS_PATH.
  stdfs::path smoke_file() const { return home_.path() / "smoke-status.json"; }
  void write_smoke(const json& status) const { kelvane::testing::write_text(smoke_file(), status.dump()); }
  /// A record of a complete, recent run against `model` and the stand-in.
  json smoke_record(std::string model = "coder-a") const {
    // The signature must name the same model and address as the run, which configured() provides
    // by default. The date lies far ahead so that the record does not go stale as the years pass;
    // its offset and fraction also exercise the printed form, ".250+02:00".
    return {{"model_signature", {{"model", model}, {"api_base_url", svc_.base_url()}}},
            {"completed_suites", {"apps", "concurrency"}},
            {"updated_at", "2099-01-01T00:00:00.25+02:00"}};
  }

  /// The whole report of a home without config.toml or repository
  /// profile: the settings lines, the local checks, then `tail`.
  std::string report_without_config(const std::string& settings, const std::string& tail) const {
    // The pieces are joined with nothing between them, so settings and tail must end each of their
    // lines with a line feed, and tail must bring the verdict. Callers compare the result with the
    // entire output, which makes the order of the checks part of what is tested.
    const auto& paths = home_.paths();
    return "[warn] config file is missing at " + paths.config_file.string() +
           ". `kelvane config init` will create it.\n" + settings +
           "[ok] Safety mode defaulting to 'autonomous' because no override was configured\n"
           "[ok] Reasoning mode defaulting to 'rlm_auto' because no override was configured\n"
           "[ok] Theme resolved to 'slate' from built-in default\n"
           "[ok] shell is available at /bin/bash\n"
           "[ok] session directory is writable at " +
           paths.sessions_dir.string() +
           "\n"
           "[warn] repo profile is missing; run `kelvane learn` for repo-smart guidance\n" +
           tail;
  }

  kelvane::testing::KelvaneHome home_;
  // Its address goes into both configured() and smoke_record(), so a record matches the run unless
  // a test changes one of them.
  kelvane::testing::StandIn svc_;
};

TEST_F(DoctorCommandTest, NothingConfiguredIsBroken) {
  const BinaryResult r = doctor();
  // A broken verdict exits with 1 but leaves stderr empty: the findings are the report, not an
  // error of the command.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "");
  // The comparison covers the whole output, so it also shows that without a key no catalogue line
  // appears between the local checks and the verdict.
  EXPECT_EQ(
      r.out,
      report_without_config(
          "[ok] API base URL resolved to '" + config::default_api_base_url() +
              "' from built-in default\n"
              "[fix] API key is missing. Provide it via CLI flags, environment variables, or kelvane config "
              "init\n"
              "[fix] Model is missing. Provide it via CLI flags, environment variables, or kelvane config "
              "init\n",
          "Doctor verdict: broken\n"));
  const auto& paths = home_.paths();
  // The probe went again; only the created directory stays.
  EXPECT_TRUE(stdfs::is_directory(paths.sessions_dir));
  EXPECT_TRUE(stdfs::is_empty(paths.sessions_dir));
  EXPECT_TRUE(svc_.requests().empty());
}

TEST_F(DoctorCommandTest, ACleanSetupIsReadyWithoutWritingTheKey) {
  // The second model has no nodes, so the report must tell published from runnable: 2 public, 1
  // runnable.
  serve({entry("coder-a"), entry("coder-b", 0)});
  const BinaryResult r = doctor({}, configured());
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            report_without_config(
                "[ok] API base URL resolved to '" + svc_.base_url() +
                    "' from CLI or environment\n"
                    "[ok] API key configured from CLI or environment\n"
                    "[ok] Model resolved to 'coder-a' from CLI or environment\n",
                "[ok] API key can access /v1/models; 2 public model(s), 1 currently runnable for Kelvane\n"
                "[ok] configured model 'coder-a' is runnable now (ready: 2 available node(s))\n"
                "Doctor verdict: ready\n" +
                    std::string(kSmokeHint) + "\n"));
  // The report says that a key is configured and where it came from, but must not print its value.
  EXPECT_EQ(r.out.find("sk-secret"), std::string::npos);
  const auto requests = svc_.requests_to("GET", "/v1/models");
  // An assertion that stops the test, because front() on an empty list is undefined.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests.front().header("x-api-key"), "sk-secret");
}

TEST_F(DoctorCommandTest, SettingsReportTheirSources) {
  // The values differ from the built-in defaults where the other reports show one, so a default
  // cannot be mistaken for the file's value. The safety mode is written "guarded" but reported as
  // "Guarded".
  home_.write_config("api_base_url = \"" + svc_.base_url() +
                     "\"\n"
                     "api_key = \"sk-file\"\n"
                     "model = \"coder-a\"\n"
                     "shell = \"/bin/sh\"\n"
                     "safety_mode = \"guarded\"\n"
                     "reasoning_mode = \"standard\"\n"
                     "theme = \"mono\"\n");
  serve({entry("coder-a")});
  // Must run before doctor: it stores the repository profile, without which the report would carry
  // the warning about a missing one.
  home_.kelvane({"learn"});
  // No variables from configured() are passed, so address, key and model have to come from the
  // file. The flag contradicts the file's reasoning mode "standard" and must win.
  const BinaryResult r = doctor({"--reasoning-mode", "rlm_force"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto lines = lines_of(r.out);
  for (const std::string& line : {
           "[ok] config file is present at " + home_.paths().config_file.string(),
           "[ok] API base URL resolved to '" + svc_.base_url() + "' from config file",
           std::string("[ok] API key configured from config file"),
           std::string("[ok] Model resolved to 'coder-a' from config file"),
           std::string("[ok] Safety mode resolved to 'Guarded' from config file"),
           std::string("[ok] Reasoning mode resolved to 'rlm_force' from CLI or environment"),
           std::string("[ok] Theme resolved to 'mono' from config file"),
           std::string("[ok] shell is available at /bin/sh"),
           std::string("[ok] repo profile is learned for the current workspace"),
       }) {
    EXPECT_THAT(lines, Contains(line));
  }
  // The key from the file is also the one sent, not just the one reported.
  EXPECT_EQ(svc_.requests_to("GET", "/v1/models").front().header("x-api-key"), "sk-file");
}

TEST_F(DoctorCommandTest, AnUnusableConfigFileEndsBeforeAnyLine) {
  const stdfs::path file = home_.paths().config_file;
  struct Case {
    const char* name;
    // Puts the unusable thing at the path. It runs after the path has been cleared.
    std::function<void()> arrange;
    std::string context;
  };
  const Case cases[] = {
      {"a directory in its place", [&] { stdfs::create_directories(file); }, "read " + file.string()},
      {"not TOML", [&] { kelvane::testing::write_text(file, "model = [\n"); }, "parse " + file.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before left. The first case leaves a directory, and a text file could
    // not be written over it; remove_all also accepts a path that does not exist.
    stdfs::remove_all(file);
    c.arrange();
    const BinaryResult r = doctor({}, configured());
    EXPECT_EQ(r.exit_code, 1);
    // The settings are read before the report starts, so a failure leaves stdout empty and the
    // message goes to stderr.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.context), std::string::npos) << r.err;
  }
  // Address, key and model were all set in the environment, so a request would have been possible;
  // the config error has to come first.
  EXPECT_TRUE(svc_.requests().empty());
}

// A single blank counts as a configured key in the report, but no HTTP client can be made from it.
// The run then ends with an error on stderr, after the lines already printed and without a
// verdict.
TEST_F(DoctorCommandTest, ABlankKeyCannotMakeAClient) {
  const BinaryResult r = doctor({"--api-key", " ", "--api-base-url", svc_.base_url(), "--model", "m"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(lines_of(r.out), Contains("[ok] API key configured from CLI or environment"));
  EXPECT_EQ(r.out.find("Doctor verdict"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("create doctor HTTP client"), std::string::npos) << r.err;
  EXPECT_TRUE(svc_.requests().empty());
}

TEST_F(DoctorCommandTest, CatalogueFindings) {
  json chat_only = entry("chat-only");
  chat_only["supports_tools"] = false;
  // Has two nodes by default, yet must be reported as waiting with "draining": the busy reason
  // outweighs the node count.
  json busy = entry("busy-one");
  busy["busy_reason"] = "draining";
  busy["queueable"] = true;
  struct Case {
    const char* name;
    std::vector<json> entries;
    std::string model;  // empty: none configured
    // Lines that must occur somewhere in the report. Their order and the lines around them are not
    // checked here.
    std::vector<std::string> lines;
    // The words after "Doctor verdict: ". The expected exit code is derived from them as well.
    std::string verdict;
    // The entries come from /v1/agent-capabilities (the hosted service)
    // instead of a plain server's /v1/models.
    bool hosted = false;
  };
  // The same unlisted model is a fix and a broken verdict on the hosted service, but a warning and
  // a ready verdict on a plain server. A model that is listed but unsupported or waiting gives the
  // middle verdict, since another model or more capacity can resolve it.
  const Case cases[] = {
      {"model not listed by the hosted service",
       {entry("coder-a"), entry("coder-b")},
       "nope",
       {"[ok] API key can access /v1/models; 2 public model(s), 2 currently runnable for Kelvane",
        "[fix] configured model 'nope' was not returned by /v1/models. Published public models: coder-a, "
        "coder-b"},
       "broken",
       true},
      // A plain server's list is advisory: turns go on with the model.
      {"model not listed by a plain server",
       {entry("coder-a"), entry("coder-b", 0)},
       "nope",
       {"[ok] API key can access /v1/models; 2 public model(s), 1 currently runnable for Kelvane",
        "[warn] configured model 'nope' was not returned by /v1/models. Published public models: coder-a, "
        "coder-b"},
       "ready"},
      {"empty catalogue of a plain server",
       {},
       "nope",
       {"[ok] API key can access /v1/models; 0 public model(s), 0 currently runnable for Kelvane",
        "[warn] configured model 'nope' was not returned by /v1/models. Published public models: none"},
       "ready"},
      {"published without tools",
       {chat_only, entry("coder-a")},
       "chat-only",
       {"[fix] configured model 'chat-only' is published but does not currently support Kelvane's chat+tool "
        "workload (unsupported: missing Kelvane chat+tool support). Runnable alternatives right now: "
        "coder-a."},
       "degraded but recoverable"},
      {"waiting for capacity, nothing else runnable",
       {entry("coder-b", 0)},
       "coder-b",
       {"[fix] configured model 'coder-b' is published but not runnable yet (waiting: 0 available nodes). No "
        "runnable alternatives are currently advertised. Run `kelvane doctor` again after capacity returns."},
       "degraded but recoverable"},
      {"busy",
       {busy, entry("coder-a")},
       "busy-one",
       {"[fix] configured model 'busy-one' is published but not runnable yet (waiting: draining). Runnable "
        "alternatives right now: coder-a."},
       "degraded but recoverable"},
      {"a key but no model: the catalogue is still read",
       {entry("coder-a")},
       "",
       {"[ok] API key can access /v1/models; 1 public model(s), 1 currently runnable for Kelvane",
        "[fix] Model is missing. Provide it via CLI flags, environment variables, or kelvane config init"},
       "broken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both endpoints are cleared in every round. A capabilities answer left over from the hosted
    // case would make the plain-server cases after it look hosted.
    svc_.reset("GET", "/v1/models");
    svc_.reset("GET", "/v1/agent-capabilities");
    if (c.hosted) {
      svc_.on("GET", "/v1/agent-capabilities").json(200, json{{"models", c.entries}});
    } else {
      serve(c.entries);
    }
    const BinaryResult r = doctor({}, configured(c.model));
    // A degraded verdict exits with 1 just as a broken one does, so a script can tell ready from
    // the rest but not those two apart.
    EXPECT_EQ(r.exit_code, c.verdict == "ready" ? 0 : 1);
    const auto lines = lines_of(r.out);
    for (const std::string& line : c.lines) EXPECT_THAT(lines, Contains(line)) << r.out;
    EXPECT_THAT(lines, Contains("Doctor verdict: " + c.verdict)) << r.out;
    // With no model there is nothing to look up in the catalogue, so no line may speak of a
    // configured model.
    if (c.model.empty()) {
      EXPECT_EQ(r.out.find("configured model"), std::string::npos);
    }
  }
}

TEST_F(DoctorCommandTest, AFailedCatalogueIsAHardFix) {
  // An answer of 500 still shows that the endpoint exists, so the service is treated as hosted and
  // the failure is a fix. A plain server's failing list gives a mere warning.
  svc_.on("GET", "/v1/agent-capabilities").json(500, R"({"error":{"message":"down"}})");
  BinaryResult r = doctor({}, configured());
  EXPECT_EQ(r.exit_code, 1);
  const auto lines = lines_of(r.out);
  // Guards the index below: size() is unsigned, so subtracting 2 from a shorter list would wrap
  // round to a huge number.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_THAT(lines[lines.size() - 2], ::testing::StartsWith("[fix] /v1/models lookup failed: "));
  EXPECT_EQ(lines.back(), "Doctor verdict: broken");

  std::string unreachable;
  {
    // Lives just for this block. Its address is copied out first, so the next run is pointed at a
    // server that no longer exists.
    kelvane::testing::StandIn gone;
    unreachable = gone.base_url();
  }
  EnvMap env = configured();
  env["KELVANE_API_BASE_URL"] = unreachable;
  // The finding speaks of a /v1/models lookup, but the request named after it is the one to
  // /v1/agent-capabilities, which is tried first.
  r = doctor({}, env);
  EXPECT_EQ(r.exit_code, 1);
  // The failure's own cause follows the request it ended.
  EXPECT_THAT(lines_of(r.out), Contains(::testing::StartsWith("[fix] /v1/models lookup failed: GET " +
                                                              unreachable + "/v1/agent-capabilities: ")))
      << r.out;
}

TEST_F(DoctorCommandTest, APlainServersFailedListIsAWarningButARefusedKeyIsAFix) {
  // No /v1/agent-capabilities: a plain server, whose turns go on with the
  // configured model when its list fails.
  svc_.on("GET", "/v1/models").json(500, R"({"error":{"message":"list is down"}})");
  // The catalogue failure alone does not spoil the verdict here; the server's own message must
  // still reach the user in the warning.
  BinaryResult r = doctor({}, configured());
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_THAT(lines_of(r.out),
              Contains(::testing::AllOf(::testing::StartsWith("[warn] /v1/models lookup failed: "),
                                        ::testing::HasSubstr("list is down"))))
      << r.out;
  EXPECT_THAT(lines_of(r.out), Contains("Doctor verdict: ready"));

  // Drops the 500 answer so that the same endpoint can now refuse the key. A refused key would
  // also stop the turns themselves, so it counts as a fix even on a plain server.
  svc_.reset("GET", "/v1/models");
  svc_.on("GET", "/v1/models").json(401, R"({"error":{"message":"bad key"}})");
  r = doctor({}, configured());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(lines_of(r.out), Contains(::testing::StartsWith("[fix] /v1/models lookup failed: "))) << r.out;
  EXPECT_EQ(lines_of(r.out).back(), "Doctor verdict: broken");
}

TEST_F(DoctorCommandTest, ASlowCatalogueIsAbandonedAfterFiveSecondsAndTheRunGoesOn) {
  serve({entry("coder-a")});
  // The three times belong together: doctor gives up after 5 seconds, the test allows 15, the
  // answer takes 20. Waiting for the answer would break the limit, while a slow machine still has
  // 10 seconds to spare. Changing one means checking the other two.
  svc_.on("GET", "/v1/agent-capabilities").json(404, "{}").delay_head(20s);
  // It lists a build, which only the catalogue could have confirmed.
  json status = smoke_record();
  status["model_signature"]["online_build_versions"] = {"b1"};
  write_smoke(status);
  // The steady clock is not moved by changes to the system time, so the measured span is reliable.
  const auto started = std::chrono::steady_clock::now();
  const BinaryResult r = doctor({"--smoke-status-path", smoke_file().string()}, configured());
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.exit_code, 1);
  const auto lines = lines_of(r.out);
  ASSERT_GE(lines.size(), 3u);
  // The last three lines are checked in order: the timeout, then the smoke finding, then the
  // verdict. The smoke check thus still runs after the catalogue was given up.
  EXPECT_EQ(lines[lines.size() - 3], "[fix] /v1/models lookup timed out after 5 seconds");
  EXPECT_EQ(lines[lines.size() - 2],
            "[fix] smoke status at " + smoke_file().string() +
                " does not match the current Kelvane model signature. Re-run the smoke "
                "suite.");
  EXPECT_EQ(lines.back(), "Doctor verdict: broken");
  // The request was given up, not waited out.
  EXPECT_LT(took, 15s);
  // This endpoint was set up and would have answered at once. A timeout, unlike a 404, must not
  // lead on to it.
  EXPECT_EQ(svc_.count("GET", "/v1/models"), 0u);
}

TEST_F(DoctorCommandTest, MachineFindings) {
  serve({entry("coder-a")});
  // A shell that is not there, by path and by name.
  home_.write_config("shell = \"/no/such/shell\"\n");
  BinaryResult r = doctor({}, configured());
  EXPECT_THAT(lines_of(r.out), Contains("[fix] shell '/no/such/shell' could not be found on PATH"));
  EXPECT_EQ(lines_of(r.out).back(), "Doctor verdict: broken");
  // Takes the file's shell setting away, so that the next runs get their shell from the SHELL
  // variable.
  stdfs::remove(home_.paths().config_file);
  EnvMap env = configured();
  // A bare name without a slash, so it has to be searched for in the directories of PATH.
  env["SHELL"] = "kelvane-no-such-shell";
  r = doctor({}, env);
  EXPECT_THAT(lines_of(r.out), Contains("[fix] shell 'kelvane-no-such-shell' could not be found on PATH"));
  env["SHELL"] = "bash";
  // The first directory does not have the shell, so the search must go on to the second and report
  // the full path, /bin/bash.
  env["PATH"] = "/nowhere:/bin";
  r = doctor({}, env);
  EXPECT_THAT(lines_of(r.out), Contains("[ok] shell is available at /bin/bash"));
  EXPECT_EQ(r.exit_code, 0) << r.out;

  // A file where the sessions directory should be.
  const stdfs::path sessions = home_.paths().sessions_dir;
  // The runs above have already created the directory. It has to go before a plain file can take
  // its place.
  stdfs::remove_all(sessions);
  kelvane::testing::write_text(sessions, "in the way");
  r = doctor({}, configured());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(lines_of(r.out), Contains("[fix] session directory '" + sessions.string() +
                                        "' is not writable: create " + sessions.string()));
  EXPECT_EQ(lines_of(r.out).back(), "Doctor verdict: broken");
}

TEST_F(DoctorCommandTest, SmokeStatusFindings) {
  json build_entry = entry("coder-a");
  // Two builds in the catalogue let a record that names the same two be confirmed.
  build_entry["online_build_versions"] = {"b1", "b2"};
  serve({build_entry});
  const std::string at = smoke_file().string();
  json good = smoke_record();
  good["model_signature"]["online_build_versions"] = {"b1", "b2"};
  good["model_signature"]["smoke_version"] = "2026-04-19-prod-v1";
  // Names no builds, although the catalogue lists two. The clamped run further down accepts it, so
  // a record without builds still matches the signature.
  json stale = smoke_record();
  stale["updated_at"] = "2000-01-01T00:00:00Z";
  json other_model = smoke_record("coder-b");
  json incomplete = smoke_record();
  incomplete["completed_suites"] = {"apps"};
  struct Case {
    const char* name;
    std::optional<json> status;  // nothing: no file
    // Compared as a prefix. The stale case stops at the bracket because the age in hours that
    // follows grows with time.
    std::string line;
    int exit_code;
  };
  // The good case has to stay last: the file it writes is used again by the runs after the loop.
  const Case cases[] = {
      {"missing", std::nullopt,
       "[fix] smoke status file is missing at " + at + ". Run the Kelvane smoke suite to refresh it.", 1},
      {"stale", stale, "[fix] smoke status is stale (", 1},
      {"other model", other_model,
       "[fix] smoke status at " + at +
           " does not match the current Kelvane model signature. Re-run the smoke suite.",
       1},
      {"incomplete", incomplete, "[fix] smoke status is missing completed suites: concurrency", 1},
      {"good, builds confirmed by the catalogue", good,
       "[ok] smoke status is current for model 'coder-a' at 2099-01-01T00:00:00.250+02:00", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the missing case, or a later one, could see a file from before. Removing a file
    // that is not there is no error.
    stdfs::remove(smoke_file());
    if (c.status) write_smoke(*c.status);
    const BinaryResult r = doctor({"--smoke-status-path", at}, configured());
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    const auto lines = lines_of(r.out);
    // A ready report ends with smoke line, verdict and hint, so the smoke line is third from the
    // end; otherwise there is no hint and it is second. The value is computed before the size
    // check but used as an index after it.
    const std::size_t smoke_line = lines.size() - (c.exit_code == 0 ? 3 : 2);
    ASSERT_GT(lines.size(), 3u);
    EXPECT_THAT(lines[smoke_line], ::testing::StartsWith(c.line));
    EXPECT_EQ(lines[smoke_line + 1],
              std::string("Doctor verdict: ") + (c.exit_code == 0 ? "ready" : "degraded but recoverable"));
  }

  // The path also comes from the environment; without one there is no smoke line.
  EnvMap env = configured();
  env["KELVANE_SMOKE_STATUS_PATH"] = at;
  EXPECT_EQ(doctor({}, env).exit_code, 0);
  // The file still exists at this point, so the missing smoke line shows that the path has to be
  // given.
  const BinaryResult without = doctor({}, configured());
  EXPECT_EQ(without.out.find("smoke status"), std::string::npos);
  EXPECT_EQ(without.exit_code, 0);

  // A stale limit the time library cannot hold is clamped: nothing is stale.
  write_smoke(stale);
  // The limit is 2^64 - 1 hours, the largest unsigned 64-bit value. With it even the record from
  // the year 2000 must pass.
  EXPECT_EQ(doctor({"--smoke-status-path", at, "--smoke-stale-hours", "18446744073709551615"}, configured())
                .exit_code,
            0);
  // The limit also comes from the environment.
  json hours_ago = good;
  hours_ago["updated_at"] = time::format_rfc3339(time::now_utc() - std::chrono::hours{3});
  write_smoke(hours_ago);
  // Three hours is within the default limit, which makes the one-hour limit below the cause of the
  // stale finding. The age is given in whole hours: the moments between writing the record and
  // checking it do not change "3 hours old".
  EXPECT_EQ(doctor({"--smoke-status-path", at}, configured()).exit_code, 0);
  EnvMap short_limit = configured();
  short_limit["KELVANE_SMOKE_STALE_HOURS"] = "1";
  const BinaryResult r = doctor({"--smoke-status-path", at}, short_limit);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(lines_of(r.out),
              Contains("[fix] smoke status is stale (3 hours old). Re-run the Kelvane smoke suite."));
}

TEST_F(DoctorCommandTest, AnUnreadableSmokeStatusEndsTheRun) {
  serve({entry("coder-a")});
  // A missing file is a finding with a verdict, but a file that cannot be parsed is an error: the
  // run stops, names the path on stderr and gives no verdict.
  kelvane::testing::write_text(smoke_file(), "{ not json");
  BinaryResult r = doctor({"--smoke-status-path", smoke_file().string()}, configured());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out.find("Doctor verdict"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("parse " + smoke_file().string()), std::string::npos) << r.err;

  // Skipped gating only warns, whatever the file holds.
  r = doctor({"--smoke-status-path", smoke_file().string(), "--skip-smoke-gating"}, configured());
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto lines = lines_of(r.out);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], "[warn] smoke gating was skipped for " + smoke_file().string());
  EXPECT_EQ(lines[lines.size() - 2], "Doctor verdict: ready");
  // The same two settings, now from variables and without any flag.
  EnvMap env = configured();
  env["KELVANE_SKIP_SMOKE_GATING"] = "true";
  env["KELVANE_SMOKE_STATUS_PATH"] = smoke_file().string();
  EXPECT_EQ(doctor({}, env).exit_code, 0);
}

TEST_F(DoctorCommandTest, ServiceTextIsDefusedOnATerminal) {
  // The id carries a terminal sequence that sets the window title: an escape byte, "]0;", the
  // title and a bell byte.
  serve({entry("coder\x1b]0;owned\x07")});
  // Built by hand, because the terminal run below does not go through doctor(), which would merge
  // the two sets.
  EnvMap env = kelvane::testing::home_environment(home_.path());
  for (const auto& [name, value] : configured("nope")) env[name] = value;
  // The model is not in the catalogue, which makes the report list the published ids and so brings
  // the service's text into the output.
  const BinaryResult piped = doctor({}, configured("nope"));
  // Into a pipe the bytes go unchanged, so a program reading the report gets the id as the service
  // sent it.
  EXPECT_NE(piped.out.find("Published public models: coder\x1b]0;owned\x07\n"), std::string::npos);
  const BinaryResult shown =
      kelvane::testing::run_binary_on_terminal(KELVANE_BINARY, {"doctor"}, env, home_.path());
  // On a terminal each control byte is replaced by U+FFFD, which is EF BF BD in UTF-8. The
  // printable rest, "]0;owned", stays visible as plain text.
  EXPECT_NE(shown.out.find("Published public models: coder\xEF\xBF\xBD]0;owned\xEF\xBF\xBD\n"),
            std::string::npos)
      << shown.out;
  // Covers the whole output, not just the id, so the report's own text may not hold an escape byte
  // in this run either.
  EXPECT_EQ(shown.out.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace kelvane::doctor
