#pragma once
// The trust report a pull-request package is made with: the newest stored
// one, or an ad hoc one when none reads. Apart from the package command, so
// that whatever only looks a report up needs neither the command nor its
// context.

#include <optional>

#include "agentic/trust/trust_report.hpp"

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

}  // namespace kelvane::app
