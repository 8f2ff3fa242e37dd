#pragma once
// The conversation a model request carries, rebuilt from a session's events
// before every request: which events survive when the log is long (the same
// selection, with the latest turn kept whole, shortens the log on disk when
// it is compacted), how each event becomes a chat message, and the byte
// budgets that keep the whole within the model's context window.
//
// Every function here is pure: no file, lock, network or log, and none fails.
// Sizes are byte lengths of UTF-8 text; the budgets count only the messages'
// content, not tool call arguments, ids or roles.

#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

#include "config/modes.hpp"
#include "session/record/session_event.hpp"
#include "vesk_core/models/chat_message.hpp"

namespace kelvane::session {

/// The number of events both the chat history and the log compaction prune
/// to.
inline constexpr std::size_t kChatEventLimit = 400;

/// True for the kinds pruning keeps however old the event is: user
/// messages, context handles, model and interaction-mode changes, applied
/// memory, repo profiles, errors, interruptions and the session's close.
bool is_pinned_event(const SessionEvent& event);

/// Copies of `events` without any "tool_output_chunk", shortened to `limit`
/// when more remain: every pinned event is kept, and besides them only the
/// most recent (`limit` − pinned count) events. The order of the log is kept
/// and an event that is both pinned and recent appears once, so the result
/// holds at most `limit` events, unless the pinned events alone exceed it
/// (then it holds exactly the pinned events).
std::vector<SessionEvent> prune_events_for_chat(const std::vector<SessionEvent>& events, std::size_t limit);

/// The positions in `events` of what `prune_events_for_chat` keeps,
/// ascending (the log compaction needs to know where each kept event
/// stood).
std::vector<std::size_t> chat_kept_positions(const std::vector<SessionEvent>& events, std::size_t limit);

/// The positions, ascending, of what the log compaction keeps: those of
/// `chat_kept_positions`, and every event of the latest turn (from the last
/// user message on) but its output chunks, so that the reply just shown
/// stays however many events are pinned.
std::vector<std::size_t> compaction_kept_positions(const std::vector<SessionEvent>& events,
                                                   std::size_t limit);

/// `compaction_kept_positions` made while a log is read one event at a
/// time, holding only positions: who reads a long log can drop each event
/// the selection can no longer keep instead of holding them all.
class CompactionSelection {
 public:
  explicit CompactionSelection(std::size_t limit) : limit_(limit) {}

  /// The next event of the log.
  void add(const SessionEvent& event);
  /// The number of events added.
  std::size_t count() const { return count_; }
  /// Events added before this position that are not pinned
  /// (`is_pinned_event`) are not kept, whatever follows them.
  std::size_t dropped_below() const;
  /// The positions kept of the events added so far, ascending.
  std::vector<std::size_t> positions() const;

 private:
  std::size_t limit_;
  std::size_t count_ = 0;
  // Events other than output chunks.
  std::size_t selectable_ = 0;
  std::vector<std::size_t> pinned_;
  // The last `limit_` selectable events, and those from the last user
  // message on (none before the first).
  std::deque<std::size_t> recent_;
  std::vector<std::size_t> latest_turn_;
  bool in_turn_ = false;
};

/// Which events of the log a scope's history takes: the top-level scope of a
/// prompt leaves out events recorded inside recursive calls (a trace with a
/// depth of 1 or more); a recursive call's scope takes every event.
enum class ChatScope { TopLevel, Nested };

/// The messages that follow the system prompt: the events pruned to
/// `kChatEventLimit`, then one message per user message, assistant message
/// and tool result, in log order. A tool result over 16000 bytes is cut to
/// at most 16000 bytes (whole characters) and marked "\n... [truncated]". The
/// last assistant reply, when an interruption cut it off, gets a note. When
/// the contents exceed 600000 bytes, the oldest tool results of 2001 bytes or
/// more are replaced by a short placeholder until the total falls below
/// 300001 bytes; when even that leaves more than 600000, only the newest
/// messages within 540000 bytes are kept (the newest always), after a user
/// message saying how many were left out (none is added when the newest
/// message is the only one).
std::vector<vesk_core::models::ChatMessage> build_chat_history_for_scope(
    const std::vector<SessionEvent>& events, ChatScope scope);

/// The chat form of a recorded tool call: its arguments as compact JSON text.
vesk_core::models::ChatToolCall tool_call_record_to_chat_call(const ToolCallRecord& record);

/// The mode of the last "interaction_mode_changed" event, if any.
std::optional<config::InteractionMode> latest_interaction_mode(const std::vector<SessionEvent>& events);

}  // namespace kelvane::session
