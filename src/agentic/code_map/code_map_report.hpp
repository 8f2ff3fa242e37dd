#pragma once
// `agentic::CodeMapReport` and its element `agentic::SymbolSummary`: a
// snapshot of what is known about a repository at one moment (its profile,
// a sample of its files, the symbols declared in them, the context handles
// saved for the workspace, the language servers at hand). agentic/code_map
// builds it; it is stored as the payload of a "code_map" artifact and held
// whole in a run report.
//
// JSON form: one field table serves writer and reader. Every field is always
// written (empty lists as []); on reading every key is required, unknown
// keys are skipped, and the first missing key in declaration order fails with
// "missing field `k`". Stored as a JSON value, the keys come out sorted.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.hpp"
#include "json/timestamp_codec.hpp"
#include "time/timestamp.hpp"

namespace kelvane::agentic {

/// One declaration found by the symbol pattern.
struct SymbolSummary {
  /// Display path of the file, the same text as its `files_sampled` entry.
  std::string path;
  /// Line of the declaration, counted from 1.
  std::uint64_t line = 0;
  /// The declared identifier.
  std::string name;
  /// The declaring keyword as written ("fn", "struct", "class", "def" ...).
  std::string kind;

  bool operator==(const SymbolSummary&) const = default;

  static constexpr std::string_view json_name = "SymbolSummary";
  static constexpr auto json_fields() {
    using R = SymbolSummary;
    return json::field_list(json::field("path", &R::path), json::field("line", &R::line),
                            json::field("name", &R::name), json::field("kind", &R::kind));
  }
};

struct CodeMapReport {
  /// "map_" and 32 hex digits.
  std::string id;
  /// The directory that was mapped (the repository root when known).
  std::filesystem::path cwd;
  /// When building began.
  time::Timestamp generated_at{};
  std::string project_kind;
  std::vector<std::string> languages;
  std::vector<std::string> manifests;
  /// The command text of each workflow command of the profile, in order.
  std::vector<std::string> workflow_commands;
  /// Display paths of the sampled files, sorted.
  std::vector<std::string> files_sampled;
  std::vector<SymbolSummary> symbols;
  /// Ids of the context handles saved by sessions in this directory.
  std::vector<std::string> context_handles;
  /// One line on language-server support.
  std::string lsp_status;

  bool operator==(const CodeMapReport&) const = default;

  static constexpr std::string_view json_name = "CodeMapReport";
  static constexpr auto json_fields() {
    using R = CodeMapReport;
    return json::field_list(
        json::field("id", &R::id), json::field("cwd", &R::cwd),
        json::field("generated_at", &R::generated_at, json::TimestampCodec{}),
        json::field("project_kind", &R::project_kind), json::field("languages", &R::languages),
        json::field("manifests", &R::manifests), json::field("workflow_commands", &R::workflow_commands),
        json::field("files_sampled", &R::files_sampled), json::field("symbols", &R::symbols),
        json::field("context_handles", &R::context_handles), json::field("lsp_status", &R::lsp_status));
  }
};

}  // namespace kelvane::agentic
