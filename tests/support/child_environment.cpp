/*
 * Builds the variable list for a launched program by walking environ, sorting names by prefix or
 * exact match, and letting the caller's map replace inherited values.
 */
#include "support/child_environment.hpp"

#include <unistd.h>

#include <string_view>

namespace kelvane::testing {
namespace {

bool is_influential(std::string_view name) {
  for (std::string_view prefix : {"KELVANE", "XDG_", "RUST_"}) {
    if (name.starts_with(prefix)) return true;
  }
  // These must match in full: HOME is caught here, but HOMEPAGE is not.
  for (std::string_view exact : {"HOME", "SHELL", "NO_COLOR", "TMPDIR"}) {
    if (name == exact) return true;
  }
  return false;
}

template <class F>
void for_each_variable(F&& f) {
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // Without an '=' find gives npos, and the whole entry becomes the name.
    f(std::string(entry.substr(0, entry.find('='))), entry);
  }
}

}  // namespace

std::vector<std::string> influential_variables_not_in(const EnvMap& env) {
  std::vector<std::string> names;
  for_each_variable([&](const std::string& name, std::string_view) {
    if (is_influential(name) && !env.contains(name)) names.push_back(name);
  });
  return names;
}

std::vector<std::string> child_environment(const EnvMap& env) {
  std::vector<std::string> variables;
  for_each_variable([&](const std::string& name, std::string_view entry) {
    if (!is_influential(name) && !env.contains(name)) variables.emplace_back(entry);
  });
  // Inherited entries with these names were skipped above, so none competes with the caller's
  // value.
  for (const auto& [name, value] : env) variables.push_back(name + "=" + value);
  return variables;
}

}  // namespace kelvane::testing
