/*
 * Normalises IP literals by parsing them to binary and printing them back, so different spellings
 * of one address compare equal as strings.
 */
#include "http_server/ip_literal.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace kelvane::http_server {

std::optional<std::string> canonical_ipv4(std::string_view text) {
  const std::string literal(text);
  in_addr address{};
  char canonical[INET_ADDRSTRLEN] = {};
  // Only 1 means success: inet_pton returns 0 for malformed text and -1 for an unsupported family.
  if (::inet_pton(AF_INET, literal.c_str(), &address) != 1 ||
      !::inet_ntop(AF_INET, &address, canonical, sizeof canonical)) {
    return std::nullopt;
  }
  return std::string(canonical);
}

std::optional<std::string> canonical_ipv6(std::string_view text) {
  const std::string literal(text);
  in6_addr address{};
  char canonical[INET6_ADDRSTRLEN] = {};
  // For example, "0:0:0:0:0:0:0:1" comes back as "::1".
  if (::inet_pton(AF_INET6, literal.c_str(), &address) != 1 ||
      !::inet_ntop(AF_INET6, &address, canonical, sizeof canonical)) {
    return std::nullopt;
  }
  return std::string(canonical);
}

}  // namespace kelvane::http_server
