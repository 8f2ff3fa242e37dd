#pragma once
// What the command line hands the rest of the program besides its records:
// the lookup of environment variables, and the request to end with a
// status after printing a text (help, version, a usage error). Apart from
// the parser itself (parser.hpp), so that the many files that hold the
// parsed command line need not compile the parser's records.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane::cli {

/// Looks up one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

/// The lookup over the process environment.
EnvLookup process_environment();

/// A lookup over a fixed map (for tests and embedding).
EnvLookup environment_from(std::map<std::string, std::string, std::less<>> vars);

enum class OutputStream { Stdout, Stderr };

/// What the process should print before it ends with `status`.
struct ExitRequest {
  int status = 0;
  std::string text;
  OutputStream stream = OutputStream::Stdout;
};

}  // namespace kelvane::cli
