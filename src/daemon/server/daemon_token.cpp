#include "daemon/server/daemon_token.hpp"

#include "error/error.hpp"
#include "fs/atomic_file.hpp"
#include "fs/file_by_fd.hpp"
#include "fs/output_file.hpp"
#include "ids/ids.hpp"
#include "text/unicode.hpp"

namespace kelvane::daemon {
namespace {

// A token file is a line; anything larger than this is not one.
constexpr std::size_t kTokenFileMaxBytes = 1u << 20;

// The token kept in the file, with the file's group and other bits cleared.
// Nothing when the file cannot be read, is not UTF-8 or is blank. The file
// is opened without following a link and tightened through the open
// descriptor, so a link planted in its place can neither be read nor have
// another file's mode changed.
std::optional<std::string> stored_token(const std::filesystem::path& path) {
  const fs::UniqueFd fd = fs::open_for_reading_unfollowed(path);
  if (!fd) return std::nullopt;
  const fs::FdStatus status =
      with_context([&] { return "stat " + path.string(); }, [&] { return fs::fd_status(fd.get()); });
  if (!status.regular) return std::nullopt;
  const std::optional<std::string> text = fs::read_fd_to_end(fd.get(), kTokenFileMaxBytes);
  if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
  const std::string_view token = text::trim(*text);
  if (token.empty()) return std::nullopt;
  if ((status.permissions & 077) != 0) {
    with_context([&] { return "chmod 0600 " + path.string(); },
                 [&] { fs::set_fd_permissions(fd.get(), status.permissions & 07700); });
  }
  return std::string(token);
}

}  // namespace

std::string resolve_daemon_token(const config::AppPaths& paths,
                                 const std::optional<std::string>& explicit_token) {
  if (explicit_token && !text::trim(*explicit_token).empty()) return *explicit_token;
  const std::filesystem::path& path = paths.daemon_token_path;
  if (auto token = stored_token(path)) return std::move(*token);

  if (path.has_parent_path()) {
    with_context("create " + path.parent_path().string(),
                 [&] { fs::create_private_directories(path.parent_path()); });
  }
  std::string token = "xq_" + ids::new_uuid_hex();
  // A new file replaces the old one whole: it is never readable by others,
  // not even for a moment, and a link in its place is replaced, not followed.
  with_context("write " + path.string(), [&] {
    fs::atomic_write_bytes(
        path, token + "\n",
        {.durability = fs::Durability::Flush,
         .mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write});
  });
  return token;
}

}  // namespace kelvane::daemon
