#include "app/support/repo_snapshot.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "app/support/captured_command.hpp"
#include "app/support/scratch_file.hpp"
#include "error/error.hpp"
#include "fs/path_scope.hpp"
#include "text/base64.hpp"
#include "text/unicode.hpp"
#include "text/words.hpp"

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

// The size of the regular file at `path`, examined without following a
// symbolic link; nothing for anything else or when it cannot be examined.
std::optional<std::uint64_t> regular_file_size(const std::filesystem::path& path) {
  const auto st = fs::status_of(path.native(), false);
  if (!st || !fs::is_regular_file(*st)) return std::nullopt;
  return static_cast<std::uint64_t>(st->st_size);
}

// Bytes of a tar header, and the unit of its data blocks.
constexpr std::uint64_t kTarBlock = 512;

std::string root_text(const std::filesystem::path& root) { return root.string(); }

}  // namespace

bool is_build_output_path(std::string_view relative_path) {
  while (true) {
    const auto slash = relative_path.find('/');
    if (is_build_output_name(relative_path.substr(0, slash))) return true;
    if (slash == std::string_view::npos) return false;
    relative_path.remove_prefix(slash + 1);
  }
}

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

  std::set<std::string> paths;
  std::uint64_t archive_size_estimate = 20 * kTarBlock;  // the end-of-archive record
  for (const std::string_view piece : text::split_nul_fields(listing.out.bytes)) {
    std::string path = text::utf8_lossy(piece);
    if (!snapshot_name_allowed(path)) continue;
    // Only what is really a file in the working tree: not a submodule's
    // directory, not a link that may point out of the repository, not a
    // tracked file that was deleted.
    const std::optional<std::uint64_t> size = regular_file_size(root / path);
    if (!size) continue;
    // A header and the data in whole blocks; long names add a little more.
    if (paths.insert(std::move(path)).second) {
      archive_size_estimate += kTarBlock + (*size + kTarBlock - 1) / kTarBlock * kTarBlock;
    }
  }
  if (paths.empty()) throw Error("no non-secret repository files were available to package");

  std::string list;
  for (const std::string& path : paths) {
    list += path;
    list += '\0';
  }

  // The archive is encoded as tar writes it, so its raw bytes are never
  // held whole beside their text.
  std::string encoded;
  // Room for the whole text up front (files may still change meanwhile;
  // a wild estimate is not trusted with memory).
  constexpr std::uint64_t kMostReserved = std::uint64_t{1} << 32;
  encoded.reserve(text::base64_length(std::min(archive_size_estimate, kMostReserved)));
  text::Base64Writer writer(encoded);
  process::RunOptions options;
  options.max_stdout_bytes = 0;
  options.on_output = [&](process::Stream stream, std::string_view bytes) {
    if (stream == process::Stream::Stdout) writer.write(bytes);
  };
  process::Result archive;
  {
    const ScratchFile list_file("kelvane-rust-archive-", ".list", list);
    archive =
        run_captured("tar", {"-cf", "-", "-C", root_text(root), "--null", "-T", list_file.path().string()},
                     "run tar in " + root_text(root), options);
  }
  writer.finish();
  if (!archive.success()) {
    archive.out.bytes = text::base64_decode(encoded);
    throw captured_failure("tar archive", archive);
  }
  return encoded;
}

std::string git_diff_for_rust(const std::filesystem::path& root, bool staged,
                              const std::optional<std::string>& base) {
  std::vector<std::string> args = {"-C", root_text(root), "diff", "--binary"};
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
