// Export and import of the state that belongs to the user rather than to a
// session: memory entries, agentic artifacts, and the JSON files directly in
// the "skills" and "repo-profiles" directories beside the database.
//
// The document: {"artifacts":[...],"memories":[...],"repo_profiles":[...],
// "skills":[...],"version":1}, every object's keys in ascending order; a
// file item is {"content": <the file's JSON>, "id": <file name without its
// last extension>}.

#include "state/state_transfer.hpp"

#include <nlohmann/json.hpp>

#include <system_error>

#include "fs/atomic_file.hpp"
#include "fs/read_file.hpp"
#include "ids/ids.hpp"
#include "json/data.hpp"
#include "json/nlohmann_bridge.hpp"
#include "json/parse.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "log/best_effort.hpp"
#include "log/log.hpp"
#include "repo_profile/repo_profile.hpp"
#include "state/artifact_store.hpp"
#include "state/record_fields.hpp"
#include "state/state_detail.hpp"
#include "text/unicode.hpp"

// The document is built and read through the buffered value and the
// library's out-of-line accessors, and handed to the library whole once, so
// that this file instantiates none of the library's templates.

namespace kelvane::state {

namespace {

std::filesystem::path sibling_dir(const std::filesystem::path& db_path, const char* name) {
  return db_path.parent_path() / name;
}

/// The value of compact JSON text this program wrote, whatever its depth.
json::Value value_of_compact(std::string_view compact) {
  json::ParseOptions options;
  options.max_depth = static_cast<std::size_t>(-1);
  return json::parse(compact, options);
}

/// The file items of the "*.json" files directly in `dir`, in listing
/// order; anything unreadable is left out.
json::Array file_items(const std::filesystem::path& dir) {
  json::Array items;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return items;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& path = it->path();
    if (path.extension() != ".json") continue;
    const std::string stem = path.stem().native();
    if (!text::is_valid_utf8(stem)) continue;
    try {
      const std::string content = fs::read_file(path);
      json::Object item;
      item.reserve(2);
      item.push_back({"content", json::parse(content)});
      item.push_back({"id", json::Value(stem)});
      items.emplace_back(std::move(item));
    } catch (const Error&) {
      log::best_effort_failed("kelvane::state", "read exported item");
      // Unreadable or not JSON: left out of the document.
    }
  }
  return items;
}

/// A text member of `item`, or `fallback` when it is missing or not text.
std::string text_field(const nlohmann::json& item, const char* key, std::string_view fallback) {
  if (const std::string* text = json::string_member(item, key)) return *text;
  return std::string(fallback);
}

/// The member `key` of `item` as a held value, null when missing.
json::Data data_field(const nlohmann::json& item, const char* key) {
  if (const nlohmann::json* member = json::find_member(item, key)) return json::Data(*member);
  return json::Data();
}

const nlohmann::json* array_section(const nlohmann::json& document, const char* key) {
  const nlohmann::json* section = json::find_member(document, key);
  return section != nullptr && json::is_array(*section) ? section : nullptr;
}

std::optional<std::string> try_normalize(std::string_view target) {
  try {
    return normalize_target(target);
  } catch (const Error&) {
    log::best_effort_failed("kelvane::state", "normalize imported target");
    return std::nullopt;
  }
}

/// What the files of a directory hold.
enum class FileItems { Skills, RepoProfiles };

/// True when `text` reads as a repository profile; otherwise warns that the
/// item is skipped. A stored profile that does not read would make every
/// later load of it fail.
bool readable_profile(const std::string& id, const std::string& text) {
  try {
    (void)repo_profile::read_repo_profile(text);
    return true;
  } catch (const std::exception& e) {
    KLOG_EVENT(log::Level::Warn, "kelvane::state", "skipping repo profile import: not a repository profile",
               {"id", id}, {"error", e.what()});
    return false;
  }
}

/// The member `key` of object `object`, or nothing.
json::Value* member_of(json::Value& object, std::string_view key) {
  for (json::Member& member : object.as_object()) {
    if (member.key == key) return &member.value;
  }
  return nullptr;
}

/// Marks every workflow command of the profile `content` not approved by
/// the user and brought in by an import (its "source").
void withdraw_approvals(json::Value& content) {
  if (!content.is_object()) return;
  json::Value* commands = member_of(content, "workflow_commands");
  if (commands == nullptr || !commands->is_array()) return;
  for (json::Value& command : commands->as_array()) {
    if (!command.is_object()) continue;
    if (json::Value* approved = member_of(command, "user_approved")) {
      *approved = json::Value(false);
    } else {
      command.as_object().push_back({"user_approved", json::Value(false)});
    }
    json::Value* source = member_of(command, "source");
    if (source != nullptr && source->is_string())
      *source = json::Value(repo_profile::imported_source(source->as_string()));
  }
}

/// Writes each file item as "<id>.json" (pretty JSON) into `dir`. Items
/// whose id could leave the directory, and profiles that do not read as
/// profiles, are passed over; write failures are ignored.
void write_file_items(const std::filesystem::path& dir, const nlohmann::json& items, FileItems kind) {
  for (const nlohmann::json* item : json::elements_of(items)) {
    const std::string id = text_field(*item, "id", "unknown");
    if (id.find('/') != std::string::npos || id.find('\0') != std::string::npos) continue;
    const nlohmann::json* stored = json::find_member(*item, "content");
    json::Value content = stored != nullptr ? json::from_nlohmann(*stored) : json::Value();
    // Approvals are the user's own, given on this machine: an imported
    // profile's commands come in as suggestions, marked as imported, so
    // that verification never runs them on its own, `learn --refresh`
    // does not keep them and nothing passes them for approved.
    if (kind == FileItems::RepoProfiles) withdraw_approvals(content);
    const std::string text = pretty_from_compact(json::compact_data_text(std::move(content)));
    if (kind == FileItems::RepoProfiles && !readable_profile(id, text)) continue;
    try {
      fs::atomic_write_bytes(dir / (id + ".json"), text);
    } catch (const Error&) {
      log::best_effort_failed("kelvane::state", "write imported item");
      // The item is missing afterwards; the import goes on.
    }
  }
}

void make_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
}

}  // namespace

