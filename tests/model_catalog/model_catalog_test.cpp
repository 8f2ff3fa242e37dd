/*
 * Checks how the metadata of a model summary is turned into a status label, an explanation,
 * catalogue counts and a routing order. The two builders give starting points, one with chat and
 * tool support stated and one with nothing but an id, and the tests then change single fields.
 * Metadata that was left out is a state of its own here, with results that differ from a
 * capability that is stated only in part.
 */
#include "model_catalog/model_catalog.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kelvane::model_catalog {
namespace {

using protocol::ModelSummary;

// States both capabilities but no node count or busy reason, which is enough for the summary test
// to count it as runnable.
ModelSummary chat_tools(std::string id = "m") {
  ModelSummary m;
  m.id = std::move(id);
  m.supports_chat = true;
  m.supports_tools = true;
  return m;
}

// Leaves the capability fields as they were constructed. Such a model is still "ready" when
// nothing speaks against it, unlike one that states chat alone.
ModelSummary omitted(std::string id = "m") {
  ModelSummary m;
  m.id = std::move(id);
  return m;
}

TEST(ModelStateTest, LabelAndExplanationFollowCapacityCapabilitiesAndQueueing) {
  struct Case {
    const char* name;
    ModelSummary model;
    const char* label;
    const char* text;
  };
  // Takes the model by value, so a case changes its own copy and can be written inside the table.
  auto with = [](ModelSummary m, auto change) {
    change(m);
    return m;
  };
  // The cases together fix the precedence: stated but incomplete capabilities decide first, then
  // the busy reason and queueing, then the node count.
  const std::vector<Case> cases = {
      {"omitted metadata, nothing reported", omitted(), "ready",
       "ready: availability was not explicitly reported"},
      {"one node", with(chat_tools(), [](auto& m) { m.available_nodes = 1; }), "ready",
       "ready: 1 available node(s)"},
      {"omitted metadata, 0 nodes", with(omitted(), [](auto& m) { m.available_nodes = 0; }), "waiting",
       "waiting: 0 available nodes and capability metadata is not yet explicit"},
      {"omitted metadata, 0 nodes, busy",
       with(omitted(),
            [](auto& m) {
              m.available_nodes = 0;
              // The busy reason replaces the text about 0 nodes. With no nodes, the model waits
              // even though it is not marked queueable.
              m.busy_reason = "drain";
            }),
       "waiting", "waiting: drain"},
      {"chat without tools", with(omitted(), [](auto& m) { m.supports_chat = true; }), "unsupported",
       "unsupported: missing Kelvane chat+tool support"},
      {"chat without tools, 0 nodes",
       with(omitted(),
            [](auto& m) {
              m.supports_chat = true;
              // Zero nodes would mean "waiting", but the missing tool support is decided first,
              // since more capacity would not help.
              m.available_nodes = 0;
            }),
       "unsupported", "unsupported: missing Kelvane chat+tool support"},
      {"busy, not queueable",
       with(chat_tools(),
            [](auto& m) {
              m.available_nodes = 3;
              // Three nodes do not make a busy model ready. Without the queueable flag it is not
              // "waiting" either; the next case differs by that flag alone.
              m.busy_reason = "drain";
            }),
       "unsupported", "unsupported: missing Kelvane chat+tool support"},
      {"busy, queueable",
       with(chat_tools(),
            [](auto& m) {
              m.available_nodes = 3;
              m.busy_reason = "drain";
              m.queueable = true;
            }),
       "waiting", "waiting: drain"},
      {"busy, queueable, retry after",
       with(chat_tools(),
            [](auto& m) {
              m.busy_reason = "drain";
              m.queueable = true;
              // The retry time is added after the busy reason and does not replace it.
              m.retry_after_seconds = 7;
            }),
       "waiting", "waiting: drain; retry after approximately 7 second(s)"},
      {"busy omitted metadata, not queueable, with capacity",
       with(omitted(), [](auto& m) { m.busy_reason = "drain"; }), "unsupported",
       "unsupported: capability metadata is omitted and the model is not currently runnable"},
      {"0 nodes, start estimate",
       with(chat_tools(),
            [](auto& m) {
              m.available_nodes = 0;
              // A negative estimate is printed as it came, neither clamped to 0 nor left out.
              m.estimated_start_wait_seconds = -4;
            }),
       "waiting", "waiting: 0 available nodes; estimated start in -4 second(s)"},
      {"0 nodes, queueable",
       with(chat_tools(),
            [](auto& m) {
              m.available_nodes = 0;
              m.queueable = true;
            }),
       "waiting", "waiting: queueable but no warm capacity is currently available"},
      {"0 nodes", with(chat_tools(), [](auto& m) { m.available_nodes = 0; }), "waiting",
       "waiting: 0 available nodes"},
  };
  // Label and explanation come from separate functions, so both are checked on the same model to
  // keep the word before the colon equal to the label.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(model_status_label(c.model), c.label);
    EXPECT_EQ(describe_model_state(c.model), c.text);
  }
}

