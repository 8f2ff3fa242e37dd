/*
 * Decides whether the configured model can start a turn. The preflight loads the catalogue, stops
 * early when an unlisted model may be kept, and otherwise runs the check, which returns quietly or
 * throws one finished message. The check looks the model up in the public part of the catalogue
 * and draws its suggestions from that same list, so it never suggests an id that is not public.
 */
#include "controller/model_readiness.hpp"

#include <fmt/core.h>

#include <optional>
#include <string>
#include <system_error>

#include "client/openai_client.hpp"
#include "client/service_catalog.hpp"
#include "error/error.hpp"
#include "fs/path_components.hpp"
#include "model_catalog/model_catalog.hpp"
#include "model_catalog/select_model.hpp"
#include "text/words.hpp"

namespace kelvane::controller {
namespace {

std::string join_ids(const std::vector<std::string>& ids) { return text::join(ids, ", "); }

Error not_published(std::string_view model, std::string_view api_base_url, std::string_view detail) {
  return Error(
      fmt::format("Kelvane could not start this turn because model '{}' is not currently published by "
                  "/v1/models at {}. {} "
                  "Run `kelvane models` to inspect the current catalog.",
                  model, api_base_url, detail));
}

/// The first `scripts/kelvane-local.sh` that is a regular file (a link to
/// one counts), looking in `workspace` and then each directory above it.
std::optional<std::filesystem::path> repo_local_fallback(const std::filesystem::path& workspace) {
  // Walks upward until there is no parent left: for /a/b it tries /a/b/scripts/kelvane-local.sh,
  // then /a/scripts/kelvane-local.sh, and so on. The nearest script wins.
  std::optional<std::filesystem::path> dir = workspace;
  while (dir) {
    std::filesystem::path candidate = *dir / "scripts" / "kelvane-local.sh";
    // With an error code, a candidate that cannot be examined counts as absent, so a file system
    // error cannot replace the refusal being written.
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    dir = fs::parent_path(dir->native());
  }
  return std::nullopt;
}

}  // namespace

std::vector<protocol::ModelSummary> load_readiness_catalog(const client::OpenAiClient& client,
                                                           std::stop_token stop) {
  return client.service_catalog(std::move(stop)).models;
}

void ensure_model_catalog_supports_prompt(std::string_view model,
                                          std::span<const protocol::ModelSummary> catalogue,
                                          std::string_view api_base_url,
                                          const std::filesystem::path& workspace) {
  const std::vector<model_catalog::ModelRef> published = model_catalog::public_models(catalogue);
  // Handled apart from the unlisted case below, whose message would otherwise end in an empty list
  // of ids.
  if (published.empty())
    throw not_published(model, api_base_url, "No public models are currently advertised.");

  // Points into `published`, which therefore must stay alive and unchanged until the message is
  // complete.
  const protocol::ModelSummary* selected = nullptr;
  std::vector<std::string> public_ids;
  for (const protocol::ModelSummary& entry : published) {
    // The first entry with the id wins when there are duplicates. The loop still runs to the end,
    // because the refusal below needs all the ids.
    if (!selected && entry.id == model) selected = &entry;
    public_ids.push_back(entry.id);
  }
  if (!selected) {
    throw not_published(model, api_base_url,
                        fmt::format("Advertised public models: {}.", join_ids(public_ids)));
  }
  // Only tool capability is asked of the selected model; the stricter-sounding runnable test is
  // used just for picking alternatives.
  if (model_catalog::model_is_tool_capable(*selected)) return;

  std::string message = fmt::format(
      "Kelvane could not start this turn because model '{}' is published by /v1/models at {}, but it does "
      "not "
      "currently advertise the chat+tool capabilities Kelvane needs.",
      selected->id, api_base_url);
  std::vector<std::string> runnable;
  for (const protocol::ModelSummary& entry : published) {
    // Compares ids rather than addresses, so a duplicate entry of the refused model is not offered
    // as its own replacement.
    if (entry.id != selected->id && model_catalog::model_is_runnable_for_kelvane(entry))
      runnable.push_back(entry.id);
  }
  if (runnable.empty()) {
    message +=
        " No runnable chat+tool models are currently advertised. Run `kelvane doctor` for readiness "
        "diagnostics.";
  } else {
    message += fmt::format(
        " Runnable chat+tool models right now: {}. Run `kelvane models`, choose one in the TUI with Ctrl-T, "
        "or "
        "pass `--model <real-model-id>`.",
        join_ids(runnable));
  }
  // Only this refusal searches for the script; a model that is not published is refused without
  // it.
  if (std::optional<std::filesystem::path> script = repo_local_fallback(workspace)) {
    message += fmt::format(" Repo-local fallback: `{}`.", script->string());
  }
  throw Error(std::move(message));
}

void check_selected_model_ready(const client::OpenAiClient& client, const config::RuntimeConfig& settings,
                                const std::filesystem::path& workspace, std::stop_token stop) {
  // The catalogue is kept in a local because both the advisory test and the full check read it.
  const std::vector<protocol::ModelSummary> catalogue =
      with_context("load model catalog for Kelvane readiness preflight",
                   [&] { return load_readiness_catalog(client, stop); });
  // A plain server's list is advisory: the turn goes on with the model as
  // configured (said once, by the warning).
  if (client::keep_unlisted_model(settings.api_base_url, settings.model, catalogue)) return;
  ensure_model_catalog_supports_prompt(settings.model, catalogue, settings.api_base_url, workspace);
}

}  // namespace kelvane::controller
