#include "tools/file/backup.hpp"

#include <string>

#include "error/error.hpp"
#include "fs/copy_file.hpp"
#include "fs/path_components.hpp"
#include "fs/path_scope.hpp"
#include "log/best_effort.hpp"
#include "text/unicode.hpp"

namespace kelvane::tools {
namespace {

constexpr std::string_view kBackupSuffix = ".kelvane.bak";

// The backup's file name: the stem, a dot, the extension when it is UTF-8,
// and the suffix. A leading dot does not start an extension (".env" has
// none), the last dot does ("a.tar.gz" has "gz", "a." has an empty one).
std::string backup_file_name(std::string_view name) {
  const auto dot = name.rfind('.');
  std::string_view stem = name;
  std::string_view extension;
  if (dot != std::string_view::npos && dot != 0) {
    stem = name.substr(0, dot);
    extension = name.substr(dot + 1);
  }
  if (!text::is_valid_utf8(extension)) extension = {};
  std::string out(stem);
  out += '.';
  out += extension;
  out += kBackupSuffix;
  return out;
}

}  // namespace

bool is_backup_file_name(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return name.size() > kBackupSuffix.size() && name.ends_with(kBackupSuffix);
}

void create_backup(const std::filesystem::path& path) {
  const auto name = fs::last_name(path.native());
  const auto parent = fs::parent_path(path.native());
  if (!name || !parent) return;
  fs::UniqueFd dir;
  try {
    dir = fs::open_directory(parent->empty() ? std::string(".") : parent->native());
  } catch (const Error&) {
    log::best_effort_failed("kelvane::tools", "open directory of file to back up");
    return;  // no directory, no file to keep
  }
  create_backup_in(dir.get(), std::string(*name), true, path);
}

void create_backup_in(int dir_fd, const std::string& name, bool follow_link,
                      const std::filesystem::path& path, const std::stop_token& stop) {
  const std::string backup = backup_file_name(name);
  const auto context = [&] {
    const auto parent = fs::parent_path(path.native());
    const std::filesystem::path backup_path = (parent ? *parent : std::filesystem::path()) / backup;
    return "backup " + text::utf8_lossy(path.native()) + " to " + text::utf8_lossy(backup_path.native());
  };
  // Missing or not to be looked at: nothing to keep.
  if (!fs::status_at(dir_fd, name, follow_link)) return;
  // The backup is a copy of what the user had: flushed like the workspace
  // files the tools write. An existing one, whatever it is, stays.
  with_context(context, [&] {
    // Non-blocking, so that a pipe there is refused instead of waited on.
    const fs::UniqueFd source = fs::open_copy_source_at(dir_fd, name, follow_link);
    fs::copy_file_exclusive_at(source.get(), text::utf8_lossy(path.native()), dir_fd, backup,
                               fs::Durability::Flush, stop);
  });
}

}  // namespace kelvane::tools
