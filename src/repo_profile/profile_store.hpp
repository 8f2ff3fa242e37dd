#pragma once
// Learning repositories into profiles and keeping them: one file per
// repository, <repo-profiles dir>/<profile id>.json, the id being the 64-bit
// FNV-1a hash of the canonical repository root in 16 lower-case hex digits.
// A profile is detected from a fixed list of well-known files at the root
// (no directory walk), written whole through a temporary file and a rename,
// and stale 604800 seconds after its "updated_at"; nothing refreshes it but
// learning with refresh.
//
// Every operation is synchronous, does its file work on the caller's thread
// and takes no locks (two learners: the last rename wins). Uses config's
// `AppPaths` only for the repo-profiles directory.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "config/app_paths.hpp"
#include "repo_profile/profile_state.hpp"
#include "repo_profile/repo_profile.hpp"
#include "time/timestamp.hpp"

namespace kelvane::repo_profile {

/// Age after which a stored profile is stale.
inline constexpr std::chrono::seconds kProfileFreshFor{604800};

/// The profile version this program writes.
inline constexpr std::uint32_t kProfileVersion = 1;

/// The canonical repository root holding `dir`: the nearest ancestor (or
/// `dir` itself) with a ".git" entry (directory or file), else `dir` made
/// canonical. Throws "canonicalize {dir}" over the system error.
std::filesystem::path repo_root(const std::filesystem::path& dir);

/// 16 lower-case hex digits of FNV-1a 64 over the root's text (bytes that
/// are not UTF-8 read as U+FFFD), hashed exactly as given.
std::string profile_id_for_root(const std::filesystem::path& root);

/// <profiles dir>/<profile id>.json.
std::filesystem::path profile_path(const std::filesystem::path& profiles_dir,
                                   const std::filesystem::path& root);
std::filesystem::path profile_path(const config::AppPaths& paths, const std::filesystem::path& root);

/// The stored profile of the repository holding `dir`, or nothing when it
/// has no file. Throws "canonicalize {dir}", "read {file}" or
/// "parse {file}" (over the reader's error).
std::optional<RepoProfile> load_profile(const config::AppPaths& paths, const std::filesystem::path& dir);
/// As above, with the profiles kept in `profiles_dir`.
std::optional<RepoProfile> load_profile(const std::filesystem::path& profiles_dir,
                                        const std::filesystem::path& dir);

/// A fresh profile of the canonical `root`, keeping `previous`'s
/// "created_at" and its user-approved commands. Writes nothing. Throws
/// "read {package.json}" or "parse {package.json}".
RepoProfile detect_profile(const std::filesystem::path& root, const std::optional<RepoProfile>& previous);

/// The stored profile when there is one and `refresh` is false; otherwise
/// detects, stores and returns a new one. A stored file that cannot be read
/// or parsed fails the call, with or without refresh. Throws the errors of
/// `load_profile` and `detect_profile`, "create {dir}",
/// "serialize repo profile" and "write {file}".
RepoProfile learn_profile(const config::AppPaths& paths, const std::filesystem::path& dir, bool refresh);

/// Missing, Fresh or Stale; any failure to load counts as Missing.
ProfileStatus profile_status(const config::AppPaths& paths, const std::filesystem::path& dir);

/// The status of a loaded profile at `now`: Fresh while its age is at most
/// 604800 seconds (a profile dated in the future included).
ProfileStatus status_of(const RepoProfile& profile, time::Timestamp now);

}  // namespace kelvane::repo_profile
