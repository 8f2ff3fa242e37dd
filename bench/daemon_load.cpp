// A load check of `kelvane daemon` on the loopback, run by hand:
//
//   build/bench/bench/daemon_load [path/to/kelvane]
//
// It starts the daemon in a temporary home and reports: its memory at rest;
// requests per second of "/health" and of an authenticated listing
// ("/api/memory") over keep-alive connections; 10 000 requests with wrong
// tokens (all must be 401) and the memory afterwards; and, where the build
// serves runs, 64 clients following one run's event stream while 8 clients
// at once probe "/health" (each probe should be answered in under 50 ms;
// the percentiles of all probes are reported); and 2 000 idle
// connections that send nothing, during which "/health" is probed on new
// connections (again each under 50 ms). Every phase is bounded in count and
// time; nothing leaves the loopback.
//
// With DAEMON_NOFILE=N in the environment the daemon starts with a soft
// open-file limit of N (its hard limit unchanged), as a daemon started from
// a shell with the common default of 1024 would.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fsys = std::filesystem;

constexpr int kStreamClients = 64;
constexpr int kWrongTokenRequests = 10'000;
constexpr int kProbes = 200;
constexpr int kProbeClients = 8;
constexpr auto kRateWindow = std::chrono::seconds(3);
constexpr int kIdleConnections = 2'000;
constexpr int kIdleProbes = 100;

int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

struct Answer {
  int status = 0;
  std::string body;
};

std::string request_text(const std::string& method, const std::string& target, const std::string& auth,
                         const std::string& body = "") {
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!auth.empty()) text += "Authorization: " + auth + "\r\n";
  if (!body.empty() || method == "POST") {
    text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return text + "\r\n" + body;
}

/// One request on a keep-alive connection, read whole by its Content-Length.
bool round_trip(int fd, const std::string& request, Answer& answer) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return false;
  std::string buf;
  std::size_t need = std::string::npos;
  std::size_t head_end = 0;
  char piece[8192];
  while (need == std::string::npos || buf.size() < need) {
    const ssize_t n = ::recv(fd, piece, sizeof piece, 0);
    if (n <= 0) return false;
    buf.append(piece, static_cast<std::size_t>(n));
    if (need != std::string::npos) continue;
    head_end = buf.find("\r\n\r\n");
    if (head_end == std::string::npos) continue;
    std::string head = buf.substr(0, head_end);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    const std::size_t len = head.find("content-length: ");
    need = head_end + 4 + (len == std::string::npos ? 0 : std::stoul(head.substr(len + 16)));
  }
  answer.status = std::atoi(buf.c_str() + 9);
  answer.body = buf.substr(head_end + 4, need - head_end - 4);
  return true;
}

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

/// A model server that accepts connections and never answers, so that a
/// run started against it stays running while its stream is followed.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

struct Daemon {
  pid_t pid = -1;
  int port = 0;
  std::string bearer;
};

Daemon start_daemon(const std::string& binary, const fsys::path& home) {
  int out[2];
  if (::pipe(out) != 0) std::exit(2);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("KELVANE_LOG", "error", 1);
  std::vector<std::string> args = {binary, "daemon", "--port", "0"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Daemon d;
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  if (const char* nofile = std::getenv("DAEMON_NOFILE")) {
    rlimit lowered = own;
    lowered.rlim_cur = std::strtoul(nofile, nullptr, 10);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  const int spawned = ::posix_spawn(&d.pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
  ::setrlimit(RLIMIT_NOFILE, &own);
  if (spawned != 0) std::exit(2);
  ::close(out[1]);
  std::string line;
  char c;
  while (line.find('\n') == std::string::npos && ::read(out[0], &c, 1) == 1) line += c;
  ::close(out[0]);
  if (line.find("listening on") == std::string::npos) {
    std::fprintf(stderr, "daemon did not start: %s\n", line.c_str());
    std::exit(2);
  }
  d.port = std::atoi(line.c_str() + line.rfind(':') + 1);
  std::ifstream token_file(home / "config" / "kelvane" / "daemon-token");
  std::string token;
  std::getline(token_file, token);
  d.bearer = "Bearer " + token;
  return d;
}

/// "p50 .. ms, p90 .. ms, p99 .. ms, max .. ms" of the times in `ms`.
std::string percentiles(std::vector<double> ms) {
  if (ms.empty()) return "no answers";
  std::sort(ms.begin(), ms.end());
  const auto at = [&](std::size_t per_mille) {
    return ms[std::min(ms.size() - 1, ms.size() * per_mille / 1000)];
  };
  char text[160];
  std::snprintf(text, sizeof text, "p50 %.2f ms, p90 %.2f ms, p99 %.2f ms, max %.2f ms", at(500), at(900),
                at(990), ms.back());
  return text;
}

struct Rate {
  double per_second = 0;
  std::vector<double> ms;  // every request's round trip
};

/// Requests per second of `request` over `connections` keep-alive
/// connections for the rate window, with each request's round trip.
Rate rate(const Daemon& d, const std::string& request, int connections, int expected_status) {
  std::atomic<long> wrong{0};
  const auto end = Clock::now() + kRateWindow;
  std::vector<std::vector<double>> times(static_cast<std::size_t>(connections));
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&, i] {
      const int fd = connect_loopback(d.port);
      Answer a;
      auto& mine = times[static_cast<std::size_t>(i)];
      for (auto t0 = Clock::now(); t0 < end && round_trip(fd, request, a); t0 = Clock::now()) {
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (a.status != expected_status) ++wrong;
      }
      ::close(fd);
    });
  }
  for (auto& t : threads) t.join();
  if (wrong) std::printf("  !! %ld answers with another status than %d\n", wrong.load(), expected_status);
  Rate out;
  for (const auto& mine : times) out.ms.insert(out.ms.end(), mine.begin(), mine.end());
  out.per_second = static_cast<double>(out.ms.size()) / std::chrono::duration<double>(kRateWindow).count();
  return out;
}

