// The chat-completions endpoint as the official `openai` package for Node
// sees it: the package is installed into a scratch directory when the test
// runs, and the test is skipped when npm or its registry cannot be reached.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "error/error.hpp"
#include "process/process.hpp"
#include "state/local_state.hpp"
#include "state/records.hpp"
#include "state/run_store.hpp"
#include "support/temp_dir.hpp"
#include "support/test_daemon.hpp"

namespace kelvane::daemon {
namespace {

using nlohmann::json;

// The caret lets npm pick a later release from 6.30.1 up to, but not including, 7.0.0, so the
// installed client may change between runs while its major version does not.
constexpr auto kOpenAiPackage = "openai@^6.30.1";

// One non-streamed completion, one streamed one, and one refused for its
// token; each result is printed as one JSON line.
constexpr auto kClientScript = R"js(
const OpenAI = require('openai');
const Client = OpenAI.default ?? OpenAI;
const baseURL = process.env.KV_BASE_URL;
(async () => {
  const client = new Client({ apiKey: process.env.KV_TOKEN, baseURL, maxRetries: 0, timeout: 60000 });
  const completion = await client.chat.completions.create({
    model: 'gpt-test',
    messages: [{ role: 'system', content: 'be brief' }, { role: 'user', content: 'say hello' }],
  });
  console.log(JSON.stringify({ completion }));

  const stream = await client.chat.completions.create({
    model: 'gpt-stream',
    stream: true,
    messages: [{ role: 'user', content: [{ type: 'text', text: 'stream me' }] }],
  });
  const chunks = [];
  for await (const chunk of stream) chunks.push(chunk);
  console.log(JSON.stringify({ chunks }));

  try {
    const refused = new Client({ apiKey: 'not-the-token', baseURL, maxRetries: 0 });
    await refused.chat.completions.create({ model: 'x', messages: [] });
    console.log(JSON.stringify({ unauthorized: null }));
  } catch (e) {
    console.log(JSON.stringify({ unauthorized: { status: e.status, text: `${JSON.stringify(e.error)} ${e.message}` } }));
  }
})().catch((e) => { console.error(e); process.exit(1); });
)js";

// Runs argv[0] with the rest of `argv` as its arguments. `argv` must not be empty, since its front
// is read unchecked. The working directory is `dir`, which is where npm installs the package and
// where node finds client.cjs.
process::Result run_node_tool(const std::filesystem::path& dir, std::vector<std::string> argv,
                              std::vector<std::pair<std::string, std::string>> env,
                              std::chrono::seconds limit) {
  process::Command command;
  command.program = argv.front();
  command.args.assign(argv.begin() + 1, argv.end());
  command.cwd = dir;
  command.env_set = std::move(env);
  process::RunOptions options;
  options.timeout = limit;
  return process::run(command, options);
}

/// The run whose prompt is `prompt`, once the endpoint has queued it.
std::optional<state::RunRecord> wait_for_chat_run(const state::LocalState& store, std::string_view prompt,
                                                  std::future<process::Result>& client) {
  // The search ends before the 120 seconds granted to the client process, so a client that hangs
  // is reported as a run that was not queued.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (std::chrono::steady_clock::now() < give_up) {
    for (auto& run : store.runs().list_runs(100)) {
      if (run.prompt == prompt) return run;
    }
    // This wait is both the pause between two looks at the store and the test for a client that
    // has ended. Such a client can queue nothing more, so the search stops without using up the
    // deadline. wait_for() leaves the result in the future for the caller's get().
    if (client.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready) return std::nullopt;
  }
  return std::nullopt;
}

