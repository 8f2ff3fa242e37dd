#include "app/commands/prune_command.hpp"

#include <chrono>
#include <cstdio>
#include <system_error>

#include "app/commands/local_state.hpp"
#include "state/session_index.hpp"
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

void prune_command(const CommandContext& ctx, const cli::Commands::Prune& args) {
  const session::SessionStore store = session_store(ctx.paths);
  const std::vector<session::SessionMetadata> sessions = store.list_sessions();

  // An age limit reaching before the earliest representable time makes
  // every session old.
  const time::Timestamp now = time::now_utc();
  // Whole days from the earliest representable time to now, each end
  // counted on its own so that nothing overflows; one day short of it is
  // still safe to subtract.
  const std::chrono::days day(1);
  const auto max_days = static_cast<std::uint64_t>(now.time_since_epoch() / day -
                                                   time::Timestamp::min().time_since_epoch() / day - 1);
  const bool all_old = args.older_than_days >= max_days;
  const time::Timestamp cutoff =
      all_old ? time::Timestamp::min()
              : now - std::chrono::days(static_cast<std::chrono::days::rep>(args.older_than_days));

  std::uint64_t count = 0;
  std::uint64_t total = 0;
  for (const session::SessionMetadata& metadata : sessions) {
    if (!all_old && !(metadata.updated_at < cutoff)) continue;
    // The id was read back from session.json: it must name a directory
    // inside the sessions folder before anything is deleted.
    std::filesystem::path dir;
    try {
      dir = store.session_dir(metadata.id);
    } catch (const Error& e) {
      write_stderr("failed to remove " + metadata.id + ": " + e.full_text() + "\n");
      continue;
    }
    const std::uint64_t size = walkdir_size(dir);
    if (args.dry_run) {
      ctx.out.print_outside("would prune " + metadata.id + " (" +
                            time::format_utc(metadata.updated_at, "%Y-%m-%d") + " old, " +
                            format_bytes(size) + ")\n");
    } else {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      if (ec) {
        write_stderr("failed to remove " + metadata.id + ": " + ec.message() + "\n");
        continue;
      }
      // The session is gone either way; stale index rows only cost search
      // hits that point nowhere.
      try {
        if (store.state()) store.state()->session_index().delete_session_events(metadata.id);
      } catch (const std::exception&) {
      }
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
