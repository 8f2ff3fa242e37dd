/*
 * Builds the whole readiness report in memory, then prints it and turns its level into an exit
 * status. The report grows from local facts to remote ones: settings and their sources, then the
 * key check, the catalogue request and the model choice. A missing key or a failed request ends it
 * early, so later steps can rely on the earlier ones. The level is known only at the end, yet it
 * is printed first, which is why the first entry is reserved and filled in last.
 */
#include "app/commands/service/status_command.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "app/output.hpp"
#include "app/support/runtime.hpp"
#include "config/file_config.hpp"
#include "config/runtime_config.hpp"
#include "enums/enum_names.hpp"
#include "model_catalog/model_catalog.hpp"
#include "model_catalog/select_model.hpp"
#include "session/store/session_store.hpp"
#include "text/words.hpp"

namespace kelvane::app {
namespace {

// Keeps an error text to a single report entry: "a\nb" becomes "a b". Entries are printed one per
// line, so a line feed inside one would look like the start of another.
std::string one_line(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

}  // namespace

std::string_view status_level_name(StatusLevel level) {
  switch (level) {
    case StatusLevel::Ready:
      return "ready";
    case StatusLevel::Limited:
      return "limited";
    case StatusLevel::Broken:
      return "broken";
  }
  // Reached only by a value outside the enumeration, which then reads as the worst level.
  return "broken";
}

StatusReport build_status_report(const CommandContext& ctx) {
  const cli::Cli& cli = ctx.cli;
  // Stays empty without `--session`; otherwise it carries the model and base URL recorded in that
  // session into the resolution of the settings.
  std::optional<config::SessionSettings> session;
  if (cli.session) {
    // Opened without the search index: status only reads.
    const session::SessionMetadata metadata =
        session::SessionStore(ctx.paths.sessions_dir).load(*cli.session).handle.snapshot();
    session = config::SessionSettings{.model = metadata.model, .api_base_url = metadata.api_base_url};
  }
  const LocalRuntime local = local_runtime(ctx.paths, cli, session);
  const config::RuntimeConfig& settings = local.settings;
  // Takes a pointer to a member of `FileConfig`, so a source is looked up by the field itself and
  // not by a name in text.
  const auto source_of = [&](auto field) { return local.sources.of(field); };
  const config::SettingSource key_source = source_of(&config::FileConfig::api_key);
  const config::SettingSource model_source = source_of(&config::FileConfig::model);
  // The placeholders of a missing key or model are never shown.
  const bool has_key = key_source != config::SettingSource::Unset;
  // Empty means no preference at all, which leaves the choice below automatic; `settings.model`
  // cannot tell this, so the source decides.
  const std::optional<std::string> preference = model_source == config::SettingSource::Unset
                                                    ? std::nullopt
                                                    : std::optional<std::string>(settings.model);

  StatusReport report;
  auto& lines = report.lines;
  lines.emplace_back();  // the status line, set at the end
  lines.push_back(fmt::format("API: {} ({})", settings.api_base_url,
                              config::source_label(source_of(&config::FileConfig::api_base_url))));
  // Only where the key comes from is printed, never the key.
  lines.push_back(has_key ? fmt::format("API key: configured ({})", config::source_label(key_source))
                          : "API key: missing");
  lines.push_back(
      preference ? fmt::format("Model preference: {} ({})", *preference, config::source_label(model_source))
                 : "Model preference: auto");
  lines.push_back(fmt::format("Interaction mode: {} ({})", enums::to_string(settings.interaction_mode),
                              config::source_label(source_of(&config::FileConfig::interaction_mode))));
  lines.push_back(fmt::format("Theme: {} ({})", enums::to_string(settings.theme),
                              config::source_label(source_of(&config::FileConfig::theme))));
  if (cli.session) lines.push_back("Session: " + *cli.session);

  // Each return below goes through here. It overwrites the reserved first entry and hands back a
  // copy of the report, so further lines have to be added before the call.
  auto finish = [&](StatusLevel level) {
    report.level = level;
    report.lines.front() = fmt::format("Status: {}", status_level_name(level));
    return report;
  };

  // Without a key the catalogue is not asked, and the report ends with the settings.
  if (!has_key) {
    lines.emplace_back(
        "Next step: run `kelvane config init --api-key YOUR_API_KEY` or set `KELVANET_API_KEY`.");
    return finish(StatusLevel::Broken);
  }

  // The request is made with a copy that names the placeholder model; the user's own preference is
  // judged only by the selection further down.
  config::RuntimeConfig catalogue_settings = settings;
  catalogue_settings.model = std::string(kCatalogPlaceholderModel);
  std::vector<protocol::ModelSummary> catalogue;
  try {
    catalogue = ctx.fetch_catalog(catalogue_settings);
  } catch (...) {
    const Error error = current_exception_as_error();
    // The whole chain: "GET <url>" alone does not say what went wrong.
    lines.push_back(fmt::format("Catalog: unavailable ({})", one_line(error.full_text())));
    lines.emplace_back("Next step: run `kelvane doctor` for detailed diagnostics.");
    return finish(StatusLevel::Broken);
  }

  // Rests only on the request having returned without an exception.
  lines.emplace_back("API key: accepted by the public model catalog");
  const auto summary = model_catalog::summarize_catalog(catalogue);
  lines.push_back(fmt::format("Catalog: {} public, {} runnable, {} waiting, {} unsupported",
                              summary.public_count, summary.runnable_count, summary.waiting_count,
                              summary.unsupported_count));

  const bool preference_from_cli = model_source == config::SettingSource::CommandLine;
  try {
    // Throws when no model can be chosen, which leads to the handler below; a return means the
    // verdict is ready.
    const protocol::ModelSummary chosen =
        select_configured_model(catalogue, settings.api_base_url, preference,
                                model_request_from(model_source), model_catalog::Runnable::Required);
    // With the preference "a", choosing "a" shows the source of the setting, while choosing "b"
    // shows " (auto-fell back from a)".
    std::string how;
    if (!preference) {
      how = " (auto)";
    } else if (*preference == chosen.id) {
      how = fmt::format(" ({})", config::source_label(model_source));
    } else {
      how = fmt::format(" (auto-fell back from {})", *preference);
    }
    lines.push_back(
        fmt::format("selected model: {}{}; {}", chosen.id, how, model_catalog::describe_model_state(chosen)));
    return finish(StatusLevel::Ready);
  } catch (...) {
    const Error error = current_exception_as_error();
    const std::string message = error.what();
    // Limited means that nothing is runnable at the moment and the model was not named on the
    // command line. With 0 runnable models, a preference from another source gives limited (exit
    // status 0), but one from the command line gives broken (exit status 1). With 3 runnable
    // models a failed choice is broken either way.
    StatusLevel level =
        !preference_from_cli && summary.runnable_count == 0 ? StatusLevel::Limited : StatusLevel::Broken;
    // Overrides a limited verdict. The case is recognised by the wording of the message alone, so
    // this text has to change together with the one that is thrown.
    if (message.find("legacy public model id") != std::string::npos) level = StatusLevel::Broken;
    lines.push_back("Selection: " + one_line(message));
    if (!summary.runnable_model_ids.empty()) {
      lines.push_back("Runnable models: " + text::join(summary.runnable_model_ids, ", "));
    }
    lines.emplace_back(
        "Next step: run `kelvane doctor` for deeper diagnostics or `kelvane models` to inspect live "
        "capacity.");
    return finish(level);
  }
}

int status_command(const CommandContext& ctx) {
  // Built in full before anything is written: an exception from here leaves no partial report on
  // the output.
  const StatusReport report = build_status_report(ctx);
  std::string text;
  for (const auto& line : report.lines) text += line + "\n";
  // The verdict is the exit status even when nobody reads the lines.
  (void)ctx.out.write_outside(text);
  return report.level == StatusLevel::Broken ? 1 : 0;
}

}  // namespace kelvane::app
