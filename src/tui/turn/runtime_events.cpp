/*
 * Folds the events of a running turn into the interface's state: the turn's fields, the
 * transcript, the selection and the status line. `apply_runtime_event` visits the event with a
 * short-lived applier, whose overload for that kind does the whole update. Most overloads report a
 * phase through `set_turn_stage`, which rewrites the current stage entry or appends a new one and
 * keeps the selection in step. The turn remembers entries by index (stage, tool output, answer),
 * so these indexes are dropped when a turn starts or ends. A prompt resets the turn's record,
 * `end_turn` closes it, and the summary gathered in between outlives that close so that it can
 * still be printed.
 */
#include "tui/turn/runtime_events.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <variant>

#include "app/support/turn_summary.hpp"
#include "controller/runtime_event.hpp"
#include "text/unicode.hpp"
#include "text/words.hpp"
#include "tui/transcript/entry_builders.hpp"
#include "tui/view/live_progress.hpp"

namespace kelvane::tui {

namespace {

using app::format_summary_items;

using Event = controller::RuntimeEvent;

// Limits given to `format_summary_items` for the turn summary: 8 for changed paths, 5 each for
// commands, failed tools and approvals.
constexpr std::size_t kSummaryChangedPathLimit = 8;
constexpr std::size_t kSummaryListLimit = 5;
// How much of a draft's beginning decides whether it is a disguised tool call.
constexpr std::size_t kDraftHeadChars = 48;

std::string join_with_commas(const std::vector<std::string>& items) { return text::join(items, ", "); }

bool is_blank_text(std::string_view text) { return text::trim(text).empty(); }

// Applies one kind of event; each call handles one report completely.
class RuntimeEventApplier {
 public:
  // Holds only a reference: the state must outlive the applier, which lives for a single visit.
  explicit RuntimeEventApplier(TuiState& state) : s_(state) {}

  // Starts a clean record for the turn. Without dropping `last_stage` and `stage_entry_index`, the
  // first stage of this turn could rewrite the stage entry of the turn before; without a new
  // summary, that turn's paths, commands and approvals would be counted again.
  void operator()(Event::UserPrompt& e) {
    s_.turn.draft_text.clear();
    s_.turn.model_pass.reset();
    s_.turn.pending_tool_names.clear();
    s_.turn.summary = TurnSummaryState{};
    s_.turn.stage = TurnStage::Idle;
    s_.turn.last_stage.reset();
    s_.turn.stage_entry_index.reset();
    s_.turn.live_progress.reset();
    s_.turn.answer_entry_index.reset();
    s_.push_transcript_entry(plain_entry("You", std::move(e.prompt)));
    s_.status = "waiting for model";
  }

  void operator()(Event::ModelRequestStarted& e) {
    // Asked before anything changes: clearing the draft or adding a stage entry can change the
    // rows, and the same selection index may then mean another row.
    const bool following = follows_turn();
    s_.turn.draft_text.clear();
    s_.turn.model_pass = e.iteration;
    s_.turn.pending_tool_names.clear();
    s_.turn.live_progress.reset();
    // The trace is copied here and moved into the turn on the next line; the other way round, the
    // stage entry would get a moved-from trace.
    s_.set_turn_stage(TurnStage::Running, "Model pass " + std::to_string(e.iteration) + " started.", e.trace);
    s_.turn.trace = std::move(e.trace);
    if (following && s_.has_live_row()) select_live_row_after_stage();
    s_.status = "model request " + std::to_string(e.iteration);
  }

  void operator()(Event::AssistantDelta& e) {
    const bool following = follows_turn();
    s_.turn.draft_text += e.content;
    s_.turn.live_progress.reset();
    s_.set_turn_stage(TurnStage::Running, "Assistant output is streaming.", e.trace);
    s_.turn.trace = std::move(e.trace);
    if (following) select_live_row_after_stage();
    s_.status = "streaming assistant response";
  }

