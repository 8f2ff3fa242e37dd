#pragma once
// Parameters of the chat request that a service refuses. OpenAI's own API
// answers 400 to "metadata" without "store" (and to metadata values that
// are not strings), and its reasoning models to "max_tokens" and to any
// temperature but 1. Such a refusal is recognised from the error body, the
// request is sent again at once without the parameter ("max_tokens" as
// "max_completion_tokens"), and the change is kept for the rest of the
// process for that base URL and model, logged once. A service that accepts
// the parameters gets the request unchanged.

#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "protocol/chat_completion_request.hpp"

namespace kelvane::client {

enum class RefusedParameter { Metadata, MaxTokens, Temperature };

/// Carried by the error of a chat request that failed with such a refusal.
struct RefusedChatParameter : ErrorMarker {
  explicit RefusedChatParameter(RefusedParameter p) : parameter(p) {}
  RefusedParameter parameter;
};

/// The parameter a non-success answer refuses: status 400 with an
/// OpenAI-style error object ({"error":{"message","type","param","code"}})
/// whose "param" is "metadata" (or "metadata.<member>"), "max_tokens" or
/// "temperature", or, without a "param", whose message names one of them
/// (as a word) as unsupported or not allowed. Nothing otherwise.
std::optional<RefusedParameter> refused_chat_parameter(int status, std::string_view body);

/// The changes kept for requests to `base_url` with `model`.
protocol::RequestAdjustments request_adjustments(std::string_view base_url, std::string_view model);

/// Adds the change for `parameter` to `adjustments`; false when it is
/// already there (the refusal cannot be answered by a change). Keeps it for
/// `base_url` and `model`, logging the first time.
bool adjust_for_refusal(protocol::RequestAdjustments& adjustments, RefusedParameter parameter,
                        std::string_view base_url, std::string_view model);

}  // namespace kelvane::client
