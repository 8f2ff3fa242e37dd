#pragma once
// `kelvane prune`: deletes the directories of sessions not updated for a
// number of days (with `--dry-run` only says what it would delete) and
// reports how much space that frees.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "app/support/command_context.hpp"
#include "cli/args.hpp"
#include "session/store/session_store.hpp"

namespace kelvane::app {

/// Bytes of all files below `dir`, symbolic links counted by their own
/// length and never followed; 0 for a directory that cannot be listed.
/// Entries that cannot be read are skipped: it never fails.
std::uint64_t walkdir_size(const std::filesystem::path& dir);

/// "N B" below 1024, "x.y KB" below 1048576, else "x.y MB" (one decimal,
/// an exact tie going to the even digit).
std::string format_bytes(std::uint64_t bytes);

void prune_command(const CommandContext& ctx, const cli::PruneArgs& args);

/// The work of `prune_command` over `sessions`, a listing of `store` read
/// before: an old session is judged again by its "session.json" once prune
/// holds its locks, and one used since the listing was read is kept.
void prune_listed_sessions(const CommandContext& ctx, const session::SessionStore& store,
                           const std::vector<session::ListedSession>& sessions, const cli::PruneArgs& args);

}  // namespace kelvane::app
