#pragma once
// The context handles of one session: one file per handle, named
// "<id>.json", in the session's "contexts" directory (format in
// context_handle.hpp). No index, lock or temporary file lives there; every
// operation reads the directory afresh.
//
// Creating a handle whose payload has the content hash of a stored one
// returns the stored handle instead. A handle taken from a source file is
// stale once that file's modification time moves to another second; the
// sweep run when a session closes deletes stale handles. Relative source
// paths are resolved against the store's workspace, the same directory the
// creator resolved them against when it recorded their times.
//
// Ids from outside are checked before they touch a path. Operations are
// synchronous file operations on the caller's thread; the store holds only
// its two paths and may be copied and used from several threads. Two
// overlapping creations of one content may both store it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/context_handle.hpp"

namespace kelvane::context {

/// What a creator gives for a new handle; the store fills id, creation
/// time, size and hash.
struct NewContextHandle {
  ContextHandleKind kind = ContextHandleKind::File;
  std::string label{};
  json::Data payload{};
  std::vector<std::string> parent_handle_ids{};
  std::optional<std::string> parent_recursive_call_id{};
  std::optional<std::string> source_path{};
  std::optional<time::Timestamp> source_modified_at{};
};

class ContextStore {
 public:
  /// A store over `dir` whose relative source paths are taken from
  /// `workspace` (the process's directory when empty). Touches no file.
  explicit ContextStore(std::filesystem::path dir, std::filesystem::path workspace = {});

  /// The store of a session directory: its "contexts" directory.
  static ContextStore for_session(const std::filesystem::path& session_dir,
                                  std::filesystem::path workspace = {});

  const std::filesystem::path& dir() const { return dir_; }
  const std::filesystem::path& workspace() const { return workspace_; }

  /// Stores a new handle, or returns the metadata of a stored one with the
  /// same content hash (and writes nothing). Throws "create {dir}",
  /// "read {dir}", "serialize context handle", "write {file}", or the
  /// system error of a directory entry.
  ContextHandleMetadata create_handle(NewContextHandle handle) const;

  /// The handle stored under `id`; a stale one comes back with " [stale]"
  /// appended to its label (the file is not changed). Throws
  /// "invalid context handle id `{id}`", "read {file}" or "parse {file}".
  ContextHandle load_handle(std::string_view id) const;

  /// The metadata of every readable handle file, oldest first (ties in
  /// directory order). A missing directory lists nothing; files that are
  /// not regular, cannot be read or do not parse are passed over. Throws
  /// "read {dir}" or the system error of a directory entry.
  std::vector<ContextHandleMetadata> list_handles() const;

  /// The sum of `byte_size` over `list_handles()`.
  std::uint64_t total_bytes() const;

  /// Removes the handle's file; no file is no error. Throws
  /// "invalid context handle id `{id}`" or "remove context handle {file}".
  void delete_handle(std::string_view id) const;

  /// Deletes every stale handle and returns how many; stops at the first
  /// failure (handles deleted before it stay deleted).
  std::size_t gc_stale_handles() const;

 private:
  std::filesystem::path file_for(std::string_view id) const;

  std::filesystem::path dir_;
  std::filesystem::path workspace_;
};

/// True when `id` can name a handle file inside the store: not empty, not
/// "." or "..", and without "/" or NUL.
bool is_valid_handle_id(std::string_view id);

}  // namespace kelvane::context
