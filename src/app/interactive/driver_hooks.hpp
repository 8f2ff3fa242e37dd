#pragma once
// The two parts of the interactive driver that the modules above it supply:
// the full-screen interface and the account screen, with what the account
// screen hands back. Declared apart from the driver so that start-up and the
// entry can name them without the driver's records (interactive_driver.hpp).

#include <functional>
#include <optional>
#include <string>

#include "protocol/model_catalog.hpp"

namespace kelvane::config {
struct AppPaths;
}
namespace kelvane::app {

struct InterfaceSession;
struct AccountSetupContext;

/// What the account screen configured and saved to config.toml.
struct AccountChoice {
  protocol::ModelSummary model;
  std::string api_base_url;
  /// The key saved: the key this process uses from then on, whatever the
  /// command line or the environment gave at the start.
  std::string api_key;
};

/// Runs the interface until the user quits or a signal stops it; throws
/// what ends it otherwise.
using RunInterface = std::function<void(InterfaceSession&)>;

/// Runs the account screen; none when the user left it without connecting.
/// Throws what ends it otherwise.
using RunAccountScreen =
    std::function<std::optional<AccountChoice>(const AccountSetupContext&, const config::AppPaths&)>;

}  // namespace kelvane::app
