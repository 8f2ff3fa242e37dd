#pragma once
// Records of the hosted remote-session API: requests (only written, compact,
// keys in declaration order, optional fields left out), push
// acknowledgements and views of what the service holds (only read, by the
// strict record rules). A `payload` is a JSON value held as data: its object
// keys are sorted, and it may be any JSON value, null included.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/data.hpp"

namespace kelvane::protocol {

// --- Requests (written) ---

struct RemoteSessionCreateRequest {
  std::optional<std::string> id;
  std::optional<std::string> title;
  std::string model;
  std::optional<std::string> model_display_name;
  std::string api_base_url;
  std::string cwd;

  bool operator==(const RemoteSessionCreateRequest&) const = default;
};

struct RemoteSessionPatchRequest {
  std::optional<std::string> title;
  std::optional<std::string> model;
  std::optional<std::string> model_display_name;
  std::optional<std::string> cwd;

  bool operator==(const RemoteSessionPatchRequest&) const = default;
};

struct RemoteSessionEventPush {
  /// The event's "kind" text.
  std::string kind;
  /// RFC 3339 text in UTC.
  std::string at;
  /// The whole session event as a JSON object.
  json::Data payload;

  bool operator==(const RemoteSessionEventPush&) const = default;
};

struct RemoteSessionPushEventsRequest {
  std::vector<RemoteSessionEventPush> events;

  bool operator==(const RemoteSessionPushEventsRequest&) const = default;
};

struct RemoteContextHandlePush {
  std::string handle_id;
  std::string handle_kind;
  std::string label;
  json::Data payload;
  std::uint64_t byte_size = 0;

  bool operator==(const RemoteContextHandlePush&) const = default;
};

struct RemoteContextHandlePushRequest {
  std::vector<RemoteContextHandlePush> handles;

  bool operator==(const RemoteContextHandlePushRequest&) const = default;
};

struct RemoteArtifactPush {
  std::string artifact_id;
  std::string artifact_kind;
  std::string title;
  json::Data payload;

  bool operator==(const RemoteArtifactPush&) const = default;
};

struct RemoteArtifactPushRequest {
  std::vector<RemoteArtifactPush> artifacts;

  bool operator==(const RemoteArtifactPushRequest&) const = default;
};

struct RemoteGlobalStateEntry {
  /// The section name ("memory", "artifacts").
  std::string key;
  json::Data payload;

  bool operator==(const RemoteGlobalStateEntry&) const = default;
};

struct RemoteGlobalStatePushRequest {
  std::vector<RemoteGlobalStateEntry> entries;

  bool operator==(const RemoteGlobalStatePushRequest&) const = default;
};

std::string write_remote_session_create_request(const RemoteSessionCreateRequest& request);
std::string write_remote_session_patch_request(const RemoteSessionPatchRequest& request);
std::string write_remote_session_push_events_request(const RemoteSessionPushEventsRequest& request);
std::string write_remote_context_handle_push_request(const RemoteContextHandlePushRequest& request);
std::string write_remote_artifact_push_request(const RemoteArtifactPushRequest& request);
std::string write_remote_global_state_push_request(const RemoteGlobalStatePushRequest& request);

// --- Acknowledgements (read) ---

struct RemoteSessionPushEventsResponse {
  std::uint64_t first_seq = 0;
  std::uint64_t last_seq = 0;

  bool operator==(const RemoteSessionPushEventsResponse&) const = default;
};

struct RemoteContextHandlePushResponse {
  std::uint64_t pushed = 0;

  bool operator==(const RemoteContextHandlePushResponse&) const = default;
};

struct RemoteArtifactPushResponse {
  std::uint64_t pushed = 0;

  bool operator==(const RemoteArtifactPushResponse&) const = default;
};

struct RemoteGlobalStatePushResponse {
  std::uint64_t pushed = 0;

  bool operator==(const RemoteGlobalStatePushResponse&) const = default;
};

// --- Views (read) ---

struct RemoteSessionView {
  /// The service's id, used in the paths of all per-session calls.
  std::string id;
  std::string user_id;
  std::string project_id;
  std::optional<std::string> title;
  std::string model;
  std::optional<std::string> model_display_name;
  std::string api_base_url;
  std::string cwd;
  std::uint64_t event_count = 0;
  std::uint64_t last_event_seq = 0;
  /// Whole seconds since the Unix epoch.
  std::uint64_t created_at_unix = 0;
  std::uint64_t updated_at_unix = 0;

  bool operator==(const RemoteSessionView&) const = default;
};

struct RemoteSessionEventView {
  std::uint64_t event_seq = 0;
  std::string kind;
  std::string at;
  json::Data payload;

  bool operator==(const RemoteSessionEventView&) const = default;
};

struct RemoteContextHandleView {
  std::string handle_id;
  std::string handle_kind;
  std::string label;
  json::Data payload;
  std::uint64_t byte_size = 0;
  std::string created_at;

  bool operator==(const RemoteContextHandleView&) const = default;
};

struct RemoteArtifactView {
  std::string artifact_id;
  std::string artifact_kind;
  std::string title;
  json::Data payload;
  std::string created_at;
  std::string updated_at;

  bool operator==(const RemoteArtifactView&) const = default;
};

struct RemoteGlobalStateView {
  std::string key;
  json::Data payload;
  std::string updated_at;

  bool operator==(const RemoteGlobalStateView&) const = default;
};

// Each reader takes a whole response body and throws `Error` with the
// reader's message; a list fails whole on its first bad element.
RemoteSessionPushEventsResponse read_remote_session_push_events_response(std::string_view body);
RemoteContextHandlePushResponse read_remote_context_handle_push_response(std::string_view body);
RemoteArtifactPushResponse read_remote_artifact_push_response(std::string_view body);
RemoteGlobalStatePushResponse read_remote_global_state_push_response(std::string_view body);
RemoteSessionView read_remote_session_view(std::string_view body);
std::vector<RemoteSessionView> read_remote_session_views(std::string_view body);
std::vector<RemoteSessionEventView> read_remote_session_event_views(std::string_view body);
std::vector<RemoteContextHandleView> read_remote_context_handle_views(std::string_view body);
std::vector<RemoteArtifactView> read_remote_artifact_views(std::string_view body);
std::vector<RemoteGlobalStateView> read_remote_global_state_views(std::string_view body);

}  // namespace kelvane::protocol
