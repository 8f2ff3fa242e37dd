#include "tools/file/backup.hpp"

#include <string>
#include <system_error>

#include "error/error.hpp"
#include "fs/copy_file.hpp"
#include "fs/path_components.hpp"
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

void create_backup(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return;  // missing or not to be looked at: nothing to keep
  const auto name = fs::last_name(path.native());
  const auto parent = fs::parent_path(path.native());
  if (!name || !parent) return;
  const std::filesystem::path backup = *parent / backup_file_name(*name);
  // The backup is a copy of what the user had: flushed like the workspace
  // files the tools write. An existing one, whatever it is, stays.
  with_context(
      [&] {
        return "backup " + text::utf8_lossy(path.native()) + " to " + text::utf8_lossy(backup.native());
      },
      [&] { fs::copy_file_exclusive(path, backup, fs::Durability::Flush); });
}

}  // namespace kelvane::tools