  // Replaces the draft as a whole, where a delta appends to it. A blank draft leaves the stage and
  // its entry as they are.
  void operator()(Event::AssistantDraftSync& e) {
    const bool following = follows_turn();
    s_.turn.draft_text = std::move(e.content);
    const bool blank = is_blank_text(s_.turn.draft_text);
    if (!blank) {
      s_.turn.live_progress.reset();
      s_.set_turn_stage(TurnStage::Running, "Assistant output is streaming.", e.trace);
    }
    s_.turn.trace = std::move(e.trace);
    if (following && s_.has_live_row()) {
      // With a blank draft `set_turn_stage` has not run, so the Events selection may be out of
      // step and is recounted even if the raw selection stays put. After a stage update the
      // cheaper variant is enough.
      if (blank) {
        select_live_row();
      } else {
        select_live_row_after_stage();
      }
    }
    if (blank && s_.turn.pending_tool_names.empty()) s_.status = "waiting for model output";
  }

  void operator()(Event::AssistantToolCalls& e) {
    const bool following = follows_turn();
    const std::string names = join_with_commas(e.names);
    s_.turn.pending_tool_names = std::move(e.names);
    s_.turn.live_progress.reset();
    s_.set_turn_stage(TurnStage::Tooling, "The assistant requested " + names + ".", e.trace);
    s_.turn.trace = std::move(e.trace);
    if (following && s_.has_live_row()) select_live_row_after_stage();
    s_.status = "assistant requested " + names;
  }

  void operator()(Event::Progress& e) {
    // An event without an id keeps the one already known: `request_active_cancel` takes
    // `turn.request_id` to name the request to the remote service.
    if (e.request_id) s_.turn.request_id = e.request_id;
    LiveProgressState progress;
    progress.message = e.message;
    progress.request_id = e.request_id;
    progress.status = e.status;
    progress.queue_summary = e.queue_summary;
    progress.milestone = std::move(e.milestone);
    progress.retry_count = e.retry_count;
    progress.attempt = e.attempt;
    progress.max_retries = e.max_retries;
    progress.next_delay_ms = e.next_delay_ms;
    progress.received_at = std::chrono::steady_clock::now();
    // Queued and Running share one stage entry, so a request that moves between waiting for
    // capacity and running rewrites that entry and does not fill the transcript.
    if (progress.is_waiting_for_capacity()) {
      s_.set_turn_stage(TurnStage::Queued, live_progress_summary(progress, progress.received_at), e.trace);
    } else {
      s_.set_turn_stage(TurnStage::Running, e.message, e.trace);
    }
    s_.turn.live_progress = std::move(progress);
    s_.turn.trace = std::move(e.trace);
    // A queue summary with text wins over the message, and a known status goes in front: status
    // "queued", queue summary "3 ahead" and message "waiting" give "queued: 3 ahead". With a blank
    // queue summary the line is "queued: waiting".
    const bool has_queue_summary = e.queue_summary && !is_blank_text(*e.queue_summary);
    std::string detail = has_queue_summary ? std::move(*e.queue_summary) : std::move(e.message);
    s_.status = e.status ? *e.status + ": " + detail : std::move(detail);
  }

  void operator()(Event::ProtocolRepair& e) {
    s_.turn.live_progress.reset();
    // The trace and the summary are each copied at their first use and moved at their second, so
    // this order has to stay.
    s_.turn.trace = e.trace;
    s_.push_transcript_entry(traced_entry("Protocol repair", e.summary, std::move(e.trace)));
    s_.status = std::move(e.summary);
  }

