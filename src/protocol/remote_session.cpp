/*
 * Writes the request bodies that create, change and fill a remote session, and reads the answers
 * and listings that come back. Each function is a thin call into the generic record writer or
 * reader, and the field tables above the functions define the JSON on both sides. The tables come
 * first because an explicit specialization must be declared before a use that would instantiate
 * it. Pushed items and the views read back have separate tables, so a key that exists on both
 * sides has to be changed in both.
 */
#include "protocol/remote_session.hpp"

#include "json/record.hpp"

// --- JSON field tables ---

template <>
struct kelvane::json::RecordTraits<kelvane::protocol::RemoteSessionCreateRequest> {
  static constexpr std::string_view name = "RemoteSessionCreateRequest";
  static constexpr auto fields() {
    using R = kelvane::protocol::RemoteSessionCreateRequest;
    // The string is the key in the JSON and the member pointer is checked by the compiler, so a
    // renamed member is caught here while a mistyped key is not.
    return field_list(field("id", &R::id), field("title", &R::title), field("model", &R::model),
                      field("model_display_name", &R::model_display_name),
                      field("api_base_url", &R::api_base_url), field("cwd", &R::cwd));
  }
};

// The body for changing a session holds four of the six keys used at creation. The id and
// api_base_url are left out, so the body does not say which session is meant; the caller has to
// state that elsewhere in the request.
template <>
struct kelvane::json::RecordTraits<kelvane::protocol::RemoteSessionPatchRequest> {
  static constexpr std::string_view name = "RemoteSessionPatchRequest";
  static constexpr auto fields() {
    using R = kelvane::protocol::RemoteSessionPatchRequest;
    return field_list(field("title", &R::title), field("model", &R::model),
                      field("model_display_name", &R::model_display_name), field("cwd", &R::cwd));
  }
};

// One event on its way out. It has no sequence number of its own; numbers appear in the push
// answer and in RemoteSessionEventView.
template <>
struct kelvane::json::RecordTraits<kelvane::protocol::RemoteSessionEventPush> {
  static constexpr std::string_view name = "RemoteSessionEventPush";
  static constexpr auto fields() {
    using R = kelvane::protocol::RemoteSessionEventPush;
    return field_list(field("kind", &R::kind), field("at", &R::at), field("payload", &R::payload));
  }
};

// The events travel under one key of an object, not as a bare array. The element table stands
// ahead of this one, so it is already declared where the wrapper needs it.
template <>
struct kelvane::json::RecordTraits<kelvane::protocol::RemoteSessionPushEventsRequest> {
  static constexpr std::string_view name = "RemoteSessionPushEventsRequest";
  static constexpr auto fields() {
    using R = kelvane::protocol::RemoteSessionPushEventsRequest;
    return field_list(field("events", &R::events));
  }
};

template <>
struct kelvane::json::RecordTraits<kelvane::protocol::RemoteContextHandlePush> {
  static constexpr std::string_view name = "RemoteContextHandlePush";
  static constexpr auto fields() {
    using R = kelvane::protocol::RemoteContextHandlePush;
    // byte_size is written as the caller set it. Nothing here derives it from payload or compares
    // the two, so whoever changes the payload must keep the size in step.
    return field_list(field("handle_id", &R::handle_id), field("handle_kind", &R::handle_kind),
                      field("label", &R::label), field("payload", &R::payload),
                      field("byte_size", &R::byte_size));
  }
};

// Wraps the handles under their own key, in the same way as the event push.
template <>
struct kelvane::json::RecordTraits<kelvane::protocol::RemoteContextHandlePushRequest> {
  static constexpr std::string_view name = "RemoteContextHandlePushRequest";
  static constexpr auto fields() {
    using R = kelvane::protocol::RemoteContextHandlePushRequest;
    return field_list(field("handles", &R::handles));
  }
};

// An outgoing artifact carries no size and no times; created_at and updated_at appear only in the
// view read back.
template <>
struct kelvane::json::RecordTraits<kelvane::protocol::RemoteArtifactPush> {
  static constexpr std::string_view name = "RemoteArtifactPush";
  static constexpr auto fields() {
    using R = kelvane::protocol::RemoteArtifactPush;
    return field_list(field("artifact_id", &R::artifact_id), field("artifact_kind", &R::artifact_kind),
                      field("title", &R::title), field("payload", &R::payload));
  }
};

