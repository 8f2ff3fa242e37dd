#pragma once
// Parameters of the chat request that a service refuses. OpenAI's own API
// answers 400 to "metadata" without "store" (and to metadata values that
// are not strings), its reasoning models to "max_tokens", to any
// temperature but 1 and to "parallel_tool_calls"; other services refuse
// members they do not know, each in its own error shape and with 400, 413
// or 422. Such a refusal is recognised from the error body, the request is
// sent again at once without the parameter ("max_tokens" as
// "max_completion_tokens"), and the change is kept for that base URL and
// model: for the rest of the process, and in a small file beside the state
// database, so that a later process does not pay the same refusal again.
// Each change is logged once a process. A service that accepts the
// parameters gets the request unchanged.
//
// The file ("refused-parameters.json") is one JSON object:
//   {"services":[{"base_url":"…","model":"…","refused":["metadata",…]}]}
// A file that cannot be read or parsed counts as empty and is replaced by
// the next change; it is always replaced whole, never written in place.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "protocol/chat_completion_request.hpp"

namespace kelvane::client {

enum class RefusedParameter { Metadata, MaxTokens, Temperature, ParallelToolCalls };

/// Carried by the error of a chat request that failed with such a refusal.
struct RefusedChatParameter : ErrorMarker {
  explicit RefusedChatParameter(RefusedParameter p) : parameter(p) {}
  RefusedParameter parameter;
};

/// The parameter a non-success answer refuses. The status is 400, 413 or
/// 422, and the body one of the shapes services use:
///   - OpenAI's {"error":{"message","type","param","code"}}, or a JSON array
///     of such objects (Gemini);
///   - a flat {"message","param",…} (Cerebras);
///   - {"error":"<text>"} (xAI);
///   - pydantic's detail list, {"detail":[…]} or {"message":{"detail":[…]}},
///     whose "extra_forbidden" entry names the member in "loc" (Mistral).
/// A "param" that names "metadata" (or "metadata.<member>"),
/// "temperature", "parallel_tool_calls" or "max_tokens" is the refused
/// parameter ("max_tokens" only when the message says it is not supported:
/// a complaint about its value is a stated limit, never answered by a new
/// name). Without such a "param", a message that names one of them (as a
/// word, also in camel case) and says it is unsupported, unknown or not
/// allowed. Nothing otherwise.
std::optional<RefusedParameter> refused_chat_parameter(int status, std::string_view body);

/// The file that keeps the changes in the state directory `state_dir`
/// (`config::AppPaths::state_dir`); empty (nothing kept across processes)
/// when there is none.
std::filesystem::path refused_parameters_file(const std::filesystem::path& state_dir);

/// The changes kept for requests to `base_url` with `model`: this process's,
/// with those of `file` (read once a process; empty means none).
protocol::RequestAdjustments request_adjustments(std::string_view base_url, std::string_view model,
                                                 const std::filesystem::path& file = {});

/// Adds the change for `parameter` to `adjustments`; false when it is
/// already there (the refusal cannot be answered by a change). Keeps it for
/// `base_url` and `model` in the process and in `file` (when not empty;
/// a failure to write it is logged and otherwise ignored), logging the
/// first time.
bool adjust_for_refusal(protocol::RequestAdjustments& adjustments, RefusedParameter parameter,
                        std::string_view base_url, std::string_view model,
                        const std::filesystem::path& file = {});

/// Forgets what this process kept and read (tests that reuse an address or
/// a file).
void forget_refused_parameters();

}  // namespace kelvane::client
