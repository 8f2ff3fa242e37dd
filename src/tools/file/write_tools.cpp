// The tools that change the workspace without patches: write_file,
// create_dir, delete_file and rename_file. Paths are resolved by the
// workspace rules, so under the guard "strict" each acts on a canonical path
// inside the workspace (through a link, on the file it points to), and
// through the workspace's descriptor (tools/workspace_files.hpp): files are
// created, replaced, renamed and removed by name in a directory opened
// beneath the root.

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "config/runtime_config.hpp"
#include "error/error.hpp"
#include "fs/atomic_file.hpp"
#include "fs/fd_io.hpp"
#include "fs/path_scope.hpp"
#include "log/best_effort.hpp"
#include "text/unicode.hpp"
#include "tools/blocking_tool_run.hpp"
#include "tools/file/backup.hpp"
#include "tools/file/file_tools.hpp"
#include "tools/tool_args.hpp"
#include "tools/workspace_files.hpp"
#include "tools/workspace_paths.hpp"

namespace kelvane::tools {
namespace {

constexpr std::uint64_t kWriteFileMaxBytes = 2097152;

std::string lossy_path_text(const std::filesystem::path& path) { return text::utf8_lossy(path.native()); }

}  // namespace

ToolRunResult write_file(const config::RuntimeConfig& config, const std::filesystem::path& root,
                         std::string_view arguments, std::stop_token stop) {
  const auto args = read_tool_args<WriteFileArgs>("write_file", arguments);
  WorkspaceFiles files(config.workspace_guard, root);
  const ToolPath target = files.resolve(args.path);
  const std::string shown = display_path(root, target.path);

  if (args.content.find('\0') != std::string::npos) {
    return failure_result(
        "write_file", "content contains nul bytes which would corrupt the file",
        Details{{"path", shown}, {"hint", "Remove nul bytes from the content before writing."}});
  }
  const std::uint64_t bytes = args.content.size();
  if (bytes > kWriteFileMaxBytes) {
    return failure_result(
        "write_file",
        "content is too large (" + std::to_string(bytes) + " bytes, max " +
            std::to_string(kWriteFileMaxBytes) + " bytes)",
        Details{{"path", shown},
                {"bytes", bytes},
                {"max_bytes", kWriteFileMaxBytes},
                {"hint", "Split the content into smaller files or use apply_patch for targeted edits."}});
  }
  const ParentDir parent = files.make_parent(target);
  // A directory cannot be replaced by a file; refused before anything is
  // written, since the temporary file would go beside it, possibly outside
  // the workspace (the workspace root itself).
  bool directory = parent.name.empty();
  if (!directory) {
    const auto status = fs::status_at(parent.dir.get(), parent.name, false);  // nothing there yet: none
    directory = status && fs::is_directory(*status);
  }
  if (directory) throw fs::errno_error(EISDIR).context("write " + lossy_path_text(target.path));
  try {
    create_backup_in(parent.dir.get(), parent.name, !files.scope().confined(), target.path, stop);
  } catch (const std::exception&) {
    // A missing backup never stops the write.
    log::best_effort_failed("kelvane::tools", "back up file");
  }
  throw_if_cancelled(stop);
  fs::atomic_write_bytes_in(parent.dir.get(), parent.name, target.path, args.content,
                            fs::AtomicWriteOptions{.durability = fs::Durability::Flush});
  return success_result("write_file", "wrote " + shown, Details{{"path", shown}, {"bytes_written", bytes}});
}

ToolRunResult create_dir(const config::RuntimeConfig& config, const std::filesystem::path& root,
                         std::string_view arguments) {
  const auto args = read_tool_args<CreateDirArgs>("create_dir", arguments);
  WorkspaceFiles files(config.workspace_guard, root);
  const ToolPath target = files.resolve(args.path);
  with_context([&] { return "create " + lossy_path_text(target.path); },
               [&] { files.scope().make_directories(target.at); });
  const std::string shown = display_path(root, target.path);
  return success_result("create_dir", "created " + shown, Details{{"path", shown}});
}

ToolRunResult delete_file(const config::RuntimeConfig& config, const std::filesystem::path& root,
                          std::string_view arguments) {
  const auto args = read_tool_args<DeleteFileArgs>("delete_file", arguments);
  WorkspaceFiles files(config.workspace_guard, root);
  const ToolPath target = files.resolve(args.path);
  const auto context = [&] { return "delete " + lossy_path_text(target.path); };
  std::optional<ParentDir> parent;
  std::optional<Error> no_parent;
  try {
    parent = files.open_parent(target);
  } catch (const Error& e) {
    no_parent = e;  // then nothing is there to delete, directory or not
  }
  if (parent) {
    // A link is followed to tell a directory where links are used as written.
    const bool follow_link = !files.scope().confined();
    // Missing or not to be looked at: the removal says why.
    std::optional<struct stat> status;
    if (!parent->name.empty()) {
      status = fs::status_at(parent->dir.get(), parent->name, follow_link);
    } else {
      status = files.scope().status_if_possible(target.at);
    }
    if (status && fs::is_directory(*status)) throw Error("delete_file refuses to delete directories");
    if (parent->name.empty()) throw fs::errno_error(EISDIR).context(context());
  }
  with_context(context, [&] {
    if (no_parent) throw *no_parent;
    fs::unlink_at(parent->dir.get(), parent->name);
  });
  const std::string shown = display_path(root, target.path);
  return success_result("delete_file", "deleted " + shown, Details{{"path", shown}});
}

ToolRunResult rename_file(const config::RuntimeConfig& config, const std::filesystem::path& root,
                          std::string_view arguments) {
  const auto args = read_tool_args<RenameFileArgs>("rename_file", arguments);
  WorkspaceFiles files(config.workspace_guard, root);
  const ToolPath from = files.resolve(args.from);
  const ToolPath to = files.resolve(args.to);
  const ParentDir to_parent = files.make_parent(to);
  with_context([&] { return "rename " + lossy_path_text(from.path) + " to " + lossy_path_text(to.path); },
               [&] {
                 const ParentDir from_parent = files.open_parent(from);
                 // A root or a path ending in ".." cannot be moved, nor moved onto.
                 if (from_parent.name.empty() || to_parent.name.empty()) throw fs::errno_error(EINVAL);
                 fs::rename_at(from_parent.dir.get(), from_parent.name, to_parent.dir.get(), to_parent.name);
               });
  const std::string shown_from = display_path(root, from.path);
  const std::string shown_to = display_path(root, to.path);
  return success_result("rename_file", "renamed " + shown_from + " to " + shown_to,
                        Details{{"from", shown_from}, {"to", shown_to}});
}

}  // namespace kelvane::tools
