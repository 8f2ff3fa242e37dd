#pragma once
// The repository as the hosted Rust audits receive it: a tar archive of its
// files as Base64 text, and the textual diff of the working state against a
// base revision. Files that look like secrets or like build output never go
// into the archive, so credentials and large generated trees are not sent.
//
// Both run git (and tar) in the foreground without a time-out or a size
// limit; the archive is held in memory whole.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane::app {

/// True when a component of `relative_path` (the last included) is, in any
/// letter case, a build-output or tool folder name such as "target",
/// "node_modules" or ".git".
bool is_build_output_path(std::string_view relative_path);

/// True when `file_name` looks like a secret: ".env" and ".env.*", known
/// credential files ("id_rsa", ".netrc", ...) and key files ("*.pem",
/// "*.key", ...), in any letter case.
bool looks_like_secret_file(std::string_view file_name);

/// True when the path, as git lists it, may go into the archive as far as
/// its name tells: not build output, a file name that is not a secret, and
/// a file name at all.
bool snapshot_name_allowed(std::string_view relative_path);

/// The Base64 text of an uncompressed tar archive of the regular files that
/// git lists under `root` (tracked, and untracked but not ignored) and that
/// `snapshot_name_allowed` keeps, named relative to `root` in byte order.
/// Symbolic links, directories and listed files missing from the working
/// tree are left out. Throws "git ls-files failed: ...", "no non-secret
/// repository files were available to package", "tar archive failed: ...",
/// or the contexts "run git ls-files in <root>", "write <list file>" and
/// "run tar in <root>".
std::string repo_archive_base64(const std::filesystem::path& root);

/// `git diff --binary` of the working tree (the index with `staged`)
/// against `base`, "HEAD" when absent; invalid UTF-8 is replaced. Throws
/// "git diff failed: ..." or the context "run git diff in <root>".
std::string git_diff_for_rust(const std::filesystem::path& root, bool staged,
                              const std::optional<std::string>& base);

}  // namespace kelvane::app
