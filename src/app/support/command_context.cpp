/*
 * Gathers a command's surroundings at start-up but holds back a failure to read the current
 * directory until `current_dir()` is called, so commands that never ask for it still run.
 */
#include "app/support/command_context.hpp"

#include <exception>

#include "app/support/runtime.hpp"

namespace kelvane::app {

const std::filesystem::path& CommandContext::current_dir() const {
  if (!cwd) {
    with_context("resolve current working directory", [&] {
      // A context built without a stored failure falls through to the plain error; both get the
      // same outer message.
      if (cwd_failure) std::rethrow_exception(cwd_failure);
      throw Error("the current directory is not known");
    });
  }
  return *cwd;
}

CommandContext process_context(const cli::Cli& cli, const config::AppPaths& paths) {
  CommandContext ctx{.paths = paths,
                     .cli = cli,
                     .env = cli::process_environment(),
                     .out = Output::standard(),
                     .fetch_catalog = hosted_catalog()};
  try {
    ctx.cwd = std::filesystem::current_path();
  } catch (const std::exception&) {
    ctx.cwd_failure = std::current_exception();
  }
  ctx.sessions = store_session_access(paths, ctx.cwd);
  return ctx;
}

}  // namespace kelvane::app
