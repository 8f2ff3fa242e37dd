/*
 * Builds the JSON bodies sent to the hosted Rust services out of command line options and a
 * snapshot of the repository. Each build function runs in three stages: validate the options into
 * a small struct, gather the archive and the diff or log, then hand everything to a body function
 * that does no reading of its own. The validated struct, not the raw arguments, supplies the
 * normalized values to the body.
 */
#include "app/commands/service/rust_audit_request.hpp"

#include <fmt/format.h>

#include <utility>

#include "app/support/repo_snapshot.hpp"
#include "fs/read_file.hpp"
#include "json/data.hpp"
#include "json/nlohmann_bridge.hpp"
#include "json/value.hpp"
#include "repo_profile/profile_store.hpp"
#include "text/unicode.hpp"
#include "text/words.hpp"

namespace kelvane::app {
namespace {

// Compares exactly, with no case folding: "Auto" does not match "auto".
bool is_allowed_choice(std::string_view value, std::span<const std::string_view> allowed) {
  for (std::string_view candidate : allowed) {
    if (value == candidate) return true;
  }
  return false;
}

// The bodies are built as plain values and handed to the library once, so
// this file instantiates none of its constructors.
json::Value rust_text(std::string_view text) { return json::Value(std::string(text)); }

json::Value rust_texts(const std::vector<std::string>& items) {
  json::Array out;
  out.reserve(items.size());
  for (const std::string& item : items) out.emplace_back(item);
  return json::Value(std::move(out));
}

// The archive can be large, so it is taken by value and moved on instead of copied; callers pass
// it with std::move.
json::Value repo_member(std::string archive_base64, std::string base_ref, const std::string& visibility) {
  return json::Object{{"archive_base64", std::move(archive_base64)},
                      {"base_ref", std::move(base_ref)},
                      {"type", rust_text("tarball")},
                      {"visibility", visibility}};
}

std::filesystem::path snapshot_root(const CommandContext& ctx) {
  return repo_profile::repo_root(ctx.current_dir());
}

}  // namespace

std::string normalized_rust_choice(std::string_view label, std::string_view value,
                                   std::span<const std::string_view> allowed) {
  // A view into the caller's value; the copy made on return is what outlives it.
  const std::string_view trimmed = text::trim(value);
  if (trimmed.empty()) throw Error(fmt::format("{} must not be empty", label));
  // With the value " small_only " the comparison sees "small_only" and passes for the model
  // policies, while "small" throws and the message lists the allowed names.
  if (!is_allowed_choice(trimmed, allowed)) {
    throw Error(fmt::format("{} must be one of {}; got '{}'", label, text::join(allowed, ", "), trimmed));
  }
  return std::string(trimmed);
}

std::vector<std::string> normalized_rust_checks(const std::vector<std::string>& checks) {
  // No list at all means the default, whereas a list of only blanks is an error further down: {}
  // gives cargo_check, {" "} throws.
  if (checks.empty()) return {"cargo_check"};
  std::vector<std::string> kept;
  for (const std::string& entry : checks) {
    const std::string_view name = text::trim(entry);
    // Blank entries are passed over without an error, so {"fmt", "", " clippy "} yields fmt and
    // clippy.
    if (name.empty()) continue;
    if (!is_allowed_choice(name, kRustChecks)) {
      throw Error(fmt::format("unsupported Rust check '{}'; allowed checks are {}", name,
                              text::join(kRustChecks, ", ")));
    }
    kept.emplace_back(name);
  }
  if (kept.empty()) throw Error("--checks did not include any non-empty Rust check names");
  return kept;
}

RustAuditOptions validated_rust_audit_options(const cli::RustAuditCliArgs& args) {
  RustAuditOptions options;
  options.checks = normalized_rust_checks(args.checks);
  options.model_policy = normalized_rust_choice("--model-policy", args.model_policy, kModelPolicies);
  options.node_trust_policy =
      normalized_rust_choice("--node-trust-policy", args.node_trust_policy, kNodeTrustPolicies);
  options.cargo_cache_policy =
      normalized_rust_choice("--cargo-cache-policy", args.cargo_cache_policy, kCargoCachePolicies);
  return options;
}

// Only the checks, the three policies, the two lockfile switches, the repair flag, the diff and
// the repo member vary; the rest of the body is the same for every request. The repair limits are
// sent for an audit as well, with "enabled" false.
json::Data rust_audit_body(const cli::RustAuditCliArgs& args, const RustAuditOptions& options, bool repair,
                           std::string archive_base64, std::string diff) {
  json::Array focus;
  for (const char* area : {"correctness", "async", "unsafe", "security", "performance", "public_api"}) {
    focus.push_back(rust_text(area));
  }
  // The archive and the diff are moved into the body, so neither parameter may be read after this
  // statement. Without a base the body names HEAD as base_ref.
  json::Object body{
      {"cargo",
       json::Object{{"features", json::Array{}}, {"no_default_features", false}, {"workspace", true}}},
      {"checks", rust_texts(options.checks)},
      {"diff", std::move(diff)},
      {"options", json::Object{{"cargo_cache_policy", options.cargo_cache_policy},
                               {"cargo_locked", args.locked},
                               {"network", rust_text("disabled")},
                               {"node_trust_policy", options.node_trust_policy},
                               {"report_dependency_diff", true},
                               {"require_lockfile", args.require_lockfile},
                               {"return_diff_context", false},
                               {"return_logs", true},
                               {"sandbox_profile", rust_text("best_effort")}}},
      {"repair", json::Object{{"allow_new_dependencies", false},
                              {"allow_public_api_changes", false},
                              {"enabled", repair},
                              {"max_attempts", 3},
                              {"strategy", rust_text("minimal_patch")}}},
      {"repo", repo_member(std::move(archive_base64), args.base.value_or("HEAD"), args.repo_visibility)},
      {"review", json::Object{{"focus", std::move(focus)}, {"model_policy", options.model_policy}}}};
  return json::to_data(json::Value(std::move(body)));
}

json::Data build_rust_audit_payload(const cli::RustAuditCliArgs& args, bool repair,
                                    const CommandContext& ctx) {
  const RustAuditOptions options = validated_rust_audit_options(args);
  const std::filesystem::path root = snapshot_root(ctx);
  std::string archive = repo_archive_base64(root);
  // The base is passed on as the optional it is; the HEAD default is filled in only by the body.
  std::string diff = git_diff_for_rust(root, args.staged, args.base);
  return rust_audit_body(args, options, repair, std::move(archive), std::move(diff));
}

RustCiOptions validated_rust_ci_options(const cli::RustCiDiagnoseCliArgs& args) {
  RustCiOptions options;
  // Trimmed before the test, so a command of blanks alone counts as empty. Blanks inside it stay:
  // " cargo test " becomes "cargo test".
  options.command = std::string(text::trim(args.command));
  if (options.command.empty()) throw Error("--command must not be empty");
  options.model_policy = normalized_rust_choice("--model-policy", args.model_policy, kModelPolicies);
  return options;
}

json::Data rust_ci_body(const cli::RustCiDiagnoseCliArgs& args, const RustCiOptions& options,
                        std::string archive_base64, std::string ci_log) {
  // The base_ref is fixed to HEAD here, as no base is taken from this command's options.
  json::Object body{{"ci_log", std::move(ci_log)},
                    {"failed_command", options.command},
                    {"options", json::Object{{"max_attempts", 2},
                                             {"model_policy", options.model_policy},
                                             {"propose_patch", args.propose_patch}}},
                    {"repo", repo_member(std::move(archive_base64), "HEAD", args.repo_visibility)}};
  return json::to_data(json::Value(std::move(body)));
}

json::Data build_rust_ci_payload(const cli::RustCiDiagnoseCliArgs& args, const CommandContext& ctx) {
  const RustCiOptions options = validated_rust_ci_options(args);
  std::string archive = repo_archive_base64(snapshot_root(ctx));
  std::string log = with_context([&] { return "read CI log " + args.log.string(); },
                                 [&] { return fs::read_utf8_file(args.log); });
  // Both strings are moved, as the archive and the log can be large and are not needed here again.
  return rust_ci_body(args, options, std::move(archive), std::move(log));
}

}  // namespace kelvane::app
