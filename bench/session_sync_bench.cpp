// The background synchroniser's two costs that matter: a pass over many
// sessions that have nothing to send (every 30 seconds, for as long as a
// front end runs), and a pass that pushes a long backlog of events.
//
//   BM_IdlePass/N        N registered sessions, all sent, with context
//                        handles, artifacts and memory whose markers match:
//                        the time of one pass (target < 100 ms for 1 000)
//                        and the requests it made (must be 0).
//   BM_PushEvents/100000 one session whose 100 000 events are all unsent:
//                        one pass, 500 requests of 200 events.
//   BM_ReceiveEvents/100000
//                        the same 500 request bodies, built beforehand and
//                        posted one after another by the HTTP client: what
//                        the service's side alone costs. The pass should
//                        take less than twice this.
//
// The service is the program's own HTTP server on 127.0.0.1; it parses
// every body and answers with its count, as a real service would.
// Run by hand: taskset -c 2-7 ./session_sync_bench [--benchmark_filter=...].

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/openai_client.hpp"
#include "config/runtime_config.hpp"
#include "context/context_store.hpp"
#include "http/http_client.hpp"
#include "http_server/server.hpp"
#include "protocol/remote_session.hpp"
#include "session/record/session_event.hpp"
#include "session/store/event_log.hpp"
#include "session/store/session_store.hpp"
#include "state/artifact_store.hpp"
#include "state/local_state.hpp"
#include "state/memory_store.hpp"
#include "sync/session_sync.hpp"
#include "sync/sync_marker.hpp"
#include "time/timestamp.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace kelvane;

// The stand-in service: counts what it is sent, per remote id.
struct Service {
  std::unique_ptr<http_server::Server> server;
  std::atomic<std::uint64_t> requests{0};
  std::mutex mutex;
  std::map<std::string, std::uint64_t> held;

  Service() {
    http_server::Router router;
    router.add("POST", "/v1/kelvane/sessions/{id}/events", [this](http_server::Request& req) {
      ++requests;
      const nlohmann::json body = nlohmann::json::parse(req.body);
      const std::uint64_t n = body.at("events").size();
      std::lock_guard lock(mutex);
      std::uint64_t& count = held[std::string(req.path_param("id"))];
      const std::uint64_t first = count + 1;
      count += n;
      return http_server::Response::json(200, {{"first_seq", first}, {"last_seq", count}});
    });
    for (const char* path : {"/v1/kelvane/sessions/{id}/context-handles",
                             "/v1/kelvane/sessions/{id}/artifacts", "/v1/kelvane/global-state"}) {
      router.add("POST", path, [this](http_server::Request&) {
        ++requests;
        return http_server::Response::json(200, {{"pushed", 1}});
      });
    }
    http_server::ServerOptions options;
    options.threads = 2;
    server = std::make_unique<http_server::Server>(std::move(router), options);
    server->start();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(server->port()); }
  void forget(const std::string& id) {
    std::lock_guard lock(mutex);
    held.erase(id);
  }
};

Service& service() {
  static Service s;
  return s;
}

std::shared_ptr<const client::OpenAiClient> bench_client() {
  config::RuntimeConfig cfg;
  cfg.api_base_url = service().base_url();
  cfg.api_key = "bench-key";
  cfg.model = "m1";
  return std::make_shared<const client::OpenAiClient>(cfg);
}

session::SessionEvent message(std::size_t i) {
  return session::SessionEvent::UserMessage{
      time::now_utc(), "message " + std::to_string(i) + " with a little text to carry", std::nullopt};
}

session::SessionHandle registered(const session::SessionStore& store, std::string remote_id) {
  return store.create_session(
      {.cwd = "/work/bench",
       .model = "m1",
       .register_remote = [remote_id](const protocol::RemoteSessionCreateRequest&, std::stop_token) {
         protocol::RemoteSessionView view;
         view.id = remote_id;
         return view;
       }});
}

// KELVANE_BENCH_DIR overrides the temporary directory: the file system
// decides much of the cost of storing each acknowledgement.
stdfs::path bench_root(const std::string& name) {
  const char* chosen = std::getenv("KELVANE_BENCH_DIR");
  const stdfs::path base =
      chosen != nullptr && *chosen != '\0' ? stdfs::path(chosen) : stdfs::temp_directory_path();
  const stdfs::path root = base / ("kelvane-sync-bench-" + name);
  stdfs::remove_all(root);
  stdfs::create_directories(root);
  return root;
}