nlohmann::json StateTransfer::export_all() const {
  json::Array memories;
  for (const auto& entry : state_.memory().list_memory()) {
    memories.push_back(value_of_compact(json::write_record(entry)));
  }
  json::Array artifacts;
  for (const auto& artifact : state_.artifacts().list_agentic_artifacts(std::nullopt, 200)) {
    artifacts.push_back(value_of_compact(json::write_record(artifact)));
  }
  // The library orders each object's members by key.
  json::Object document;
  document.reserve(5);
  document.push_back({"version", json::Value(1)});
  document.push_back({"memories", json::Value(std::move(memories))});
  document.push_back({"artifacts", json::Value(std::move(artifacts))});
  document.push_back({"skills", json::Value(file_items(sibling_dir(state_.path(), "skills")))});
  document.push_back({"repo_profiles", json::Value(file_items(sibling_dir(state_.path(), "repo-profiles")))});
  return json::to_nlohmann(json::Value(std::move(document)));
}

void StateTransfer::import_all(const nlohmann::json& document, const MemoryBudgets& budgets) const {
  const auto* memories = array_section(document, "memories");
  const auto* artifacts = array_section(document, "artifacts");
  if (memories != nullptr || artifacts != nullptr) {
    const ConnectionLease lease = state_.lease_connection();
    PooledConnection& conn = *lease;
    // Items that cannot be applied (an unknown target, no content, over the
    // budget) are passed over; a database failure rolls the whole database
    // part back and is returned, so an import is never half applied.
    sqlite::Transaction tx(conn.connection(), sqlite::TransactionKind::Immediate);
    if (memories != nullptr) {
      for (const nlohmann::json* item : json::elements_of(*memories)) {
        const std::string content = text_field(*item, "content", "");
        if (content.empty()) continue;
        const auto target = try_normalize(text_field(*item, "target", "user"));
        if (!target) continue;
        std::string id = text_field(*item, "id", "");
        const std::string created_at = text_field(*item, "created_at", "");
        std::string updated_at = text_field(*item, "updated_at", "");
        if (id.empty() || created_at.empty()) {
          // Without its identity the entry is stored as new, under the same
          // budget as every imported entry.
          id = ids::new_id(ids::prefix::kMemory);
          const std::string now = now_text();
          import_memory_on(conn, id, *target, content, now, now, budgets.of(*target));
        } else {
          import_memory_on(conn, id, *target, content, created_at, updated_at, budgets.of(*target));
        }
      }
    }
    if (artifacts != nullptr) {
      for (const nlohmann::json* item : json::elements_of(*artifacts)) {
        // Something that is not an object carries no artifact at all.
        if (!json::is_object(*item)) continue;
        const std::string id = text_field(*item, "id", "");
        const std::string kind = text_field(*item, "kind", "unknown");
        const std::string scope = text_field(*item, "scope", "imported");
        const std::string title = text_field(*item, "title", "Imported artifact");
        const std::string created_at = text_field(*item, "created_at", "");
        const std::string updated_at = text_field(*item, "updated_at", "");
        // What comes in is marked as such: a merge or a workstream recorded
        // elsewhere names trees of another machine and is history here. An
        // id already stored keeps its own row, and so its standing.
        if (!id.empty() && !created_at.empty()) {
          if (import_artifact_on(conn, id, kind, scope, title, *data_field(*item, "payload"), created_at,
                                 updated_at)) {
            mark_artifact_imported_on(conn, id);
          }
        } else {
          const AgenticArtifactRecord record = new_artifact(kind, scope, title, data_field(*item, "payload"));
          insert_artifact_on(conn, record);
          mark_artifact_imported_on(conn, record.id);
        }
      }
    }
    tx.commit();
  }
  if (const auto* skills = array_section(document, "skills")) {
    const auto dir = sibling_dir(state_.path(), "skills");
    make_dir(dir);
    write_file_items(dir, *skills, FileItems::Skills);
  }
  if (const auto* profiles = array_section(document, "repo_profiles")) {
    const auto dir = sibling_dir(state_.path(), "repo-profiles");
    make_dir(dir);
    write_file_items(dir, *profiles, FileItems::RepoProfiles);
  }
}

