#include "app/support/runtime.hpp"
#include "client/openai_client.hpp"
#include "client/service_catalog.hpp"

namespace kelvane::app {

FetchCatalog hosted_catalog() {
  // Asked once per process: the start-up, the model check and every turn's
  // readiness check share the answer.
  // A plain server's list that failed is thrown as its failure, marked
  // advisory (`client::AdvisoryListFailure`).
  return [](const config::RuntimeConfig& settings) {
    client::ServiceCatalog catalog = client::OpenAiClient(settings).service_catalog();
    if (catalog.list_failure) throw *catalog.list_failure;
    return std::move(catalog.models);
  };
}

}  // namespace kelvane::app
