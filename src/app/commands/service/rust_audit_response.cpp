/*
 * Handles a service answer in two separate steps: one stores it as an artifact, the other prints
 * it and may then patch the working tree. Text fields are read through one helper that treats a
 * member of another type like an absent one, and its callers choose what to use instead. Applying
 * picks one patch, puts it in a scratch file and runs git on it twice. Printing comes before
 * applying, so the answer is shown even when the patch is refused or fails.
 */
#include "app/commands/service/rust_audit_response.hpp"

#include <optional>
#include <string>

#include "app/support/captured_command.hpp"
#include "app/support/local_state.hpp"
#include "app/support/scratch_file.hpp"
#include "json/data.hpp"
#include "json/nlohmann_bridge.hpp"
#include "json/pretty.hpp"
#include "repo_profile/profile_store.hpp"
#include "state/artifact_store.hpp"
#include "state/local_state.hpp"
#include "text/unicode.hpp"
#include "time/timestamp.hpp"

namespace kelvane::app {
namespace {

// The member `key` of the answer when it is a string.
std::optional<std::string> answer_text(const nlohmann::json& answer, const char* key) {
  const std::string* text = kelvane::json::string_member(answer, key);
  if (text == nullptr) return std::nullopt;
  return *text;
}

// Absent and whitespace-only text count alike, so a patch of just a line break is treated as no
// patch.
bool is_blank(const std::optional<std::string>& text) { return !text || text::trim(*text).empty(); }

struct ChosenPatch {
  std::string text;
  const char* applied_message;
};

// The text is returned as received, not trimmed. A blank repair patch gives way to the suggested
// one, and an absent status counts as "unknown", which refuses a repair patch. Example: status
// "failed" with both patches present throws, since the repair patch is looked at first.
ChosenPatch choose_patch(const nlohmann::json& answer) {
  const std::string status = answer_text(answer, "status").value_or("unknown");
  std::optional<std::string> patch = answer_text(answer, "repair_patch");
  if (!is_blank(patch)) {
    // A repair patch is only trusted once the service says it is ready; a
    // suggested patch is never used in its place.
    if (status != "patch_ready") {
      throw Error("refusing to apply Rust repair patch unless response status is patch_ready; got " + status);
    }
    return {std::move(*patch), "Applied Rust repair patch.\n"};
  }
  patch = answer_text(answer, "suggested_patch");
  if (!is_blank(patch)) return {std::move(*patch), "Applied Rust suggested patch.\n"};
  throw Error("response did not include a repair_patch or suggested_patch");
}

// Because of -C, git changes to root before it opens the patch, so a relative patch path would be
// looked up under root.
void git_apply(const std::filesystem::path& root, const std::filesystem::path& patch, bool check_only) {
  std::vector<std::string> args = {"-C", root.string(), "apply"};
  if (check_only) args.emplace_back("--check");
  args.push_back(patch.string());
  const process::Result result = run_captured("git", std::move(args), "run git apply");
  if (!result.success()) throw captured_failure(check_only ? "git apply --check" : "git apply", result);
}

}  // namespace

void record_rust_report(const config::AppPaths& paths, std::string_view label, const nlohmann::json& answer) {
  const state::LocalState state = local_state(paths);
  const std::string status = answer_text(answer, "status").value_or("queued");
  const std::string job_id = answer_text(answer, "job_id").value_or("unknown");
  // Holds the entire answer under "response", so fields not copied out here are kept as well.
  const kelvane::json::Data payload =
      kelvane::json::to_data(kelvane::json::Object{{"endpoint", std::string(label)},
                                                   {"job_id", job_id},
                                                   {"recorded_at", time::format_rfc3339(time::now_utc())},
                                                   {"response", kelvane::json::from_nlohmann(answer)},
                                                   {"status", status}});
  state.artifacts().record_agentic_artifact("rust_audit_report", job_id,
                                            "Rust " + std::string(label) + " " + status, payload);
}

void print_or_apply_rust_response(const CommandContext& ctx, const nlohmann::json& answer, bool json,
                                  bool apply) {
  if (json) {
    ctx.out.print_outside(kelvane::json::pretty_from_compact(kelvane::json::dump_compact(answer)) + "\n");
  } else {
    // An absent job id prints as empty text here, unlike the "unknown" of the stored report.
    std::string text = answer_text(answer, "status").value_or("queued") + " " +
                       answer_text(answer, "job_id").value_or("") + "\n";
    if (const auto summary = answer_text(answer, "summary")) text += *summary + "\n";
    if (const auto risk = answer_text(answer, "risk")) text += "Risk: " + *risk + "\n";
    ctx.out.print_outside(text);
  }
  if (!apply) return;

  const ChosenPatch patch = choose_patch(answer);
  const std::filesystem::path root = repo_profile::repo_root(ctx.current_dir());
  {
    // Lives through both git runs, which open it by path; the block ends its life before the
    // success message.
    const ScratchFile patch_file("kelvane-rust-", ".patch", patch.text);
    // The check leaves the tree alone, and `git apply` itself changes
    // nothing unless every hunk applies.
    git_apply(root, patch_file.path(), true);
    // Reached only if the check passed, as a failed check throws.
    git_apply(root, patch_file.path(), false);
  }
  ctx.out.print(patch.applied_message);
}

}  // namespace kelvane::app
