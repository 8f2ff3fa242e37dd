#pragma once
// `state::ArtifactStore`: the agentic artifacts in the state database (the
// table agentic_artifacts). A light value over a copy of the database handle
// (`LocalState::artifacts()`); usable from any thread, as the handle is.
// Errors as the handle's.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/data.hpp"
#include "json/nlohmann_bridge.hpp"
#include "json/record.hpp"
#include "state/local_state.hpp"
#include "state/records.hpp"

namespace kelvane::state {

/// Which artifacts a query consults.
enum class ArtifactOrigin {
  /// Every stored artifact.
  Any,
  /// Only this installation's: none that an import or the hosted service's
  /// global state brought in (`is_imported_agentic_artifact`).
  Local,
};

class ArtifactStore {
 public:
  explicit ArtifactStore(LocalState state) : state_(std::move(state)) {}

  /// Stores a new artifact under a fresh "ag_" id. `payload` is an nlohmann
  /// value or a JSON record.
  template <class Payload>
  AgenticArtifactRecord record_agentic_artifact(std::string_view kind, std::string_view scope,
                                                std::string_view title, const Payload& payload) const;
  /// Replaces the payload (and the title when given). A JSON record keeps
  /// its declaration order in the stored text.
  template <class Payload>
  void update_agentic_artifact_payload(std::string_view id, const std::optional<std::string>& title,
                                       const Payload& payload) const;
  /// Removes the artifact `id`; nothing happens when there is none.
  void remove_agentic_artifact(std::string_view id) const;
  /// Most recently updated first, at most min(limit, 200).
  std::vector<AgenticArtifactRecord> list_agentic_artifacts(
      const std::optional<std::string>& kind, std::uint64_t limit,
      ArtifactOrigin origin = ArtifactOrigin::Any) const;
  std::optional<AgenticArtifactRecord> latest_agentic_artifact(
      const std::optional<std::string>& kind, ArtifactOrigin origin = ArtifactOrigin::Any) const;
  std::optional<AgenticArtifactRecord> get_agentic_artifact(std::string_view id) const;
  /// The most recently updated artifact of `kind` whose payload holds the
  /// text `payload_id` as "id", however many newer ones there are.
  std::optional<AgenticArtifactRecord> find_agentic_artifact_by_payload_id(
      std::string_view kind, std::string_view payload_id, ArtifactOrigin origin = ArtifactOrigin::Any) const;
  /// Every artifact of `kind` whose payload holds the text `status` as
  /// "status", most recently updated first.
  std::vector<AgenticArtifactRecord> list_agentic_artifacts_by_status(
      std::string_view kind, std::string_view status, ArtifactOrigin origin = ArtifactOrigin::Any) const;
  /// True when the artifact `id` was brought in by an import or from the
  /// hosted service's global state (`StateTransfer`): a record of elsewhere,
  /// kept as history.
  bool is_imported_agentic_artifact(std::string_view id) const;
  /// Stores a record that keeps its id; an id already stored wins. The times
  /// are read as RFC 3339 with any offset and stored in the canonical form;
  /// a time that does not read becomes the time of import. The record is
  /// not marked imported (`StateTransfer` marks what it brings in).
  void import_agentic_artifact(std::string_view id, std::string_view kind, std::string_view scope,
                               std::string_view title, const nlohmann::json& payload,
                               std::string_view created_at, std::string_view updated_at) const;

 private:
  AgenticArtifactRecord record_artifact_value(std::string_view kind, std::string_view scope,
                                              std::string_view title, json::Data payload) const;
  void update_artifact_text(std::string_view id, const std::optional<std::string>& title,
                            const std::string& payload_text) const;

  LocalState state_;
};

// --- Inline implementations ---

namespace detail {

/// A JSON value (held or not) is stored as it is; anything else is a record.
template <class Payload>
constexpr bool kIsJsonPayload = std::is_convertible_v<const Payload&, const json::Data&>;

/// The data value of compact JSON this program wrote (objects then ordered
/// by key).
json::Data payload_of_compact(std::string_view compact);

template <class Payload>
json::Data payload_value(const Payload& payload) {
  if constexpr (kIsJsonPayload<Payload>) {
    return json::Data(payload);
  } else {
    return payload_of_compact(json::write_record(payload));
  }
}

template <class Payload>
std::string payload_text(const Payload& payload) {
  if constexpr (kIsJsonPayload<Payload>) {
    return json::dump_compact(payload);
  } else {
    return json::write_record(payload);
  }
}

}  // namespace detail

template <class Payload>
AgenticArtifactRecord ArtifactStore::record_agentic_artifact(std::string_view kind, std::string_view scope,
                                                             std::string_view title,
                                                             const Payload& payload) const {
  return record_artifact_value(kind, scope, title, detail::payload_value(payload));
}

template <class Payload>
void ArtifactStore::update_agentic_artifact_payload(std::string_view id,
                                                    const std::optional<std::string>& title,
                                                    const Payload& payload) const {
  update_artifact_text(id, title, detail::payload_text(payload));
}

}  // namespace kelvane::state