template <>
struct kelvane::json::RecordTraits<kelvane::protocol::RemoteArtifactPushRequest> {
  static constexpr std::string_view name = "RemoteArtifactPushRequest";
  static constexpr auto fields() {
    using R = kelvane::protocol::RemoteArtifactPushRequest;
    // The key differs from push to push: events, handles, artifacts and entries. It must match the
    // kind of item sent.
    return field_list(field("artifacts", &R::artifacts));
  }
};

// One state value under its key. This table lists no session id, so an entry does not tie itself
// to a session.
template <>
struct kelvane::json::RecordTraits<kelvane::protocol::RemoteGlobalStateEntry> {
  static constexpr std::string_view name = "RemoteGlobalStateEntry";
  static constexpr auto fields() {
    using R = kelvane::protocol::RemoteGlobalStateEntry;
    return field_list(field("key", &R::key), field("payload", &R::payload));
  }
};

// Several entries go out in one body, and each needs its own key because the wrapper adds nothing
// but the list.
template <>
struct kelvane::json::RecordTraits<kelvane::protocol::RemoteGlobalStatePushRequest> {
  static constexpr std::string_view name = "RemoteGlobalStatePushRequest";
  static constexpr auto fields() {
    using R = kelvane::protocol::RemoteGlobalStatePushRequest;
    return field_list(field("entries", &R::entries));
  }
};

// Answers an event push with a first and a last number, where the other three pushes are answered
// with a single pushed value. Neither key is defaulted, so leaving one out is not covered by a
// fallback.
template <>
struct kelvane::json::RecordTraits<kelvane::protocol::RemoteSessionPushEventsResponse> {
  static constexpr std::string_view name = "RemoteSessionPushEventsResponse";
  static constexpr auto fields() {
    using R = kelvane::protocol::RemoteSessionPushEventsResponse;
    return field_list(field("first_seq", &R::first_seq), field("last_seq", &R::last_seq));
  }
};

// This answer and the two after it have the same shape but stay separate types, so one cannot be
// passed for another by mistake, and a key added to one does not affect the others.
template <>
struct kelvane::json::RecordTraits<kelvane::protocol::RemoteContextHandlePushResponse> {
  static constexpr std::string_view name = "RemoteContextHandlePushResponse";
  static constexpr auto fields() {
    using R = kelvane::protocol::RemoteContextHandlePushResponse;
    return field_list(field("pushed", &R::pushed));
  }
};

// Must stay in step with what an artifact push is answered with; the handle table above is not
// shared with it.
template <>
struct kelvane::json::RecordTraits<kelvane::protocol::RemoteArtifactPushResponse> {
  static constexpr std::string_view name = "RemoteArtifactPushResponse";
  static constexpr auto fields() {
    using R = kelvane::protocol::RemoteArtifactPushResponse;
    return field_list(field("pushed", &R::pushed));
  }
};

// As with the other two, pushed has no default: an empty object is not read as a push of nothing.
template <>
struct kelvane::json::RecordTraits<kelvane::protocol::RemoteGlobalStatePushResponse> {
  static constexpr std::string_view name = "RemoteGlobalStatePushResponse";
  static constexpr auto fields() {
    using R = kelvane::protocol::RemoteGlobalStatePushResponse;
    return field_list(field("pushed", &R::pushed));
  }
};

template <>
struct kelvane::json::RecordTraits<kelvane::protocol::RemoteSessionView> {
  static constexpr std::string_view name = "RemoteSessionView";
  static constexpr auto fields() {
    using R = kelvane::protocol::RemoteSessionView;
    // Only the event counters and the two Unix times are defaulted, so an answer without them
    // still reads. The same leniency is not given to the keys before them. user_id and project_id
    // appear here but not in the create request.
    return field_list(field("id", &R::id), field("user_id", &R::user_id), field("project_id", &R::project_id),
                      field("title", &R::title), field("model", &R::model),
                      field("model_display_name", &R::model_display_name),
                      field("api_base_url", &R::api_base_url), field("cwd", &R::cwd),
                      field("event_count", &R::event_count).defaulted(),
                      field("last_event_seq", &R::last_event_seq).defaulted(),
                      field("created_at_unix", &R::created_at_unix).defaulted(),
                      field("updated_at_unix", &R::updated_at_unix).defaulted());
  }
};

