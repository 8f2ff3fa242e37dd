#pragma once
// The catalogue request as commands hold it: a function, so that commands
// can be exercised without the hosted service. Kept apart from `runtime.hpp`
// so that a command's context does not bring in model selection.

#include <functional>
#include <vector>

namespace kelvane::config {
struct RuntimeConfig;
}
namespace kelvane::protocol {
struct ModelSummary;
}

namespace kelvane::app {

/// Asks the hosted service for its model catalogue with `settings` (base
/// URL and key); the entries in the service's order. A plain server's model
/// list that failed or could not be read throws an error carrying
/// `client::AdvisoryListFailure`.
using FetchCatalog =
    std::function<std::vector<protocol::ModelSummary>(const config::RuntimeConfig& settings)>;

}  // namespace kelvane::app
