/*
 * Supplies a catalogue fetcher that makes a new client for each call.
 */
#include "app/commands/runtime.hpp"
#include "client/openai_client.hpp"

namespace kelvane::app {

FetchCatalog hosted_catalog() {
  return [](const config::RuntimeConfig& settings) { return client::OpenAiClient(settings).list_models(); };
}

}  // namespace kelvane::app
