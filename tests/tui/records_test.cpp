/*
 * Checks the text shown for each turn stage and the hand-over of an approval request, from the
 * envelope to the pending record that answers through the same one-shot channel.
 */
#include "tui/records.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <utility>

namespace kelvane::tui {
namespace {

TEST(TurnStage, LabelsAndTheTitlesOfStageEntries) {
  struct Case {
    TurnStage stage;
    const char* label;
    // Idle, completed and failed have a label but no entry title, so code that adds stage entries
    // must cope with an absent value.
    std::optional<std::string> title;
  };
  const Case cases[] = {
      {TurnStage::Idle, "idle", std::nullopt},
      {TurnStage::Queued, "queued", "Turn stage: queued"},
      {TurnStage::Running, "running", "Turn stage: running"},
      {TurnStage::Tooling, "tooling", "Turn stage: tooling"},
      {TurnStage::Finalizing, "finalizing", "Turn stage: finalizing"},
      {TurnStage::Completed, "completed", std::nullopt},
      {TurnStage::Failed, "failed", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(turn_stage_label(c.stage), c.label);
    EXPECT_EQ(turn_stage_entry_title(c.stage), c.title);
  }
}

TEST(PendingApproval, TakesOverTheEnvelopeWithApproveHighlighted) {
  auto [responder, answer] = task::oneshot<bool>();
  ApprovalEnvelope envelope{approval::ApprovalRequest{"call_9", "bash", nlohmann::json{{"command", "ls"}}},
                            std::move(responder)};
  PendingApproval pending = PendingApproval::from_envelope(std::move(envelope));
  EXPECT_EQ(pending.selected, ApprovalButton::Approve);
  EXPECT_EQ(pending.request.call_id, "call_9");
  // The responder has been moved twice by now, into the envelope and then into the pending record,
  // and must still reach its receiver. A refusal arrives as a present value holding false, which
  // differs from no answer yet.
  EXPECT_TRUE(pending.responder.send(false));
  const auto received = answer.try_recv();
  ASSERT_TRUE(received.value.has_value());
  EXPECT_FALSE(*received.value);
}

}  // namespace
}  // namespace kelvane::tui
