#pragma once
// What the `rust` sub-commands do with the hosted service's answer: keep it
// as a "rust_audit_report" artifact in the state database, print it, and,
// when asked, apply the patch it carries to the working tree with
// `git apply` (checked first, so a patch that does not apply leaves the
// tree as it was).

#include <nlohmann/json_fwd.hpp>

#include <string_view>

#include "app/support/command_context.hpp"
#include "config/app_paths.hpp"

namespace kelvane::app {

/// Stores the answer of the `label` endpoint ("audit", "repair",
/// "ci-diagnose") as an artifact: scope its "job_id" (else "unknown"),
/// title "Rust <label> <status>" (status else "queued").
void record_rust_report(const config::AppPaths& paths, std::string_view label, const nlohmann::json& answer);

/// Prints the answer (pretty JSON with `json`, else its status, job id,
/// summary and risk); with `apply`, then applies its repair patch (only
/// when the status is "patch_ready") or else its suggested patch to the
/// repository holding the current directory.
void print_or_apply_rust_response(const CommandContext& ctx, const nlohmann::json& answer, bool json,
                                  bool apply);

}  // namespace kelvane::app