template <>
struct kelvane::json::RecordTraits<kelvane::protocol::RemoteSessionEventView> {
  static constexpr std::string_view name = "RemoteSessionEventView";
  static constexpr auto fields() {
    using R = kelvane::protocol::RemoteSessionEventView;
    // The keys of a pushed event with event_seq put in front. In the array form the sequence
    // number is therefore the first element, and the other three move up by one place.
    return field_list(field("event_seq", &R::event_seq), field("kind", &R::kind), field("at", &R::at),
                      field("payload", &R::payload));
  }
};

template <>
struct kelvane::json::RecordTraits<kelvane::protocol::RemoteContextHandleView> {
  static constexpr std::string_view name = "RemoteContextHandleView";
  static constexpr auto fields() {
    using R = kelvane::protocol::RemoteContextHandleView;
    // Begins with the five keys of the pushed handle in the same order and adds created_at at the
    // end. There is no updated_at here, unlike in the artifact view.
    return field_list(field("handle_id", &R::handle_id), field("handle_kind", &R::handle_kind),
                      field("label", &R::label), field("payload", &R::payload),
                      field("byte_size", &R::byte_size), field("created_at", &R::created_at));
  }
};

template <>
struct kelvane::json::RecordTraits<kelvane::protocol::RemoteArtifactView> {
  static constexpr std::string_view name = "RemoteArtifactView";
  static constexpr auto fields() {
    using R = kelvane::protocol::RemoteArtifactView;
    // The pushed artifact's four keys followed by both times, neither of them defaulted.
    return field_list(field("artifact_id", &R::artifact_id), field("artifact_kind", &R::artifact_kind),
                      field("title", &R::title), field("payload", &R::payload),
                      field("created_at", &R::created_at), field("updated_at", &R::updated_at));
  }
};

template <>
struct kelvane::json::RecordTraits<kelvane::protocol::RemoteGlobalStateView> {
  static constexpr std::string_view name = "RemoteGlobalStateView";
  static constexpr auto fields() {
    using R = kelvane::protocol::RemoteGlobalStateView;
    // The pushed entry's key and payload with the time of the last change added; no creation time
    // is read.
    return field_list(field("key", &R::key), field("payload", &R::payload),
                      field("updated_at", &R::updated_at));
  }
};

namespace kelvane::protocol {

// This and the writers below leave the request unchanged and return the whole body as text. They
// do no checks of their own on ids, sizes or empty lists.
std::string write_remote_session_create_request(const RemoteSessionCreateRequest& request) {
  return json::write_record(request);
}
// Uses the shorter patch table, chosen by the argument's type, so a create request cannot be
// written through here.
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

// This and the readers below take a complete body, not a part of one, and return a new object.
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
// For an answer that is one session object; a listing of sessions has its own reader below.
RemoteSessionView read_remote_session_view(std::string_view body) {
  return json::read_record<RemoteSessionView>(body);
}
// The body must be the list itself, unlike the pushes, which wrap theirs in an object. An empty
// array gives an empty vector.
std::vector<RemoteSessionView> read_remote_session_views(std::string_view body) {
  return json::read_record<std::vector<RemoteSessionView>>(body);
}
// Entries are returned in the order of the body. Nothing here sorts them by event_seq or looks for
// gaps, so a caller that depends on the sequence has to look at the numbers.
std::vector<RemoteSessionEventView> read_remote_session_event_views(std::string_view body) {
  return json::read_record<std::vector<RemoteSessionEventView>>(body);
}
// No entry is skipped here to rescue the rest: the list is read as one value through a single
// call.
std::vector<RemoteContextHandleView> read_remote_context_handle_views(std::string_view body) {
  return json::read_record<std::vector<RemoteContextHandleView>>(body);
}
std::vector<RemoteArtifactView> read_remote_artifact_views(std::string_view body) {
  return json::read_record<std::vector<RemoteArtifactView>>(body);
}
// Keys are not made unique here; if a body repeats one, both entries are in the result.
std::vector<RemoteGlobalStateView> read_remote_global_state_views(std::string_view body) {
  return json::read_record<std::vector<RemoteGlobalStateView>>(body);
}

}  // namespace kelvane::protocol