void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(500)); }

/// 10 000 requests with wrong tokens over 8 connections; how many got 401.
int wrong_token_round(const Daemon& d) {
  std::atomic<int> unauthorized{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const int fd = connect_loopback(d.port);
      Answer a;
      for (int i = t; i < kWrongTokenRequests; i += 8) {
        const std::string wrong =
            "Bearer wrong-" + std::to_string(i) + std::string(static_cast<std::size_t>(i % 64), 'x');
        if (round_trip(fd, request_text("GET", "/api/memory", wrong), a) && a.status == 401) ++unauthorized;
      }
      ::close(fd);
    });
  }
  for (auto& th : threads) th.join();
  return unauthorized.load();
}

/// Clients following one new run's event stream while "/health" is probed.
void followers_round(const Daemon& d) {
  const int fd = connect_loopback(d.port);
  Answer created;
  round_trip(fd, request_text("POST", "/api/runs", d.bearer, R"({"prompt":"hold","cwd":"/tmp"})"), created);
  ::close(fd);
  const std::size_t at = created.body.find("\"id\":\"");
  if (created.status != 200 || at == std::string::npos) {
    std::printf("event streams: skipped (POST /api/runs answered %d in this build)\n", created.status);
  } else {
    const std::string id = created.body.substr(at + 6, created.body.find('"', at + 6) - at - 6);
    std::vector<int> streams;
    int open = 0;
    for (int i = 0; i < kStreamClients; ++i) {
      const int s = connect_loopback(d.port);
      const std::string req = request_text("GET", "/api/runs/" + id + "/events?stream=true", d.bearer);
      ::send(s, req.data(), req.size(), MSG_NOSIGNAL);
      char head[512];
      if (::recv(s, head, sizeof head, 0) > 12 && std::string(head, 12) == "HTTP/1.1 200") ++open;
      streams.push_back(s);
    }
    // Several clients probe at once, each on its keep-alive connection, so
    // that probes meet each other as well as the streams' polls.
    std::vector<std::vector<double>> times(kProbeClients);
    std::atomic<int> failed{0};
    std::vector<std::thread> probers;
    for (int c = 0; c < kProbeClients; ++c) {
      probers.emplace_back([&, c] {
        const int probe = connect_loopback(d.port);
        Answer a;
        for (int i = 0; i < kProbes; ++i) {
          const auto t0 = Clock::now();
          if (!round_trip(probe, request_text("GET", "/health", ""), a) || a.status != 200) {
            ++failed;
            break;
          }
          times[static_cast<std::size_t>(c)].push_back(
              std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::close(probe);
      });
    }
    for (auto& t : probers) t.join();
    std::vector<double> ms;
    for (const auto& mine : times) ms.insert(ms.end(), mine.begin(), mine.end());
    const auto slow = std::count_if(ms.begin(), ms.end(), [](double v) { return v >= 50.0; });
    std::printf(
        "event streams: %d of %d open; /health probes of %d clients: %zu answered, %d failed; %s; "
        "%ld at or over 50 ms\n",
        open, kStreamClients, kProbeClients, ms.size(), failed.load(), percentiles(ms).c_str(),
        static_cast<long>(slow));
    std::printf("memory with the streams open: %ld KiB\n", rss_kib(d.pid));
    for (const int s : streams) ::close(s);
    settle();
    std::printf("memory after the streams closed: %ld KiB\n", rss_kib(d.pid));
  }
}

/// The soft open-file limit of process `pid`, from /proc.
std::string soft_nofile(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (line.rfind("Max open files", 0) == 0) {
      std::istringstream fields(line.substr(14));
      std::string soft;
      std::string hard;
      fields >> soft >> hard;
      return soft + " (hard " + hard + ")";
    }
  }
  return "?";
}

/// A connection whose connect and reads each give up after a second, so
/// that a daemon out of descriptors stalls the round no longer than that.
int connect_briefly(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval limit{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

/// Whether the server has closed `fd` by now (its end read, or a reset).
bool closed_by_daemon(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) != 1) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

/// Idle connections that never send a byte, held while "/health" is probed
/// on a new connection each time, as a client coming later would.
void idle_round(const Daemon& d) {
  const auto start = Clock::now();
  std::vector<int> idle;
  int refused = 0;
  for (int i = 0; i < kIdleConnections; ++i) {
    const int fd = connect_briefly(d.port);
    if (fd < 0) {
      ++refused;
    } else {
      idle.push_back(fd);
    }
  }
  const double open_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  // The probes are about a daemon holding idle connections, not one still
  // taking in a burst of them.
  settle();
  std::vector<double> ms;
  int failed = 0;
  // Probing stops after a few failures: each may take its full second.
  for (int i = 0; i < kIdleProbes && failed < 5; ++i) {
    const auto t0 = Clock::now();
    const int fd = connect_briefly(d.port);
    Answer a;
    if (fd >= 0 && round_trip(fd, request_text("GET", "/health", ""), a) && a.status == 200) {
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    } else {
      ++failed;
    }
    if (fd >= 0) ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto closed = std::count_if(idle.begin(), idle.end(), closed_by_daemon);
  const double held_s = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(ms.begin(), ms.end());
  const auto slow = std::count_if(ms.begin(), ms.end(), [](double v) { return v >= 50.0; });
  std::printf(
      "idle connections: %zu open in %.0f ms (%d refused), %ld of them closed by the daemon after %.1f s\n",
      idle.size(), open_ms, refused, static_cast<long>(closed), held_s);
  std::printf(
      "  /health on new connections meanwhile: %zu answered, %d failed; p50 %.2f ms, p99 %.2f ms, "
      "max %.2f ms, %ld at or over 50 ms\n",
      ms.size(), failed, ms.empty() ? 0 : ms[ms.size() / 2], ms.empty() ? 0 : ms[ms.size() * 99 / 100],
      ms.empty() ? 0 : ms.back(), static_cast<long>(slow));
  std::printf("  memory with them open: %ld KiB\n", rss_kib(d.pid));
  for (const int fd : idle) ::close(fd);
  settle();
  Answer a;
  const int after = connect_briefly(d.port);
  const bool answered =
      after >= 0 && round_trip(after, request_text("GET", "/health", ""), a) && a.status == 200;
  if (after >= 0) ::close(after);
  std::printf("  after they closed: /health %s\n", answered ? "answered" : "NOT answered");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string binary = argc > 1 ? argv[1] : KELVANE_BINARY;
  ::signal(SIGPIPE, SIG_IGN);
  // The idle round holds thousands of sockets on this side too.
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  own.rlim_cur = own.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &own);
  char pattern[] = "/tmp/kelvane-daemon-load-XXXXXX";
  const fsys::path home = ::mkdtemp(pattern);
  SilentServer model;
  fsys::create_directories(home / "config" / "kelvane");
  std::ofstream(home / "config" / "kelvane" / "config.toml")
      << "api_base_url = \"http://127.0.0.1:" << model.port()
      << "/v1\"\napi_key = \"load\"\nmodel = \"load-model\"\n";
  const Daemon d = start_daemon(binary, home);
  settle();
  const long idle = rss_kib(d.pid);
  std::printf("daemon pid %d on port %d, open files %s\nmemory at rest: %ld KiB\n", d.pid, d.port,
              soft_nofile(d.pid).c_str(), idle);

  // Two rounds: the first may grow the allocator's arenas once; the second
  // shows whether anything stays behind per request.
  for (int round = 1; round <= 2; ++round) {
    const auto start = Clock::now();
    const int unauthorized = wrong_token_round(d);
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("wrong tokens, round %d: %d of %d answered 401 in %.2f s\n", round, unauthorized,
                kWrongTokenRequests, secs);
    settle();
    std::printf("memory after round %d: %ld KiB (at rest %ld KiB)\n", round, rss_kib(d.pid), idle);
  }

  for (const int connections : {1, 8, 32}) {
    const Rate health = rate(d, request_text("GET", "/health", ""), connections, 200);
    std::printf("GET /health, %2d connections: %8.0f requests/s; %s\n", connections, health.per_second,
                percentiles(health.ms).c_str());
    const Rate listing = rate(d, request_text("GET", "/api/memory", d.bearer), connections, 200);
    std::printf("GET /api/memory (authenticated), %2d connections: %8.0f requests/s; %s\n", connections,
                listing.per_second, percentiles(listing.ms).c_str());
  }
  settle();
  std::printf("memory after the rate runs: %ld KiB\n", rss_kib(d.pid));

  // Two rounds of followers: the first may grow the allocator's arenas
  // once; the second shows whether anything stays behind per stream.
  for (int round = 1; round <= 2; ++round) {
    std::printf("followers, round %d:\n", round);
    followers_round(d);
  }

  for (int round = 1; round <= 2; ++round) {
    std::printf("idle connections, round %d:\n", round);
    idle_round(d);
  }

  ::kill(d.pid, SIGTERM);
  int status = 0;
  ::waitpid(d.pid, &status, 0);
  fsys::remove_all(home);
  return 0;
}
