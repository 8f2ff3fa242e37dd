// The one runner of the shell and git tools: a child in the workspace root,
// through the process runner (standard input from /dev/null, its own process
// group killed at the time limit or on cancellation, this program's secret
// variables removed), with both output streams decoded as they arrive.

#include "tools/shell/command_runner.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "config/runtime_config.hpp"
#include "config/secret_variables.hpp"
#include "error/error.hpp"
#include "process/login_shell.hpp"
#include "process/process.hpp"
#include "text/debug_escape.hpp"
#include "text/unicode.hpp"
#include "tools/shell/command_outcome.hpp"
#include "tools/tool_result.hpp"

namespace kelvane::tools {
namespace {

/// One output stream as the tools keep it: only what the result can show is
/// held, the text up to the limit and the byte after it (enough to find the
/// cut at a character boundary), the decoded length, and whether anything
/// was replaced. The output handler is given the same first limit's worth
/// and nothing after it, since whatever it feeds (the session's record of
/// the output, the live view, a daemon's run events) would otherwise hold
/// the whole stream. A command printing gigabytes costs no more memory than
/// one printing the limit.
class StreamCapture {
 public:
  explicit StreamCapture(std::uint64_t limit)
      : limit_(limit), keep_bytes_(limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1) {}

  /// The text of `bytes` that is complete; a character cut between two
  /// reads is carried over to the next piece.
  std::string decode(std::string_view bytes) { return decoder_.push(bytes); }
  /// True once the limit's worth and the byte after it are kept (and so
  /// also given to the handler): later text is only counted.
  bool full() const { return kept_.size() >= keep_bytes_; }
  /// Counts the text of `bytes` without building it, once `full()`.
  void count(std::string_view bytes) { decoded_bytes_ += decoder_.skip(bytes); }
  /// What is left at the end of the stream (an incomplete character, as
  /// U+FFFD).
  std::string finish() { return decoder_.finish(); }

  void keep(std::string_view text) {
    decoded_bytes_ += text.size();
    if (kept_.size() < keep_bytes_) {
      kept_.append(text.substr(
          0, static_cast<std::size_t>(std::min<std::uint64_t>(keep_bytes_ - kept_.size(), text.size()))));
    }
  }

  /// The part of `text` for the output handler: what is left of the first
  /// `limit` bytes of the stream, cut at a character boundary; nothing once
  /// they were given.
  std::string_view to_forward(std::string_view text) {
    if (forwarded_ >= limit_) return {};
    std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(limit_ - forwarded_, text.size()));
    if (room < text.size()) {
      while (room > 0 && text::is_utf8_continuation(text[room])) --room;
      forwarded_ = limit_;
    } else {
      forwarded_ += room;
    }
    return text.substr(0, room);
  }

  TruncatedText truncated() const {
    TruncatedText t = truncate_utf8(kept_, limit_);
    t.original_bytes = decoded_bytes_;
    return t;
  }
  bool lossy() const { return decoder_.replaced_any(); }

 private:
  std::uint64_t limit_;
  std::uint64_t keep_bytes_;
  std::string kept_;
  std::uint64_t decoded_bytes_ = 0;
  std::uint64_t forwarded_ = 0;
  text::Utf8StreamDecoder decoder_;
};

std::string_view stream_name(process::Stream stream) {
  return stream == process::Stream::Stdout ? "stdout" : "stderr";
}

/// ["-lc", "ls"]: each argument quoted, with quotes, backslashes and
/// control characters escaped.
std::string quoted_list(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    text::append_debug_escaped(out, args[i]);
    out += '"';
  }
  out += ']';
  return out;
}

bool holds_nul(std::string_view program, const std::vector<std::string>& args,
               const std::filesystem::path& root) {
  auto has = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  return has(program) || has(root.native()) || std::any_of(args.begin(), args.end(), has);
}

std::uint64_t whole_ms(std::chrono::steady_clock::duration d) {
  return static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

/// `secs` as a time-out, or none when the clock cannot count that far.
std::optional<std::chrono::milliseconds> timeout_of(std::uint64_t secs) {
  constexpr auto kMaxSecs =
      static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max() / 1000);
  if (secs > kMaxSecs) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(secs) * 1000);
}

