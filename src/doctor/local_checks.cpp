/*
 * Tests the file system by looking or by trying, not by reading permission bits. find_program
 * rests on metadata_readable, so a candidate whose status call fails counts as absent and the
 * search goes on. ensure_session_dir_writable really creates, writes and deletes, and reports a
 * failure by throwing with the failed step as context.
 */
#include "doctor/local_checks.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "error/error.hpp"
#include "fs/fd_io.hpp"
#include "fs/output_file.hpp"
#include "fs/path_components.hpp"
#include "fs/write_file.hpp"
#include "time/timestamp.hpp"

namespace kelvane::doctor {

bool metadata_readable(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  return !ec && status.type() != std::filesystem::file_type::not_found;
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
  const std::filesystem::path as_path{std::string(name)};
  if (as_path.is_absolute() || fs::path_components(name).size() > 1) {
    if (metadata_readable(as_path)) return as_path;
    return std::nullopt;
  }
  const char* search = std::getenv("PATH");
  if (search == nullptr) return std::nullopt;
  const std::string_view dirs(search);
  // Every entry counts, an empty one too: it stands for the current directory.
  std::size_t begin = 0;
  // With PATH "/a::/b" the candidates are /a/name, name itself and /b/name. After a trailing colon
  // begin equals the size, find gives npos, and min turns that into the size, so one last empty
  // entry is tried before the loop ends.
  while (true) {
    const std::size_t end = std::min(dirs.find(':', begin), dirs.size());
    const std::filesystem::path candidate =
        std::filesystem::path(std::string(dirs.substr(begin, end - begin))) / as_path;
    if (metadata_readable(candidate)) return candidate;
    if (end == dirs.size()) return std::nullopt;
    begin = end + 1;
  }
}

void ensure_session_dir_writable(const std::filesystem::path& dir) {
  with_context([&] { return "create " + dir.string(); }, [&] { fs::create_private_directories(dir); });
  const auto nanos = time::now_utc().time_since_epoch().count();
  const std::filesystem::path probe = dir / (".kelvane-doctor-" + std::to_string(nanos) + ".tmp");
  with_context([&] { return "write " + probe.string(); }, [&] { fs::write_file_in_place(probe, "ok"); });
  with_context([&] { return "remove " + probe.string(); },
               [&] {
                 std::error_code ec;
                 // remove also returns false, with ec clear, when the probe is already gone;
                 // ENOENT then makes that case an error too.
                 if (!std::filesystem::remove(probe, ec)) {
                   throw fs::errno_error(ec ? ec.value() : ENOENT);
                 }
               });
}

}  // namespace kelvane::doctor
