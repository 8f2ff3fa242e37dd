#pragma once
// The records of a merge: `MergeArtifact` (the payload of a "merge"
// artifact: what was copied from which workspace into which tree, and
// `RestoreFile`s to take it back) and `MergeOutcome` (the answer of a merge
// or an undo, never stored).
//
// Every key is always written, null for an absent value. A merge stores its
// artifact in the value form (keys sorted); an undo stores it in the text
// form (keys in field order). Readers skip unknown keys.
//
// Beside the previous text, each restore entry carries "merged_digest", the
// digest of the bytes the merge wrote: an undo refuses to write over a file
// that someone changed after the merge. Entries without it (merges recorded
// elsewhere) are restored as they say.
//
// "mode" is the file's permission bits just before the merge (null for a
// file the merge created, and in records of earlier builds, whose undo
// keeps the bits the file has). "created_directories" lists the
// directories the merge had to create for its files (relative to the
// source root, parents first); an undo removes those that are empty
// afterwards. Records without the key created none that are known.
//
// "pending" is true while the merge is writing its files: a merge stores
// its record before the first file and completes it after the last, so a
// merge that was killed part-way is known and can be taken back. Records
// without the key are complete.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/data.hpp"
#include "json/record.hpp"
#include "json/timestamp_codec.hpp"
#include "time/timestamp.hpp"

namespace kelvane::agentic {

/// What undo needs for one merged file.
struct RestoreFile {
  /// Relative to the source root, as the report lists it.
  std::string path;
  /// Whether the file existed just before the merge.
  bool existed = false;
  /// Its text just before the merge, when it existed.
  std::optional<std::string> content;
  /// Digest of what the merge wrote (32 hex digits).
  std::optional<std::string> merged_digest;
  /// Its permission bits just before the merge, when it existed.
  std::optional<std::uint32_t> mode;

  bool operator==(const RestoreFile&) const = default;

  static constexpr std::string_view json_name = "RestoreFile";
  static constexpr auto json_fields() {
    using R = RestoreFile;
    return json::field_list(json::field("path", &R::path), json::field("existed", &R::existed),
                            json::field("content", &R::content).write_null(),
                            json::field("merged_digest", &R::merged_digest).write_null(),
                            json::field("mode", &R::mode).write_null());
  }
};

struct MergeArtifact {
  /// "merge_" and 32 hex digits.
  std::string id;
  std::string workstream_id;
  /// The tree that was written.
  std::filesystem::path source_root;
  /// The tree that was read.
  std::filesystem::path workspace_path;
  std::vector<std::string> applied_files;
  std::vector<RestoreFile> restore_files;
  time::Timestamp created_at{};
  std::optional<time::Timestamp> undone_at;
  /// The merge has not written all its files yet.
  bool pending = false;
  /// The directories the merge created, parents first.
  std::vector<std::string> created_directories;

  bool operator==(const MergeArtifact&) const = default;

  std::string serialize() const;
  kelvane::json::Data to_value() const;
  static MergeArtifact deserialize(const nlohmann::json& value);

  static constexpr std::string_view json_name = "MergeArtifact";
  static constexpr auto json_fields() {
    using R = MergeArtifact;
    return json::field_list(
        json::field("id", &R::id), json::field("workstream_id", &R::workstream_id),
        json::field("source_root", &R::source_root), json::field("workspace_path", &R::workspace_path),
        json::field("applied_files", &R::applied_files), json::field("restore_files", &R::restore_files),
        json::field("created_at", &R::created_at, json::TimestampCodec{}),
        json::field("undone_at", &R::undone_at, json::OptionalCodec<time::Timestamp, json::TimestampCodec>{})
            .write_null(),
        json::field("pending", &R::pending).defaulted(),
        json::field("created_directories", &R::created_directories).defaulted());
  }
};

/// The answer of a merge or an undo.
struct MergeOutcome {
  /// The stored artifact's "ag_" id (not the payload's "merge_" id).
  std::string artifact_id;
  std::string workstream_id;
  std::vector<std::string> applied_files;
  /// "merged {n} file(s)" or "merge undone".
  std::string summary;

  bool operator==(const MergeOutcome&) const = default;

  std::string serialize() const;
  kelvane::json::Data to_value() const;

  static constexpr std::string_view json_name = "MergeOutcome";
  static constexpr auto json_fields() {
    using R = MergeOutcome;
    return json::field_list(
        json::field("artifact_id", &R::artifact_id), json::field("workstream_id", &R::workstream_id),
        json::field("applied_files", &R::applied_files), json::field("summary", &R::summary));
  }
};

}  // namespace kelvane::agentic
