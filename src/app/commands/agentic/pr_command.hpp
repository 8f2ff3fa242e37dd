#pragma once
// `kelvane pr package [--commit]`: writes a pull-request package for the
// current directory with the most recently updated stored trust report (or
// an ad hoc "yellow" one when none can be read), committing it on a new
// branch when asked and allowed, and prints "PR package <id> at <path>"
// and, after a commit, "Committed: <message>".

#include <optional>

#include "agentic/trust/trust_report.hpp"
#include "app/support/command_context.hpp"
#include "cli/commands.hpp"

namespace kelvane::state {
class LocalState;
}

namespace kelvane::app {

/// The most recently updated stored trust report, when its payload reads as
/// one (a payload that does not is logged at debug level and passed over).
std::optional<agentic::TrustReport> stored_trust_report(const state::LocalState& state);

/// The report a package is made with when no stored trust report reads:
/// "trust_ad_hoc", "yellow", not verified, the one assumption "No prior
/// trust report was available.".
agentic::TrustReport ad_hoc_trust_report();

void pr_command(const CommandContext& ctx, const cli::PrArgs& args);

}  // namespace kelvane::app
