#pragma once
// A context handle: a payload saved once under a short id ("ctx_" + 32 hex
// digits) so that the model can cite it later instead of receiving it again,
// with its ten-field description. A handle file holds one handle as pretty
// JSON, "metadata" then "payload", no line break after the final brace:
//
//   {
//     "metadata": {
//       "id": "ctx_…",
//       "kind": "file",
//       "created_at": "2025-03-01T09:30:00Z",
//       "byte_size": 5,
//       "label": "src/main.rs",
//       "content_hash": "8b3a3d95722b93ea"
//     },
//     "payload": "abc"
//   }
//
// Optional metadata keys are left out when absent ("parent_handle_ids" when
// empty), never written as null. The payload is a JSON value held as data,
// its object keys sorted. The store that keeps these files is
// context_store.hpp.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context/context_handle_kind.hpp"
#include "json/data.hpp"
#include "time/timestamp.hpp"

namespace kelvane::context {

struct ContextHandleMetadata {
  std::string id;
  ContextHandleKind kind = ContextHandleKind::File;
  time::Timestamp created_at{};
  /// Bytes of the payload's compact JSON text.
  std::uint64_t byte_size = 0;
  std::string label;
  /// 16 lower-case hex digits hashed from the payload's compact text.
  std::optional<std::string> content_hash;
  std::vector<std::string> parent_handle_ids;
  std::optional<std::string> parent_recursive_call_id;
  /// The file the payload was taken from, as the creator gave it (relative
  /// paths are relative to the run's workspace).
  std::optional<std::string> source_path;
  /// That file's modification time when the payload was taken.
  std::optional<time::Timestamp> source_modified_at;

  bool operator==(const ContextHandleMetadata&) const = default;
};

struct ContextHandle {
  ContextHandleMetadata metadata;
  kelvane::json::Data payload;

  bool operator==(const ContextHandle&) const = default;

  /// True when the source file's modification time is now in another whole
  /// second than `source_modified_at`. A relative `source_path` is resolved
  /// against `workspace` (the process's directory when empty). Never fails:
  /// a handle without a source, or whose source cannot be examined (a
  /// deleted file included), is not stale.
  bool is_stale(const std::filesystem::path& workspace = {}) const;
};

/// The pretty text of a handle file.
std::string to_pretty_json(const ContextHandle& handle);

/// Reads a handle file's text. Throws `json::ReadError`.
ContextHandle read_context_handle(std::string_view text);

/// The metadata as a JSON object value (keys sorted, the same omissions as
/// the file), as the handle listing tool returns it.
kelvane::json::Data metadata_data(const ContextHandleMetadata& metadata);
/// `metadata_data` as the library's value. A template, so that only a file
/// that reads the value makes the library's code for it.
template <class Json = nlohmann::json>
Json metadata_to_json(const ContextHandleMetadata& metadata) {
  kelvane::json::Data data = metadata_data(metadata);
  return std::move(static_cast<Json&>(*data));
}

/// The compact JSON text of a payload, which `byte_size` counts and
/// `content_hash` hashes: keys sorted, no white space.
std::string payload_text(const nlohmann::json& payload);

/// SipHash-1-3 with zero keys over `text`'s bytes and one 0xFF byte, as 16
/// lower-case hex digits.
std::string content_hash(std::string_view text);

/// The modification time of the file at `source_path` (relative to
/// `workspace` unless absolute, symbolic links followed), or nothing when it
/// cannot be read. What creators record as `source_modified_at`, so that
/// recording and the staleness check look at the same file.
std::optional<time::Timestamp> source_modified_time(const std::filesystem::path& workspace,
                                                    std::string_view source_path);

}  // namespace kelvane::context
