/*
 * Converts session metadata to and from JSON through a single field table: both writers first
 * produce the same compact text and then reshape it, and the reader uses that table in reverse.
 */
#include "session/record/session_metadata.hpp"

#include <nlohmann/json.hpp>

#include <tuple>

#include "json/nlohmann_bridge.hpp"
#include "json/pretty.hpp"
#include "json/record.hpp"
#include "json/timestamp_codec.hpp"

// Must stand before the functions below, whose record calls instantiate it.
template <>
struct kelvane::json::RecordTraits<kelvane::session::SessionMetadata> {
  static constexpr std::string_view name = "SessionMetadata";
  static constexpr auto fields() {
    using R = kelvane::session::SessionMetadata;
    // A member added to the struct needs an entry here too: without one it is not written, yet
    // `operator==` still compares it, so a non-default value would make a reread record unequal.
    return field_list(field("version", &R::version).defaulted(), field("id", &R::id),
                      field("created_at", &R::created_at, TimestampCodec{}),
                      field("updated_at", &R::updated_at, TimestampCodec{}), field("cwd", &R::cwd),
                      field("model", &R::model), field("model_display_name", &R::model_display_name),
                      field("api_base_url", &R::api_base_url), field("title", &R::title),
                      field("event_count", &R::event_count), field("remote_id", &R::remote_id),
                      field("remote_sync_seq", &R::remote_sync_seq).defaulted(),
                      field("close_reason", &R::close_reason));
  }
};

namespace kelvane::session {

std::string to_pretty_json(const SessionMetadata& metadata) {
  return json::pretty_from_compact(json::write_record(metadata));
}

nlohmann::json to_json_value(const SessionMetadata& metadata) {
  // Going through the text keeps key names and timestamp forms the same as in `to_pretty_json`.
  return json::value_from_compact(json::write_record(metadata));
}

SessionMetadata read_session_metadata(std::string_view text) {
  return json::read_record<SessionMetadata>(text);
}

}  // namespace kelvane::session
