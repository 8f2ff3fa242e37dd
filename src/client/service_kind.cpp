/*
 * Holds one mutex-guarded map from base URL to kind, filled and read under the address without its
 * trailing slashes.
 */
#include "client/service_kind.hpp"

#include <map>
#include <mutex>
#include <string>

namespace kelvane::client {
namespace {

struct KnownKinds {
  std::mutex mutex;
  // The transparent `std::less<>` lets `find` take a `string_view` without building a string.
  std::map<std::string, ServiceKind, std::less<>> kinds;
};

KnownKinds& known_kinds() {
  static KnownKinds known;
  return known;
}

std::string_view without_trailing_slashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

bool is_at_or_under(std::string_view url, std::string_view base) {
  return url.starts_with(base) && (url.size() == base.size() || url[base.size()] == '/');
}

}  // namespace

ServiceKind known_service_kind(std::string_view base_url) {
  KnownKinds& known = known_kinds();
  const std::lock_guard lock(known.mutex);
  const auto it = known.kinds.find(without_trailing_slashes(base_url));
  return it == known.kinds.end() ? ServiceKind::Unknown : it->second;
}

void remember_service_kind(std::string_view base_url, ServiceKind kind) {
  KnownKinds& known = known_kinds();
  const std::lock_guard lock(known.mutex);
  // The key is copied because the trimmed view points into the caller's text; a later kind
  // replaces the earlier one.
  known.kinds[std::string(without_trailing_slashes(base_url))] = kind;
}

void forget_service_kinds_under(std::string_view base_url) {
  const std::string_view base = without_trailing_slashes(base_url);
  KnownKinds& known = known_kinds();
  const std::lock_guard lock(known.mutex);
  std::erase_if(known.kinds, [&](const auto& entry) { return is_at_or_under(entry.first, base); });
}

void forget_service_kinds() {
  KnownKinds& known = known_kinds();
  const std::lock_guard lock(known.mutex);
  known.kinds.clear();
}

}  // namespace kelvane::client
