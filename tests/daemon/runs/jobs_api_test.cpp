// The jobs API over HTTP on 127.0.0.1: creating a job with its queued run,
// listing and reading jobs, and cancelling them by PATCH and DELETE.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "state/run_store.hpp"
#include "support/test_daemon.hpp"

namespace kelvane::daemon {
namespace {

using testing::json_of;
using testing::TestDaemon;

/// The keys of an object in the order the answer wrote them.
std::vector<std::string> keys_as_written(const std::string& text) {
  // An ordered_json keeps the keys as the text has them, while a plain nlohmann::json sorts them
  // and would hide the order being asked about.
  const nlohmann::ordered_json value = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The first job fixes the shape of the answer, and the table then varies name, cwd and prompt. The
// closing list check counts the jobs of both parts, so a new row changes its number.
TEST(JobsApi, CreatingAJobQueuesItsRunAndLinksThem) {
  TestDaemon daemon;
  const http::Response r = daemon.send_json("POST", "/api/jobs", {{"prompt", "write docs"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(keys_as_written(r.body), (std::vector<std::string>{"job", "run"}));
  const nlohmann::json body = json_of(r);
  const nlohmann::json& job = body["job"];
  const nlohmann::json& run = body["run"];
  // The job was already parsed into a plain nlohmann::json, which sorts its keys, so this compares
  // which keys are there and not their order in the answer.
  EXPECT_EQ(keys_as_written(job.dump()),
            (std::vector<std::string>{"created_at", "cwd", "id", "name", "prompt", "run_id", "status",
                                      "updated_at"}));
  // regex_match has to cover the whole string, so an id with a 33rd digit or an upper-case one
  // fails.
  const std::regex job_id("job_[0-9a-f]{32}");
  EXPECT_TRUE(std::regex_match(job["id"].get<std::string>(), job_id));
  // The default name is an id of its own.
  EXPECT_TRUE(std::regex_match(job["name"].get<std::string>(), job_id));
  EXPECT_NE(job["name"], job["id"]);
  // The request named no cwd, so the job takes the current directory.
  EXPECT_EQ(job["cwd"], std::filesystem::current_path().string());
  EXPECT_EQ(job["status"], "queued");
  EXPECT_EQ(job["run_id"], run["id"]);
  EXPECT_EQ(run["status"], "queued");
  EXPECT_EQ(run["prompt"], "write docs");
  // An output or error not yet known is written as null, while a missing session id is left out
  // altogether, as the contains check below shows.
  EXPECT_TRUE(run["output"].is_null());
  EXPECT_TRUE(run["error"].is_null());
  EXPECT_FALSE(run.contains("session_id"));
  // Reading the job back gives the same object, so the answer to the POST already holds the linked
  // run_id and the final status.
  EXPECT_EQ(json_of(daemon.get("/api/jobs/" + job["id"].get<std::string>())), job);

  struct Case {
    const char* what;
    nlohmann::json body;
    std::optional<std::string> name;  // none: a default name
    std::string cwd;
  };
  const std::string here = std::filesystem::current_path().string();
  // The row order matters: the empty prompt comes last so that the list check below can recognise
  // the newest job by it.
  const Case cases[] = {
      {"name trimmed", {{"prompt", "p"}, {"name", "  nightly  "}}, "nightly", here},
      {"blank name stays empty", {{"prompt", "p"}, {"name", "   "}}, "", here},
      {"null name gets the default", {{"prompt", "p"}, {"name", nullptr}}, std::nullopt, here},
      {"empty cwd", {{"prompt", "p"}, {"cwd", ""}}, std::nullopt, ""},
      {"empty prompt", {{"prompt", ""}}, std::nullopt, here},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const nlohmann::json made = json_of(daemon.send_json("POST", "/api/jobs", c.body));
    if (c.name) {
      EXPECT_EQ(made["job"]["name"], *c.name);
    } else {
      // No fixed text can be expected for a generated name, so only its form is checked.
      EXPECT_TRUE(std::regex_match(made["job"]["name"].get<std::string>(), job_id));
    }
    // The run gets the same directory as its job. A cwd of "" is kept as it is; only a body
    // without cwd falls back to the current directory.
    EXPECT_EQ(made["job"]["cwd"], c.cwd);
    EXPECT_EQ(made["run"]["cwd"], c.cwd);
  }

  // A query parameter the API does not know is ignored and not refused.
  const nlohmann::json jobs = json_of(daemon.get("/api/jobs?ignored=1"))["jobs"];
  // One job from the first request and five from the table.
  ASSERT_EQ(jobs.size(), 6u);
  EXPECT_EQ(jobs.front()["prompt"], "");  // the newest first
  EXPECT_EQ(jobs.back()["id"], job["id"]);
}

TEST(JobsApi, RefusalsAndMissingJobs) {
  TestDaemon daemon;
  EXPECT_EQ(daemon.get("/api/jobs").body, R"({"jobs":[]})");
  struct Case {
    const char* what;
    std::string method;
    std::string target;
    http::Headers headers;
    std::string body;
    int status;
    std::string answer;  // exact when not empty
  };
  // These headers carry the token as well as the content type, so those rows get past the token
  // check and test the body.
  const http::Headers as_json = {{"Authorization", daemon.bearer()}, {"Content-Type", "application/json"}};
  const http::Headers token = {{"Authorization", daemon.bearer()}};
  const std::string only_cancelled = R"({"error":"only status='cancelled' is supported in the v1 jobs API"})";
  // A bad body without a token gets 401, so the token is checked before the body is read. Text
  // that is no JSON gives 400, and JSON with a missing or wrongly typed field gives 422. A status
  // has to equal "cancelled" exactly, without trimming or case folding. Cancelling an id that does
  // not exist still answers 200 and echoes the id, while reading one answers 404.
  const Case cases[] = {
      {"no token", "GET", "/api/jobs", {}, "", 401, R"({"error":"missing or invalid bearer token"})"},
      {"no token for a job", "DELETE", "/api/jobs/job_x", {}, "", 401, ""},
      {"malformed body without the token",
       "POST",
       "/api/jobs",
       {{"Content-Type", "application/json"}},
       "{",
       401,
       R"({"error":"missing or invalid bearer token"})"},
      {"malformed body", "POST", "/api/jobs", as_json, "{", 400, ""},
      {"prompt missing", "POST", "/api/jobs", as_json, R"({"name":"n"})", 422, ""},
      {"name not text", "POST", "/api/jobs", as_json, R"({"prompt":"p","name":3})", 422, ""},
      {"unknown job", "GET", "/api/jobs/job_missing", token, "", 404, R"({"error":"job not found"})"},
      {"encoded slash", "GET", "/api/jobs/job%2Fx", token, "", 400, ""},
      {"capitalised status", "PATCH", "/api/jobs/job_x", as_json, R"({"status":"Cancelled"})", 400,
       only_cancelled},
      {"padded status", "PATCH", "/api/jobs/job_x", as_json, R"({"status":" cancelled"})", 400,
       only_cancelled},
      {"other status", "PATCH", "/api/jobs/job_x", as_json, R"({"status":"completed"})", 400, only_cancelled},
      {"no status", "PATCH", "/api/jobs/job_x", as_json, R"({})", 400, only_cancelled},
      {"null status", "PATCH", "/api/jobs/job_x", as_json, R"({"status":null})", 400, only_cancelled},
      {"status not text", "PATCH", "/api/jobs/job_x", as_json, R"({"status":1})", 422, ""},
      {"unknown job cancelled", "PATCH", "/api/jobs/job_x", as_json, R"({"status":"cancelled"})", 200,
       R"({"id":"job_x","status":"cancelled"})"},
      {"unknown job deleted", "DELETE", "/api/jobs/job_y", token, "", 200,
       R"({"id":"job_y","status":"cancelled"})"},
      {"no route removes jobs", "PUT", "/api/jobs/job_y", token, "", 405, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const http::Response r = daemon.request(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // Rows without an answer check the status code alone.
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer);
    }
  }
  // No row may leave a job behind: the refused POSTs create none, and neither does cancelling an
  // unknown id.
  EXPECT_TRUE(daemon.state().state.runs().list_jobs().empty());
}

TEST(JobsApi, CancellingAQueuedJobCancelsItsRunWhichNeverStarts) {
  TestDaemon daemon;
  // Both methods run against one daemon, so the second pass starts with the first pass's cancelled
  // job still stored.
  for (const std::string method : {"PATCH", "DELETE"}) {
    SCOPED_TRACE(method);
    const nlohmann::json made = json_of(daemon.send_json("POST", "/api/jobs", {{"prompt", "p"}}));
    const std::string job_id = made["job"]["id"];
    const std::string run_id = made["run"]["id"];
    const http::Response r = method == "PATCH"
                                 ? daemon.send_json("PATCH", "/api/jobs/" + job_id, {{"status", "cancelled"}})
                                 : daemon.send("DELETE", "/api/jobs/" + job_id);
    // PATCH and DELETE give the same short answer, not the whole job.
    EXPECT_EQ(r.body, R"({"id":")" + job_id + R"(","status":"cancelled"})");

    // The job stays, cancelled.
    EXPECT_EQ(json_of(daemon.get("/api/jobs/" + job_id))["status"], "cancelled");
    const nlohmann::json run = json_of(daemon.get("/api/runs/" + run_id));
    EXPECT_EQ(run["status"], "cancelled");
    EXPECT_EQ(run["error"], "cancel requested");
    const nlohmann::json events = json_of(daemon.get("/api/runs/" + run_id + "/events"))["events"];
    // A single event means that no "running" step was ever recorded before the cancellation.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["event"]["kind"], "lifecycle");
    // A cancelled run has to leave the queue, or a worker could still claim it and start it.
    EXPECT_EQ(daemon.state().state.runs().claim_next_run(), std::nullopt);
  }
}

}  // namespace
}  // namespace kelvane::daemon
