#include "session/store/chat_history.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <variant>

#include "ids/ids.hpp"
#include "json/nlohmann_bridge.hpp"
#include "text/unicode.hpp"

namespace kelvane::session {
namespace {

using vesk_core::models::ChatMessage;
using vesk_core::models::ChatRole;

constexpr std::string_view kToolResultCutMarker = "\n... [truncated]";
// Shrinking tool results stops as soon as the total is below this (or
// fits, when the total to fit is less).
constexpr std::size_t kShrinkTargetBytes = 300001;
// Tool results shorter than this are never worth shrinking.
constexpr std::size_t kShrinkableToolResultBytes = 2001;
// The most the kept window holds (or 9/10 of the total to fit, when that is
// less).
constexpr std::size_t kKeptWindowBytes = 540000;
constexpr std::string_view kInterruptionNote = "\n\n[This response was interrupted before completion]";
// What closes, in the history, a turn that has no reply there: one that
// ended without an answer, or whose answer the event window left out.
constexpr std::string_view kInterruptedTurnReply = "[This response was interrupted before completion]";
constexpr std::string_view kReplyLeftOutNote = "[reply not kept in this history]";
// The event window of the history keeps at least this many of the latest
// events, and its start moves this many events at a time.
constexpr std::size_t kChatWindowLeast = 300;
constexpr std::size_t kChatWindowStep = 100;
static_assert(kChatWindowLeast + kChatWindowStep == kChatEventLimit);

template <class Kind, class... Pinned>
constexpr bool kIsOneOf = (std::is_same_v<Kind, Pinned> || ...);

template <class Kind>
constexpr bool kIsPinnedKind =
    kIsOneOf<Kind, SessionEvent::UserMessage, SessionEvent::ContextHandleCreated, SessionEvent::ModelChanged,
             SessionEvent::InteractionModeChanged, SessionEvent::MemoryApplied,
             SessionEvent::RepoProfileLoaded, SessionEvent::RepoProfileUpdated, SessionEvent::Error,
             SessionEvent::TurnInterrupted, SessionEvent::SessionClosed>;

std::uint64_t recursive_depth_of(const SessionEvent& event) {
  const ExecutionTrace* trace = event.trace();
  return trace != nullptr ? trace->recursive_depth.value_or(0) : 0;
}

bool recorded_inside_recursive_call(const SessionEvent& event) { return recursive_depth_of(event) != 0; }

std::string tool_result_content_for_chat(const std::string& content) {
  if (content.size() <= kToolResultKeptBytes) return content;
  std::string cut(text::truncate_bytes_at_char_boundary(content, kToolResultKeptBytes));
  cut += kToolResultCutMarker;
  return cut;
}

std::size_t content_bytes(const std::vector<ChatMessage>& messages) {
  std::size_t total = 0;
  for (const auto& m : messages) total += m.content.size();
  return total;
}

// Leaves each tool message only among the tool messages right after the
// assistant message that made its call (once), and each call only with its
// result there; a reply left with neither text nor calls goes too.
void pair_tool_exchanges(std::vector<ChatMessage>& messages) {
  std::vector<ChatMessage> paired;
  paired.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size();) {
    ChatMessage& message = messages[i];
    if (message.role == ChatRole::Tool) {
      ++i;  // answers no call just before it
      continue;
    }
    if (message.role != ChatRole::Assistant || !message.tool_calls) {
      paired.push_back(std::move(message));
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < messages.size() && messages[end].role == ChatRole::Tool) ++end;
    std::unordered_set<std::string> called;
    for (const auto& call : *message.tool_calls) called.insert(call.id);
    std::unordered_set<std::string> answered;
    std::vector<ChatMessage> results;
    for (std::size_t j = i + 1; j < end; ++j) {
      const std::optional<std::string>& id = messages[j].tool_call_id;
      if (id && called.contains(*id) && answered.insert(*id).second)
        results.push_back(std::move(messages[j]));
    }
    std::vector<vesk_core::models::ChatToolCall> calls;
    std::unordered_set<std::string> kept_ids;
    for (auto& call : *message.tool_calls) {
      if (answered.contains(call.id) && kept_ids.insert(call.id).second) calls.push_back(std::move(call));
    }
    if (calls.empty()) {
      message.tool_calls.reset();
      if (!message.content.empty()) paired.push_back(std::move(message));
    } else {
      message.tool_calls = std::move(calls);
      paired.push_back(std::move(message));
      for (auto& result : results) paired.push_back(std::move(result));
    }
    i = end;
  }
  messages = std::move(paired);
}

// Closes every turn that has no reply in `messages`: a user message that
// follows anything but an assistant answer (a tool result, another user
// message, a reply whose calls were all left out) gets an assistant
// message before it, the text `closings[k]` for the k-th user message.
// Strict chat templates accept only user and assistant turns that
// alternate.
void close_unanswered_turns(std::vector<ChatMessage>& messages, const std::vector<std::string>& closings) {
  std::vector<ChatMessage> closed;
  closed.reserve(messages.size() + closings.size());
  std::size_t user = 0;
  for (auto& message : messages) {
    if (message.role == ChatRole::User) {
      const bool answered =
          closed.empty() || (closed.back().role == ChatRole::Assistant && !closed.back().tool_calls);
      if (!answered) closed.push_back(ChatMessage{ChatRole::Assistant, closings.at(user), {}, {}});
      ++user;
    }
    closed.push_back(std::move(message));
  }
  messages = std::move(closed);
}

// Replaces the oldest large tool results by a placeholder until `total`
// falls below `target`; returns the new total.
std::size_t shrink_old_tool_results(std::vector<ChatMessage>& messages, std::size_t total,
                                    std::size_t target) {
  for (auto& m : messages) {
    if (total < target) break;
    if (m.role != ChatRole::Tool || m.content.size() < kShrinkableToolResultBytes) continue;
    std::string placeholder =
        fmt::format("[tool_result: {} chars truncated, use read_file to re-examine]", m.content.size());
    total = total - m.content.size() + placeholder.size();
    m.content = std::move(placeholder);
  }
  return total;
}

// The newest messages whose contents fit `window_bytes` (the newest
// always), after a note on how many older ones were left out. A kept tool
// result keeps its whole exchange, from the assistant message that made
// its call (the messages are paired); a kept first user message follows
// a short answer.
std::vector<ChatMessage> keep_newest_window(std::vector<ChatMessage> messages, std::size_t window_bytes) {
  std::size_t first_kept = messages.size();
  std::size_t window = 0;
  while (first_kept > 0) {
    const std::size_t bytes = messages[first_kept - 1].content.size();
    if (first_kept < messages.size() && window + bytes > window_bytes) break;
    window += bytes;
    --first_kept;
  }
  while (first_kept > 0 && first_kept < messages.size() && messages[first_kept].role == ChatRole::Tool)
    --first_kept;
  // A single message over the budget: there is nothing to leave out, and a
  // note counting zero messages would only mislead the model.
  if (first_kept == 0) return messages;
  std::vector<ChatMessage> kept;
  kept.reserve(messages.size() - first_kept + 1);
  kept.push_back(ChatMessage{ChatRole::User,
                             fmt::format("[{} earlier messages truncated to fit context window]", first_kept),
                             {},
                             {}});
  // The note is a user message: before a kept user message a short answer
  // stands for those left out, so that the roles still alternate.
  if (messages[first_kept].role == ChatRole::User)
    kept.push_back(ChatMessage{ChatRole::Assistant, std::string(kReplyLeftOutNote), {}, {}});
  for (std::size_t i = first_kept; i < messages.size(); ++i) kept.push_back(std::move(messages[i]));
  return kept;
}

}  // namespace

