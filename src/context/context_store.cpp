/*
 * Keeps each context handle as one JSON file, named by its id, in a single directory. The store
 * object holds two paths and no index, so listing, duplicate search and clean-up each scan the
 * directory again and what is on disk decides. Loading and deleting check the id first, because it
 * becomes part of a path. Staleness is worked out against the workspace when a handle is loaded
 * and is not saved.
 */
#include "context/context_store.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "error/error.hpp"
#include "fs/output_file.hpp"
#include "fs/read_file.hpp"
#include "fs/write_file.hpp"
#include "ids/ids.hpp"
#include "log/best_effort.hpp"
#include "text/unicode.hpp"

namespace kelvane::context {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kStaleMark = " [stale]";

// For messages only: where a path is not valid UTF-8 this text differs from it, so files are
// opened by the path itself.
std::string display(const stdfs::path& p) { return text::utf8_lossy(p.native()); }

Error from_error_code(const std::error_code& ec) { return Error(ec.message(), OsErrorMarker(ec.value())); }

// Calls `visit` with each handle read whole from a regular file of `dir`, in
// directory order, until it returns true. Unreadable or unparsable files are
// passed over; a directory that cannot be listed, or an entry whose type
// cannot be read, throws.
template <class Visit>
void scan_handles(const stdfs::path& dir, Visit&& visit) {
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) throw from_error_code(ec).context("read " + display(dir));
  // A failed increment turns `it` into the end iterator, so the loop stops and the error is still
  // in `ec` for the check after it.
  for (const stdfs::directory_iterator end; it != end; it.increment(ec)) {
    // The entry's own type: a symbolic link is passed over.
    const stdfs::file_status own = it->symlink_status(ec);
    if (ec) throw from_error_code(ec);
    if (own.type() != stdfs::file_type::regular) continue;
    std::optional<ContextHandle> handle;
    try {
      handle = read_context_handle(fs::read_utf8_file(it->path()));
    } catch (const std::exception&) {
      log::best_effort_failed("kelvane::context", "read context handle");
      // A partly written or foreign file is not a handle.
      continue;
    }
    if (visit(std::move(*handle))) return;
  }
  if (ec) throw from_error_code(ec);
}

bool directory_exists(const stdfs::path& dir) {
  std::error_code ec;
  (void)stdfs::status(dir, ec);
  return !ec;
}

void check_id(std::string_view id) {
  if (!is_valid_handle_id(id)) {
    std::string shown;
    // A NUL is shown as a backslash and a zero so that it cannot cut the message short where it is
    // read as a C string.
    for (const char c : id) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
    throw Error("invalid context handle id `" + shown + "`");
  }
}

}  // namespace

