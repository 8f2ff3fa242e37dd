/*
 * Supplies a catalogue fetcher that ignores the configuration and throws `Error` whenever called.
 */
#include "app/runtime.hpp"

namespace kelvane::app {

FetchCatalog hosted_catalog() {
  return [](const config::RuntimeConfig&) -> std::vector<protocol::ModelSummary> {
    throw Error("the hosted API client is not available in this build");
  };
}

}  // namespace kelvane::app
