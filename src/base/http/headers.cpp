/*
 * Keeps header fields in one list in insertion order and finds them by linear scan, comparing
 * names through equals_ignore_ascii_case. The views returned by find and find_all point into the
 * stored strings, so changing the list can leave them dangling.
 */
#include "http/headers.hpp"

#include <algorithm>

namespace kelvane::http {

namespace {

// Bytes outside A to Z pass unchanged, whatever the locale.
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  }
  return true;
}

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
  // Must come before add, or it would take out the new field too. The field ends up last, wherever
  // the old one stood.
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return equals_ignore_ascii_case(f.first, name); });
}

std::optional<std::string_view> Headers::find(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (equals_ignore_ascii_case(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::find_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [key, value] : fields_) {
    if (equals_ignore_ascii_case(key, name)) out.emplace_back(value);
  }
  return out;
}

}  // namespace kelvane::http
