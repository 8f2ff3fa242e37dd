/*
 * Reduces a directory or a list of artifact records to one 64-bit number, and keeps such a number
 * as text in a marker file for a later comparison. The sums report exceptions to the log instead
 * of passing them on, so a caller always gets a number, though perhaps a partial one.
 */
#include "sync/sync_marker.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <system_error>

#include "fs/file_status.hpp"
#include "fs/read_file.hpp"
#include "fs/write_file.hpp"
#include "json/nlohmann_bridge.hpp"
#include "log/best_effort.hpp"
#include "session/store/sync_support.hpp"
#include "text/unicode.hpp"

namespace kelvane::sync {

std::uint64_t read_sync_marker(const std::filesystem::path& path) {
  return session::read_generation_marker(path);
}

void write_sync_marker(const std::filesystem::path& path, std::uint64_t value) noexcept {
  try {
    fs::write_file_in_place(path, std::to_string(value));
  } catch (...) {
    log::best_effort_failed("kelvane::sync", "write sync marker");
  }
}

std::uint64_t compute_context_handles_generation(const std::filesystem::path& contexts_dir) noexcept {
  std::uint64_t generation = 0;  // wraps, as any sum of sizes may
  try {
    std::error_code ec;
    std::filesystem::directory_iterator it(contexts_dir, ec);
    if (ec) return 0;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      // A listing that fails midway ends here and keeps the sizes added so far.
      if (ec) break;
      const std::string name = it->path().filename().native();
      if (name.size() < 5 || !name.ends_with(".json") || !text::is_valid_utf8(name)) continue;
      if (const std::optional<std::uint64_t> size = fs::entry_size(it->path())) generation += *size;
    }
  } catch (...) {
    // An allocation failure while listing: what was summed so far.
    log::best_effort_failed("kelvane::sync", "sum context handle sizes");
  }
  return generation;
}

std::uint64_t compute_artifacts_generation(
    const std::vector<state::AgenticArtifactRecord>& artifacts) noexcept {
  std::uint64_t generation = 0;
  std::string text;
  for (const state::AgenticArtifactRecord& artifact : artifacts) {
    text.clear();
    try {
      json::append_json(text, artifact.payload);
    } catch (...) {
      log::best_effort_failed("kelvane::sync", "encode artifact payload");
      // A failed encoding may leave part of its text behind; clearing it makes this artifact count
      // by its id alone.
      text.clear();
    }
    // An id of 2 bytes with the payload {"k":1}, 7 bytes, adds 9.
    generation += artifact.id.size() + text.size();
  }
  return generation;
}

}  // namespace kelvane::sync
