#pragma once
// The argument records of the workspace tools, read strictly from the JSON
// text of a call: keys exact, undeclared keys skipped, a declared key twice
// refused, integers only as plain non-negative JSON integers, the array form
// positional. The records are what is enforced; the schemas offered to the
// model are only advice.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "error/error.hpp"
#include "json/record.hpp"

namespace kelvane::tools {

struct ReadFileArgs {
  std::string path;
  std::optional<std::uint64_t> start_line;
  std::optional<std::uint64_t> end_line;

  static constexpr std::string_view json_name = "ReadFileArgs";
  static constexpr auto json_fields() {
    using R = ReadFileArgs;
    return json::field_list(json::field("path", &R::path), json::field("start_line", &R::start_line),
                            json::field("end_line", &R::end_line));
  }
};

struct ListFilesArgs {
  std::optional<std::string> path;
  std::optional<std::uint64_t> limit;

  static constexpr std::string_view json_name = "ListFilesArgs";
  static constexpr auto json_fields() {
    using R = ListFilesArgs;
    return json::field_list(json::field("path", &R::path), json::field("limit", &R::limit));
  }
};

struct SearchArgs {
  std::string pattern;
  std::optional<std::string> path;
  std::optional<std::uint64_t> limit;

  static constexpr std::string_view json_name = "SearchArgs";
  static constexpr auto json_fields() {
    using R = SearchArgs;
    return json::field_list(json::field("pattern", &R::pattern), json::field("path", &R::path),
                            json::field("limit", &R::limit));
  }
};

struct GitDiffArgs {
  std::optional<std::string> path;

  static constexpr std::string_view json_name = "GitDiffArgs";
  static constexpr auto json_fields() { return json::field_list(json::field("path", &GitDiffArgs::path)); }
};

struct WriteFileArgs {
  std::string path;
  std::string content;

  static constexpr std::string_view json_name = "WriteFileArgs";
  static constexpr auto json_fields() {
    using R = WriteFileArgs;
    return json::field_list(json::field("path", &R::path), json::field("content", &R::content));
  }
};

struct ApplyPatchArgs {
  std::string path;
  std::string patch;
  std::optional<std::uint64_t> expected_mtime_secs;

  static constexpr std::string_view json_name = "ApplyPatchArgs";
  static constexpr auto json_fields() {
    using R = ApplyPatchArgs;
    return json::field_list(json::field("path", &R::path), json::field("patch", &R::patch),
                            json::field("expected_mtime_secs", &R::expected_mtime_secs));
  }
};

struct ApplyMultiPatchArgs {
  std::vector<ApplyPatchArgs> patches;

  static constexpr std::string_view json_name = "ApplyMultiPatchArgs";
  static constexpr auto json_fields() {
    return json::field_list(json::field("patches", &ApplyMultiPatchArgs::patches));
  }
};

struct DeleteFileArgs {
  std::string path;

  static constexpr std::string_view json_name = "DeleteFileArgs";
  static constexpr auto json_fields() { return json::field_list(json::field("path", &DeleteFileArgs::path)); }
};

struct CreateDirArgs {
  std::string path;

  static constexpr std::string_view json_name = "CreateDirArgs";
  static constexpr auto json_fields() { return json::field_list(json::field("path", &CreateDirArgs::path)); }
};

struct RenameFileArgs {
  std::string from;
  std::string to;

  static constexpr std::string_view json_name = "RenameFileArgs";
  static constexpr auto json_fields() {
    using R = RenameFileArgs;
    return json::field_list(json::field("from", &R::from), json::field("to", &R::to));
  }
};

struct BashArgs {
  std::string command;
  std::optional<std::string> description;

  static constexpr std::string_view json_name = "BashArgs";
  static constexpr auto json_fields() {
    using R = BashArgs;
    return json::field_list(json::field("command", &R::command), json::field("description", &R::description));
  }
};

/// Reads a tool's record from its argument text. A text that cannot be read
/// fails with "parse {tool} arguments: {text}" (the text byte for byte); the
/// reader's own fault is kept below it as the cause, out of the model's view.
template <class R>
R read_tool_args(std::string_view tool_name, std::string_view arguments) {
  return with_context(
      [&] { return "parse " + std::string(tool_name) + " arguments: " + std::string(arguments); },
      [&] { return json::read_record<R>(arguments); });
}

}  // namespace kelvane::tools
