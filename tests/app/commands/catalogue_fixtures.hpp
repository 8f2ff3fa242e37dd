#pragma once
// Catalogue entries for the start-up tests.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/commands/runtime.hpp"
#include "protocol/model_catalog.hpp"

namespace kelvane::app::fixtures {

/// A chat+tool model that can run now.
inline protocol::ModelSummary ready(std::string id) {
  protocol::ModelSummary m;
  m.id = std::move(id);
  m.display_name = m.id;
  m.supports_chat = true;
  m.supports_tools = true;
  m.available_nodes = 2;
  return m;
}

/// A chat+tool model with a busy reason (tool-capable, not runnable).
inline protocol::ModelSummary busy(std::string id) {
  protocol::ModelSummary m = ready(std::move(id));
  m.busy_reason = "draining";
  m.queueable = true;
  return m;
}

/// A model without tool support.
inline protocol::ModelSummary chat_only(std::string id) {
  protocol::ModelSummary m = ready(std::move(id));
  m.supports_tools = false;
  return m;
}

inline protocol::ModelSummary with_default(protocol::ModelSummary m) {
  m.is_default = true;
  return m;
}

inline protocol::ModelSummary routed(protocol::ModelSummary m, std::uint16_t priority) {
  m.selector_tags = {"coder-default"};
  m.selector_priority = priority;
  return m;
}

/// A catalogue source that answers `catalogue` and counts its calls.
struct FakeCatalog {
  std::vector<protocol::ModelSummary> catalogue;
  int calls = 0;
  std::optional<config::RuntimeConfig> last_settings{};

  FetchCatalog fetch() {
    return [this](const config::RuntimeConfig& settings) {
      ++calls;
      last_settings = settings;
      return catalogue;
    };
  }
};

}  // namespace kelvane::app::fixtures