TEST(OpenAiNodeClient, SpeaksToTheChatCompletionsEndpoint) {
  testing::TempDir scratch;
  // npm can be missing in two ways: starting it throws an Error, or it starts and exits with a
  // failure. Both lead to a skip.
  try {
    if (!run_node_tool(scratch.path(), {"npm", "--version"}, {}, std::chrono::seconds(30)).success()) {
      GTEST_SKIP() << "npm does not run here";
    }
  } catch (const Error& e) {
    GTEST_SKIP() << "npm is not installed: " << e.full_text();
  }
  // With its own package.json the scratch directory is the project npm installs into, rather than
  // some parent directory. The temporary stream closes at the end of the statement, so the file is
  // complete before npm starts.
  std::ofstream(scratch.path() / "package.json") << R"({"name":"kelvane-openai-check","private":true})";
  auto install = run_node_tool(scratch.path(),
                               {"npm", "install", kOpenAiPackage, "--no-audit", "--no-fund",
                                "--loglevel=error", "--fetch-retries=1", "--fetch-timeout=30000"},
                               {}, std::chrono::seconds(240));
  if (!install.success()) {
    GTEST_SKIP() << "npm could not install " << kOpenAiPackage
                 << " (is its registry reachable?): " << install.err.bytes.substr(0, 2000);
  }
  std::ofstream(scratch.path() / "client.cjs") << kClientScript;

  testing::TestDaemon daemon;
  // The client needs a thread of its own: its streamed call lasts until the run ends, and it is
  // the test's thread that ends the run. The lambda borrows `scratch` and `daemon`; both outlive
  // the future, whose destructor waits for the client even when an assertion returns early.
  auto client = std::async(std::launch::async, [&] {
    return run_node_tool(scratch.path(), {"node", "client.cjs"},
                         {{"KV_BASE_URL", daemon.url("/v1")}, {"KV_TOKEN", daemon.token()}},
                         std::chrono::seconds(120));
  });

  // Stand in for the run worker once the streamed request has queued its run.
  const auto& store = daemon.state().state;
  const auto streamed = wait_for_chat_run(store, "stream me", client);
  if (!streamed) {
    // After a timeout in the search, get() still blocks until the client ends or reaches its own
    // limit; only then is its output there to report.
    const process::Result early = client.get();
    FAIL() << "the client never queued its streamed run: " << early.err.bytes << early.out.bytes;
  }
  // The deltas are stored before the terminal status, because the stream closes with the run.
  // "Hello" and " from the daemon" join to exactly the final output, so a lost or repeated piece
  // would show in `text` below.
  store.runs().append_run_event(streamed->id, {{"kind", "assistant_delta"}, {"content", "Hello"}});
  store.runs().append_run_event(streamed->id, {{"kind", "assistant_delta"}, {"content", " from the daemon"}});
  store.runs().update_run_terminal(streamed->id, "completed", "Hello from the daemon", std::nullopt);

  const process::Result result = client.get();
  ASSERT_TRUE(result.success()) << result.err.bytes << result.out.bytes;
  json completion, chunks, unauthorized;
  std::istringstream lines(result.out.bytes);
  for (std::string line; std::getline(lines, line);) {
    // parse() throws on a line that is not JSON, which fails the test. A result that was not
    // printed leaves its variable null for the assertions below to catch.
    const json j = json::parse(line);
    if (j.contains("completion")) completion = j["completion"];
    if (j.contains("chunks")) chunks = j["chunks"];
    if (j.contains("unauthorized")) unauthorized = j["unauthorized"];
  }

  const std::string id = completion.value("id", "");
  // rfind() with position 0 tries only the start of the string, so this is a prefix test.
  ASSERT_EQ(id.rfind("run_", 0), 0u) << completion.dump();
  EXPECT_EQ(completion["object"], "chat.completion");
  EXPECT_EQ(completion["model"], "kelvane-daemon");
  EXPECT_EQ(completion["choices"][0]["message"]["content"],
            "Queued run " + id + ". Use /api/runs/" + id + " or jobs tail to follow it.");
  EXPECT_EQ(completion["choices"][0]["finish_reason"], "stop");
  // The id in the reply must lead to a stored run. Its prompt is the user message alone, without
  // the system message "be brief".
  const auto queued = store.runs().get_run(id);
  ASSERT_TRUE(queued.has_value());
  EXPECT_EQ(queued->prompt, "say hello");

  ASSERT_TRUE(chunks.is_array());
  ASSERT_GE(chunks.size(), 3u) << chunks.dump();
  std::string text;
  for (const auto& chunk : chunks) {
    EXPECT_EQ(chunk["id"], streamed->id);
    EXPECT_EQ(chunk["model"], "gpt-stream");
    EXPECT_EQ(chunk["object"], "chat.completion.chunk");
    // A delta without content adds an empty string, so a chunk that carries only the role or the
    // finish reason leaves the text as it is.
    text += chunk["choices"][0]["delta"].value("content", "");
  }
  EXPECT_EQ(chunks.front()["choices"][0]["delta"]["role"], "assistant");
  EXPECT_EQ(chunks.back()["choices"][0]["finish_reason"], "stop");
  EXPECT_EQ(text, "Hello from the daemon");

  // The script prints null when the wrong token gets an answer, and the variable is also null when
  // the line is absent; neither is an object.
  ASSERT_TRUE(unauthorized.is_object()) << "a wrong token was accepted";
  EXPECT_EQ(unauthorized["status"], 401);
  EXPECT_NE(unauthorized["text"].get<std::string>().find("missing or invalid bearer token"),
            std::string::npos);
}

}  // namespace
}  // namespace kelvane::daemon