void StateTransfer::import_memory(std::string_view id, std::string_view target, std::string_view content,
                                  std::string_view created_at, std::string_view updated_at,
                                  std::uint64_t char_limit) const {
  const std::string normalized = normalize_target(target);
  if (text::trim(content).empty()) return;
  const ConnectionLease lease = state_.lease_connection();
  PooledConnection& conn = *lease;
  sqlite::Transaction tx(conn.connection(), sqlite::TransactionKind::Immediate);
  import_memory_on(conn, id, normalized, content, created_at, updated_at, char_limit);
  tx.commit();
}

void StateTransfer::import_global_state_entry(std::string_view key, const nlohmann::json& payload,
                                              const MemoryBudgets& budgets) const {
  if (key == "memory") {
    if (!json::is_array(payload)) return;
    const ConnectionLease lease = state_.lease_connection();
    PooledConnection& conn = *lease;
    sqlite::Transaction tx(conn.connection(), sqlite::TransactionKind::Immediate);
    for (const nlohmann::json* item : json::elements_of(payload)) {
      const std::string content = text_field(*item, "content", "");
      if (content.empty()) continue;
      const auto target = try_normalize(text_field(*item, "target", "user"));
      if (!target) continue;
      const std::string now = now_text();
      import_memory_on(conn, ids::new_id(ids::prefix::kMemory), *target, content, now, now,
                       budgets.of(*target));
    }
    tx.commit();
  } else if (key == "artifacts") {
    if (!json::is_array(payload)) return;
    const ConnectionLease lease = state_.lease_connection();
    PooledConnection& conn = *lease;
    sqlite::Transaction tx(conn.connection(), sqlite::TransactionKind::Immediate);
    for (const nlohmann::json* item : json::elements_of(payload)) {
      if (!json::is_object(*item)) continue;
      const AgenticArtifactRecord record =
          new_artifact(text_field(*item, "kind", "unknown"), text_field(*item, "scope", "imported"),
                       text_field(*item, "title", "Imported artifact"), data_field(*item, "payload"));
      insert_artifact_on(conn, record);
      mark_artifact_imported_on(conn, record.id);
    }
    tx.commit();
  } else if (key == "skills") {
    const auto dir = sibling_dir(state_.path(), "skills");
    make_dir(dir);
    if (json::is_array(payload)) write_file_items(dir, payload, FileItems::Skills);
  } else {
    KLOG_EVENT(log::Level::Debug, "kelvane::state", "skipping unknown global state key on import",
               {"key", key});
  }
}

}  // namespace kelvane::state
