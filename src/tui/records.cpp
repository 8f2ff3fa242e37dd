/*
 * Gives the turn stages their names and filters the lists of the two pickers. Both pickers share
 * filter_by_text and differ only in the text they let it search.
 */
#include "tui/records.hpp"

#include <array>
#include <utility>

#include "text/unicode.hpp"

namespace kelvane::tui {

std::string_view turn_stage_label(TurnStage stage) {
  // Indexed by the enumerator's value, so the order must be that of TurnStage: Tooling is 3 and
  // gives "tooling". A new stage needs its label at the same place.
  static constexpr std::array<std::string_view, 7> kLabels{"idle",       "queued",    "running", "tooling",
                                                           "finalizing", "completed", "failed"};
  return kLabels[static_cast<std::size_t>(stage)];
}

std::optional<std::string> turn_stage_entry_title(TurnStage stage) {
  switch (stage) {
    case TurnStage::Queued:
    case TurnStage::Running:
    case TurnStage::Tooling:
    case TurnStage::Finalizing:
      return "Turn stage: " + std::string(turn_stage_label(stage));
    case TurnStage::Idle:
    case TurnStage::Completed:
    case TurnStage::Failed:
      break;
  }
  return std::nullopt;
}

PendingApproval PendingApproval::from_envelope(ApprovalEnvelope envelope) {
  return PendingApproval{std::move(envelope.request), std::move(envelope.responder), ApprovalButton::Approve};
}

namespace {

// Keeps the items whose search text holds the filter, both folded by ASCII
// rules only, so that a filter never matches differently by locale.
template <class T, class SearchText>
std::vector<const T*> filter_by_text(const std::vector<T>& items, std::string_view filter,
                                     SearchText search_text) {
  // The results point into `items`, so they hold only until that vector is changed or destroyed.
  // List order is kept, which is what `selected` counts in.
  std::vector<const T*> kept;
  kept.reserve(items.size());
  const std::string needle = text::ascii_lower(filter);
  for (const T& item : items) {
    if (needle.empty() || text::ascii_lower(search_text(item)).find(needle) != std::string::npos) {
      kept.push_back(&item);
    }
  }
  return kept;
}

}  // namespace

std::vector<const protocol::ModelSummary*> ModelPickerState::filtered_models() const {
  // The id and the name form one text with a blank between them, so a filter may run from the end
  // of one into the start of the other.
  return filter_by_text(models, filter, [](const protocol::ModelSummary& model) {
    return model.id + " " + std::string(model.effective_display_name());
  });
}

std::vector<const session::SessionMetadata*> SessionPickerState::filtered_sessions() const {
  return filter_by_text(sessions, filter, [](const session::SessionMetadata& session) {
    // A session without a title leaves two blanks between its id and its directory.
    return session.id + " " + session.title.value_or("") + " " + session.cwd.string();
  });
}

}  // namespace kelvane::tui
