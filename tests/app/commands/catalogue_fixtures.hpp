#pragma once
// Catalogue entries and a fake catalogue source for the start-up tests.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/support/runtime.hpp"
#include "protocol/model_catalog.hpp"
#include "support/catalogue_entries.hpp"

namespace kelvane::app::fixtures {

using testing::busy;
using testing::chat_only;
using testing::ready;
using testing::routed;
using testing::with_default;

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
