#pragma once
// The translations between the OpenAI-style chat-completions protocol and a
// daemon run: the prompt taken from a request's messages, the
// "chat.completion.chunk" event, the text a stored run event adds to a
// streamed answer, and the text a finished run adds at its end. Pure
// functions (the chunk reads the clock); used by the chat-completions
// endpoint and its stream.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http_server/response.hpp"
#include "json/data.hpp"

namespace kelvane::state {
struct RunRecord;
}

namespace kelvane::daemon {

/// The model name the endpoint answers with when the request names none.
inline constexpr std::string_view kDaemonModelName = "kelvane-daemon";

/// The prompt of the newest message whose "role" is exactly "user" and that
/// has one: string content as is (even empty), or the "text" strings of its
/// content parts joined by "\n" when that is not blank. Items of any other
/// shape are passed over. Nothing when no message qualifies.
std::optional<std::string> last_user_prompt(const std::vector<nlohmann::json>& messages);
/// The same for messages held as data values (as a request body holds them).
std::optional<std::string> last_user_prompt(const std::vector<kelvane::json::Data>& messages);

/// One chunk as a server-sent event with only a data line: the JSON object
/// {"choices": [{"delta", "finish_reason", "index": 0}], "created" (now, in
/// Unix seconds), "id", "model", "object": "chat.completion.chunk"}, keys in
/// byte order at every level; `finish_reason` absent is written as null.
http_server::SseEvent chat_completion_chunk_event(std::string_view id, std::string_view model,
                                                  const nlohmann::json& delta,
                                                  std::optional<std::string_view> finish_reason);

/// The chunks of a streamed answer, as `chat_completion_chunk_event` writes
/// them: the first names the role ({"role": "assistant"}), each piece of
/// the answer holds its text ({"content": text}), and the last holds
/// nothing ({}) and says "stop".
http_server::SseEvent chat_completion_role_chunk(std::string_view id, std::string_view model);
http_server::SseEvent chat_completion_content_chunk(std::string_view id, std::string_view model,
                                                    std::string text);
http_server::SseEvent chat_completion_stop_chunk(std::string_view id, std::string_view model);

/// What a stored run event adds to the streamed answer: the content of an
/// "assistant_delta" when it is not empty, or, while no content has been
/// relayed yet (`content_sent` false), the content of an
/// "assistant_message_saved" when it is not blank. Only the root scope's
/// text counts: nothing for an event whose trace places it in a recursive
/// child scope. Nothing for any other event, an event without a text
/// "kind" among them.
std::optional<std::string> chat_completion_content_for_run_event(const nlohmann::json& event,
                                                                 bool content_sent);

/// What a finished run adds when nothing was relayed before: "Run failed: "
/// with its error (or "unknown error"), "Run cancelled.", or the output of a
/// completed run when that is not blank. Nothing for any other status.
std::optional<std::string> terminal_chat_completion_content(const state::RunRecord& run);

}  // namespace kelvane::daemon
