#pragma once
// The outcome of one tool call. A failing tool never fails the turn: it
// yields a result with `ok` false and details telling the model what went
// wrong. `content` is built once, when the result is made, and is both what
// the model reads and what the session keeps.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tools/details.hpp"

namespace kelvane::tools {

struct ToolRunResult {
  bool ok = false;
  /// One line.
  std::string summary;
  /// Pretty JSON of {"details", "ok", "summary", "tool"}.
  std::string content;
};

/// Details are free-form JSON whose objects keep their keys sorted, so the
/// text lists every object's keys in ascending byte order. A text longer
/// than the history keeps is written verdict first instead, so that its
/// cut still says whether the call worked: "ok", "summary" and "tool", then
/// "details" with its "error" and "hint" first, its short members (numbers,
/// flags, texts of up to 256 bytes) next and its lists, objects and long
/// texts last (each group, and everything nested, in ascending byte order).
ToolRunResult success_result(std::string_view tool_name, std::string_view summary, Details details);
ToolRunResult failure_result(std::string_view tool_name, std::string_view summary, Details details);

/// Appended after a cut; not counted against the budget.
inline constexpr std::string_view kTruncationMarker = "\n\xE2\x80\xA6[truncated]";

struct TruncatedText {
  std::string text;
  /// The byte length of the input.
  std::uint64_t original_bytes = 0;
  bool truncated = false;
};

/// `text` whole when it fits `max_bytes`; otherwise its longest prefix ending
/// on a character boundary within the budget, followed by the marker.
TruncatedText truncate_utf8(std::string_view text, std::uint64_t max_bytes);

/// The pretty JSON text of a free-form value as results write it: two-space
/// indentation, text outside ASCII unescaped, invalid UTF-8 replaced.
std::string pretty_json(const nlohmann::json& value);

}  // namespace kelvane::tools
