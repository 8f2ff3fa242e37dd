/*
 * Keeps a process-wide memory of what each service answered, so that its catalogue is read once
 * and a warning about an unlisted model is logged once. service_catalog fills the memory and
 * records why a plain server's model list could not be read; keep_unlisted_model uses that reason
 * in its warning. forget_service drops everything held for a base URL, after which the service is
 * asked again. One mutex guards the shared maps and is not held while a catalogue is read or a
 * message is logged.
 */
#include "client/service_catalog.hpp"

#include <fmt/core.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "client/openai_client.hpp"
#include "config/runtime_config.hpp"
#include "log/log.hpp"
#include "text/unicode.hpp"

namespace kelvane::client {
namespace {

constexpr std::string_view kCatalogLogTarget = "kelvane::client";

// Makes spellings of one service share an entry: " base// " and "base" both give "base". Every key
// must pass through here, or lookups and forget_service would miss it.
std::string normalized_base(std::string_view base_url) {
  base_url = text::trim(base_url);
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return std::string(base_url);
}

// What the process learned, by base URL (the catalogues by base URL and
// key, so that another key's answer is never reused).
struct LearnedCatalogs {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<const ServiceCatalog>, std::less<>> catalogs;
  // Keyed by base URL alone, without the API key, so the latest failure under any key is the one
  // reported.
  std::map<std::string, Error, std::less<>> list_failures;
  std::set<std::string, std::less<>> warned;
};

LearnedCatalogs& learned() {
  static LearnedCatalogs state;
  return state;
}

// The newline marks where the base URL ends; forget_service relies on it to recognise the entries
// of a service.
std::string catalog_key(std::string_view base_url, std::string_view api_key) {
  return normalized_base(base_url) + '\n' + std::string(api_key);
}

// "GET <url>: connection refused": every message of the chain.
std::string failure_text(const Error& failure) { return failure.full_text(); }

}  // namespace

// Compares ids exactly. The result points into the caller's `models` and is valid no longer than
// they are.
const protocol::ModelSummary* listed_model(std::span<const protocol::ModelSummary> models,
                                           std::string_view model) {
  for (const protocol::ModelSummary& entry : models) {
    if (entry.id == model) return &entry;
  }
  return nullptr;
}

void remember_list_failure(std::string_view base_url, const Error& failure) {
  LearnedCatalogs& state = learned();
  const std::lock_guard lock(state.mutex);
  state.list_failures.insert_or_assign(normalized_base(base_url), failure);
}

// Returns true when the model should be kept although a plain service does not list it, and false
// when the service is not plain or the model is listed. The result does not depend on whether a
// warning was logged.
bool keep_unlisted_model(std::string_view base_url, std::string_view model,
                         std::span<const protocol::ModelSummary> models) {
  const std::string base = normalized_base(base_url);
  if (!is_plain_service(base) || listed_model(models, model) != nullptr) return false;
  LearnedCatalogs& state = learned();
  std::optional<Error> failure;
  {
    const std::lock_guard lock(state.mutex);
    // The insert both tests and marks the pair under one lock, so concurrent callers log a single
    // warning; later calls return true silently.
    if (!state.warned.insert(base + '\n' + std::string(model)).second) return true;
    // Copied out so that the message can be formatted and logged after the lock is released.
    if (auto it = state.list_failures.find(base); it != state.list_failures.end()) failure = it->second;
  }
  std::string message;
  if (failure) {
    message =
        fmt::format("the model list of {} could not be read ({}); going on with model '{}' as configured",
                    base, failure_text(*failure), model);
  } else {
    std::string listed;
    for (const protocol::ModelSummary& entry : models) {
      if (!listed.empty()) listed += ", ";
      listed += entry.id;
    }
    message = fmt::format("model '{}' is not listed by {} (listed: {}); going on with it as configured",
                          model, base, listed.empty() ? "none" : listed);
  }
  log::write(log::Level::Warn, kCatalogLogTarget, message, {});
  return true;
}

void forget_service(std::string_view base_url) {
  const std::string base = normalized_base(base_url);
  forget_service_kinds_under(base);
  LearnedCatalogs& state = learned();
  const std::lock_guard lock(state.mutex);
  // Keys are "<base URL>" or "<base URL>\n…".
  const auto under = [&](std::string_view key) {
    // A prefix alone is not enough: base "srv" covers "srv", "srv/v1" and "srv\nkey", but not
    // "srv2".
    return key.starts_with(base) &&
           (key.size() == base.size() || key[base.size()] == '/' || key[base.size()] == '\n');
  };
  std::erase_if(state.catalogs, [&](const auto& entry) { return under(entry.first); });
  std::erase_if(state.warned, [&](const std::string& entry) { return under(entry); });
  std::erase_if(state.list_failures, [&](const auto& entry) { return under(entry.first); });
}

ServiceCatalog OpenAiClient::service_catalog(std::stop_token stop) const {
  const std::string key = catalog_key(base_url(), config().api_key);
  LearnedCatalogs& state = learned();
  {
    const std::lock_guard lock(state.mutex);
    // Returns a copy, so a caller keeps its catalogue even if forget_service removes the entry.
    if (auto it = state.catalogs.find(key); it != state.catalogs.end()) return *it->second;
  }
  // Runs without the lock, so a slow server does not block other services. If it throws, nothing
  // is stored and the next call asks again.
  auto catalog = std::make_shared<ServiceCatalog>(read_service_catalog(std::move(stop)));
  if (catalog->kind == ServiceKind::Plain) {
    KLOG_EVENT(log::Level::Debug, kCatalogLogTarget,
               "plain OpenAI-compatible server: sessions stay local (no remote sessions, sync or cancel)",
               {"api_base_url", base_url()});
    // Has to come before the lock below: remember_list_failure takes the same non-recursive mutex
    // and would deadlock under it.
    if (catalog->list_failure) remember_list_failure(base_url(), *catalog->list_failure);
  }
  const std::lock_guard lock(state.mutex);
  // Two threads may both have asked; the first answer kept wins.
  const auto [it, inserted] = state.catalogs.try_emplace(key, std::move(catalog));
  (void)inserted;
  return *it->second;
}

}  // namespace kelvane::client
