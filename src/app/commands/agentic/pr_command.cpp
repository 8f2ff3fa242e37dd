/*
 * Makes a pull-request package from the current directory and a trust report. The report is looked
 * up in the state database; when there is none, or its payload does not read, a fixed fallback
 * takes its place, so package creation has a report either way.
 */
#include "app/commands/agentic/pr_command.hpp"

#include <optional>
#include <variant>

#include "agentic/pr/pr_package.hpp"
#include "app/support/local_state.hpp"
#include "app/support/runtime.hpp"
#include "json/nlohmann_bridge.hpp"
#include "log/best_effort.hpp"
#include "state/artifact_store.hpp"
#include "state/local_state.hpp"
#include "text/unicode.hpp"

namespace kelvane::app {

std::optional<agentic::TrustReport> stored_trust_report(const state::LocalState& state) {
  const auto latest = state.artifacts().latest_agentic_artifact(std::string("trust_report"));
  if (!latest) return std::nullopt;
  // Only the conversion of the payload is covered: an exception from the artifact query above
  // still reaches the caller.
  try {
    return json::read_record<agentic::TrustReport>(json::from_nlohmann(latest->payload));
  } catch (const std::exception&) {
    log::best_effort_failed("kelvane::app", "read stored trust report");
    return std::nullopt;
  }
}

agentic::TrustReport ad_hoc_trust_report() {
  agentic::TrustReport report;
  report.id = "trust_ad_hoc";
  report.generated_at = time::now_utc();
  report.score = "yellow";
  report.verification_passed = false;
  report.unresolved_assumptions = {"No prior trust report was available."};
  return report;
}

void pr_command(const CommandContext& ctx, const cli::PrArgs& args) {
  // `std::get` throws `std::bad_variant_access` for another alternative, so a new `pr` subcommand
  // needs its own branch before this line.
  const auto& package_args = std::get<cli::PrCommands::Package>(args.command.value);
  const LocalRuntime local = local_runtime(ctx.paths, ctx.cli);
  const std::filesystem::path& cwd = ctx.current_dir();
  const state::LocalState state = local_state(ctx.paths);
  // `value_or` evaluates its argument first, so the fallback is built even when a stored report is
  // found.
  const agentic::TrustReport trust = stored_trust_report(state).value_or(ad_hoc_trust_report());
  const agentic::PrPackage package =
      agentic::create_pr_package(cwd, local.settings, trust, package_args.commit);
  std::string out = "PR package " + package.id + " at " + text::utf8_lossy(package.path.native()) + "\n";
  if (package.committed) out += "Committed: " + package.commit_message + "\n";
  ctx.out.print_outside(out);
}

}  // namespace kelvane::app