void BM_IdlePass(benchmark::State& state) {
  const auto sessions_count = static_cast<std::size_t>(state.range(0));
  const stdfs::path root = bench_root("idle");
  const state::LocalState db = state::LocalState::open(root / "state.sqlite");
  for (int i = 0; i < 10; ++i)
    db.artifacts().record_agentic_artifact("code_map", "s", "Map", nlohmann::json{{"n", i}});
  for (int i = 0; i < 3; ++i) db.memory().add_memory("memory", "note " + std::to_string(i), 1500);
  const std::uint64_t artifacts_generation =
      sync::compute_artifacts_generation(db.artifacts().list_agentic_artifacts(std::nullopt, 200));

  const session::SessionStore store(root / "sessions", db);
  for (std::size_t i = 0; i < sessions_count; ++i) {
    const session::SessionHandle handle = registered(store, "r" + std::to_string(i));
    std::vector<session::SessionEvent> events;
    for (std::size_t e = 0; e < 5; ++e) events.push_back(message(e));
    handle.append_events_batch(std::move(events));
    handle.set_remote_sync_seq(5);
    const context::ContextStore contexts = context::ContextStore::for_session(handle.session_dir());
    contexts.create_handle({.label = "h", .payload = nlohmann::json("payload " + std::to_string(i))});
    sync::write_sync_marker(handle.session_dir() / sync::kContextHandlesMarker,
                            sync::compute_context_handles_generation(contexts.dir()));
    sync::write_sync_marker(handle.session_dir() / sync::kArtifactsMarker, artifacts_generation);
  }
  sync::write_sync_marker(root / "sessions" / sync::kGlobalStateMarker, 13);

  const sync::SessionSync sync(bench_client(), root / "sessions", db);
  const std::uint64_t before = service().requests.load();
  for (auto _ : state) sync.reconcile_all();
  state.counters["requests"] = static_cast<double>(service().requests.load() - before);
  stdfs::remove_all(root);
}
BENCHMARK(BM_IdlePass)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr std::size_t kBacklog = 100'000;

struct Backlog {
  stdfs::path root;
  std::string id;
  std::vector<std::string> bodies;  // the requests a pass sends, prebuilt
  std::vector<protocol::RemoteSessionPushEventsRequest> requests;
};

Backlog& backlog() {
  static Backlog b = [] {
    Backlog made;
    made.root = bench_root("push");
    const session::SessionStore store(made.root / "sessions");
    const session::SessionHandle handle = registered(store, "r_backlog");
    std::vector<session::SessionEvent> events;
    for (std::size_t i = 0; i < kBacklog; ++i) events.push_back(message(i));
    handle.append_events_batch(events);
    made.id = handle.snapshot().id;
    for (std::size_t first = 0; first < events.size(); first += sync::kEventsPerBatch) {
      protocol::RemoteSessionPushEventsRequest request;
      request.events = session::push_records(std::span(events).subspan(first, sync::kEventsPerBatch));
      made.bodies.push_back(protocol::write_remote_session_push_events_request(request));
      made.requests.push_back(std::move(request));
    }
    return made;
  }();
  return b;
}

void BM_PushEvents(benchmark::State& state) {
  Backlog& b = backlog();
  const session::SessionStore store(b.root / "sessions");
  const sync::SessionSync sync(bench_client(), b.root / "sessions", std::nullopt);
  for (auto _ : state) {
    state.PauseTiming();
    store.load(b.id).handle.set_remote_sync_seq(0);
    service().forget("r_backlog");
    state.ResumeTiming();
    sync.reconcile_all();
  }
  state.counters["events/s"] = benchmark::Counter(
      static_cast<double>(kBacklog) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PushEvents)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReceiveEvents(benchmark::State& state) {
  Backlog& b = backlog();
  const http::Client http;
  const std::string url = service().base_url() + "/v1/kelvane/sessions/r_backlog/events";
  for (auto _ : state) {
    state.PauseTiming();
    service().forget("r_backlog");
    state.ResumeTiming();
    for (const std::string& body : b.bodies) {
      http::Request request{.method = "POST", .url = url, .headers = {}, .body = body};
      request.headers.add("content-type", "application/json");
      request.headers.add("x-api-key", "bench-key");
      const http::Response answer = http.send(std::move(request));
      if (!answer.success()) state.SkipWithError("the service refused a push");
    }
  }
  state.counters["events/s"] = benchmark::Counter(
      static_cast<double>(kBacklog) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReceiveEvents)->Unit(benchmark::kMillisecond)->UseRealTime();

// The client's share: the prebuilt requests sent through the API client.
void BM_ClientPushEvents(benchmark::State& state) {
  Backlog& b = backlog();
  const auto client = bench_client();
  for (auto _ : state) {
    state.PauseTiming();
    service().forget("r_backlog");
    state.ResumeTiming();
    for (const auto& request : b.requests) client->push_remote_session_events("r_backlog", request);
  }
}
BENCHMARK(BM_ClientPushEvents)->Unit(benchmark::kMillisecond)->UseRealTime();

// The pass's own shares: loading the session, building the push records,
// storing the 500 acknowledgements.
void BM_PassShares(benchmark::State& state) {
  Backlog& b = backlog();
  const session::SessionStore store(b.root / "sessions");
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const session::LoadedSession loaded = store.load(b.id);
    const auto t1 = std::chrono::steady_clock::now();
    std::size_t records = 0;
    for (std::size_t first = 0; first < loaded.events.size(); first += sync::kEventsPerBatch) {
      records += session::push_records(std::span(loaded.events).subspan(first, sync::kEventsPerBatch)).size();
    }
    const auto t2 = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < b.bodies.size(); ++i) loaded.handle.set_remote_sync_seq(i);
    const auto t3 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(records);
    const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    state.counters["load_ms"] = ms(t1 - t0);
    state.counters["records_ms"] = ms(t2 - t1);
    state.counters["acks_ms"] = ms(t3 - t2);
  }
}
BENCHMARK(BM_PassShares)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
