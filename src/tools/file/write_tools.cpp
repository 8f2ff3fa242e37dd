// The tools that change the workspace without patches: write_file,
// create_dir, delete_file and rename_file. Paths are resolved by the
// workspace rules, so under the guard "strict" each acts on a canonical path
// inside the workspace (through a link, on the file it points to).

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <system_error>

#include "error/error.hpp"
#include "fs/atomic_file.hpp"
#include "fs/path_components.hpp"
#include "text/unicode.hpp"
#include "tools/file/backup.hpp"
#include "tools/tool_args.hpp"
#include "tools/tool_executor.hpp"
#include "tools/workspace_paths.hpp"

namespace kelvane::tools {
namespace {

constexpr std::uint64_t kWriteFileMaxBytes = 2097152;

std::string lossy_path_text(const std::filesystem::path& path) { return text::utf8_lossy(path.native()); }

Error filesystem_call_error(const std::error_code& ec) {
  return Error(ec.message(), OsErrorMarker(ec.value()));
}

// Creates `dir` with its missing ancestors (0777 before the umask); an
// existing directory is fine. Fails with "create {dir}".
void create_dirs_or_fail(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw filesystem_call_error(ec).context("create " + lossy_path_text(dir));
}

void create_parent_dirs_or_fail(const std::filesystem::path& path) {
  const auto parent = fs::parent_path(path.native());
  if (parent && !parent->empty()) create_dirs_or_fail(*parent);
}

}  // namespace

ToolRunResult ToolExecutor::write_file(const std::filesystem::path& root, std::string_view arguments) const {
  const auto args = read_tool_args<WriteFileArgs>("write_file", arguments);
  const std::filesystem::path path = resolve_path(root, args.path);
  const std::string shown = display_path(root, path);

  if (args.content.find('\0') != std::string::npos) {
    return failure_result(
        "write_file", "content contains nul bytes which would corrupt the file",
        nlohmann::json{{"path", shown}, {"hint", "Remove nul bytes from the content before writing."}});
  }
  const std::uint64_t bytes = args.content.size();
  if (bytes > kWriteFileMaxBytes) {
    return failure_result(
        "write_file",
        "content is too large (" + std::to_string(bytes) + " bytes, max " +
            std::to_string(kWriteFileMaxBytes) + " bytes)",
        nlohmann::json{
            {"path", shown},
            {"bytes", bytes},
            {"max_bytes", kWriteFileMaxBytes},
            {"hint", "Split the content into smaller files or use apply_patch for targeted edits."}});
  }
  create_parent_dirs_or_fail(path);
  // A directory cannot be replaced by a file; refused before anything is
  // written, since the temporary file would go beside it, possibly outside
  // the workspace (the workspace root itself).
  std::error_code ec;
  if (std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) {
    throw filesystem_call_error(std::make_error_code(std::errc::is_a_directory))
        .context("write " + lossy_path_text(path));
  }
  try {
    create_backup(path);
  } catch (const std::exception&) {
    // A missing backup never stops the write.
  }
  fs::atomic_write_bytes(path, args.content, fs::AtomicWriteOptions{.durability = fs::Durability::Flush});
  return success_result("write_file", "wrote " + shown,
                        nlohmann::json{{"path", shown}, {"bytes_written", bytes}});
}

ToolRunResult ToolExecutor::create_dir(const std::filesystem::path& root, std::string_view arguments) const {
  const auto args = read_tool_args<CreateDirArgs>("create_dir", arguments);
  const std::filesystem::path path = resolve_path(root, args.path);
  create_dirs_or_fail(path);
  const std::string shown = display_path(root, path);
  return success_result("create_dir", "created " + shown, nlohmann::json{{"path", shown}});
}

ToolRunResult ToolExecutor::delete_file(const std::filesystem::path& root, std::string_view arguments) const {
  const auto args = read_tool_args<DeleteFileArgs>("delete_file", arguments);
  const std::filesystem::path path = resolve_path(root, args.path);
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) throw Error("delete_file refuses to delete directories");
  // std::filesystem::remove reports a missing file as "nothing removed"; the
  // model is told it was missing.
  if (!std::filesystem::remove(path, ec) && !ec)
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
  if (ec) throw filesystem_call_error(ec).context("delete " + lossy_path_text(path));
  const std::string shown = display_path(root, path);
  return success_result("delete_file", "deleted " + shown, nlohmann::json{{"path", shown}});
}

ToolRunResult ToolExecutor::rename_file(const std::filesystem::path& root, std::string_view arguments) const {
  const auto args = read_tool_args<RenameFileArgs>("rename_file", arguments);
  const std::filesystem::path from = resolve_path(root, args.from);
  const std::filesystem::path to = resolve_path(root, args.to);
  create_parent_dirs_or_fail(to);
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  if (ec)
    throw filesystem_call_error(ec).context("rename " + lossy_path_text(from) + " to " + lossy_path_text(to));
  const std::string shown_from = display_path(root, from);
  const std::string shown_to = display_path(root, to);
  return success_result("rename_file", "renamed " + shown_from + " to " + shown_to,
                        nlohmann::json{{"from", shown_from}, {"to", shown_to}});
}

}  // namespace kelvane::tools
