#include "protocol/remote_session.hpp"

namespace kelvane::protocol {

std::string write_remote_session_create_request(const RemoteSessionCreateRequest& request) {
  return json::write_record(request);
}
std::string write_remote_session_patch_request(const RemoteSessionPatchRequest& request) {
  return json::write_record(request);
}
std::string write_remote_session_push_events_request(const RemoteSessionPushEventsRequest& request) {
  return json::write_record(request);
}
std::string write_remote_context_handle_push_request(const RemoteContextHandlePushRequest& request) {
  return json::write_record(request);
}
std::string write_remote_artifact_push_request(const RemoteArtifactPushRequest& request) {
  return json::write_record(request);
}
std::string write_remote_global_state_push_request(const RemoteGlobalStatePushRequest& request) {
  return json::write_record(request);
}

RemoteSessionPushEventsResponse read_remote_session_push_events_response(std::string_view body) {
  return json::read_record<RemoteSessionPushEventsResponse>(body);
}
RemoteContextHandlePushResponse read_remote_context_handle_push_response(std::string_view body) {
  return json::read_record<RemoteContextHandlePushResponse>(body);
}
RemoteArtifactPushResponse read_remote_artifact_push_response(std::string_view body) {
  return json::read_record<RemoteArtifactPushResponse>(body);
}
RemoteGlobalStatePushResponse read_remote_global_state_push_response(std::string_view body) {
  return json::read_record<RemoteGlobalStatePushResponse>(body);
}
RemoteSessionView read_remote_session_view(std::string_view body) {
  return json::read_record<RemoteSessionView>(body);
}
std::vector<RemoteSessionView> read_remote_session_views(std::string_view body) {
  return json::read_record<std::vector<RemoteSessionView>>(body);
}
std::vector<RemoteSessionEventView> read_remote_session_event_views(std::string_view body) {
  return json::read_record<std::vector<RemoteSessionEventView>>(body);
}
std::vector<RemoteContextHandleView> read_remote_context_handle_views(std::string_view body) {
  return json::read_record<std::vector<RemoteContextHandleView>>(body);
}
std::vector<RemoteArtifactView> read_remote_artifact_views(std::string_view body) {
  return json::read_record<std::vector<RemoteArtifactView>>(body);
}
std::vector<RemoteGlobalStateView> read_remote_global_state_views(std::string_view body) {
  return json::read_record<std::vector<RemoteGlobalStateView>>(body);
}

}  // namespace kelvane::protocol
