/*
 * Fetches the catalogue with the resolved settings and turns it into text, which is printed in one
 * go. The listing function puts a line of totals first, then asks the line formatter for each
 * public model, and may close with a hint. Both formatters only build strings, so they need no
 * command context.
 */
#include "app/commands/service/models_command.hpp"

#include <fmt/format.h>

#include "app/output.hpp"
#include "app/support/runtime.hpp"
#include "config/file_config.hpp"
#include "model_catalog/model_catalog.hpp"

namespace kelvane::app {

std::string format_model_line(const protocol::ModelSummary& m) {
  // A model with tools but no chat shows as "-,tools": the dash marks missing chat, not an empty
  // list.
  std::string caps = m.supports_chat ? "chat" : "-";
  if (m.supports_embeddings) caps += ",embed";
  if (m.supports_tools) caps += ",tools";
  std::string limits;
  // Limits appear only when known, so 8192 context tokens give " ctx=8192" and an absent value
  // gives nothing.
  if (m.max_context_tokens) limits += fmt::format(" ctx={}", *m.max_context_tokens);
  if (m.max_output_tokens) limits += fmt::format(" out={}", *m.max_output_tokens);
  // The seven blanks match the width of "default" and the label is padded to 11 columns, which
  // keeps the columns in line. An absent node count prints as "?", unlike a reported 0.
  return fmt::format("[{}] {:<11} {} ({})  nodes={}  caps={}{}  {}", m.is_default ? "default" : "       ",
                     model_catalog::model_status_label(m), m.effective_display_name(), m.id,
                     m.available_nodes ? std::to_string(*m.available_nodes) : std::string("?"), caps, limits,
                     model_catalog::describe_model_state(m));
}

std::string format_model_listing(std::span<const protocol::ModelSummary> catalogue) {
  if (catalogue.empty()) return "No models were returned by /v1/models.\n";
  const auto summary = model_catalog::summarize_catalog(catalogue);
  std::string out = fmt::format(
      "Catalog: {} public model(s), {} runnable for Kelvane, {} waiting for capacity, {} unsupported\n",
      summary.public_count, summary.runnable_count, summary.waiting_count, summary.unsupported_count);
  for (const protocol::ModelSummary& m : model_catalog::public_models(catalogue)) {
    out += format_model_line(m) + "\n";
  }
  // Checked after the empty case, so models were returned here but none counts as runnable.
  if (summary.runnable_count == 0) {
    out +=
        "Summary: no runnable chat+tool models are currently advertised. Run `kelvane doctor` for readiness "
        "diagnostics.\n";
  }
  return out;
}

void models_command(const CommandContext& ctx) {
  config::RuntimeConfigInputs inputs = config::resolve_runtime_inputs(
      ctx.paths, config::load_file_config(ctx.paths), ctx.cli.overrides, std::nullopt);
  const auto catalogue = ctx.fetch_catalog(
      config::finalize_runtime_config(std::move(inputs), std::string(kCatalogPlaceholderModel)));
  ctx.out.print_outside(format_model_listing(catalogue));
}

}  // namespace kelvane::app
