/*
 * Compares the text of `format_model_listing` with whole expected listings, built from model
 * summaries in memory without a request. Between them the two tests cover the three readiness
 * groups, missing fields, and catalogues with nothing to list.
 */
#include "app/commands/service/models_command.hpp"

#include <gtest/gtest.h>

#include "app/commands/catalogue_fixtures.hpp"

namespace kelvane::app {
namespace {

using namespace fixtures;

TEST(ModelsListingTest, OneLinePerPublicModel) {
  protocol::ModelSummary a = with_default(ready("a"));
  a.display_name = "Model A";
  a.supports_embeddings = true;
  a.max_context_tokens = 32768;
  a.max_output_tokens = 4096;
  protocol::ModelSummary b = busy("b");
  // A blank display name falls back to the id, and an unset node count prints as `?`.
  b.display_name = "  ";
  b.available_nodes.reset();
  b.max_output_tokens = 512;
  protocol::ModelSummary bare;
  bare.id = "bare";
  bare.supports_embeddings = true;
  // Four models go in but three are counted: `local-coder` is left out of both the counts and the
  // lines, even though it is ready.
  EXPECT_EQ(
      format_model_listing(std::vector{a, ready("local-coder"), b, bare}),
      "Catalog: 3 public model(s), 1 runnable for Kelvane, 1 waiting for capacity, 1 unsupported\n"
      "[default] ready       Model A (a)  nodes=2  caps=chat,embed,tools ctx=32768 out=4096  ready: 2 "
      "available node(s)\n"
      "[       ] waiting     b (b)  nodes=?  caps=chat,tools out=512  waiting: draining\n"
      "[       ] unsupported bare (bare)  nodes=?  caps=-,embed  unsupported: missing Kelvane chat+tool "
      "support\n");
}

TEST(ModelsListingTest, EmptyAndLegacyOnlyCatalogues) {
  EXPECT_EQ(format_model_listing({}), "No models were returned by /v1/models.\n");
  // With `local-coder` alone the catalogue is not empty, so the counts are printed as zeros and
  // followed by the hint.
  EXPECT_EQ(
      format_model_listing(std::vector{ready("local-coder")}),
      "Catalog: 0 public model(s), 0 runnable for Kelvane, 0 waiting for capacity, 0 unsupported\n"
      "Summary: no runnable chat+tool models are currently advertised. Run `kelvane doctor` for readiness "
      "diagnostics.\n");
}

}  // namespace
}  // namespace kelvane::app