namespace {

// Whether each kind of event is pinned, by its index among the kinds: a
// look-up rather than a visit.
template <class Kinds, std::size_t... I>
constexpr std::array<bool, sizeof...(I)> pinned_by_index(std::index_sequence<I...>) {
  return {kIsPinnedKind<std::variant_alternative_t<I, Kinds>>...};
}

constexpr auto kPinnedByIndex = pinned_by_index<SessionEvent::Variant>(
    std::make_index_sequence<std::variant_size_v<SessionEvent::Variant>>{});

}  // namespace

bool is_pinned_event(const SessionEvent& event) {
  const std::size_t index = event.value.index();
  return index < kPinnedByIndex.size() && kPinnedByIndex[index];
}

ToolExchanges::ToolExchanges() = default;
ToolExchanges::ToolExchanges(ToolExchanges&&) = default;
ToolExchanges& ToolExchanges::operator=(ToolExchanges&&) = default;
ToolExchanges::~ToolExchanges() = default;

ToolExchanges::Exchange* ToolExchanges::find(std::size_t serial) {
  if (serial < forgotten_ || serial - forgotten_ >= exchanges_.size()) return nullptr;
  return &exchanges_[serial - forgotten_];
}

void ToolExchanges::add(std::size_t position, const SessionEvent& event) {
  if (const auto* reply = std::get_if<SessionEvent::AssistantMessage>(&event.value)) {
    if (reply->tool_calls.empty()) return;
    const std::size_t serial = forgotten_ + exchanges_.size();
    Exchange exchange{position, recursive_depth_of(event), std::nullopt, 0};
    for (const auto& call : reply->tool_calls) {
      auto [it, inserted] = calls_.try_emplace(call.id, serial);
      if (!inserted && it->second == serial) continue;  // the same id twice in one reply
      it->second = serial;
      ++exchange.unanswered;
    }
    exchanges_.push_back(exchange);
    taking_.push_back(serial);
  } else if (const auto* result = std::get_if<SessionEvent::ToolResult>(&event.value)) {
    const auto it = calls_.find(result->call_id);
    if (it == calls_.end()) return;
    const std::size_t serial = it->second;
    calls_.erase(it);
    Exchange* exchange = find(serial);
    if (exchange == nullptr || exchange->unanswered == 0) return;
    exchange->last_result = position;
    if (--exchange->unanswered == 0) std::erase(taking_, serial);
  } else if (std::holds_alternative<SessionEvent::UserMessage>(event.value)) {
    // A new prompt of this scope or an outer one: what is unanswered of the
    // exchanges within it stays so (a result after this would stand apart
    // from its call anyway).
    const std::uint64_t depth = recursive_depth_of(event);
    std::erase_if(taking_, [&](std::size_t serial) {
      Exchange* exchange = find(serial);
      if (exchange == nullptr || exchange->depth < depth) return false;
      exchange->unanswered = 0;
      return true;
    });
    std::erase_if(calls_, [&](const auto& entry) {
      const Exchange* exchange = find(entry.second);
      return exchange == nullptr || exchange->unanswered == 0;
    });
  }
}

