#include "repo_profile/verification_runner.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <limits>

#include "config/secret_variables.hpp"
#include "error/error.hpp"
#include "process/login_shell.hpp"
#include "process/process.hpp"
#include "repo_profile/verification_commands.hpp"
#include "text/unicode.hpp"
#include "time/timestamp.hpp"

namespace kelvane::repo_profile {
namespace {

// A deadline the clock cannot hold becomes thirty 365-day years, which in
// effect is none.
constexpr std::uint64_t kFallbackTimeoutSecs = 946'080'000;

std::chrono::milliseconds timeout_for(std::uint64_t secs) {
  constexpr auto kMaxSecs =
      static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000'000) / 2;
  if (secs > kMaxSecs) secs = kFallbackTimeoutSecs;
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(secs) * 1000);
}

// Bytes of a stream to keep so that the cut summary is exactly what the
// whole stream would give: the decoded text's first `half` bytes (and the
// byte after them, which decides the cut) depend only on the raw bytes up to
// three further bytes, the longest lookahead of a UTF-8 character.
std::size_t bytes_to_keep(std::uint64_t half) {
  constexpr std::uint64_t kLookahead = 4;
  if (half > std::numeric_limits<std::size_t>::max() - kLookahead) return process::kUnlimited;
  return static_cast<std::size_t>(half + kLookahead);
}

std::string failure_text(const Error& e) {
  if (const auto* os = e.find<OsErrorMarker>()) {
    return fmt::format("{} (os error {})", std::strerror(os->errnum), os->errnum);
  }
  return e.root_cause();
}

}  // namespace

VerificationRun run_verification_command(const std::filesystem::path& repo_root, std::string_view shell,
                                         const WorkflowCommand& command, std::uint64_t timeout_secs,
                                         std::uint64_t max_output_bytes,
                                         std::optional<std::uint32_t> source_profile_version,
                                         std::stop_token stop) {
  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t half = max_output_bytes / 2;

  process::Command child = process::login_shell_command(shell, command.command);
  child.cwd = repo_root / command.working_dir;
  child.env_remove = config::secret_variable_names();
  process::RunOptions options;
  options.timeout = timeout_for(timeout_secs);
  options.max_stdout_bytes = bytes_to_keep(half);
  options.max_stderr_bytes = bytes_to_keep(half);

  VerificationRun run;
  run.command = command.command;
  run.working_dir = command.working_dir;
  run.category = command.category;
  run.source_profile_version = source_profile_version;

  std::string out_text;
  std::string err_text;
  try {
    const process::Result result = process::run(child, options, stop);
    if (result.timed_out) {
      err_text = fmt::format("command timed out after {}s", timeout_secs);
    } else if (result.cancelled) {
      err_text = "command cancelled";
    } else {
      run.success = result.exit_code == 0;
      if (result.exit_code) run.exit_code = static_cast<std::int32_t>(*result.exit_code);
      out_text = text::utf8_lossy(result.out.bytes);
      err_text = text::utf8_lossy(result.err.bytes);
    }
  } catch (const Error& e) {
    err_text = failure_text(e);
  } catch (const std::exception& e) {
    err_text = e.what();
  }

  const auto elapsed = std::chrono::steady_clock::now() - start;
  run.duration_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  const auto limit =
      static_cast<std::size_t>(std::min<std::uint64_t>(half, std::numeric_limits<std::size_t>::max()));
  run.stdout_summary = truncate_bytes(out_text, limit);
  run.stderr_summary = truncate_bytes(err_text, limit);
  run.at = time::now_utc();
  return run;
}

}  // namespace kelvane::repo_profile
