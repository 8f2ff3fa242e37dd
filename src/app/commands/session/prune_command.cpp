#include "app/commands/session/prune_command.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "app/support/local_state.hpp"
#include "fs/atomic_file.hpp"
#include "fs/lock_file.hpp"
#include "fs/removable.hpp"
#include "ids/ids.hpp"
#include "log/best_effort.hpp"
#include "log/log.hpp"
#include "session/store/metadata_file.hpp"
#include "session/store/session_lock.hpp"
#include "session/store/session_store.hpp"
#include "session/store/write_lock.hpp"
#include "state/session_index.hpp"
#include "text/unicode.hpp"
#include "time/timestamp.hpp"

namespace kelvane::app {

std::uint64_t walkdir_size(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  std::uint64_t total = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec) {
      ec.clear();
      continue;
    }
    if (fs::is_directory(status)) {
      total += walkdir_size(path);
    } else if (fs::is_symlink(status)) {
      // A link counts by the length of its target text, as lstat gives it.
      const fs::path target = fs::read_symlink(path, ec);
      if (ec) {
        ec.clear();
        continue;
      }
      total += target.native().size();
    } else {
      const std::uintmax_t size = fs::file_size(path, ec);
      if (ec) {
        // Sockets, pipes and devices have no size of their own here.
        ec.clear();
        continue;
      }
      total += size;
    }
  }
  return total;
}

std::string format_bytes(std::uint64_t bytes) {
  constexpr std::uint64_t kKib = 1024;
  constexpr std::uint64_t kMib = 1024 * 1024;
  if (bytes < kKib) return std::to_string(bytes) + " B";
  // printf rounds from the exact binary value, ties to even.
  char text[64];
  if (bytes < kMib) {
    std::snprintf(text, sizeof text, "%.1f KB", static_cast<double>(bytes) / static_cast<double>(kKib));
  } else {
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / static_cast<double>(kMib));
  }
  return text;
}

namespace {

/// Now less `days` whole days; an age reaching before the earliest time the
/// clock holds gives that earliest time, which no session is older than.
time::Timestamp prune_cutoff(time::Timestamp now, std::uint64_t days) {
  using std::chrono::nanoseconds;
  constexpr __int128 kDayNs = static_cast<__int128>(86400) * 1000000000;
  const __int128 cutoff =
      static_cast<__int128>(now.time_since_epoch().count()) - static_cast<__int128>(days) * kDayNs;
  const __int128 earliest = time::Timestamp::min().time_since_epoch().count();
  if (cutoff <= earliest) return time::Timestamp::min();
  return time::Timestamp(nanoseconds(static_cast<nanoseconds::rep>(cutoff)));
}

/// The session's own lock and its write lock, taken for prune.
struct SessionClaim {
  session::SessionLock session;
  session::AdvisoryLockGuard write;
};

/// Says why the session cannot be pruned: "skipped <id>: in use by process
/// <pid>" when a live process holds it, else the lock's own error.
void report_claim_refused(std::string_view id, std::optional<std::uint32_t> holder, const Error& error) {
  if (holder) {
    write_stderr("skipped " + std::string(id) + ": in use by process " + std::to_string(*holder) + "\n");
  } else {
    write_stderr("failed to remove " + std::string(id) + ": " + error.full_text() + "\n");
  }
}

/// Takes both locks of the session in `dir` without waiting for a holder;
/// nothing (and the reason on standard error) when either is held.
std::optional<SessionClaim> claim_session(const std::filesystem::path& dir, std::string_view id) {
  std::optional<session::SessionLock> session_lock;
  try {
    session_lock.emplace(session::SessionLock::acquire(dir, id));
  } catch (const Error& e) {
    const auto* in_use = e.find<session::SessionInUse>();
    report_claim_refused(id, in_use != nullptr ? in_use->pid : std::nullopt, e);
    return std::nullopt;
  }
  // One more try at once, for a lock whose holder turns out to be gone.
  const fs::LockRetry once{.attempts = 2, .pause = std::chrono::milliseconds(0)};
  const std::filesystem::path write_lock = dir / session::kWriteLockName;
  try {
    return SessionClaim{std::move(*session_lock), session::advisory_lock(write_lock, once)};
  } catch (const Error& e) {
    report_claim_refused(id, fs::lock_file_holder(write_lock), e);
    return std::nullopt;
  }
}

/// Removes a session directory whole. It is first moved aside under a
/// hidden name in the same folder, so the session vanishes under its id in
/// one step, and its metadata goes first, so nothing left behind by a
/// failure part-way is listed as a session. When the removal fails after
/// all, what is left is moved back.
std::error_code remove_session_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::path aside;
  try {
    aside = fs::atomic_temp_path(dir);
  } catch (const Error&) {
    log::best_effort_failed("kelvane::app", "name aside directory of pruned session");
    return std::make_error_code(std::errc::invalid_argument);
  }
  std::filesystem::rename(dir, aside, ec);
  if (ec) return ec;
  std::filesystem::remove(aside / "session.json", ec);
  if (!ec) std::filesystem::remove_all(aside, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::rename(aside, dir, ignored);
  }
  return ec;
}

/// Whether `name` is what `remove_session_dir` moves a session directory
/// aside to: "." + a session id + "." + 32 hex digits + ".tmp".
bool is_set_aside_session_name(std::string_view name) {
  constexpr std::size_t kHexDigits = 32;
  constexpr std::string_view kSuffix = ".tmp";
  if (!name.starts_with('.') || !name.ends_with(kSuffix)) return false;
  name.remove_prefix(1);
  name.remove_suffix(kSuffix.size());
  if (name.size() < kHexDigits + 2 || name[name.size() - kHexDigits - 1] != '.') return false;
  const std::string_view hex = name.substr(name.size() - kHexDigits);
  const bool all_hex = hex.find_first_not_of("0123456789abcdef") == std::string_view::npos;
  return all_hex && ids::is_safe_session_id(name.substr(0, name.size() - kHexDigits - 1));
}

