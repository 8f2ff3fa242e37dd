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
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/modes.hpp"
#include "session/record/session_event.hpp"
#include "session/store/history_limits.hpp"
#include "vesk_core/models/chat_message.hpp"

namespace kelvane::session {

/// The number of events the log compaction prunes to, and the most the
/// chat history's event window holds before it moves on.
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
/// (then it holds exactly the pinned events), or the most recent events
/// would begin inside a tool exchange: they then begin at the assistant
/// message that made its calls, so that no result is kept without its call.
std::vector<SessionEvent> prune_events_for_chat(const std::vector<SessionEvent>& events, std::size_t limit);

/// The positions in `events` of what `prune_events_for_chat` keeps,
/// ascending (the log compaction needs to know where each kept event
/// stood).
std::vector<std::size_t> chat_kept_positions(const std::vector<SessionEvent>& events, std::size_t limit);

/// The positions in `events`, ascending, of what the chat history is built
/// from: every event but output chunks while there are at most
/// `kChatEventLimit` of them; beyond that every pinned event, and the
/// latest events from a start that moves in steps of 100 events (so
/// between 300 and 399 of them are kept), moved back to the assistant
/// message of a tool exchange it would begin inside. While the start does
/// not move, a request begins as the one before it did.
std::vector<std::size_t> chat_window_positions(const std::vector<SessionEvent>& events);

/// The positions, ascending, of what the log compaction keeps: those of
/// `chat_kept_positions`, and every event of the latest turn (from the last
/// user message on) but its output chunks, so that the reply just shown
/// stays however many events are pinned.
std::vector<std::size_t> compaction_kept_positions(const std::vector<SessionEvent>& events,
                                                   std::size_t limit);

/// The tool exchanges of a log, as it is read one event at a time: each
/// assistant message that calls tools, and where the last result of its calls
/// stands. An exchange takes results until all its calls are answered or a
/// user message of its scope (or an outer one) begins the next prompt.
class ToolExchanges {
 public:
  // Made once, in the source file, rather than in each file that reads a
  // log this way.
  ToolExchanges();
  ToolExchanges(ToolExchanges&&);
  ToolExchanges& operator=(ToolExchanges&&);
  ~ToolExchanges();

  /// The next event of the log, at `position`.
  void add(std::size_t position, const SessionEvent& event);
  /// Where a window that would take the log from `start` on must begin so
  /// that it cuts no exchange: at the assistant message of the earliest
  /// exchange that began before it and has a result from it on (and so on,
  /// for an exchange begun before that one), or at `start` itself.
  std::size_t window_start(std::size_t start) const;
  /// The lowest position a window beginning at `bound` or later may move
  /// back to (`bound` itself when none). Forgets the exchanges that can
  /// never matter to such a window, so `bound` must never decrease.
  std::size_t lowest_reachable(std::size_t bound);

 private:
  struct Exchange {
    std::size_t at;
    std::uint64_t depth;
    std::optional<std::size_t> last_result;
    std::size_t unanswered;
  };
  Exchange* find(std::size_t serial);

  // Ordered by position; `serial` of the front is `forgotten_`.
  std::deque<Exchange> exchanges_;
  std::size_t forgotten_ = 0;
  // The serials of exchanges that still take results, and who takes which
  // call id.
  std::vector<std::size_t> taking_;
  std::unordered_map<std::string, std::size_t> calls_;
};

/// `compaction_kept_positions` made while a log is read one event at a
/// time, holding only positions: who reads a long log can drop each event
/// the selection can no longer keep instead of holding them all.
class CompactionSelection {
 public:
  explicit CompactionSelection(std::size_t limit);
  CompactionSelection(CompactionSelection&&);
  CompactionSelection& operator=(CompactionSelection&&);
  ~CompactionSelection();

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
  // The last `limit_` selectable events (and those before them that a
  // tool exchange may still need), and those from the last user message on
  // (none before the first).
  std::deque<std::size_t> recent_;
  std::vector<std::size_t> latest_turn_;
  bool in_turn_ = false;
  // So that the recent events never begin inside a tool exchange, the
  // selectable positions are held from the lowest it may move back to.
  ToolExchanges exchanges_;
};

/// Which events of the log a scope's history takes: the top-level scope of a
/// prompt leaves out events recorded inside recursive calls (a trace with a
/// depth of 1 or more); a recursive call's scope takes every event.
enum class ChatScope { TopLevel, Nested };

/// The contents' total a history is made to fit unless told otherwise.
inline constexpr std::size_t kDefaultHistoryFitBytes = 600000;

/// The messages that follow the system prompt: the events of
/// `chat_window_positions`, then one message per user message, assistant
/// message and tool result, in log order. A tool result over 16000 bytes is
/// cut to at most 16000 bytes (whole characters) and marked "\n...
/// [truncated]". The last assistant reply, when an interruption cut it off,
/// gets a note.
///
/// Every tool message follows the assistant message that made its call,
/// among the tool messages right after it, and every call of an assistant
/// message is answered there: a result without its call is left out, and
/// so is a call without its result (and a reply left with neither text nor
/// calls). Strict services refuse a history otherwise.
///
/// User and assistant turns alternate: a user message never follows a tool
/// result or another user message. A turn without an answer in the history
/// is closed by an assistant message before the next user message: the
/// error the turn ended with, "[This response was interrupted before
/// completion]" for an interrupted one, or "[reply not kept in this
/// history]" (a turn whose reply the window left out, or that left no
/// record of how it ended).
///
/// When the contents exceed `fit_bytes` (F), the oldest tool results of 2001
/// bytes or more are replaced by a short placeholder until the total falls
/// below 300001 bytes (or to F, when F is less); when even that leaves more
/// than F, only the newest messages within 9/10 of F (at most 540000) bytes
/// are kept (the newest always, and the whole tool exchange of a kept
/// result), after a user message saying how many were left out (none is
/// added when nothing is) and, when the first kept message is a user
/// message, "[reply not kept in this history]" as the answer to it.
std::vector<vesk_core::models::ChatMessage> build_chat_history_for_scope(
    const std::vector<SessionEvent>& events, ChatScope scope,
    std::size_t fit_bytes = kDefaultHistoryFitBytes);

/// The chat form of a recorded tool call: its arguments as compact JSON
/// text, or "{}" when they are not a JSON object.
vesk_core::models::ChatToolCall tool_call_record_to_chat_call(const ToolCallRecord& record);

/// For a plain OpenAI-compatible server: every call id of `messages` that
/// is not 9 ASCII letters and digits (a server's own longer id, or one that
/// another model of the session made), and one that an earlier exchange of
/// the request already used, becomes 9 letters and digits derived from it,
/// in its call and in the results right after it, distinct from every other
/// id of the request; the same history gives the same ids every time.
/// Mistral's API and chat templates accept no other form. `messages` must
/// be paired as `build_chat_history_for_scope` pairs them.
void fit_call_ids_for_plain_server(std::vector<vesk_core::models::ChatMessage>& messages);

}  // namespace kelvane::session