  // The saved message takes the place of the streamed draft. It gives up to two entries, its text
  // if not blank and its tool request if it has calls, and its tool calls decide whether the turn
  // goes on to Tooling or Finalizing.
  void operator()(Event::AssistantMessageSaved& e) {
    s_.turn.draft_text.clear();
    s_.turn.pending_tool_names.clear();
    for (const auto& call : e.tool_calls) s_.turn.pending_tool_names.push_back(call.name);
    s_.turn.live_progress.reset();
    // A missing depth counts as 0, the turn itself. Messages of recursive children neither set nor
    // clear the answer, so a child's reply is not selected as the turn's answer at the end.
    const bool root_scope = e.trace.recursive_depth.value_or(0) == 0;
    if (root_scope && !e.tool_calls.empty()) s_.turn.answer_entry_index.reset();  // the turn goes on
    if (!is_blank_text(e.content)) {
      s_.push_transcript_entry(traced_entry("Assistant", std::move(e.content), e.trace));
      // The index is taken right after the push, because `set_turn_stage` below may append a stage
      // entry, and the last entry would then no longer be the answer.
      if (root_scope && e.tool_calls.empty()) s_.turn.answer_entry_index = s_.transcript.entries.size() - 1;
    }
    if (!e.tool_calls.empty()) {
      s_.push_transcript_entry(tool_request_entry(e.tool_calls, e.trace));
      s_.set_turn_stage(TurnStage::Tooling,
                        "Tool request recorded for " + join_with_commas(s_.turn.pending_tool_names) + ".",
                        e.trace);
    } else {
      s_.set_turn_stage(TurnStage::Finalizing, "Assistant response saved. Finalizing the turn.", e.trace);
    }
    s_.turn.trace = std::move(e.trace);
    s_.status = e.finish_reason ? std::move(*e.finish_reason) : "assistant replied";
  }

  void operator()(Event::ToolStarted& e) {
    s_.turn.active_tool = e.name;
    // Forgetting the entry and the buffer gives this tool's output an entry of its own; otherwise
    // its first chunk would be added to the output of the tool before.
    s_.turn.output_entry_index.reset();
    s_.turn.tool_output.clear();
    s_.turn.pending_tool_names.clear();
    s_.turn.live_progress.reset();
    s_.set_turn_stage(TurnStage::Tooling, "Running tool `" + e.name + "`.", e.trace);
    s_.turn.trace = std::move(e.trace);
    s_.status = "running " + e.name;
  }

  void operator()(Event::ToolFinished& e) {
    s_.turn.active_tool.reset();
    s_.turn.output_entry_index.reset();
    s_.turn.tool_output.clear();
    s_.turn.pending_tool_names.clear();
    s_.turn.live_progress.reset();
    s_.push_transcript_entry(tool_result_entry(e.name, e.success, e.content, e.trace));
    // Reads the name, content and summary of the event, so nothing above may move them out.
    collect_from_tool_result(e);
    s_.set_turn_stage(TurnStage::Running, "Tool `" + e.name + "` finished. Resuming the turn.", e.trace);
    s_.turn.trace = std::move(e.trace);
    s_.status = "completed " + e.name + ": " + e.summary;
  }

  void operator()(Event::ToolOutputChunk& e) {
    s_.turn.active_tool = e.name;
    s_.turn.pending_tool_names.clear();
    s_.turn.live_progress.reset();
    // The buffer keeps the tool's output so far, and the entry's body is built anew from it for
    // each chunk. Chunks "a" and "b" on stdout thus show as one entry with "ab" under "stdout
    // stream:", not as two entries.
    append_bounded_tool_output(s_.turn.tool_output, e.content);
    std::string title = "Tool output (" + e.name + ")";
    std::string body = e.stream + " stream:\n" + s_.turn.tool_output;
    // The body and the trace are passed as copies, so they are still whole for the new entry made
    // when there is no entry yet or its index is out of range.
    const bool rewritten =
        s_.turn.output_entry_index &&
        update_stage_entry(s_.transcript.entries, *s_.turn.output_entry_index, title, body, e.trace);
    if (!rewritten) {
      s_.push_transcript_entry(traced_entry(std::move(title), std::move(body), std::move(e.trace)));
      s_.turn.output_entry_index = s_.transcript.entries.size() - 1;
    }
    s_.status = "streaming " + e.stream + " from " + e.name;
  }

  void operator()(Event::ApprovalRequested& e) {
    s_.turn.pending_tool_names = {e.name};
    s_.turn.live_progress.reset();
    s_.set_turn_stage(TurnStage::Tooling, "Approval is required for `" + e.name + "`.", e.trace);
    s_.turn.trace = std::move(e.trace);
    s_.status = "approval required for " + e.name;
  }