/// Removes what a prune that was killed while removing a session left in
/// the sessions folder: its directory moved aside under a hidden name, whole
/// or in part. No session is listed under such a name, so nothing else
/// would ever take it away. Best effort: what cannot go stays for the next.
void remove_set_aside_sessions(const std::filesystem::path& sessions_dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(sessions_dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::filesystem::path& path = it->path();
    std::error_code type_ec;
    if (!is_set_aside_session_name(path.filename().native()) || !it->is_directory(type_ec) ||
        it->is_symlink(type_ec)) {
      continue;
    }
    std::error_code removed;
    std::filesystem::remove_all(path, removed);
    if (removed) {
      KLOG_EVENT(log::Level::Warn, "kelvane::app", "could not remove what an interrupted prune left",
                 {"dir", text::utf8_lossy(path.native())}, {"error", removed.message()});
    } else {
      KLOG_EVENT(log::Level::Debug, "kelvane::app", "removed what an interrupted prune left",
                 {"dir", text::utf8_lossy(path.native())});
    }
  }
}

/// Drops the session's indexed events; the index is best effort here.
void forget_indexed_events(const session::SessionStore& store, const std::string& id) {
  try {
    if (store.state()) store.state()->session_index().delete_session_events(id);
  } catch (const std::exception&) {
    log::best_effort_failed("kelvane::app", "forget indexed events of pruned session");
  }
}

/// The session's metadata as it is now, once prune holds its locks: a
/// session used since the listing was read (continued and closed in another
/// terminal) is young again. Nothing when it no longer reads as the same
/// session.
std::optional<session::SessionMetadata> reread_metadata(const std::filesystem::path& dir,
                                                        std::string_view id) {
  try {
    std::optional<session::SessionMetadata> now = session::read_metadata_file_if_exists(dir / "session.json");
    if (now && now->id == id) return now;
  } catch (const Error&) {
    log::best_effort_failed("kelvane::app", "read metadata of session to prune");
  }
  return std::nullopt;
}

}  // namespace

void prune_command(const CommandContext& ctx, const cli::PruneArgs& args) {
  const session::SessionStore store = session_store(ctx.paths);
  if (!args.dry_run) remove_set_aside_sessions(store.root());
  prune_listed_sessions(ctx, store, store.list_session_dirs(), args);
}

void prune_listed_sessions(const CommandContext& ctx, const session::SessionStore& store,
                           const std::vector<session::ListedSession>& sessions, const cli::PruneArgs& args) {
  const time::Timestamp cutoff = prune_cutoff(time::now_utc(), args.older_than_days);

  std::uint64_t count = 0;
  std::uint64_t total = 0;
  for (const session::ListedSession& listed : sessions) {
    const session::SessionMetadata& metadata = listed.metadata;
    if (!(metadata.updated_at < cutoff)) continue;
    // The id was read back from session.json: it must name a directory
    // inside the sessions folder before anything is deleted.
    std::filesystem::path dir;
    try {
      dir = store.session_dir(metadata.id);
    } catch (const Error& e) {
      write_stderr("failed to remove " + metadata.id + ": " + e.full_text() + "\n");
      continue;
    }
    // A copy kept under another name carries the id of a session that may
    // be in use today: only the session's own directory is pruned.
    if (listed.dir.filename() != dir.filename()) {
      KLOG_EVENT(log::Level::Warn, "kelvane::app", "session directory is not named by its id; not pruning it",
                 {"dir", text::utf8_lossy(listed.dir.native())}, {"session_id", metadata.id});
      continue;
    }
    const std::uint64_t size = walkdir_size(dir);
    // Checked first, so that a directory that cannot go whole loses nothing.
    if (const std::error_code blocker = fs::removal_blocker(dir)) {
      write_stderr("failed to remove " + metadata.id + ": " + blocker.message() + "\n");
      continue;
    }
    // Held until the directory is gone: no run can start on the session
    // meanwhile, and one that works on it now keeps it.
    std::optional<SessionClaim> claim = claim_session(dir, metadata.id);
    if (!claim) continue;
    // The listing is as old as the command; the age that counts is the one
    // on disk now that no run can start on the session.
    const std::optional<session::SessionMetadata> current = reread_metadata(dir, metadata.id);
    if (!current || !(current->updated_at < cutoff)) continue;
    if (args.dry_run) {
      ctx.out.print_outside("would prune " + metadata.id + " (" +
                            time::format_utc(current->updated_at, "%Y-%m-%d") + " old, " +
                            format_bytes(size) + ")\n");
    } else {
      if (const std::error_code ec = remove_session_dir(dir)) {
        write_stderr("failed to remove " + metadata.id + ": " + ec.message() + "\n");
        // The index follows what is left on disk: a session that can no
        // longer be listed has no rows to find.
        if (!std::filesystem::exists(dir / "session.json")) forget_indexed_events(store, metadata.id);
        continue;
      }
      forget_indexed_events(store, metadata.id);
    }
    ++count;
    total += size;
  }

  if (count == 0) {
    ctx.out.print("No sessions older than " + std::to_string(args.older_than_days) + " days found.\n");
  } else if (args.dry_run) {
    ctx.out.print("Would prune " + std::to_string(count) + " session(s), freeing " + format_bytes(total) +
                  "\n");
  } else {
    ctx.out.print("Pruned " + std::to_string(count) + " session(s), freed " + format_bytes(total) + "\n");
  }
}

}  // namespace kelvane::app
