// Feeds arbitrary command lines to the parser with kelvane's real command
// tree. Every line must end either in matches that the typed readers accept
// (a refusal there means the definition and the readers disagree) or in
// text to print: status 0 on standard output (help, version) or status 2 on
// standard error (usage errors).
//
// Input: words separated by NUL bytes; a word starting with "=" is an
// environment variable instead ("=NAME=VALUE"), the others are the
// arguments after the program name.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.hpp"
#include "cli/parser.hpp"
#include "error/error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace cli = kelvane::cli;
  static const cli::BuiltInDefaults kDefaults{"https://api.kelvanet.test/v1", "/bin/sh"};
  static const cli::CommandSpec kDefinition = cli::Cli::command_definition(kDefaults);

  std::vector<std::string> args;
  std::map<std::string, std::string, std::less<>> vars;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    const std::size_t end = std::min(input.find('\0'), input.size());
    const std::string_view word = input.substr(0, end);
    input.remove_prefix(std::min(end + 1, input.size()));
    if (word.starts_with('=')) {
      const std::size_t eq = word.find('=', 1);
      if (eq != std::string_view::npos) vars[std::string(word.substr(1, eq - 1))] = word.substr(eq + 1);
    } else {
      args.emplace_back(word);
    }
  }
  const cli::EnvLookup env = cli::environment_from(vars);

  const cli::ParseResult result = cli::parse(kDefinition, args, env);
  if (result.exit) {
    const bool to_stdout = result.exit->stream == cli::OutputStream::Stdout;
    if (result.exit->text.empty() || result.exit->status != (to_stdout ? 0 : 2)) std::abort();
    return 0;
  }
  try {
    cli::Cli parsed = cli::Cli::from_matches(*result.matches);
    parsed.apply_environment_aliases(env, kDefaults.api_base_url);
  } catch (const kelvane::Error&) {
    std::abort();
  }
  return 0;
}