std::size_t ToolExchanges::window_start(std::size_t start) const {
  for (;;) {
    // The exchanges stand in order: the first one found is the earliest.
    const auto cut = std::find_if(exchanges_.begin(), exchanges_.end(), [&](const Exchange& exchange) {
      return exchange.at >= start || (exchange.last_result && *exchange.last_result >= start);
    });
    if (cut == exchanges_.end() || cut->at >= start) return start;
    start = cut->at;
  }
}

std::size_t ToolExchanges::lowest_reachable(std::size_t bound) {
  while (!exchanges_.empty()) {
    const Exchange& front = exchanges_.front();
    if (front.at >= bound) break;
    if (front.unanswered > 0 || (front.last_result && *front.last_result >= bound)) return front.at;
    exchanges_.pop_front();
    ++forgotten_;
  }
  return bound;
}

std::vector<std::size_t> chat_kept_positions(const std::vector<SessionEvent>& events, std::size_t limit) {
  std::vector<std::size_t> kept;
  kept.reserve(events.size());
  std::size_t pinned = 0;
  ToolExchanges exchanges;
  for (std::size_t i = 0; i < events.size(); ++i) {
    exchanges.add(i, events[i]);
    if (std::holds_alternative<SessionEvent::ToolOutputChunk>(events[i].value)) continue;
    kept.push_back(i);
    if (is_pinned_event(events[i])) ++pinned;
  }
  if (kept.size() <= limit) return kept;
  const std::size_t recent = pinned >= limit ? 0 : limit - pinned;
  const std::size_t first_recent =
      recent == 0 ? events.size() : exchanges.window_start(kept[kept.size() - recent]);
  std::size_t out = 0;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (kept[i] >= first_recent || is_pinned_event(events[kept[i]])) kept[out++] = kept[i];
  }
  kept.resize(out);
  return kept;
}

CompactionSelection::CompactionSelection(std::size_t limit) : limit_(limit) {}
CompactionSelection::CompactionSelection(CompactionSelection&&) = default;
CompactionSelection& CompactionSelection::operator=(CompactionSelection&&) = default;
CompactionSelection::~CompactionSelection() = default;

void CompactionSelection::add(const SessionEvent& event) {
  const std::size_t position = count_++;
  exchanges_.add(position, event);
  if (std::holds_alternative<SessionEvent::ToolOutputChunk>(event.value)) return;
  ++selectable_;
  if (is_pinned_event(event)) pinned_.push_back(position);
  if (std::holds_alternative<SessionEvent::UserMessage>(event.value)) {
    latest_turn_.clear();
    in_turn_ = true;
  }
  if (in_turn_) latest_turn_.push_back(position);
  recent_.push_back(position);
  const std::size_t window =
      limit_ == 0 ? position + 1 : recent_[recent_.size() - std::min(limit_, recent_.size())];
  while (recent_.size() > limit_ && recent_.front() < exchanges_.lowest_reachable(window))
    recent_.pop_front();
}

