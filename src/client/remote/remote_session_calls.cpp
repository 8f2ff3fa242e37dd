// The remote-session calls of `OpenAiClient`: registering, listing and
// patching sessions, pushing events and context handles, and the reads.

#include <fmt/core.h>

#include "client/http_error.hpp"
#include "client/openai_client.hpp"
#include "client/transport/answer_limit.hpp"
#include "client/transport/client_core.hpp"
#include "http/url.hpp"
#include "protocol/remote_session.hpp"

namespace kelvane::client {

namespace {

// The id is encoded before it joins the path, so callers add suffixes such as "/events" to the
// result and must not pass an id that is already encoded.
std::string remote_session_path(std::string_view remote_id) {
  return "/v1/kelvane/sessions/" + http::encode_path_segment(remote_id);
}

// A push body as it goes out: what was recorded before the key was kept
// out of records (an old log, an echo stored elsewhere) is not sent back.
std::string sync_payload(const ClientCore& core, std::string body) {
  // Edits in place; `body` is taken by value, so the caller's request object is not affected.
  core.redact_json(body);
  return body;
}

// One GET of a hosted record or list: a non-success status fails as
// `failed`, an answer that does not read under `parse`.
template <class Read>
auto get_hosted(const ClientCore& core, const std::string& full_url, std::string_view failed,
                std::string_view parse, Read read, std::stop_token stop) {
  // The status is checked before the body, so a refused request is reported under `failed` with
  // the answer's text even if the body also had a problem. `read` runs only on a success status.
  const HostedAnswer answer = core.send("GET", full_url, std::nullopt, std::move(stop));
  if (!answer.success()) throw http_status_error(failed, answer.status, answer.text());
  return with_context(parse, [&] {
    // A body problem noted during the transfer is held in the answer and thrown here, inside
    // with_context, so that it is handled under the same `parse` label as a failure of `read`.
    if (answer.body_error) throw *answer.body_error;
    return read(answer.body);
  });
}

}  // namespace

// Sends once and does not repeat on failure, so an error leaves it to the caller whether to ask
// for another session. A success status with an unreadable body also throws, although the server
// has then already answered the creation with success.
protocol::RemoteSessionView OpenAiClient::create_remote_session(
    const protocol::RemoteSessionCreateRequest& request, std::stop_token stop) const {
  const HostedAnswer answer =
      core_->send("POST", url("/v1/kelvane/sessions"), protocol::write_remote_session_create_request(request),
                  std::move(stop));
  if (!answer.success()) {
    throw http_status_error("create remote session failed", answer.status, answer.text());
  }
  return with_context("parse remote session", [&] {
    if (answer.body_error) throw *answer.body_error;
    return protocol::read_remote_session_view(answer.body);
  });
}

std::vector<protocol::RemoteSessionView> OpenAiClient::list_remote_sessions(
    const std::optional<std::string>& project_id, std::uint32_t limit, std::stop_token stop) const {
  // `limit` is always sent and always comes last, so the '&' after the project id never dangles:
  // "?project_id=p1&limit=20" with a project, "?limit=20" without one.
  std::string query = "?";
  if (project_id) query += "project_id=" + http::encode_query_component(*project_id) + "&";
  query += "limit=" + std::to_string(limit);
  const HostedAnswer answer = core_->send("GET", url("/v1/kelvane/sessions") + query, std::nullopt, stop);
  if (!answer.success()) {
    throw http_status_error("list remote sessions failed", answer.status, answer.text());
  }
  return with_context("parse remote sessions", [&] {
    if (answer.body_error) throw *answer.body_error;
    return protocol::read_remote_session_views(answer.body);
  });
}

// Makes a single attempt and returns the session as the server describes it in its answer, not a
// locally patched copy.
protocol::RemoteSessionView OpenAiClient::patch_remote_session(
    std::string_view remote_id, const protocol::RemoteSessionPatchRequest& request,
    std::stop_token stop) const {
  const std::string full_url = url(remote_session_path(remote_id));
  const HostedAnswer answer =
      core_->send("PATCH", full_url, protocol::write_remote_session_patch_request(request), stop);
  if (!answer.success()) {
    throw http_status_error("patch remote session failed", answer.status, answer.text());
  }
  return with_context("parse remote session", [&] {
    if (answer.body_error) throw *answer.body_error;
    return protocol::read_remote_session_view(answer.body);
  });
}

// --- Remote-session pushes --------------------------------------------------------

protocol::RemoteSessionPushEventsResponse OpenAiClient::push_remote_session_events(
    std::string_view remote_id, const protocol::RemoteSessionPushEventsRequest& request,
    std::stop_token stop) const {
  // Counts sends, not repeats: attempts 0, 1 and 2, with at most two pauses between them.
  constexpr int kAttempts = 3;
  const std::string full_url = url(remote_session_path(remote_id) + "/events");
  // Written and redacted once before the loop, so each attempt sends identical bytes. If an
  // attempt fails after the server has taken the events, the next one delivers the same events
  // again.
  const std::string body = sync_payload(*core_, protocol::write_remote_session_push_events_request(request));
  for (int attempt = 0;; ++attempt) {
    const bool last = attempt == kAttempts - 1;
    const auto pause_before_next = [&] {
      // The wait grows linearly: one push_retry_step after the first attempt and two after the
      // second. The lambda reads the current `attempt`, and the stop token is handed over so that
      // the wait can be cancelled.
      sleep_or_cancel(core_->tuning().push_retry_step * (attempt + 1), stop);
    };
    HostedAnswer answer;
    try {
      // The token is copied rather than moved, because later attempts and the pauses between them
      // still need it. The try block covers just the send, so an error while reading a successful
      // answer is not taken for a failed transfer.
      answer = core_->send("POST", full_url, body, stop);
    } catch (const Error& e) {
      // Cancellation and an oversized answer are passed on at once; other errors of type Error are
      // retried until the last attempt, whose own error reaches the caller. Exceptions of other
      // types are not caught here.
      if (is_cancelled(e) || is_answer_too_large(e) || last) throw;
      pause_before_next();
      continue;
    }
    if (answer.success()) {
      // Once the status is a success the loop ends, whether or not the body can be read. Retrying
      // on a parse failure would push events that the server has already acknowledged.
      return with_context("parse push events response", [&] {
        if (answer.body_error) throw *answer.body_error;
        return protocol::read_remote_session_push_events_response(answer.body);
      });
    }
    const int s = answer.status;
    // Too many requests, bad gateway, unavailable and gateway timeout are the statuses worth
    // another attempt. Others, such as 400 or 500, fail immediately, and a busy status on the last
    // attempt falls through to the same throw.
    const bool busy = s == 429 || s == 502 || s == 503 || s == 504;
    if (busy && !last) {
      pause_before_next();
      continue;
    }
    throw http_status_error("push remote session events failed", s, answer.text());
  }
}

// Unlike the event push, this makes one attempt: a busy status such as 503 is thrown straight
// away, and repeating is up to the caller. The body goes through sync_payload before it is sent.
protocol::RemoteContextHandlePushResponse OpenAiClient::push_remote_context_handles(
    std::string_view remote_id, const protocol::RemoteContextHandlePushRequest& request,
    std::stop_token stop) const {
  const std::string full_url = url(remote_session_path(remote_id) + "/context-handles");
  const HostedAnswer answer =
      core_->send("POST", full_url,
                  sync_payload(*core_, protocol::write_remote_context_handle_push_request(request)), stop);
  if (!answer.success()) {
    throw http_status_error("push remote context handles failed", answer.status, answer.text());
  }
  return with_context("parse push context handles response", [&] {
    if (answer.body_error) throw *answer.body_error;
    return protocol::read_remote_context_handle_push_response(answer.body);
  });
}

// Follows the same single-attempt sequence as the context-handle push, with the encoded session id
// in the path and the redacted body.
protocol::RemoteArtifactPushResponse OpenAiClient::push_remote_artifacts(
    std::string_view remote_id, const protocol::RemoteArtifactPushRequest& request,
    std::stop_token stop) const {
  const std::string full_url = url(remote_session_path(remote_id) + "/artifacts");
  const HostedAnswer answer = core_->send(
      "POST", full_url, sync_payload(*core_, protocol::write_remote_artifact_push_request(request)), stop);
  if (!answer.success()) {
    throw http_status_error("push remote artifacts failed", answer.status, answer.text());
  }
  return with_context("parse push artifacts response", [&] {
    if (answer.body_error) throw *answer.body_error;
    return protocol::read_remote_artifact_push_response(answer.body);
  });
}

// Takes no session id because the path is not below any session; the body is still redacted like
// the session pushes.
protocol::RemoteGlobalStatePushResponse OpenAiClient::push_remote_global_state(
    const protocol::RemoteGlobalStatePushRequest& request, std::stop_token stop) const {
  const std::string full_url = url("/v1/kelvane/global-state");
  const HostedAnswer answer =
      core_->send("POST", full_url,
                  sync_payload(*core_, protocol::write_remote_global_state_push_request(request)), stop);
  if (!answer.success()) {
    throw http_status_error("push remote global state failed", answer.status, answer.text());
  }
  return with_context("parse push global state response", [&] {
    if (answer.body_error) throw *answer.body_error;
    return protocol::read_remote_global_state_push_response(answer.body);
  });
}

// --- Remote-session reads ----------------------------------------------------------

protocol::RemoteSessionView OpenAiClient::get_remote_session(std::string_view remote_id,
                                                             std::stop_token stop) const {
  // Passes the protocol reader as a function, so get_hosted returns whatever type that reader
  // produces. The token can be moved because there is no second request.
  return get_hosted(*core_, url(remote_session_path(remote_id)), "get remote session failed",
                    "parse remote session", protocol::read_remote_session_view, std::move(stop));
}

std::vector<protocol::RemoteSessionEventView> OpenAiClient::pull_remote_session_events(
    std::string_view remote_id, std::uint64_t after_seq, std::optional<std::uint64_t> limit,
    std::stop_token stop) const {
  // Builds the query after url() has formed the address. With after_seq 41 and limit 100 it ends
  // in "?after_seq=41&limit=100"; without a limit the parameter is left out and the page size is
  // the server's choice.
  std::string full_url =
      url(remote_session_path(remote_id) + "/events") + fmt::format("?after_seq={}", after_seq);
  if (limit) full_url += fmt::format("&limit={}", *limit);
  return get_hosted(*core_, full_url, "pull remote session events failed", "parse remote session events",
                    protocol::read_remote_session_event_views, std::move(stop));
}

std::vector<protocol::RemoteContextHandleView> OpenAiClient::get_remote_context_handles(
    std::string_view remote_id, std::stop_token stop) const {
  // The same path serves the push by POST and this read by GET, so a change to the suffix has to
  // be made in both methods.
  return get_hosted(*core_, url(remote_session_path(remote_id) + "/context-handles"),
                    "get remote context handles failed", "parse remote context handles",
                    protocol::read_remote_context_handle_views, std::move(stop));
}

std::vector<protocol::RemoteArtifactView> OpenAiClient::get_remote_artifacts(std::string_view remote_id,
                                                                             std::stop_token stop) const {
  return get_hosted(*core_, url(remote_session_path(remote_id) + "/artifacts"), "get remote artifacts failed",
                    "parse remote artifacts", protocol::read_remote_artifact_views, std::move(stop));
}

std::vector<protocol::RemoteGlobalStateView> OpenAiClient::get_remote_global_state(
    std::stop_token stop) const {
  // Reads back from the path that push_remote_global_state posts to, again without a session id.
  return get_hosted(*core_, url("/v1/kelvane/global-state"), "get remote global state failed",
                    "parse remote global state", protocol::read_remote_global_state_views, std::move(stop));
}

}  // namespace kelvane::client