  void operator()(Event::ApprovalResolved& e) {
    s_.turn.live_progress.reset();
    std::string outcome = (e.approved ? "approved " : "denied ") + e.name;
    // Kept for the summary's approvals line, for example "denied shell"; the same text is moved
    // into the status at the end.
    s_.turn.summary.approvals.push_back(outcome);
    if (e.approved) {
      s_.turn.pending_tool_names = {e.name};
      s_.set_turn_stage(TurnStage::Tooling, "Approval granted for `" + e.name + "`.", e.trace);
    } else {
      s_.turn.pending_tool_names.clear();
      s_.set_turn_stage(TurnStage::Running,
                        "Approval denied for `" + e.name + "`. Returning control to the model.", e.trace);
    }
    s_.turn.trace = std::move(e.trace);
    s_.status = std::move(outcome);
  }

  void operator()(Event::CancellationRequested& e) {
    s_.turn.cancel_requested = true;
    // `e.trace` is spent from here on, so the entry below takes its copy from the turn.
    s_.turn.trace = std::move(e.trace);
    if (e.request_id) s_.turn.request_id = e.request_id;
    std::string body = e.request_id ? "Request: " + *e.request_id : "No remote request id was available yet.";
    s_.push_transcript_entry(traced_entry("Cancel requested", std::move(body), s_.turn.trace));
    s_.status = "cancel requested";
  }

  void operator()(Event::CancellationResolved& e) {
    s_.turn.trace = std::move(e.trace);
    // Only a successful cancellation ends the turn here; after a failed one the turn stays active.
    // `end_turn` leaves the trace and the summary alone, so both can still be used below.
    if (e.success) end_turn(TurnStage::Failed);
    std::string request_line = "Request: " + e.request_id.value_or("unavailable");
    s_.push_transcript_entry(traced_entry(e.success ? "Cancel acknowledged" : "Cancel failed",
                                          request_line + "\n" + e.summary, s_.turn.trace));
    s_.turn.summary.cancellation = (e.success ? "acknowledged: " : "failed: ") + e.summary;
    s_.status = e.success ? "cancel acknowledged" : "cancel failed";
  }

  void operator()(Event::ContextHandleCreated& e) {
    s_.turn.live_progress.reset();
    s_.set_turn_stage(TurnStage::Running, "Context handle " + e.handle_id + " was created.", e.trace);
    TranscriptEntry entry = traced_entry("Context handle",
                                         "Created " + e.handle_id + "\nKind: " + e.handle_kind +
                                             "\nSize: " + std::to_string(e.byte_size) + " bytes",
                                         e.trace);
    // The ids are also kept as data on the entry, apart from the text of its body.
    entry.handle_ids = {e.handle_id};
    s_.push_transcript_entry(std::move(entry));
    s_.turn.trace = std::move(e.trace);
    s_.status = "created context handle " + e.handle_id;
  }

  void operator()(Event::RecursiveCallStarted& e) {
    s_.turn.live_progress.reset();
    s_.set_turn_stage(TurnStage::Running, "Recursive child " + e.recursive_call_id + " started.", e.trace);
    s_.turn.trace = e.trace;
    s_.turn.active_child = e.recursive_call_id;
    // Copied, since the entry takes the event's own list further down; the joined text is built
    // before that move too.
    s_.turn.handle_ids = e.context_handle_ids;
    const std::string handles =
        e.context_handle_ids.empty() ? "none" : join_with_commas(e.context_handle_ids);
    TranscriptEntry entry = traced_entry("Recursive call started",
                                         "Call: " + e.recursive_call_id +
                                             "\nMode: " + std::string(session::display_name(e.mode)) +
                                             "\nSelected handles: " + handles,
                                         std::move(e.trace));
    entry.handle_ids = std::move(e.context_handle_ids);
    s_.push_transcript_entry(std::move(entry));
    s_.status = "running recursive child " + e.recursive_call_id;
  }

