/*
 * Asks git for the top of a work tree, sends progress events, and shortens text to its first line
 * or to a byte limit.
 */
#include "agentic/agentic.hpp"

#include <utility>
#include <vector>

#include "agentic/workspace/git_command.hpp"
#include "controller/runtime_event.hpp"
#include "text/unicode.hpp"

namespace kelvane::agentic {

std::optional<std::filesystem::path> git_root(const std::filesystem::path& dir, std::stop_token stop) {
  // No git, or a directory name git cannot be given: no repository.
  const auto result = run_git_if_started(dir, {"rev-parse", "--show-toplevel"}, std::move(stop));
  if (!result || !result->success()) return std::nullopt;
  const std::string decoded = text::utf8_lossy(result->out.bytes);
  // `top` is a view into `decoded`, which must therefore stay a named variable. Trimming removes
  // the newline git prints after the path.
  const std::string_view top = text::trim(decoded);
  if (top.empty()) return std::nullopt;
  return std::filesystem::path(std::string(top));
}

void emit_progress(const std::optional<controller::RuntimeEventSender>& events,
                   const session::ExecutionTrace& trace, std::string_view milestone,
                   std::string_view message) {
  if (!events) return;
  controller::RuntimeEvent::Progress progress;
  progress.status = std::string(kProgressStatus);
  progress.milestone = std::string(milestone);
  progress.message = std::string(message);
  progress.trace = trace;
  events->send(controller::RuntimeEvent(std::move(progress)));
}

std::string first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.size() < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(text::trim(line));
}

std::string truncate(std::string_view text, std::uint64_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // `text[cut]` is the first byte left out; while it is a continuation byte, the cut lies inside a
  // character and moves back. "aé" has 3 bytes: with a limit of 2, `cut` goes from 2 to 1 and the
  // result is "a...".
  std::size_t cut = static_cast<std::size_t>(max_bytes);
  while (cut > 0 && text::is_utf8_continuation(text[cut])) --cut;
  std::string out(text.substr(0, cut));
  out += "...";
  return out;
}

}  // namespace kelvane::agentic