// An id must stay a single file name inside the store's directory: a slash could lead out of it,
// and a NUL would end the path early in a system call. So a/b is refused and ctx_12 passes; the
// prefix and the digits are not checked.
bool is_valid_handle_id(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

ContextStore::ContextStore(stdfs::path dir, stdfs::path workspace)
    : dir_(std::move(dir)), workspace_(std::move(workspace)) {}

ContextStore ContextStore::for_session(const stdfs::path& session_dir, stdfs::path workspace) {
  return ContextStore(session_dir / "contexts", std::move(workspace));
}

stdfs::path ContextStore::file_for(std::string_view id) const { return dir_ / (std::string(id) + ".json"); }

// Saves a payload once. When a stored handle has the same content hash, its metadata is returned
// and nothing is written, so the caller may get back another label, kind or source than it passed
// in. The search reads stored files until one matches, so its cost grows with the store.
ContextHandleMetadata ContextStore::create_handle(NewContextHandle handle) const {
  // Must come before the scan, which throws on a directory it cannot list.
  with_context([&] { return "create " + display(dir_); }, [&] { fs::create_private_directories(dir_); });
  const std::string compact = payload_text(handle.payload);
  const std::string hash = content_hash(compact);

  std::optional<ContextHandleMetadata> existing;
  scan_handles(dir_, [&](ContextHandle&& stored) {
    // A stored handle without a hash never equals one, so it is never reused.
    if (stored.metadata.content_hash != hash) return false;
    existing = std::move(stored.metadata);
    return true;
  });
  if (existing) return std::move(*existing);

  ContextHandle created;
  ContextHandleMetadata& m = created.metadata;
  m.id = ids::new_id(ids::prefix::kContextHandle);
  m.kind = handle.kind;
  m.created_at = time::now_utc();
  m.byte_size = compact.size();
  m.label = std::move(handle.label);
  m.content_hash = hash;
  m.parent_handle_ids = std::move(handle.parent_handle_ids);
  m.parent_recursive_call_id = std::move(handle.parent_recursive_call_id);
  m.source_path = std::move(handle.source_path);
  m.source_modified_at = handle.source_modified_at;
  created.payload = std::move(handle.payload);

  const std::string text = with_context("serialize context handle", [&] { return to_pretty_json(created); });
  const stdfs::path file = file_for(m.id);
  with_context([&] { return "write " + display(file); }, [&] { fs::write_file_in_place(file, text); });
  return std::move(created.metadata);
}

ContextHandle ContextStore::load_handle(std::string_view id) const {
  check_id(id);
  const stdfs::path file = file_for(id);
  const std::string text =
      with_context([&] { return "read " + display(file); }, [&] { return fs::read_utf8_file(file); });
  ContextHandle handle =
      with_context([&] { return "parse " + display(file); }, [&] { return read_context_handle(text); });
  // Only the returned copy carries the mark; the file keeps its label, and list_handles returns
  // that label unmarked.
  if (handle.is_stale(workspace_)) handle.metadata.label += kStaleMark;
  return handle;
}

std::vector<ContextHandleMetadata> ContextStore::list_handles() const {
  std::vector<ContextHandleMetadata> out;
  // Before the first create_handle there may be no directory; that is an empty store, while
  // scan_handles would throw.
  if (!directory_exists(dir_)) return out;
  scan_handles(dir_, [&](ContextHandle&& handle) {
    out.push_back(std::move(handle.metadata));
    return false;
  });
  // Oldest first, ties in directory order; sorted as (time, position)
  // pairs, so that the sort moves numbers and each record moves once.
  std::vector<std::pair<time::Timestamp, std::size_t>> order;
  order.reserve(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) order.emplace_back(out[i].created_at, i);
  // The position settles ties, which std::sort alone would leave in no fixed order: times 5, 3, 5
  // at positions 0, 1, 2 come out as positions 1, 0, 2.
  std::sort(order.begin(), order.end());
  std::vector<ContextHandleMetadata> sorted;
  sorted.reserve(out.size());
  for (const auto& [created_at, i] : order) sorted.push_back(std::move(out[i]));
  return sorted;
}

// Adds up the payloads' compact sizes, not the sizes of the files, which also hold metadata and
// indentation.
std::uint64_t ContextStore::total_bytes() const {
  std::uint64_t total = 0;
  for (const ContextHandleMetadata& m : list_handles()) total += m.byte_size;
  return total;
}

void ContextStore::delete_handle(std::string_view id) const {
  check_id(id);
  const stdfs::path file = file_for(id);
  std::error_code ec;
  (void)stdfs::status(file, ec);
  // A file that is already gone needs no work, so deleting an id twice is no error.
  if (ec) return;
  // `remove` returns false with no error when the file vanished after the check above, so only a
  // set `ec` counts as a failure.
  if (!stdfs::remove(file, ec) && ec)
    throw from_error_code(ec).context("remove context handle " + display(file));
}

// Takes the full list before deleting, so no file is removed while the directory is being read.
// Each handle is loaded again by the id in its metadata, which must therefore match its file name.
// A failed load or deletion throws and ends the run, with earlier deletions kept. A handle whose
// source file was deleted does not count as stale and stays.
std::size_t ContextStore::gc_stale_handles() const {
  std::size_t deleted = 0;
  for (const ContextHandleMetadata& m : list_handles()) {
    if (load_handle(m.id).is_stale(workspace_)) {
      delete_handle(m.id);
      ++deleted;
    }
  }
  return deleted;
}

}  // namespace kelvane::context