  void operator()(Event::RecursiveCallFinished& e) {
    s_.turn.live_progress.reset();
    s_.set_turn_stage(TurnStage::Running, "Recursive child " + e.recursive_call_id + " finished.", e.trace);
    s_.turn.trace = e.trace;
    s_.turn.active_child.reset();
    s_.turn.handle_ids.clear();
    TranscriptEntry entry =
        traced_entry("Recursive call finished",
                     "Call: " + e.recursive_call_id + "\nStatus: " + (e.success ? "ok" : "failed") +
                         "\n\nSummary: " + e.summary,
                     std::move(e.trace));
    entry.handle_ids = std::move(e.referenced_handle_ids);
    s_.push_transcript_entry(std::move(entry));
    s_.status = "recursive child " + e.recursive_call_id + " completed";
  }

  void operator()(Event::TurnComplete& e) {
    // Without a finish reason the present status line stands in for it. It is read here, before
    // the status is overwritten, and serves both the summary and the final status.
    std::string status_word = e.finish_reason ? std::move(*e.finish_reason) : s_.status;
    // Copied before `end_turn`, which clears the index.
    const std::optional<std::size_t> answer = s_.turn.answer_entry_index;
    end_turn(TurnStage::Completed);
    s_.turn.trace = e.trace;
    // A completion from a child, at depth 1 or more, leaves the active child and its handles in
    // place.
    if (e.trace.recursive_depth.value_or(0) == 0) {
      s_.turn.active_child.reset();
      s_.turn.handle_ids.clear();
    }
    s_.push_transcript_entry(traced_entry(
        "Turn summary", turn_summary_text(s_.turn.summary, status_word, s_.composer.queued_prompts.size()),
        std::move(e.trace)));
    // The answer is what the user waits for: the selection rests on it,
    // with the summary after it.
    if (answer && *answer < s_.transcript.entries.size() &&
        s_.transcript.entries[*answer].title == "Assistant") {
      s_.transcript.raw_selection = *answer;
      s_.sync_navigator_selection_with_raw();
      s_.transcript.reset_scroll_offsets();
    }
    s_.status = std::move(status_word);
  }

  void operator()(Event::Error& e) {
    end_turn(TurnStage::Failed);
    std::string body = std::move(e.message);
    // Causes follow in the event's order, one line each: message "run failed" with cause "disk
    // full" reads "run failed", then "Caused by: disk full".
    for (const std::string& cause : e.causes) body += "\nCaused by: " + cause;
    s_.push_transcript_entry(traced_entry("Error", std::move(body), std::move(e.trace)));
    s_.view.focus = Focus::Transcript;
    s_.status = "error";
  }

 private:
  static TranscriptEntry traced_entry(std::string title, std::string body,
                                      std::optional<session::ExecutionTrace> trace) {
    TranscriptEntry entry = plain_entry(std::move(title), std::move(body));
    entry.trace = std::move(trace);
    return entry;
  }

  // Whether the selection is on the newest entry or on the live row, so that
  // the view keeps up with the turn; decided before the event changes
  // anything.
  bool follows_turn() const {
    // The live row, when there is one, comes after all entries. With 5 entries and a live row
    // there are 6 rows: selections 4 and 5 follow the turn, 3 does not. A selection past the end
    // counts as the last row, and an empty view follows.
    const std::size_t entries = s_.transcript.entries.size();
    const std::size_t rows = entries + (s_.has_live_row() ? 1 : 0);
    if (rows == 0) return true;
    return std::min(s_.transcript.raw_selection, rows - 1) >= (entries == 0 ? 0 : entries - 1);
  }

  void select_live_row() {
    // The live row's index is one past the last entry, so it shifts with each entry appended.
    s_.transcript.raw_selection = s_.transcript.entries.size();
    s_.sync_navigator_selection_with_raw();
  }

  // For right after `set_turn_stage`, which leaves the Events selection in
  // step with the state: it needs recounting only when the selection moves.
  void select_live_row_after_stage() {
    if (s_.transcript.raw_selection != s_.transcript.entries.size()) select_live_row();
  }

