/*
 * Remembers per-reply extras from a plain server and restores them on chat histories rebuilt
 * later. `keep` stores one entry per qualifying reply, oldest first, and `attach` pairs entries
 * with messages from the newest backwards, using `came_with` to recognise a reply.
 */
#include "controller/turn/server_reply_fields.hpp"

#include <algorithm>

#include "client/service_kind.hpp"

namespace kelvane::controller {

using vesk_core::models::ChatMessage;
using vesk_core::models::ChatRole;

void ServerReplyFields::keep(const client::StreamedAssistantResponse& reply, std::string_view base_url,
                             std::string_view model) {
  if (reply.tool_calls.empty() || !client::is_plain_service(base_url)) return;
  const bool any_extra = std::any_of(reply.tool_calls.begin(), reply.tool_calls.end(),
                                     [](const auto& call) { return call.extra_content.has_value(); });
  // Replies without extras leave no entry, which is why `attach` must step over messages that
  // match nothing.
  if (!reply.reasoning_content && !reply.reasoning && !any_extra) return;
  Kept kept{std::string(base_url), std::string(model), {}, {}, reply.reasoning_content, reply.reasoning, {}};
  for (const auto& call : reply.tool_calls) {
    kept.call_ids.push_back(call.id);
    kept.call_names.push_back(call.function.name);
    // Pushed even when empty, so that index i here is always call i of the reply.
    kept.extra_content.push_back(call.extra_content);
  }
  kept_.push_back(std::move(kept));
}

bool ServerReplyFields::came_with(const Kept& kept, const ChatMessage& message) {
  if (message.role != ChatRole::Assistant || !message.tool_calls) return false;
  const auto& calls = *message.tool_calls;
  // Equal counts keep both comparisons below, and the indexing in `attach`, within bounds.
  if (calls.size() != kept.call_ids.size()) return false;
  const bool same_ids = std::equal(calls.begin(), calls.end(), kept.call_ids.begin(),
                                   [](const auto& call, const std::string& id) { return call.id == id; });
  if (same_ids) return true;
  // With rewritten ids, calls to "a" then "b" still match a reply that called "a" then "b", but
  // not "b" then "a".
  return std::equal(calls.begin(), calls.end(), kept.call_names.begin(),
                    [](const auto& call, const std::string& name) { return call.function.name == name; });
}

void ServerReplyFields::attach(std::vector<ChatMessage>& messages, std::string_view base_url,
                               std::string_view model) const {
  // Both lists end with the latest reply: walk them back together.
  auto kept = kept_.rbegin();
  for (auto message = messages.rbegin(); message != messages.rend() && kept != kept_.rend(); ++message) {
    if (message->role == ChatRole::User) break;  // before the scope's prompt nothing is ours
    if (message->role != ChatRole::Assistant || !message->tool_calls) continue;
    // The entry stays current, to be tried on the next older message.
    if (!came_with(*kept, *message)) continue;
    if (kept->base_url == base_url && kept->model == model) {
      if (kept->reasoning_content) message->reasoning_content = kept->reasoning_content;
      if (kept->reasoning) message->reasoning = kept->reasoning;
      for (std::size_t i = 0; i < kept->extra_content.size(); ++i) {
        if (kept->extra_content[i]) (*message->tool_calls)[i].extra_content = kept->extra_content[i];
      }
    }
    // Advances even when the URL or model differed: the entry has found its message, and older
    // entries must line up with older messages.
    ++kept;
  }
}

}  // namespace kelvane::controller
