/*
 * Builds the two views of a repository that commands hand on: a tar archive of its working-tree
 * files as base64, and a git diff as text. For the archive, git lists tracked and unignored
 * untracked files, the name rules drop build output and secrets, an on-disk check drops whatever
 * is not a regular file, and tar reads the surviving names from a scratch list file. The diff is a
 * single git call. Both run external programs through `run_captured` and turn an unsuccessful exit
 * into an exception.
 */
#include "app/commands/repo_snapshot.hpp"

#include <sys/stat.h>

#include <array>
#include <set>
#include <vector>

#include "app/commands/captured_command.hpp"
#include "app/commands/scratch_file.hpp"
#include "error/error.hpp"
#include "text/base64.hpp"
#include "text/unicode.hpp"

namespace kelvane::app {
namespace {

constexpr std::array<std::string_view, 9> kBuildOutputNames = {
    ".git", "dist", "build", ".next", "target", ".turbo", ".cache", "coverage", "node_modules"};

constexpr std::array<std::string_view, 10> kSecretFileNames = {
    "credentials", "secret.toml", "secrets.toml", "credentials.json", "credentials.toml",
    ".netrc",      ".npmrc",      "id_rsa",       ".pypirc",          "id_ed25519"};

constexpr std::array<std::string_view, 4> kSecretFileEndings = {".pem", ".p12", ".pfx", ".key"};

bool is_build_output_name(std::string_view component) {
  const std::string lower = text::ascii_lower(component);
  for (std::string_view name : kBuildOutputNames) {
    if (lower == name) return true;
  }
  return false;
}

// The part after the last "/"; empty for a path that ends in "/" (git lists
// an untracked nested repository that way).
std::string_view last_component(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// `lstat` describes a link itself rather than its target, so a link to a regular file is refused.
// A path that cannot be examined also gives false.
bool is_regular_file_no_follow(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string root_text(const std::filesystem::path& root) { return root.string(); }

}  // namespace

// Tests each component in turn, the last one included: "web/node_modules/x.js" passes over "web"
// and stops at "node_modules", and a plain file named "build" matches too. Whole components are
// compared, so "builder" does not match.
bool is_build_output_path(std::string_view relative_path) {
  while (true) {
    const auto slash = relative_path.find('/');
    if (is_build_output_name(relative_path.substr(0, slash))) return true;
    if (slash == std::string_view::npos) return false;
    relative_path.remove_prefix(slash + 1);
  }
}

// Expects a bare file name, not a path, and ignores ASCII case. ".env.local" and "Server.PEM"
// match, while ".envrc" does not, because the dot after ".env" is required.
bool looks_like_secret_file(std::string_view file_name) {
  const std::string lower = text::ascii_lower(file_name);
  if (lower == ".env" || (lower.size() > 4 && lower.starts_with(".env."))) return true;
  for (std::string_view name : kSecretFileNames) {
    if (lower == name) return true;
  }
  if (lower.size() >= 4) {
    for (std::string_view ending : kSecretFileEndings) {
      if (lower.ends_with(ending)) return true;
    }
  }
  return false;
}

bool snapshot_name_allowed(std::string_view relative_path) {
  const std::string_view file_name = last_component(relative_path);
  return !file_name.empty() && file_name != "." && file_name != ".." &&
         !is_build_output_path(relative_path) && !looks_like_secret_file(file_name);
}

std::string repo_archive_base64(const std::filesystem::path& root) {
  const process::Result listing = run_captured(
      "git", {"-C", root_text(root), "ls-files", "-z", "--cached", "--others", "--exclude-standard"},
      "run git ls-files in " + root_text(root));
  if (!listing.success()) throw captured_failure("git ls-files", listing);

  // The set removes duplicates, since git lists a path once per stage during an unresolved merge,
  // and gives the archive a sorted order.
  std::set<std::string> paths;
  std::string_view rest = listing.out.bytes;
  while (!rest.empty()) {
    const auto nul = rest.find('\0');
    const std::string_view piece = rest.substr(0, nul);
    // Without a closing NUL the piece is all that remains, so the whole rest is consumed and the
    // loop still ends.
    rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul + 1);
    if (piece.empty()) continue;
    std::string path = text::utf8_lossy(piece);
    if (!snapshot_name_allowed(path)) continue;
    // Only what is really a file in the working tree: not a submodule's
    // directory, not a link that may point out of the repository, not a
    // tracked file that was deleted.
    if (!is_regular_file_no_follow(root / path)) continue;
    paths.insert(std::move(path));
  }
  if (paths.empty()) throw Error("no non-secret repository files were available to package");

  std::string list;
  for (const std::string& path : paths) {
    list += path;
    // NUL ends each name to match tar's `--null`, so a name containing a line break stays one
    // entry.
    list += '\0';
  }
  process::Result archive;
  {
    // The inner scope keeps the list on disk until tar has finished and removes it before the
    // result is examined; `archive` is declared outside to outlive it.
    const ScratchFile list_file("kelvane-rust-archive-", ".list", list);
    archive =
        run_captured("tar", {"-cf", "-", "-C", root_text(root), "--null", "-T", list_file.path().string()},
                     "run tar in " + root_text(root));
  }
  if (!archive.success()) throw captured_failure("tar archive", archive);
  return text::base64_encode(archive.out.bytes);
}

std::string git_diff_for_rust(const std::filesystem::path& root, bool staged,
                              const std::optional<std::string>& base) {
  std::vector<std::string> args = {"-C", root_text(root), "diff", "--binary"};
  // Has to be added before the end-of-options marker below. With it git compares the index to the
  // base, without it the working tree.
  if (staged) args.emplace_back("--cached");
  // The base comes from the user's command line; after this marker git
  // reads it as a revision even when it begins with "-".
  args.emplace_back("--end-of-options");
  args.push_back(base.value_or("HEAD"));
  const process::Result diff = run_captured("git", std::move(args), "run git diff in " + root_text(root));
  if (!diff.success()) throw captured_failure("git diff", diff);
  return text::utf8_lossy(diff.out.bytes);
}

}  // namespace kelvane::app
