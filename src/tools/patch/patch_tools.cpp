#include "tools/patch/patch_tools.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <variant>

#include "config/runtime_config.hpp"
#include "diff/apply.hpp"
#include "error/error.hpp"
#include "fs/atomic_file.hpp"
#include "fs/fd_io.hpp"
#include "fs/input_file.hpp"
#include "fs/path_scope.hpp"
#include "fs/read_file.hpp"
#include "log/best_effort.hpp"
#include "text/unicode.hpp"
#include "tools/blocking_tool_run.hpp"
#include "tools/file/backup.hpp"
#include "tools/tool_args.hpp"
#include "tools/workspace_files.hpp"
#include "tools/workspace_paths.hpp"

namespace kelvane::tools {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kApplyPatchTool = "apply_patch";
constexpr std::string_view kApplyMultiPatchTool = "apply_multi_patch";

/// A file's new text, ready to be written once every entry of the call has
/// applied.
struct PendingWrite {
  ToolPath target;
  std::string shown_path;
  std::string text;
  /// The permission bits of the file as it was read; the new file gets them.
  std::optional<stdfs::perms> mode;
};

/// The file's lines as the mismatch report shows them: without the line
/// feed and a carriage return right before it.
std::vector<std::string_view> lines_without_endings(std::string_view text) {
  std::vector<std::string_view> lines = diff::split_lines(text);
  for (auto& line : lines) {
    if (line.ends_with('\n')) {
      line.remove_suffix(1);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
  }
  return lines;
}

ToolRunResult stale_file_result(std::string_view tool, const std::string& shown_path, std::uint64_t expected,
                                std::uint64_t current) {
  Details details;
  details.set("path", shown_path);
  details.set("expected_mtime_secs", expected);
  details.set("current_mtime_secs", current);
  details.set("hint", "Re-read the file before patching to get the latest content.");
  return failure_result(tool, "file was modified externally since last read", std::move(details));
}

/// The first thing the patch's headers ask for that a patch tool does not
/// do, as the reason it is refused, with what to do instead.
std::pair<std::string, std::string> unsupported_change(const diff::Patch& patch, std::string_view tool) {
  const std::string from(patch.moved_from.value_or("the file"));
  const std::string to(patch.moved_to.value_or("another file"));
  const std::string content_only = "Send the changes to the file's lines alone, as hunks.";
  switch (patch.file_changes.front()) {
    case diff::FileChange::Rename:
      return {fmt::format("patch renames {} to {}, which {} does not do", from, to, tool),
              "Use rename_file to rename the file, then patch its lines. " + content_only};
    case diff::FileChange::Copy:
      return {fmt::format("patch copies {} to {}, which {} does not do", from, to, tool),
              "Write the copy with write_file, then patch its lines. " + content_only};
    case diff::FileChange::Deletion:
      return {fmt::format("patch deletes the file, which {} does not do", tool),
              "Use delete_file to delete the file."};
    case diff::FileChange::ModeChange:
      return {fmt::format("patch changes the file's mode from {} to {}, which {} does not do",
                          patch.old_mode.value_or("none"), patch.new_mode.value_or("none"), tool),
              content_only};
    case diff::FileChange::SymbolicLink:
      return {fmt::format("patch changes a symbolic link, which {} does not do", tool), content_only};
    case diff::FileChange::Binary:
      return {fmt::format("patch changes a binary file, which {} does not do", tool),
              "Binary files cannot be patched; write text files with write_file."};
  }
  return {};
}

ToolRunResult unsupported_change_result(std::string_view tool, const std::string& shown_path,
                                        const diff::Patch& patch) {
  auto [reason, hint] = unsupported_change(patch, tool);
  Details details;
  details.set("path", shown_path);
  details.set("hint", hint);
  return failure_result(tool, reason, std::move(details));
}

/// A hunk that fits the file only over lines an earlier hunk changed: the
/// two overlap, which no order of applying them can honour.
ToolRunResult overlap_result(std::string_view tool, const std::string& shown_path,
                             const diff::ApplyResult& applied) {
  Details details;
  details.set("path", shown_path);
  details.set("hunk", applied.failure_text());
  details.set("hint", "Merge hunks that share lines into one hunk, or send them as separate patches.");
  return failure_result(tool,
                        fmt::format("patch hunk #{} overlaps lines that hunk #{} changed",
                                    applied.failed_hunk, applied.overlapped_hunk),
                        std::move(details));
}

ToolRunResult mismatch_result(std::string_view tool, const std::string& shown_path, const diff::Patch& patch,
                              const diff::ApplyResult& applied, std::string_view file_text) {
  if (applied.overlapped_hunk != 0) return overlap_result(tool, shown_path, applied);
  auto [expected, actual] = extract_failing_hunk_context(patch.hunks, lines_without_endings(file_text));
  Details details;
  details.set("path", shown_path);
  details.set("hunk", applied.failure_text());
  details.set("expected_context", expected);
  details.set("actual_at_location", actual);
  details.set(
      "hint",
      "Re-read the file to get current content, then regenerate the patch with matching context lines.");
  return failure_result(tool, "patch context lines do not match the actual file content", std::move(details));
}

/// Everything of one patch entry up to the write: resolve, staleness check,
/// read, normalise, parse, apply. A failed result (under `tool`) for what
/// the model can correct; errors thrown.
std::variant<PendingWrite, ToolRunResult> prepare_patch(WorkspaceFiles& files, const stdfs::path& root,
                                                        const ApplyPatchArgs& args, std::string_view tool,
                                                        const std::stop_token& stop) {
  PendingWrite write;
  write.target = files.resolve(args.path);
  write.shown_path = display_path(root, write.target.path);
  // What the headers ask for is refused before the file is looked at: a
  // rename or copy may name a file that is not there yet. A text that does
  // not parse fails later, where a patch that does not parse always fails.
  std::string patch_text;
  std::optional<diff::Patch> patch;
  try {
    patch_text = normalize_patch(args.path, args.patch);
    patch = diff::parse_patch(patch_text);
  } catch (const Error&) {
    log::best_effort_failed("kelvane::tools", "read patch header");
  }
  if (patch && !patch->file_changes.empty()) return unsupported_change_result(tool, write.shown_path, *patch);
  const auto read_context = [&] { return "read " + text::utf8_lossy(write.target.path.native()); };
  const fs::PathScope& scope = files.scope();
  // Opened once: the time checked and the text read are those of one file.
  std::optional<fs::InputFile> file;
  std::optional<Error> open_error;
  try {
    file.emplace(fs::InputFile::open_in(scope, write.target.at));
  } catch (const Error& e) {
    open_error = e;
  }
  if (args.expected_mtime_secs) {
    std::optional<std::uint64_t> current;
    if (file) {
      current = file->modified_secs();
    } else if (const std::optional<struct stat> st = scope.status_if_possible(write.target.at)) {
      if (st->st_mtim.tv_sec >= 0) current = static_cast<std::uint64_t>(st->st_mtim.tv_sec);
    }  // else missing or not to be looked at: no check
    if (current && *current != *args.expected_mtime_secs) {
      return stale_file_result(tool, write.shown_path, *args.expected_mtime_secs, *current);
    }
  }
  if (!file) throw open_error->context(read_context());
  const std::string file_text = with_context(read_context, [&] { return fs::read_utf8_rest(*file, stop); });
  write.mode = static_cast<stdfs::perms>(file->permissions_at_open()) & stdfs::perms::mask;

  if (!patch) {
    patch_text = normalize_patch(args.path, args.patch);
    patch = with_context("parse unified diff patch", [&] { return diff::parse_patch(patch_text); });
  }
  diff::ApplyResult applied = diff::apply_patch(file_text, *patch);
  if (!applied.ok()) return mismatch_result(tool, write.shown_path, *patch, applied, file_text);
  write.text = std::move(*applied.text);
  return write;
}

/// Backs the file up as it is on disk (a failed backup does not stop the
/// write) and replaces it, by name in its directory. A patch edits the
/// user's file, so its permission bits stay and the new text is on disk
/// before it takes the file's place.
void write_patched(WorkspaceFiles& files, const PendingWrite& write, const std::stop_token& stop) {
  const stdfs::path& path = write.target.path;
  const ParentDir parent = with_context([&] { return "write " + fs::atomic_temp_path(path).string(); },
                                        [&] {
                                          ParentDir opened = files.open_parent(write.target);
                                          if (opened.name.empty()) throw fs::errno_error(EISDIR);
                                          return opened;
                                        });
  try {
    create_backup_in(parent.dir.get(), parent.name, !files.scope().confined(), path, stop);
  } catch (const std::exception&) {
    log::best_effort_failed("kelvane::tools", "back up patched file");
  }
  throw_if_cancelled(stop);
  fs::atomic_write_bytes_in(parent.dir.get(), parent.name, path, write.text,
                            {fs::Durability::Flush, write.mode});
}

/// `patch` without its leading blank lines (lines of Unicode whitespace
/// only) and its trailing line feeds and empty lines. Nothing else goes: the
/// first line that is not blank keeps its indentation, and the last line
/// keeps every character, since a hunk line of blanks (" " for an empty line
/// of the file) or one ending in blanks, a tab or a carriage return is
/// content that trimming would rewrite. In a text with carriage returns
/// before its line feeds an empty line is a lone carriage return, which no
/// hunk line can be.
std::string_view without_blank_edges(std::string_view patch) {
  const std::size_t first_visible = patch.size() - text::trim_start(patch).size();
  if (first_visible == patch.size()) return {};
  const std::size_t line_feed = patch.rfind('\n', first_visible);
  if (line_feed != std::string_view::npos) patch.remove_prefix(line_feed + 1);
  while (!patch.empty()) {
    const bool line_feed_at_end = patch.back() == '\n';
    const bool lone_carriage_return =
        patch.back() == '\r' && (patch.size() == 1 || patch[patch.size() - 2] == '\n');
    if (!line_feed_at_end && !lone_carriage_return) break;
    patch.remove_suffix(1);
  }
  return patch;
}

}  // namespace

std::string normalize_patch(std::string_view path_text, std::string_view patch) {
  const std::string_view trimmed = without_blank_edges(patch);
  // The empty lines trimmed from the end go back as empty lines: a model
  // that strips the blank of an empty context line leaves the last hunk's
  // last line as one of them. The parser reads those the hunk still asks
  // for as context and passes over the rest.
  const std::string_view removed =
      trimmed.empty() ? std::string_view{} : patch.substr(trimmed.data() - patch.data() + trimmed.size());
  const auto line_feeds = static_cast<std::size_t>(std::count(removed.begin(), removed.end(), '\n'));
  const std::string empty_lines(line_feeds > 1 ? line_feeds - 1 : 0, '\n');
  // A diff as git prints it opens with its own header lines ("diff --git",
  // "index", mode lines) before "---"; the parser passes over them.
  if (trimmed.starts_with("---") || trimmed.starts_with("diff --git ")) {
    return fmt::format("{}\n{}", trimmed, empty_lines);
  }
  if (trimmed.find("@@") != std::string_view::npos) {
    return fmt::format("--- {}\n+++ {}\n{}\n{}", path_text, path_text, trimmed, empty_lines);
  }
  throw Error("patch must be a unified diff or hunk body containing @@ markers");
}

std::pair<std::vector<std::string>, std::vector<std::string>> extract_failing_hunk_context(
    const std::vector<diff::Hunk>& hunks, const std::vector<std::string_view>& file_lines) {
  std::vector<std::string> expected;
  std::vector<std::string> actual;
  if (hunks.empty()) return {expected, actual};
  // Whichever hunk failed, the first one is shown: with the usual one-hunk
  // patch it is the failing one.
  const diff::Hunk& first = hunks.front();
  for (const diff::HunkLine& line : first.lines) {
    if (line.kind != diff::LineKind::Added) expected.push_back(fmt::format(" {}", line.text));
  }
  const std::size_t start = first.old_range.start == 0 ? 0 : first.old_range.start - 1;
  const std::size_t wanted = std::max<std::size_t>(expected.size(), 3);
  for (std::size_t index = start; index < file_lines.size() && index - start < wanted; ++index) {
    actual.emplace_back(file_lines[index]);
  }
  return {expected, actual};
}

ToolRunResult apply_patch(const config::RuntimeConfig& config, const stdfs::path& root,
                          std::string_view arguments, std::stop_token stop) {
  const auto args = read_tool_args<ApplyPatchArgs>(kApplyPatchTool, arguments);
  WorkspaceFiles files(config.workspace_guard, root);
  auto prepared = prepare_patch(files, root, args, kApplyPatchTool, stop);
  if (auto* failed = std::get_if<ToolRunResult>(&prepared)) return std::move(*failed);
  const auto& write = std::get<PendingWrite>(prepared);
  write_patched(files, write, stop);
  Details details;
  details.set("path", write.shown_path);
  return success_result(kApplyPatchTool, "patched " + write.shown_path, std::move(details));
}

ToolRunResult apply_multi_patch(const config::RuntimeConfig& config, const stdfs::path& root,
                                std::string_view arguments, std::stop_token stop) {
  const auto args = read_tool_args<ApplyMultiPatchArgs>(kApplyMultiPatchTool, arguments);
  if (args.patches.empty()) throw Error("apply_multi_patch requires at least one patch");
  WorkspaceFiles files(config.workspace_guard, root);
  // Every entry reads its file before anything is written, so a failing
  // entry leaves the whole workspace as it was.
  std::vector<PendingWrite> writes;
  for (const ApplyPatchArgs& entry : args.patches) {
    auto prepared = prepare_patch(files, root, entry, kApplyMultiPatchTool, stop);
    if (auto* failed = std::get_if<ToolRunResult>(&prepared)) return std::move(*failed);
    writes.push_back(std::get<PendingWrite>(std::move(prepared)));
  }
  Details paths = Details::list();
  for (const PendingWrite& write : writes) {
    write_patched(files, write, stop);
    paths.push_back(write.shown_path);
  }
  Details details;
  details.set("paths", std::move(paths));
  return success_result(kApplyMultiPatchTool, fmt::format("patched {} files", writes.size()),
                        std::move(details));
}

}  // namespace kelvane::tools