  // The turn is over for the interface. Its task is let go without a stop:
  // the event that ends the turn is among its last acts.
  void end_turn(TurnStage stage) {
    s_.turn.active = false;
    s_.turn.cancel_requested = false;
    s_.turn.request_id.reset();
    s_.turn.release_task();
    s_.turn.draft_text.clear();
    s_.turn.model_pass.reset();
    s_.turn.pending_tool_names.clear();
    s_.turn.live_progress.reset();
    // Set directly, not through `set_turn_stage`, so ending a turn adds no stage entry; the
    // callers push the closing entry themselves. With the index dropped on the next line, a later
    // stage starts a new entry.
    s_.turn.stage = stage;
    s_.turn.stage_entry_index.reset();
    s_.turn.active_tool.reset();
    s_.turn.output_entry_index.reset();
    s_.turn.answer_entry_index.reset();
    s_.turn.tool_output.clear();
  }

  void collect_from_tool_result(const Event::ToolFinished& e) {
    // Runs for failed tools too, so what the helper collects from their content also reaches the
    // summary.
    app::collect_tool_result_effects(e.name, e.content, s_.turn.summary.changed_paths,
                                     s_.turn.summary.commands);
    if (!e.success) s_.turn.summary.failed_tools.push_back(e.name + ": " + e.summary);
  }

