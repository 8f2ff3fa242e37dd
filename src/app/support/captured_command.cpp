/*
 * Runs a helper process and, separately, turns its result into an error. `run_captured` hands back
 * a failed exit status as an ordinary result, so the caller tests `success()` and throws
 * `captured_failure` itself.
 */
#include "app/support/captured_command.hpp"

#include <utility>

#include "config/secret_variables.hpp"
#include "text/unicode.hpp"

namespace kelvane::app {

process::Result run_captured(std::string program, std::vector<std::string> args,
                             std::string_view start_context, const process::RunOptions& options) {
  process::Command command;
  command.program = std::move(program);
  command.args = std::move(args);
  command.env_remove = config::secret_variable_names();
  return with_context(start_context, [&] { return process::run(command, options); });
}

Error captured_failure(std::string_view label, const process::Result& result) {
  std::string message(label);
  message += " failed: ";
  // Each stream is decoded by itself, so a character cut off at the end of one cannot merge with
  // the other's bytes.
  message += text::utf8_lossy(result.out.bytes);
  message += text::utf8_lossy(result.err.bytes);
  return Error(std::move(message));
}

}  // namespace kelvane::app