std::size_t CompactionSelection::dropped_below() const {
  // While at most `limit` events can be selected, all of them are.
  if (selectable_ <= limit_) return 0;
  return latest_turn_.empty() ? recent_.front() : std::min(recent_.front(), latest_turn_.front());
}

std::vector<std::size_t> CompactionSelection::positions() const {
  std::vector<std::size_t> kept(pinned_.begin(), pinned_.end());
  if (selectable_ <= limit_) {
    kept.assign(recent_.begin(), recent_.end());
    return kept;
  }
  // The most recent (limit - pinned) events besides the pinned ones, and the
  // latest turn whole.
  const std::size_t recent = pinned_.size() >= limit_ ? 0 : limit_ - pinned_.size();
  if (recent > 0) {
    const std::size_t start = exchanges_.window_start(recent_[recent_.size() - recent]);
    kept.insert(kept.end(), std::lower_bound(recent_.begin(), recent_.end(), start), recent_.end());
  }
  kept.insert(kept.end(), latest_turn_.begin(), latest_turn_.end());
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  return kept;
}

std::vector<std::size_t> compaction_kept_positions(const std::vector<SessionEvent>& events,
                                                   std::size_t limit) {
  CompactionSelection selection(limit);
  for (const SessionEvent& event : events) selection.add(event);
  return selection.positions();
}

std::vector<std::size_t> chat_window_positions(const std::vector<SessionEvent>& events) {
  std::vector<std::size_t> kept;
  kept.reserve(events.size());
  ToolExchanges exchanges;
  for (std::size_t i = 0; i < events.size(); ++i) {
    exchanges.add(i, events[i]);
    if (!std::holds_alternative<SessionEvent::ToolOutputChunk>(events[i].value)) kept.push_back(i);
  }
  if (kept.size() <= kChatEventLimit) return kept;
  // The window begins at a multiple of the step: consecutive requests of a
  // long session send the same beginning, which the servers' prompt caches
  // hold, until the window moves on by a whole step.
  const std::size_t first = (kept.size() - kChatWindowLeast) / kChatWindowStep * kChatWindowStep;
  const std::size_t start = exchanges.window_start(kept[first]);
  std::size_t out = 0;
  for (const std::size_t position : kept) {
    if (position >= start || is_pinned_event(events[position])) kept[out++] = position;
  }
  kept.resize(out);
  return kept;
}

std::vector<SessionEvent> prune_events_for_chat(const std::vector<SessionEvent>& events, std::size_t limit) {
  std::vector<SessionEvent> pruned;
  for (const std::size_t i : chat_kept_positions(events, limit)) pruned.push_back(events[i]);
  return pruned;
}

std::vector<ChatMessage> build_chat_history_for_scope(const std::vector<SessionEvent>& events,
                                                      ChatScope scope, std::size_t fit_bytes) {
  std::vector<ChatMessage> messages;
  bool log_holds_interruption = false;
  // The last assistant message and whether its reply was cut off.
  std::optional<std::size_t> last_assistant;
  bool last_assistant_cut_off = false;
  // For each user message, what closes the turn before it should that turn
  // have no answer in the history: the error it ended with, its
  // interruption, or a note that its reply is not kept.
  std::vector<std::string> closings;
  const std::string* turn_error = nullptr;
  bool turn_interrupted = false;

  for (const std::size_t position : chat_window_positions(events)) {
    const SessionEvent* event = &events[position];
    if (std::holds_alternative<SessionEvent::TurnInterrupted>(event->value)) log_holds_interruption = true;
    if (scope == ChatScope::TopLevel && recorded_inside_recursive_call(*event)) continue;
    if (const auto* user = std::get_if<SessionEvent::UserMessage>(&event->value)) {
      closings.emplace_back(turn_error != nullptr ? std::string_view(*turn_error)
                            : turn_interrupted    ? kInterruptedTurnReply
                                                  : kReplyLeftOutNote);
      turn_error = nullptr;
      turn_interrupted = false;
      messages.push_back(ChatMessage{ChatRole::User, user->content, {}, {}});
    } else if (const auto* reply = std::get_if<SessionEvent::AssistantMessage>(&event->value)) {
      ChatMessage message{ChatRole::Assistant, reply->content, {}, {}};
      if (!reply->tool_calls.empty()) {
        auto& calls = message.tool_calls.emplace();
        calls.reserve(reply->tool_calls.size());
        for (const auto& record : reply->tool_calls) calls.push_back(tool_call_record_to_chat_call(record));
      }
      last_assistant = messages.size();
      last_assistant_cut_off = reply->finish_reason == "interrupted";
      messages.push_back(std::move(message));
    } else if (const auto* result = std::get_if<SessionEvent::ToolResult>(&event->value)) {
      messages.push_back(
          ChatMessage{ChatRole::Tool, tool_result_content_for_chat(result->content), {}, result->call_id});
    } else if (const auto* error = std::get_if<SessionEvent::Error>(&event->value)) {
      turn_error = &error->message;
    } else if (std::holds_alternative<SessionEvent::TurnInterrupted>(event->value)) {
      turn_interrupted = true;
    }
  }

  if (log_holds_interruption && last_assistant && last_assistant_cut_off &&
      !messages[*last_assistant].tool_calls) {
    messages[*last_assistant].content += kInterruptionNote;
  }

  pair_tool_exchanges(messages);
  close_unanswered_turns(messages, closings);

  std::size_t total = content_bytes(messages);
  if (total <= fit_bytes) return messages;
  total = shrink_old_tool_results(messages, total, std::min(kShrinkTargetBytes, fit_bytes + 1));
  if (total <= fit_bytes) return messages;
  return keep_newest_window(std::move(messages), std::min(kKeptWindowBytes, fit_bytes / 10 * 9));
}

