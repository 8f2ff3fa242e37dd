#pragma once
// The request bodies of the hosted Rust services: `audit` and `repair`
// (one body, told apart by "repair"."enabled") and `ci-diagnose`. Every
// option is checked before the repository snapshot is taken, so a bad
// option fails before any child process runs. Bodies are held JSON values,
// whose objects keep their members in ascending key order at every level.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/support/command_context.hpp"
#include "cli/args.hpp"
#include "json/data.hpp"

namespace kelvane::app {

inline constexpr std::string_view kModelPolicies[] = {"auto", "small_only", "large_review"};
inline constexpr std::string_view kNodeTrustPolicies[] = {"any_capable", "trusted_only", "first_party_only"};
inline constexpr std::string_view kCargoCachePolicies[] = {"isolated", "shared_cache"};
inline constexpr std::string_view kRustChecks[] = {"fmt", "cargo_check", "cargo_test", "clippy"};

/// `value` without surrounding white space when it is exactly one of
/// `allowed`. Throws "<label> must not be empty" or "<label> must be one of
/// a, b, c; got '<value>'".
std::string normalized_rust_choice(std::string_view label, std::string_view value,
                                   std::span<const std::string_view> allowed);

/// The checks to request: "cargo_check" when none were given, else the
/// given names trimmed, blanks skipped, order and repeats kept. Throws
/// "unsupported Rust check '<name>'; ..." or, when every entry was blank,
/// "--checks did not include any non-empty Rust check names".
std::vector<std::string> normalized_rust_checks(const std::vector<std::string>& checks);

/// The checked options of an `audit` or `repair` request.
struct RustAuditOptions {
  std::vector<std::string> checks;
  std::string model_policy;
  std::string node_trust_policy;
  std::string cargo_cache_policy;
};

/// Checks the options in the order the user reads them: checks, then the
/// model, node-trust and cargo-cache policies. The first failure is thrown.
RustAuditOptions validated_rust_audit_options(const cli::RustAuditCliArgs& args);

/// The `audit` / `repair` body from checked options and the snapshot.
kelvane::json::Data rust_audit_body(const cli::RustAuditCliArgs& args, const RustAuditOptions& options,
                                    bool repair, std::string archive_base64, std::string diff);

/// The whole `audit` (`repair` false) or `repair` body: options checked,
/// then the archive and the diff of the repository holding the current
/// directory.
kelvane::json::Data build_rust_audit_payload(const cli::RustAuditCliArgs& args, bool repair,
                                             const CommandContext& ctx);

/// The checked options of a `ci-diagnose` request.
struct RustCiOptions {
  std::string command;  ///< trimmed
  std::string model_policy;
};

/// Throws "--command must not be empty" or the model policy's error.
RustCiOptions validated_rust_ci_options(const cli::RustCiDiagnoseCliArgs& args);

/// The `ci-diagnose` body from checked options, the snapshot and the log.
kelvane::json::Data rust_ci_body(const cli::RustCiDiagnoseCliArgs& args, const RustCiOptions& options,
                                 std::string archive_base64, std::string ci_log);

/// The whole `ci-diagnose` body: options checked, the archive built, then
/// the log read (context "read CI log <path>").
kelvane::json::Data build_rust_ci_payload(const cli::RustCiDiagnoseCliArgs& args, const CommandContext& ctx);

}  // namespace kelvane::app