  TuiState& s_;
};

}  // namespace

// Keeps the newest output. The limit counts without the marker, so a shortened result is the
// marker and at most `kToolOutputLimit` bytes after it.
void append_bounded_tool_output(std::string& output, std::string_view chunk) {
  output += chunk;
  if (output.size() <= kToolOutputLimit) return;
  // The first byte to keep, moved forward past UTF-8 continuation bytes so that the kept text does
  // not begin inside a character. If the limit were 10 and 13 bytes were held, the cut would be at
  // 3; with continuation bytes at 3 and 4 it moves to 5 and 8 bytes stay. The bound ends the
  // search when no character start is left.
  std::size_t cut = output.size() - kToolOutputLimit;
  while (cut < output.size() && text::is_utf8_continuation(output[cut])) ++cut;
  std::string bounded;
  bounded.reserve(kToolOutputTruncatedMarker.size() + (output.size() - cut));
  bounded += kToolOutputTruncatedMarker;
  bounded.append(output, cut, std::string::npos);
  output = std::move(bounded);
}

std::string turn_summary_text(const TurnSummaryState& summary, std::string_view status,
                              std::size_t queued_prompts) {
  // Copied into a vector in the container's own order, the form in which the other lists are
  // passed to the formatter.
  const std::vector<std::string> paths(summary.changed_paths.begin(), summary.changed_paths.end());
  std::string out = "Status: ";
  out += status;
  out += "\nChanged paths: " + format_summary_items(paths, kSummaryChangedPathLimit);
  out += "\nCommands: " + format_summary_items(summary.commands, kSummaryListLimit);
  out += "\nFailed tools: " + format_summary_items(summary.failed_tools, kSummaryListLimit);
  out += "\nApprovals: " + format_summary_items(summary.approvals, kSummaryListLimit);
  if (summary.cancellation) out += "\nCancellation: " + *summary.cancellation;
  out += "\nQueued prompts remaining: " + std::to_string(queued_prompts);
  return out;
}

// The event is taken by value because the overloads move strings and traces out of it.
// `std::visit` needs an overload for each kind of event, so a new kind without one does not
// compile.
void TuiState::apply_runtime_event(controller::RuntimeEvent event) {
  std::visit(RuntimeEventApplier(*this), event.value);
}

// False for a blank draft and for one that opens like a tool call. Leading space and ASCII case do
// not matter: "  <Tool_call>" becomes "<tool_call>" and is hidden. The match is exact otherwise,
// so a draft that has only reached "[to" still counts as visible.
bool has_visible_draft_text(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return false;
  const std::string head = text::ascii_lower(text::truncate_chars(trimmed, kDraftHeadChars));
  for (const std::string_view opening : {"[tool", "<tool", "{\"content\":", "{\"tool_calls\":"}) {
    if (head.starts_with(opening)) return false;
  }
  return true;
}

// Records the stage and shows it in the transcript. Running, Queued, Running rewrites one entry in
// place, wherever it stands; Tooling after that appends a second, and Running again a third, since
// only the stage just before is compared.
void TuiState::set_turn_stage(TurnStage stage, std::string body,
                              std::optional<session::ExecutionTrace> trace) {
  std::vector<TranscriptEntry>& entries = transcript.entries;
  turn.stage = stage;
  // Swapped with the new stage in one step, as the comparison below needs the old one. It is empty
  // for the first stage after a prompt.
  const std::optional<TurnStage> previous = std::exchange(turn.last_stage, stage);
  const std::size_t remembered = transcript.raw_selection;
  // A function, not a value: the count is needed both before and after an entry may have been
  // appended.
  const auto row_count = [&] { return entries.size() + (has_live_row() ? 1 : 0); };
  const std::size_t rows_before = row_count();
  // Only with a live row can the clamped selection equal the number of entries. With 4 entries and
  // a live row the last row is 4; without one it is 3. Testing for at least one row first keeps
  // the unsigned subtraction from wrapping.
  const bool on_live_row =
      rows_before >= 1 && std::min(transcript.raw_selection, rows_before - 1) == entries.size();
  // A selection on the newest entry keeps up with the turn: it moves to a
  // stage entry appended after it, so the next model pass's draft is shown
  // as it streams. One the user moved to an older entry stays there.
  const bool on_newest_entry = !on_live_row && !entries.empty() &&
                               std::min(transcript.raw_selection, rows_before - 1) == entries.size() - 1;
  // Tells an appended entry from a rewritten one later: after a rewrite the selection has no new
  // entry to move to.
  const std::size_t entries_before = entries.size();

  const auto is_waiting_phase = [](TurnStage s) { return s == TurnStage::Queued || s == TurnStage::Running; };
  const std::string title = turn_stage_entry_title(stage).value_or(std::string(turn_stage_label(stage)));
  const bool same_phase = previous && turn.stage_entry_index &&
                          (*previous == stage || (is_waiting_phase(*previous) && is_waiting_phase(stage)));
  // `same_phase` is tested first and implies that the index is set, so it can be dereferenced. The
  // body and trace go in as copies, because an index past the end makes the update fail and the
  // new entry then needs them.
  if (!same_phase || !update_stage_entry(entries, *turn.stage_entry_index, title, body, trace)) {
    TranscriptEntry entry = plain_entry(title, std::move(body));
    entry.trace = std::move(trace);
    entries.push_back(std::move(entry));
    turn.stage_entry_index = entries.size() - 1;
  }

  const std::size_t rows = row_count();
  // An appended entry pushes the live row down by one: with 4 entries and selection 4, the fifth
  // entry takes index 4 and the selection must become 5 to stay on the live row. A selection on
  // newest entry 3 moves to 4 in the same case. Any other stays where it was, clamped to the last
  // row.
  if (on_live_row && has_live_row()) {
    transcript.raw_selection = entries.size();
  } else if (on_newest_entry && entries.size() > entries_before) {
    transcript.raw_selection = entries.size() - 1;
  } else {
    transcript.raw_selection = std::min(remembered, rows == 0 ? 0 : rows - 1);
  }
  // Done on each call, whichever way the stage was shown; `select_live_row_after_stage` relies on
  // it when it skips its own recount.
  sync_navigator_selection_with_raw();
}

// Also used for tool output entries. Only the range of the index is checked, so the caller must
// hold an index that still belongs to its own entry; out of range, nothing is changed and the
// caller appends instead.
bool update_stage_entry(std::vector<TranscriptEntry>& entries, std::size_t index, std::string_view title,
                        std::string body, std::optional<session::ExecutionTrace> trace) {
  if (index >= entries.size()) return false;
  TranscriptEntry& entry = entries[index];
  entry.title = std::string(title);
  entry.body = std::move(body);
  // The diff and the handle ids belong to the content being replaced and must not stay beside the
  // new text.
  entry.diff.reset();
  entry.trace = std::move(trace);
  entry.handle_ids.clear();
  return true;
}

}  // namespace kelvane::tui
