#pragma once
// Catalogue entries of the kinds the model choice tells apart.

#include <cstdint>
#include <string>
#include <utility>

#include "protocol/model_catalog.hpp"

namespace kelvane::testing {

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

}  // namespace kelvane::testing
