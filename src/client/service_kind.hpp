#pragma once
// Which kind of service a base URL is, as this process learned it from the
// model catalogue: the hosted service (or one that speaks its dialect),
// which answered /v1/agent-capabilities with models and gets every request
// as the hosted API defines it, or a plain OpenAI-compatible server, which
// is sent only "GET …/models" and "POST …/chat/completions" in their plain
// form. Until the catalogue was read the kind is unknown, and callers treat
// an unknown service as the hosted one.
//
// Process-wide and keyed by the trimmed base URL, so every client of one
// address shares what was learned; safe from any thread.

#include <string_view>

namespace kelvane::client {

enum class ServiceKind { Unknown, Hosted, Plain };

/// What the catalogue of `base_url` showed in this process.
ServiceKind known_service_kind(std::string_view base_url);
/// Records what the catalogue of `base_url` showed.
void remember_service_kind(std::string_view base_url, ServiceKind kind);
/// True only when the catalogue showed a plain server.
inline bool is_plain_service(std::string_view base_url) {
  return known_service_kind(base_url) == ServiceKind::Plain;
}
/// Forgets every kind learned (tests that reuse an address).
void forget_service_kinds();
/// Forgets the kinds learned for `base_url` and every base URL below it
/// ("http://h:1" forgets "http://h:1/v1" too, never "http://h:12").
void forget_service_kinds_under(std::string_view base_url);

}  // namespace kelvane::client
