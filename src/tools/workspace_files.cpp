#include "tools/workspace_files.hpp"

#include <utility>

#include "error/error.hpp"
#include "fs/canonical_path.hpp"
#include "fs/path_components.hpp"
#include "log/best_effort.hpp"
#include "text/unicode.hpp"
#include "tools/workspace_paths.hpp"

namespace kelvane::tools {
namespace {

constexpr std::string_view kGitDirName = ".git";

// True when a component of the path below the root is ".git".
bool names_repository_metadata(std::string_view below_root) {
  for (const auto& component : fs::path_components(below_root)) {
    if (component.name == kGitDirName) return true;
  }
  return false;
}

Error repository_metadata_error(std::string_view path_text) {
  return Error("path '" + text::utf8_lossy(path_text) + "' is inside the repository's .git directory");
}

std::string parent_at(std::string_view at) {
  const auto parent = fs::parent_path(at);
  return parent ? parent->native() : std::string();
}

}  // namespace

WorkspaceFiles::WorkspaceFiles(config::WorkspaceGuard guard, std::filesystem::path root)
    : guard_(guard), root_(std::move(root)) {}

const std::filesystem::path& WorkspaceFiles::canonical_root() {
  if (!canonical_root_) {
    // One descriptor of the root serves twice: its canonical form is the
    // name of what was opened, and under "strict" the paths are opened
    // beneath it.
    with_context([&] { return "canonicalize " + text::utf8_lossy(root_.native()); },
                 [&] {
                   root_dir_ = fs::open_path(root_.native());
                   canonical_root_ = fs::canonical_path_of(root_dir_.get(), root_.native());
                 });
  }
  return *canonical_root_;
}

ToolPath WorkspaceFiles::resolve(std::string_view path_text) {
  const std::filesystem::path& canonical = canonical_root();
  ToolPath out;
  out.path = resolve_in_workspace(guard_, root_, canonical, path_text);
  if (guard_ == config::WorkspaceGuard::Strict) {
    // Inside the canonical root by now (the resolution refuses any other),
    // in canonical form where it exists.
    const auto below_root = fs::path_after_prefix(out.path.native(), canonical.native());
    if (!below_root) {
      throw Error("path '" + text::utf8_lossy(path_text) + "' escapes the workspace '" +
                  text::utf8_lossy(root_.native()) + "'");
    }
    if (names_repository_metadata(*below_root)) throw repository_metadata_error(path_text);
    out.at = std::string(*below_root);
    return out;
  }
  // Used as written, but judged by where it leads.
  bool metadata = false;
  try {
    const std::filesystem::path leads_to = canonicalize_or_anchor(out.path);
    const auto below_root = fs::path_after_prefix(leads_to.native(), canonical.native());
    metadata = below_root && names_repository_metadata(*below_root);
  } catch (const Error&) {
    // Leads nowhere that can be named: the use fails on its own.
    log::best_effort_failed("kelvane::tools", "resolve path for metadata check");
  }
  if (metadata) throw repository_metadata_error(path_text);
  out.at = out.path.native();
  return out;
}

ToolPath WorkspaceFiles::root() const {
  if (guard_ == config::WorkspaceGuard::Strict) return ToolPath{root_, std::string()};
  return ToolPath{root_, root_.native()};
}

const fs::PathScope& WorkspaceFiles::scope() {
  if (!scope_) {
    if (guard_ == config::WorkspaceGuard::Strict) {
      canonical_root();
      scope_ = fs::PathScope::beneath(std::move(root_dir_));
    } else {
      scope_ = fs::PathScope::anywhere();
    }
  }
  return *scope_;
}

ParentDir WorkspaceFiles::make_parent(const ToolPath& target) {
  ParentDir out;
  const auto name = fs::last_name(target.at);
  if (!name) return out;
  out.name = std::string(*name);
  const fs::PathScope& where = scope();
  out.dir = with_context(
      [&] {
        const auto parent = fs::parent_path(target.path.native());
        return "create " + text::utf8_lossy(parent ? parent->native() : std::string());
      },
      [&] { return where.make_directories(parent_at(target.at)); });
  return out;
}

ParentDir WorkspaceFiles::open_parent(const ToolPath& target) {
  ParentDir out;
  const auto name = fs::last_name(target.at);
  if (!name) return out;
  out.name = std::string(*name);
  out.dir = scope().open_directory(parent_at(target.at));
  return out;
}

}  // namespace kelvane::tools