TEST(CatalogSummaryTest, LegacyIdIsLeftOutAndCountsAddUp) {
  ModelSummary busy = chat_tools("busy");
  busy.available_nodes = 0;
  ModelSummary embed = omitted("embed");
  embed.supports_embeddings = true;
  // Only the exact spelling "local-coder" is left out; "Local-Coder" is an ordinary model. Of the
  // four that remain, "a" and "Local-Coder" are runnable, "busy" waits for nodes and "embed" lacks
  // chat and tools: 2 + 1 + 1 = 4.
  const std::vector<ModelSummary> catalogue = {chat_tools("local-coder"), chat_tools("a"), busy, embed,
                                               chat_tools("Local-Coder")};
  const CatalogSummary s = summarize_catalog(catalogue);
  // A bytewise sort would put the capital L before "a"; the expected order does not.
  EXPECT_EQ(s.public_model_ids, (std::vector<std::string>{"a", "busy", "embed", "Local-Coder"}));
  EXPECT_EQ(s.runnable_model_ids, (std::vector<std::string>{"a", "Local-Coder"}));
  EXPECT_EQ(s.public_count, 4u);
  EXPECT_EQ(s.runnable_count, 2u);
  EXPECT_EQ(s.waiting_count, 1u);
  EXPECT_EQ(s.unsupported_count, 1u);

  // With the legacy id alone, nothing remains and the summary equals an empty one.
  EXPECT_EQ(summarize_catalog(std::vector<ModelSummary>{chat_tools("local-coder")}), CatalogSummary{});
}

TEST(RoutingTest, HintsAreMatchedWholeAndPerList) {
  ModelSummary m = chat_tools();
  EXPECT_FALSE(model_has_kelvane_routing_hint(m));
  m.selector_tags = {"Auto"};
  EXPECT_FALSE(model_has_kelvane_routing_hint(m));
  // Still no hint: "Auto" fails on case, and "auto" counts as a selector tag but not in this list.
  m.recommended_for = {"auto"};
  EXPECT_FALSE(model_has_kelvane_routing_hint(m));
  m.selector_tags = {"auto"};
  EXPECT_TRUE(model_has_kelvane_routing_hint(m));
  // The tags are cleared so that the answer can come only from "tool_use". One matching entry is
  // enough, wherever it stands in the list.
  m.selector_tags.clear();
  m.recommended_for = {"x", "tool_use"};
  EXPECT_TRUE(model_has_kelvane_routing_hint(m));

  // The ids run against the priorities on purpose: "b" has 10 and "a" has 20, so "b" comes first
  // only if the lower number outranks the id. Once both have 10, the id decides and "a" comes
  // first.
  ModelSummary a = chat_tools("b");
  a.selector_priority = 10;
  ModelSummary b = chat_tools("a");
  b.selector_priority = 20;
  EXPECT_LT(model_kelvane_priority(a), model_kelvane_priority(b));
  b.selector_priority = 10;
  EXPECT_LT(model_kelvane_priority(b), model_kelvane_priority(a));
}

}  // namespace
}  // namespace kelvane::model_catalog
