#pragma once
// What a context handle holds. The handle metadata stores it as "kind"; the
// producer of a context_handle_created event writes its name as plain text.

#include <array>
#include <string_view>

#include "enums/enum_names.hpp"

namespace kelvane::context {

enum class ContextHandleKind {
  File,
  FileSpan,
  FileSet,
  SearchResults,
  GitDiff,
  CommandOutput,
  SessionSummary,
};

}  // namespace kelvane::context

template <>
struct kelvane::enums::EnumNames<kelvane::context::ContextHandleKind> {
  static constexpr std::array<std::string_view, 7> names{
      "file", "file_span", "file_set", "search_results", "git_diff", "command_output", "session_summary"};
};
