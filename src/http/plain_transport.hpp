#pragma once
// Internal to src/http: HTTP/1.1 over a plain TCP connection, for http://
// addresses, without libcurl (whose loading brings TLS set-up that such a
// service never needs).

#include <memory>
#include <string_view>

#include "http/transfer.hpp"

namespace kelvane::http::detail {

class PlainPool;

std::shared_ptr<PlainPool> make_plain_pool(const ClientOptions& options);

/// True when `url` is an http:// address the built-in transport carries: one
/// it can parse (no credentials, a plain host name or IP literal) and that no
/// proxy variable applies to.
bool plain_transport_applies(std::string_view url);

/// A request to an address `plain_transport_applies` accepted, whose method
/// and header fields have been checked.
std::unique_ptr<Transfer> make_plain_transfer(std::shared_ptr<PlainPool> pool, Request request);

}  // namespace kelvane::http::detail
