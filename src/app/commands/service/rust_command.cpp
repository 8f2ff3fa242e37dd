/*
 * Maps each subcommand to an endpoint and a body, then sends them all down one shared path: post,
 * record, print and perhaps apply. The visitor is a single generic lambda, so each alternative
 * must offer args with json and apply fields. Recording precedes printing and applying, so a patch
 * that fails to apply still leaves a stored report.
 */
#include "app/commands/service/rust_command.hpp"

#include <nlohmann/json.hpp>

#include <string_view>
#include <type_traits>
#include <variant>

#include "app/commands/service/rust_audit_request.hpp"
#include "app/commands/service/rust_audit_response.hpp"
#include "app/support/runtime.hpp"
#include "client/openai_client.hpp"

namespace kelvane::app {
namespace {

struct RustEndpoint {
  std::string_view path;
  std::string_view label;
};

}  // namespace

void rust_command(const CommandContext& ctx, const cli::RustArgs& args) {
  // Without a configured key or model the local placeholders are sent; the
  // service answers for itself.
  const client::OpenAiClient client(local_runtime(ctx.paths, ctx.cli).settings);
  std::visit(
      [&](const auto& sub) {
        using T = std::decay_t<decltype(sub)>;
        RustEndpoint endpoint;
        json::Data body;
        bool apply = sub.args.apply;
        if constexpr (std::is_same_v<T, cli::RustCommands::Audit>) {
          endpoint = {"/v1/rust/audit", "audit"};
          body = build_rust_audit_payload(sub.args, false, ctx);
          // `audit` shares its options with `repair` but only reports.
          apply = false;
        } else if constexpr (std::is_same_v<T, cli::RustCommands::Repair>) {
          endpoint = {"/v1/rust/audit-repair", "repair"};
          body = build_rust_audit_payload(sub.args, true, ctx);
        } else {
          // Makes a new subcommand fail to compile instead of being sent as ci-diagnose.
          static_assert(std::is_same_v<T, cli::RustCommands::CiDiagnose>);
          endpoint = {"/v1/rust/ci-diagnose", "ci-diagnose"};
          body = build_rust_ci_payload(sub.args, ctx);
        }
        // Each branch above has filled the body by now. An exception from the request skips both
        // the record and the print.
        const nlohmann::json answer = client.post_json_value(endpoint.path, *body);
        body = json::Data();  // the archive is no longer needed
        record_rust_report(ctx.paths, endpoint.label, answer);
        print_or_apply_rust_response(ctx, answer, sub.args.json, apply);
      },
      args.command.value);
}

}  // namespace kelvane::app
