/*
 * Checks how the parts of a streamed reply become runtime events on a channel and text in a shared
 * draft. `stream` plays one request through a forwarder and flushes it, while the draft and the
 * channel belong to the fixture and outlive the forwarder. A test then reads the draft and drains
 * the channel with `received`, which gives the events in the order they were sent.
 */
#include "controller/stream_forwarding.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kelvane::controller {
namespace {

using Update = client::StreamChatEvent;

class StreamForwardingTest : public ::testing::Test {
 protected:
  /// Feeds `updates` to a new forwarder, as the client would for one request.
  void stream(std::vector<Update> updates) {
    StreamDeltaForwarder forwarder(draft_, tx_, trace_);
    const client::StreamChatCallback callback = forwarder.callback();
    for (auto& update : updates) callback(std::move(update));
    forwarder.flush();  // as the turn loop does once the reply has streamed
  }

  // Stops at the first empty `try_recv` instead of waiting, which is enough because `stream` has
  // sent its events by the time it returns. The read empties the channel, so a second call in a
  // test gives just the later events.
  std::vector<RuntimeEvent> received() {
    std::vector<RuntimeEvent> out;
    while (auto r = rx_.try_recv()) out.push_back(std::move(*r));
    return out;
  }

  const session::ExecutionTrace trace_{"tree_1", "rcall_a", std::nullopt, 1};
  std::shared_ptr<AssistantDraft> draft_ = std::make_shared<AssistantDraft>();
  RuntimeEventSender tx_;
  RuntimeEventReceiver rx_;

  void SetUp() override { std::tie(tx_, rx_) = runtime_event_channel(); }
};

TEST_F(StreamForwardingTest, DeltasGrowTheDraftAndAreSentOneByOne) {
  EXPECT_EQ(draft_->get(), std::nullopt);
  stream({{Update::Delta{"Hel"}}, {Update::Delta{"lo"}}, {Update::Done{}}});
  EXPECT_EQ(draft_->get(), "Hello");
  EXPECT_EQ(received(), (std::vector<RuntimeEvent>{RuntimeEvent::AssistantDelta{"Hel", trace_},
                                                   RuntimeEvent::AssistantDelta{"lo", trace_}}));
}

TEST_F(StreamForwardingTest, ADraftSyncReplacesWhateverTheSlotHeld) {
  stream({{Update::DraftSync{"from none"}}});
  EXPECT_EQ(draft_->get(), "from none");
  // The sync drops "abc" and the next delta is added to the synced text, so "xy" and "z" give
  // "xyz".
  stream({{Update::Delta{"abc"}}, {Update::DraftSync{"xy"}}, {Update::Delta{"z"}}});
  EXPECT_EQ(draft_->get(), "xyz");
  // An empty sync still fills the slot: the draft becomes an empty string, not the `nullopt` it
  // holds before any text.
  stream({{Update::DraftSync{""}}});
  EXPECT_EQ(draft_->get(), "");
  const auto events = received();
  // One event from the first stream, three from the second and one from the third. The assertion
  // ends the test on a shorter list, before `events[4]` could read past its end.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0], RuntimeEvent(RuntimeEvent::AssistantDraftSync{"from none", trace_}));
  EXPECT_EQ(events[4], RuntimeEvent(RuntimeEvent::AssistantDraftSync{"", trace_}));
}

TEST_F(StreamForwardingTest, EveryCallIsNamedOnceTheListStopsGrowing) {
  using Names = std::vector<std::string>;
  // The list with one empty name waits until "b" arrives and goes out just ahead of it. The last
  // three lists follow each other with nothing between them, so the flush sends the full list of
  // three names once.
  stream({
      {Update::ToolCalls{{}}},  // equals the empty list a request starts with
      {Update::Delta{"a"}},
      {Update::ToolCalls{{""}}},
      {Update::Delta{"b"}},  // another report: the names so far are announced first
      {Update::ToolCalls{{"read_file"}}},
      {Update::ToolCalls{{"read_file", "search"}}},
      {Update::ToolCalls{{"read_file", "search", "bash"}}},
  });
  const auto named = [&](Names names) {
    return RuntimeEvent{RuntimeEvent::AssistantToolCalls{std::move(names), trace_}};
  };
  const auto delta = [&](std::string text) {
    return RuntimeEvent{RuntimeEvent::AssistantDelta{std::move(text), trace_}};
  };
  EXPECT_EQ(received(), (std::vector<RuntimeEvent>{delta("a"), named({""}), delta("b"),
                                                   named({"read_file", "search", "bash"})}));
  // A reissued request starts over and announces its calls again.
  stream({{Update::ToolCalls{{"read_file"}}}});
  EXPECT_EQ(received(), (std::vector<RuntimeEvent>{named({"read_file"})}));
}

TEST_F(StreamForwardingTest, ProgressIsForwardedFieldForFieldAndTheDraftIsLeftAlone) {
  client::StreamProgress full;
  full.message = "retry 2 of 3";
  full.request_id = "req_1";
  full.status = "retrying";
  full.queue_summary = "2 ahead";
  full.milestone = "queued";
  full.retry_count = 2;
  full.attempt = 3;
  full.max_retries = 4;
  full.next_delay_ms = 1500;
  client::StreamProgress bare;
  bare.message = "only a message";
  stream({{Update::Progress{full}}, {Update::Progress{bare}}});
  EXPECT_EQ(received(), (std::vector<RuntimeEvent>{
                            RuntimeEvent::Progress{"req_1", "retrying", "2 ahead", 2u, 3u, 4u, 1500u,
                                                   "queued", "retry 2 of 3", trace_},
                            RuntimeEvent::Progress{.message = "only a message", .trace = trace_},
                        }));
  EXPECT_EQ(draft_->get(), std::nullopt);
}

TEST_F(StreamForwardingTest, TheDraftKeepsGrowingWhenTheFrontEndIsGone) {
  { auto gone = std::move(rx_); }
  // The receiver was moved into a block of its own and destroyed there, so nobody can read these
  // deltas; the draft has to grow all the same.
  stream({{Update::Delta{"a"}}, {Update::Delta{"b"}}});
  EXPECT_EQ(draft_->get(), "ab");
}

}  // namespace
}  // namespace kelvane::controller