/// Runs `command` in `root`; errors describe it by its program and `shown_args`.
CommandOutcome run_in_workspace(const config::RuntimeConfig& config, const std::filesystem::path& root,
                                process::Command command, const std::vector<std::string>& shown_args,
                                const OutputHandler& on_output, std::stop_token stop) {
  const std::string_view program = command.program;
  const auto spawn_context = [&] {
    return fmt::format("spawn '{}' with args {} in {}", program, quoted_list(shown_args),
                       text::utf8_lossy(root.native()));
  };
  if (holds_nul(program, shown_args, root)) {
    throw Error("nul byte found in provided data").context(spawn_context());
  }

  const std::uint64_t limit_secs = std::max<std::uint64_t>(config.command_timeout_secs, 1);
  const std::uint64_t limit_bytes = config.max_tool_output_bytes;
  command.cwd = root;
  command.env_remove = config::secret_variable_names();

  StreamCapture captures[2] = {StreamCapture(limit_bytes), StreamCapture(limit_bytes)};
  const auto forward = [&](process::Stream stream, StreamCapture& capture, std::string_view text) {
    const std::string_view shown = capture.to_forward(text);
    if (on_output && !shown.empty()) on_output(std::string(stream_name(stream)), std::string(shown));
  };
  process::RunOptions options;
  options.timeout = timeout_of(limit_secs);
  // The runner keeps nothing itself: the captures above hold what the
  // result needs, in decoded form.
  options.max_stdout_bytes = 0;
  options.max_stderr_bytes = 0;
  options.on_output = [&](process::Stream stream, std::string_view bytes) {
    StreamCapture& capture = captures[stream == process::Stream::Stdout ? 0 : 1];
    if (capture.full()) {
      capture.count(bytes);
      return;
    }
    std::string text = capture.decode(bytes);
    if (text.empty()) return;  // only part of a character so far
    capture.keep(text);
    forward(stream, capture, text);
  };

  process::Result result;
  try {
    result = process::run(command, options, stop);
  } catch (const Error& e) {
    if (e.find<process::SpawnError>() == nullptr) throw;
    throw Error(e).context(spawn_context());
  }
  if (result.cancelled) throw Error("command cancelled");

  CommandOutcome outcome;
  outcome.duration_ms = whole_ms(result.duration);
  if (result.timed_out) {
    // What was read is dropped; what the handler was given stays given.
    outcome.stderr_text = fmt::format("command timed out after {} seconds", limit_secs);
    outcome.status = "timed out";
    outcome.timed_out = true;
    return outcome;
  }

  for (process::Stream stream : {process::Stream::Stdout, process::Stream::Stderr}) {
    StreamCapture& capture = captures[stream == process::Stream::Stdout ? 0 : 1];
    std::string tail = capture.finish();
    if (tail.empty()) continue;
    capture.keep(tail);
    forward(stream, capture, tail);
  }
  TruncatedText out = captures[0].truncated();
  TruncatedText err = captures[1].truncated();
  outcome.stdout_text = std::move(out.text);
  outcome.stdout_original_bytes = out.original_bytes;
  outcome.stdout_truncated = out.truncated;
  outcome.stdout_lossy_utf8 = captures[0].lossy();
  outcome.stderr_text = std::move(err.text);
  outcome.stderr_original_bytes = err.original_bytes;
  outcome.stderr_truncated = err.truncated;
  outcome.stderr_lossy_utf8 = captures[1].lossy();
  if (result.exit_code) {
    outcome.exit_code = static_cast<std::int32_t>(*result.exit_code);
    outcome.status = fmt::format("exit {} in {} ms", *result.exit_code, outcome.duration_ms);
  } else {
    outcome.status = fmt::format("terminated in {} ms", outcome.duration_ms);
  }
  return outcome;
}

}  // namespace

CommandOutcome run_direct_command(const config::RuntimeConfig& config, const std::filesystem::path& root,
                                  std::string_view program, const std::vector<std::string>& args,
                                  const OutputHandler& on_output, std::stop_token stop) {
  process::Command command;
  command.program = std::string(program);
  command.args = args;
  return run_in_workspace(config, root, std::move(command), args, on_output, std::move(stop));
}

CommandOutcome run_shell_command(const config::RuntimeConfig& config, const std::filesystem::path& root,
                                 std::string_view command, const OutputHandler& on_output,
                                 std::stop_token stop) {
  return run_in_workspace(config, root, process::login_shell_command(config.shell, command),
                          process::login_shell_args(command), on_output, std::move(stop));
}

}  // namespace kelvane::tools
