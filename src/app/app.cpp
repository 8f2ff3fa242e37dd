#include "app/app.hpp"

#include <exception>
#include <variant>

#include "app/dispatch.hpp"
#include "app/error_report.hpp"
#include "app/fault_handler.hpp"
#include "app/output.hpp"
#include "cli/commands.hpp"
#include "config/app_paths.hpp"
#include "config/runtime_config.hpp"
#include "error/error.hpp"
#include "log/log.hpp"
#include "process/process_signals.hpp"

namespace kelvane::app {
namespace {

void set_up_logging() {
  log::init_stdout(log::Filter::parse(log::filter_text_from_env()), log::stdout_color());
}

// Help, version and usage errors: the parser's text and status.
int answer_exit_request(const cli::ExitRequest& request) {
  if (request.stream == cli::OutputStream::Stdout) {
    (void)write_stdout(request.text);
  } else {
    write_stderr(request.text);
  }
  return request.status;
}

}  // namespace

int run(const std::vector<std::string>& args, const UpperHooks& hooks) {
  // `kelvane --version` is what scripts and shells ask most often: answered
  // before the command tree is built, with the same text the parser gives
  // for a version flag in first place.
  if (!args.empty() && (args.front() == "--version" || args.front() == "-V")) {
    (void)write_stdout(cli::version_text());
    return 0;
  }
  set_up_logging();

  const cli::EnvLookup env = cli::process_environment();
  const config::ComputedDefaults defaults = config::ComputedDefaults::of_process();
  cli::CliParse parsed = cli::Cli::parse(args, env, defaults);
  if (const auto* exit = std::get_if<cli::ExitRequest>(&parsed)) return answer_exit_request(*exit);
  cli::Cli& cli = std::get<cli::Cli>(parsed);

  cli.apply_environment_aliases(env, defaults.api_base_url);

  const config::AppPaths paths = config::app_paths();

  return dispatch(cli, paths, hooks);
}

int main_entry(int argc, char** argv, const UpperHooks& hooks) {
  install_fault_handler();
  // A reader that goes away must show up as a failed write, not kill us.
  process::ignore_broken_pipe();

  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  try {
    return run(args, hooks);
  } catch (const std::exception&) {
    // An `Error` or a library's exception is a failed command; a `Panic`
    // or anything stranger is a fault and goes on to the fault handler.
    const Error error = current_exception_as_error();
    if (error.find<StdoutClosed>() != nullptr) return 0;
    report_error(error);
    return 1;
  }
}

}  // namespace kelvane::app
