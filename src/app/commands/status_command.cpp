/*
 * Reports whether the program is ready to run a turn and where each setting came from. Settings
 * are resolved first, then the model catalog is fetched with them, then a model is selected from
 * it; the first of these stages to fail after the settings are loaded fixes the level and adds a
 * next step. The report is a list of lines whose first entry is a placeholder until the level is
 * known. status_command prints the lines and turns the level into the exit status.
 */
#include "app/commands/status_command.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "app/output.hpp"
#include "config/file_config.hpp"
#include "enums/enum_names.hpp"
#include "model_catalog/model_catalog.hpp"

namespace kelvane::app {
namespace {

constexpr std::string_view kFromCli = "CLI or environment";
constexpr std::string_view kFromFile = "config file";
constexpr std::string_view kFromSession = "session metadata";
constexpr std::string_view kBuiltIn = "built-in default";

// A setting as displayed, with the place it came from. The source is a view and must refer to text
// that outlives the report's construction, as the constants above do.
struct Shown {
  std::string value;
  std::string_view source;
};

// Returns the first source that still has a value after cleaning, so the order of the list is the
// order of precedence. A source whose value is cleaned away is passed over and the next one is
// tried.
std::optional<Shown> first_set(
    std::initializer_list<std::pair<std::optional<std::string>, std::string_view>> sources) {
  for (const auto& [value, source] : sources) {
    if (auto cleaned = config::clean_optional_setting(value)) return Shown{std::move(*cleaned), source};
  }
  return std::nullopt;
}

// Picks the command-line value, then the file's, then the fallback. The command-line text is shown
// as given, while the other two are enum values and need their names looked up.
template <class E>
Shown shown_choice(const std::optional<std::string>& from_cli, const std::optional<E>& from_file,
                   E fallback) {
  if (from_cli) return Shown{*from_cli, kFromCli};
  if (from_file) return Shown{std::string(enums::to_string(*from_file)), kFromFile};
  return Shown{std::string(enums::to_string(fallback)), kBuiltIn};
}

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
  // Reached only by a value outside the enum, which is treated as the worst level.
  return "broken";
}

StatusReport build_status_report(const CommandContext& ctx) {
  const config::AppPaths& paths = ctx.paths;
  const cli::Cli& cli = ctx.cli;
  const FetchCatalog& fetch_catalog = ctx.fetch_catalog;
  config::FileConfig file = config::load_file_config(paths);
  if (cli.session) {
    // Session metadata is read through the session store, which this build
    // does not have yet.
    throw Error("load session " + *cli.session + ": sessions are not available in this build");
  }
  const std::optional<std::string> session_base_url;
  const std::optional<std::string> session_model;

  // Unlike the key and the model preference, the address has a built-in default, so it is never
  // absent.
  const Shown base_url =
      first_set(
          {{cli.api_base_url, kFromCli}, {file.api_base_url, kFromFile}, {session_base_url, kFromSession}})
          .value_or(Shown{config::default_api_base_url(), kBuiltIn});
  const std::optional<Shown> api_key = first_set({{cli.api_key, kFromCli}, {file.api_key, kFromFile}});
  const std::optional<Shown> preference =
      first_set({{cli.model, kFromCli}, {session_model, kFromSession}, {file.model, kFromFile}});
  // Remembered because an explicit choice is judged more strictly below, both in the selection and
  // in the level.
  const bool preference_from_cli = preference && preference->source == kFromCli;
  const Shown interaction =
      shown_choice(cli.interaction_mode, file.interaction_mode, config::kDefaultInteractionMode);
  const Shown theme = shown_choice(cli.theme, file.theme, theme::kDefaultThemeName);

  StatusReport report;
  auto& lines = report.lines;
  lines.emplace_back();  // the status line, set at the end
  lines.push_back(fmt::format("API: {} ({})", base_url.value, base_url.source));
  // Only the source of the key is printed, never its value.
  lines.push_back(api_key ? fmt::format("API key: configured ({})", api_key->source) : "API key: missing");
  lines.push_back(preference ? fmt::format("Model preference: {} ({})", preference->value, preference->source)
                             : "Model preference: auto");
  lines.push_back(fmt::format("Interaction mode: {} ({})", interaction.value, interaction.source));
  lines.push_back(fmt::format("Theme: {} ({})", theme.value, theme.source));
  if (cli.session) lines.push_back("Session: " + *cli.session);

  // Sets the level and fills in the placeholder line, so each return path has to go through it. It
  // relies on the first element having been added above; otherwise it would overwrite the address
  // line.
  auto finish = [&](StatusLevel level) {
    report.level = level;
    report.lines.front() = fmt::format("Status: {}", status_level_name(level));
    return report;
  };

  // Without a key the catalog is not asked at all, and the report ends here.
  if (!api_key) {
    lines.emplace_back(
        "Next step: run `kelvane config init --api-key YOUR_API_KEY` or set `KELVANET_API_KEY`.");
    return finish(StatusLevel::Broken);
  }

  config::RuntimeOverrides overrides = runtime_overrides_from_cli(cli);
  // The address and key shown above are put back into the overrides, so that the request uses
  // exactly what the report displays.
  overrides.api_base_url = base_url.value;
  overrides.api_key = api_key->value;
  // The preferred model is left out and a placeholder name used instead, because the choice can
  // only be made once the catalog is there.
  overrides.model.reset();
  config::RuntimeConfig settings = config::finalize_runtime_config(
      config::resolve_runtime_inputs(paths, file, std::move(overrides), std::nullopt),
      std::string(kCatalogPlaceholderModel));

  std::vector<protocol::ModelSummary> catalogue;
  try {
    catalogue = fetch_catalog(settings);
  } catch (...) {
    // A failed fetch becomes a line in the report, not an error of the command, so the settings
    // gathered so far are still shown.
    const Error error = current_exception_as_error();
    lines.push_back(fmt::format("Catalog: unavailable ({})", error.what()));
    lines.emplace_back("Next step: run `kelvane doctor` for detailed diagnostics.");
    return finish(StatusLevel::Broken);
  }

  lines.emplace_back("API key: accepted by the public model catalog");
  const auto summary = model_catalog::summarize_catalog(catalogue);
  lines.push_back(fmt::format("Catalog: {} public, {} runnable, {} waiting, {} unsupported",
                              summary.public_count, summary.runnable_count, summary.waiting_count,
                              summary.unsupported_count));

  const std::optional<std::string> requested =
      preference ? std::optional<std::string>(preference->value) : std::nullopt;
  try {
    // The third argument is false when the model was named on the command line or in the
    // environment, and true for a model from elsewhere or none.
    const protocol::ModelSummary chosen = select_model(catalogue, requested, !preference_from_cli, true);
    std::string how;
    if (!preference) {
      how = " (auto)";
    } else if (preference->value == chosen.id) {
      how = fmt::format(" ({})", preference->source);
    } else {
      // A chosen id that differs from the preference means the selection settled on another model,
      // so both names are shown.
      how = fmt::format(" (auto-fell back from {})", preference->value);
    }
    lines.push_back(
        fmt::format("selected model: {}{}; {}", chosen.id, how, model_catalog::describe_model_state(chosen)));
    return finish(StatusLevel::Ready);
  } catch (...) {
    const Error error = current_exception_as_error();
    const std::string message = error.what();
    // No runnable model counts as limited unless the user named one explicitly. With 0 runnable
    // models a preference from the config file gives limited and exit status 0; with 3 runnable
    // ones a failed selection is broken and gives 1.
    StatusLevel level =
        !preference_from_cli && summary.runnable_count == 0 ? StatusLevel::Limited : StatusLevel::Broken;
    // Matched on the error's text, so rewording that message would change the level. The test
    // follows the line above because it overrides limited.
    if (message.find("legacy public model id") != std::string::npos) level = StatusLevel::Broken;
    // Line breaks in the message become blanks, which keeps one report entry on one output line.
    lines.push_back("Selection: " + one_line(message));
    if (!summary.runnable_model_ids.empty()) {
      lines.push_back("Runnable models: " + fmt::format("{}", fmt::join(summary.runnable_model_ids, ", ")));
    }
    lines.emplace_back(
        "Next step: run `kelvane doctor` for deeper diagnostics or `kelvane models` to inspect live "
        "capacity.");
    return finish(level);
  }
}

int status_command(const CommandContext& ctx) {
  const StatusReport report = build_status_report(ctx);
  std::string text;
  for (const auto& line : report.lines) text += line + "\n";
  // The verdict is the exit status even when nobody reads the lines.
  (void)ctx.out.write(text);
  // Limited exits with 0 like ready; only broken is a failure to the calling script.
  return report.level == StatusLevel::Broken ? 1 : 0;
}

}  // namespace kelvane::app
