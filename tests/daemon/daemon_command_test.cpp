// `kelvane daemon` and `kelvane daemon status` run as the built binary.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "http/http_client.hpp"
#include "session/record/session_event.hpp"
#include "session/store/metadata_file.hpp"
#include "session/store/session_store.hpp"
#include "sqlite/sqlite.hpp"
#include "state/run_store.hpp"
#include "state/suggestion_store.hpp"
#include "support/child_environment.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/hosted_fixtures.hpp"
#include "support/kelvane_home.hpp"
#include "support/stand_in.hpp"

namespace kelvane::daemon {
namespace {

using testing::KelvaneHome;
using testing::StandIn;

// Every wait on the daemon is bounded so that a fault hangs no test run.
constexpr int kStartLimitMs = 20'000;

/// The daemon running in the background, ended with SIGTERM when dropped.
class DaemonProcess {
 public:
  // Starts the binary with standard input from /dev/null, standard output into a pipe for
  // first_line() and standard error into a file. The file can be read at any moment by errors(),
  // and unlike a pipe it does not fill up and block the daemon when nobody reads it.
  DaemonProcess(const KelvaneHome& home, const std::vector<std::string>& args)
      : err_path_(home.path() / "daemon.err") {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child carries out these actions in the order they are added, before the binary starts.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> argv_text = {KELVANE_BINARY, "daemon"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // The pointers are taken once the vector of strings is complete: a later insertion could move
    // the strings and leave the pointers dangling. Both arrays end with a null pointer, as
    // posix_spawn() requires.
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = testing::child_environment(testing::home_environment(home.path()));
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    // posix_spawn() returns the error number itself, so 0 is the only success.
    EXPECT_EQ(::posix_spawn(&pid_, KELVANE_BINARY, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // Only the read end stays open here. With the parent's write end closed, a daemon that exits
    // early shows up in first_line() as end of file instead of a wait until the deadline.
    out_ = out[0];
  }
  ~DaemonProcess() {
    // The guard matters because kill() with pid -1 would signal every process the user may signal.
    // The waitpid() after it reaps the child, so code after the object's scope runs with the
    // daemon gone.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    ::close(out_);
  }
  // A copy would signal the same pid and close the same descriptor a second time.
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  /// The first line of standard output; empty when none came in time.
  std::string first_line() {
    // The text is returned with its newline, which the callers' patterns expect.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartLimitMs);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      // Polling in steps of 100 ms lets the loop look at the deadline again. A timeout and an
      // interrupted call both come back as 0 or less and are simply tried again.
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[256];
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      // End of file means that the daemon closed its output, so no more text can come.
      if (n <= 0) break;
      line.append(buffer, static_cast<std::size_t>(n));
    }
    return line;
  }

  /// What the daemon wrote to standard error so far.
  std::string errors() const { return testing::read_text(err_path_); }

 private:
  std::filesystem::path err_path_;
  pid_t pid_ = -1;
  int out_ = -1;
};

std::string port_of(const std::string& listening_line) {
  return listening_line.substr(listening_line.rfind(':') + 1,
                               listening_line.find('\n') - listening_line.rfind(':') - 1);
}

// Has no destructor: whoever receives it closes `fd`.
struct LoopbackSocket {
  int fd = -1;
  std::string port;
};

// A socket bound to a free port on 127.0.0.1, listening when asked; fd -1
// when that fails.
LoopbackSocket loopback_socket(bool listen) {
  LoopbackSocket out;
  out.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, which asks the kernel for a free one. getsockname()
  // then writes the chosen port back into `addr`.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The order counts: each call needs the one before it to have succeeded, and the first failure
  // skips the rest.
  if (out.fd < 0 || ::bind(out.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (listen && ::listen(out.fd, 1) != 0) ||
      ::getsockname(out.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (out.fd >= 0) ::close(out.fd);
    out.fd = -1;
    return out;
  }
  // The port is held in network byte order. Without ntohs(), port 8765 (0x223D) would read as
  // 15650 (0x3D22) on a little-endian machine.
  out.port = std::to_string(ntohs(addr.sin_port));
  return out;
}

TEST(DaemonCommand, ServesAndIsProbedByStatus) {
  KelvaneHome home;
  DaemonProcess daemon(home, {"--port", "0"});
  const std::string line = daemon.first_line();
  ASSERT_TRUE(
      std::regex_match(line, std::regex("kelvane daemon listening on http://127\\.0\\.0\\.1:[0-9]+\n")))
      << line;

  struct stat info {};
  // No token is configured in this home, so the daemon has made a token file by the time it prints
  // its line. The mask drops the file type bits and leaves the permissions, which must admit the
  // owner alone.
  ASSERT_EQ(::stat(home.paths().daemon_token_path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const state::LocalState db = home.state();
  // One job for each status: all three count in the total, but only "queued" and "running" are
  // active, hence "3 total, 2 active".
  for (const char* status : {"queued", "running", "completed"}) {
    const auto job = db.runs().create_job("j", "p", "/tmp");
    db.runs().link_job_run(job.id, "run_" + std::string(status), status);
  }
  const auto r = home.kelvane({"daemon", "--port", port_of(line), "status"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex("Daemon is running at 127\\.0\\.0\\.1:[0-9]+\n"
                                                 "  server time: [0-9T:.Z-]+\n"
                                                 "  jobs: 3 total, 2 active\n")))
      << r.out;
}

TEST(DaemonCommand, StatusReadsOnlyOkAndTime) {
  struct Case {
    int status;
    std::string body;
    int exit_code;
    std::string out;
    std::string err;
  };
  // "H" stands for the address and is replaced before comparing, so these texts can use no other
  // capital H. Only a JSON true counts as healthy: the string "true" and the number 1 do not. An
  // unhealthy answer with status 200 still exits with 0, while the other statuses here exit with
  // 1. The time line is left out unless the time is a string.
  const std::vector<Case> cases = {
      {200, R"({"ok":true,"time":"T1"})", 0,
       "Daemon is running at H\n  server time: T1\n  jobs: 0 total, 0 active\n", ""},
      {200, R"({"ok":false})", 0, "Daemon is running at H (unhealthy)\n  jobs: 0 total, 0 active\n", ""},
      {200, R"({"ok":"true","time":5})", 0, "Daemon is running at H (unhealthy)\n  jobs: 0 total, 0 active\n",
       ""},
      {200, R"([1,2])", 0, "Daemon is running at H (unhealthy)\n  jobs: 0 total, 0 active\n", ""},
      {200, R"({"ok":1})", 0, "Daemon is running at H (unhealthy)\n  jobs: 0 total, 0 active\n", ""},
      // Of a key given twice, the later counts.
      {200, R"({"ok":false,"time":"T1","ok":true,"time":"T2"})", 0,
       "Daemon is running at H\n  server time: T2\n  jobs: 0 total, 0 active\n", ""},
      {503, "{}", 1, "", "Daemon at H returned status 503 Service Unavailable\n"},
      {401, "{}", 1, "", "Daemon at H returned status 401 Unauthorized\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body + " " + std::to_string(c.status));
    KelvaneHome home;
    StandIn stand_in;
    stand_in.on("GET", "/health").json(c.status, c.body);
    const std::string where = "127.0.0.1:" + std::to_string(stand_in.port());
    const auto r = home.kelvane({"daemon", "--port", std::to_string(stand_in.port()), "status"});
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, std::regex_replace(c.out, std::regex("H"), where));
    const std::string err = std::regex_replace(c.err, std::regex("H"), where);
    // Only the start of standard error is compared, since on failure more text follows the
    // expected line.
    EXPECT_EQ(r.err.substr(0, err.size()), err);
    if (c.exit_code != 0) {
      EXPECT_NE(r.err.find("daemon health check failed"), std::string::npos) << r.err;
    }
    // The single request is the one to /health, so the job counts come from the local store and
    // not from the daemon. The assertion also protects the index below it.
    ASSERT_EQ(stand_in.requests().size(), 1u);
    EXPECT_FALSE(stand_in.requests()[0].headers.contains("Authorization"));
  }
}

TEST(DaemonCommand, StatusWithNothingListening) {
  KelvaneHome home;
  // A port just freed: nothing listens there.
  const LoopbackSocket freed = loopback_socket(/*listen=*/false);
  // The socket never listened or had a connection, so closing it gives the port up at once.
  ASSERT_GE(freed.fd, 0);
  const std::string port = freed.port;
  ::close(freed.fd);
  const auto r = home.kelvane({"daemon", "--port", port, "status"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // Only the prefix is fixed, because the reason after the colon depends on the system.
  EXPECT_EQ(r.err.rfind("Daemon at 127.0.0.1:" + port + " is not reachable: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("daemon not running"), std::string::npos) << r.err;
}

TEST(DaemonCommand, StartUpRefusals) {
  KelvaneHome home;
  // A listening socket holds the port.
  const LoopbackSocket holder = loopback_socket(/*listen=*/true);
  ASSERT_GE(holder.fd, 0);
  const int fd = holder.fd;
  const std::string busy = holder.port;

  struct Case {
    std::vector<std::string> args;
    std::string details;
  };
  // The host must be an IP literal, so a name, an IPv6 address without brackets and an octet with
  // a leading zero all fail at parsing. There the message shows the default port 8765. The last
  // case parses and fails only at the bind, since `holder` still has the port.
  const std::vector<Case> cases = {
      {{"--host", "localhost"}, "parse daemon bind address localhost:8765"},
      {{"--host", "::1"}, "parse daemon bind address ::1:8765"},
      {{"--host", "127.0.0.01"}, "parse daemon bind address 127.0.0.01:8765"},
      {{"--port", busy}, "bind daemon at http://127.0.0.1:" + busy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.details);
    std::vector<std::string> args = {"daemon"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = home.kelvane(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Details: " + c.details + "\n"), std::string::npos) << r.err;
  }
  ::close(fd);
}

TEST(DaemonCommand, IPv6LoopbackIsShownInBrackets) {
  // Binding to ::1 is the real test for an IPv6 loopback, as a socket can often be created where
  // the address is not configured. Port 0 avoids a clash with a port in use.
  const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  const bool has_v6 = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (probe >= 0) ::close(probe);
  if (!has_v6) GTEST_SKIP() << "no IPv6 loopback here";
  KelvaneHome home;
  // The brackets are required on input as well: StartUpRefusals shows a bare ::1 being turned
  // down.
  DaemonProcess daemon(home, {"--host", "[::1]", "--port", "0"});
  const std::string line = daemon.first_line();
  EXPECT_TRUE(std::regex_match(line, std::regex("kelvane daemon listening on http://\\[::1\\]:[0-9]+\n")))
      << line;
}

}  // namespace
}  // namespace kelvane::daemon

namespace kelvane::daemon {
namespace {

// Start-up expires pending suggestions older than a week, and only those.
TEST(DaemonCommand, StartUpExpiresStaleSuggestions) {
  KelvaneHome home;
  const state::LocalState db = home.state();
  const auto stale = db.suggestions().suggest_memory("user", "eight days old", std::nullopt);
  const auto fresh = db.suggestions().suggest_memory("user", "six days old", std::nullopt);
  // suggest_memory() takes no date, so the ages are set directly in the table.
  auto conn = db.connect();
  // The week's limit is 168 hours; 8 days make 192 and 6 days make 144, one on either side of it.
  for (const auto& [id, days] : {std::pair{stale.id, 8}, std::pair{fresh.id, 6}}) {
    auto stmt = conn.prepare("UPDATE memory_suggestions SET created_at = ?1 WHERE id = ?2");
    stmt.bind(1,
              time::format_rfc3339(time::now_utc() - std::chrono::hours(24 * days), time::UtcMark::PlusZero));
    stmt.bind(2, id);
    stmt.run();
  }
  {
    // The inner block ends the daemon and waits for it, so the list below is read after all its
    // work is over.
    DaemonProcess daemon(home, {"--port", "0"});
    ASSERT_NE(daemon.first_line().find("listening on"), std::string::npos);
  }
  const auto pending = db.suggestions().list_memory_suggestions();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].id, fresh.id);
}

}  // namespace
}  // namespace kelvane::daemon

namespace kelvane::daemon {
namespace {

TEST(DaemonCommand, WarnsAboutAReadableConfiguredTokenAndAnOpenAddress) {
  KelvaneHome home;
  home.write_config("daemon_token = \"configured-token\"\n");
  // Mode 0644 lets the group and others read the file, which is what sets off the first warning.
  ASSERT_EQ(::chmod(home.paths().config_file.c_str(), 0644), 0);
  DaemonProcess daemon(home, {"--host", "0.0.0.0", "--port", "0"});
  const std::string line = daemon.first_line();
  ASSERT_TRUE(std::regex_match(line, std::regex("kelvane daemon listening on http://0\\.0\\.0\\.0:[0-9]+\n")))
      << line;
  // The file is read once without waiting, so this relies on both warnings being written before
  // the listening line.
  const std::string err = daemon.errors();
  EXPECT_NE(err.find("holds the daemon token and can be read by other users"), std::string::npos) << err;
  EXPECT_NE(
      err.find("warning: kelvane daemon is listening on a non-loopback address; anyone with the token can "
               "run commands on this machine\n"),
      std::string::npos)
      << err;
  // The configured token is the one the daemon asks for; no token file is made.
  const http::Client client;
  const http::Response r = client.send({.method = "GET",
                                        .url = "http://127.0.0.1:" + port_of(line) + "/v1/models",
                                        .headers = {{"Authorization", "Bearer configured-token"}},
                                        .body = ""},
                                       std::chrono::seconds(20));
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(std::filesystem::exists(home.paths().daemon_token_path));
}

TEST(DaemonCommand, SyncsTheSessionsOnDiskFromItsStart) {
  KelvaneHome home;
  StandIn svc;
  testing::hosted::serve_catalogue(svc, "m1");
  auto received = testing::hosted::serve_sync_pushes(svc);
  home.write_config("api_base_url = \"" + svc.base_url() +
                    "\"\napi_key = \"k-daemon-sync\"\nmodel = \"m1\"\n");
  std::string id;
  {
    // The block drops the store and the handle before the daemon starts, so the daemon has only
    // the files on disk to find the session by.
    const session::SessionStore store(home.paths().sessions_dir);
    const session::SessionHandle handle = store.create_session(
        {.cwd = home.path(),
         .model = "m1",
         .register_remote = [](const protocol::RemoteSessionCreateRequest&, std::stop_token) {
           // Registration is answered here without a request. The id "r_bin" is the one under
           // which the pushed events are looked up below.
           protocol::RemoteSessionView view;
           view.id = "r_bin";
           return view;
         }});
    for (int i = 0; i < 3; ++i)
      handle.append_event(session::SessionEvent::UserMessage{time::now_utc(), "m", std::nullopt});
    // The id is copied out because the path to session.json needs it after the handle is gone.
    id = handle.snapshot().id;
  }
  DaemonProcess daemon(home, {"--port", "0"});
  ASSERT_FALSE(daemon.first_line().empty()) << daemon.errors();
  const auto acknowledged = [&] {
    // Each call reads the file again, so it sees what the daemon has written since the last look.
    // Three appended events are all acknowledged when the number reaches 3.
    return session::read_metadata_file(home.paths().sessions_dir / id / "session.json").remote_sync_seq;
  };
  ASSERT_TRUE(testing::eventually([&] { return acknowledged() == 3; }, std::chrono::seconds(20)))
      << daemon.errors();
  EXPECT_EQ(received->events_of("r_bin").size(), 3u);
  // The API key must not turn up in what the daemon prints to standard error.
  EXPECT_EQ(daemon.errors().find("k-daemon-sync"), std::string::npos);
}

}  // namespace
}  // namespace kelvane::daemon