vesk_core::models::ChatToolCall tool_call_record_to_chat_call(const ToolCallRecord& record) {
  // Arguments that were not an object (text that did not parse, a call cut
  // off mid-stream) go back as an empty object: chat templates that walk
  // the arguments' members fail on every later request otherwise. The
  // call's result says why it failed.
  return vesk_core::models::ChatToolCall{
      record.id,
      vesk_core::models::ChatToolType::Function,
      {record.name, json::is_object(record.arguments) ? json::dump_compact(record.arguments) : "{}"}};
}

void fit_call_ids_for_plain_server(std::vector<ChatMessage>& messages) {
  // Ids already of the form keep it, so a derived one must not take theirs.
  std::unordered_set<std::string> taken;
  for (const auto& message : messages) {
    for (const auto& call : message.tool_calls.value_or(std::vector<vesk_core::models::ChatToolCall>{})) {
      if (ids::is_alphanumeric_id(call.id, ids::kToolCallIdLength)) taken.insert(call.id);
    }
  }
  const auto derive = [&](std::string_view id) {
    // FNV-1a over the id and a counter, written in base 62: the same id
    // gives the same form in every request, so the request's beginning
    // stays the same from one request to the next.
    static constexpr std::string_view kDigits =
        "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    for (std::uint64_t attempt = 0;; ++attempt) {
      std::uint64_t hash = 14695981039346656037ULL;
      const auto mix = [&](unsigned char byte) { hash = (hash ^ byte) * 1099511628211ULL; };
      for (const char c : id) mix(static_cast<unsigned char>(c));
      for (std::uint64_t rest = attempt; rest != 0; rest >>= 8) mix(static_cast<unsigned char>(rest));
      std::string form(ids::kToolCallIdLength, '0');
      for (char& digit : form) {
        digit = kDigits[hash % kDigits.size()];
        hash /= kDigits.size();
      }
      if (taken.insert(form).second) return form;
    }
  };
  std::unordered_set<std::string> used;
  std::unordered_map<std::string, std::string> exchange;
  for (auto& message : messages) {
    if (message.role == ChatRole::Tool && message.tool_call_id) {
      if (const auto it = exchange.find(*message.tool_call_id); it != exchange.end())
        message.tool_call_id = it->second;
      continue;
    }
    if (!message.tool_calls) continue;
    exchange.clear();
    for (auto& call : *message.tool_calls) {
      std::string form = ids::is_alphanumeric_id(call.id, ids::kToolCallIdLength) && !used.contains(call.id)
                             ? call.id
                             : derive(call.id);
      used.insert(form);
      exchange.emplace(call.id, form);
      call.id = std::move(form);
    }
  }
}

std::optional<config::InteractionMode> latest_interaction_mode(const std::vector<SessionEvent>& events) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (const auto* changed = std::get_if<SessionEvent::InteractionModeChanged>(&it->value))
      return changed->mode;
  }
  return std::nullopt;
}

}  // namespace kelvane::session
