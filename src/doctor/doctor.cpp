/*
 * Checks the configuration, the machine and the hosted service in a fixed order and writes a line
 * for each result. Findings that need a fix raise one of two counters shared by the whole run, and
 * the verdict is computed from these at the end. What the early steps resolve feeds the later
 * ones: address, key and model go into the catalogue request, and the catalogue's entry for the
 * model completes the signature handed to the smoke check. The request runs on a second thread,
 * which is joined before the report goes on.
 */
#include "doctor/doctor.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "client/openai_client.hpp"
#include "client/service_catalog.hpp"
#include "config/file_config.hpp"
#include "doctor/local_checks.hpp"
#include "doctor/smoke_status.hpp"
#include "enums/enum_names.hpp"
#include "error/error.hpp"
#include "fs/stdio_stream.hpp"
#include "log/best_effort.hpp"
#include "model_catalog/select_model.hpp"
#include "repo_profile/profile_store.hpp"
#include "task/task.hpp"
#include "term/line_input.hpp"
#include "text/control_characters.hpp"
#include "text/words.hpp"

namespace kelvane::doctor {
namespace {

using config::SettingSource;
using protocol::ModelSummary;

/// Standard output under its lock.
class LockedStdout final : public Writer {
 public:
  // The lock is held until this object is destroyed, so output that other threads send to stdout
  // waits until the report is over and cannot fall between two findings.
  LockedStdout() : lock_(stdout), terminal_(term::is_terminal(::fileno(stdout))) {}

  void write(std::string_view text) override {
    // Only a terminal gets control characters replaced; a pipe or a file receives the text
    // unchanged. Each write is flushed, so a finding shows before the next check starts.
    const bool written = terminal_ ? fs::write_and_flush(stdout, text::replace_control_characters(text))
                                   : fs::write_and_flush(stdout, text);
    if (!written) throw os_error("write standard output", errno);
  }

 private:
  fs::StreamLock lock_;
  bool terminal_;
};

/// What became of the catalogue request.
struct CatalogueLookup {
  // look_up_catalogue sets exactly one of the three, so catalog may be read once a timeout and a
  // failure have been ruled out, and not before.
  std::optional<client::ServiceCatalog> catalog{};
  std::optional<Error> failure{};
  bool timed_out = false;
};

/// The catalogue request runs on a thread of its own so that the time limit
/// can stop it. That thread must not write to standard output (the catalogue
/// calls log nothing): it would wait for the lock this report holds.
CatalogueLookup look_up_catalogue(const client::OpenAiClient& client) {
  // The thread uses client by reference. This holds because the timed-out path and the normal path
  // both join it before returning, so the client outlives the request.
  auto request =
      task::spawn([&client](std::stop_token stop) { return client.read_service_catalog(std::move(stop)); });
  if (request.wait_finished({}, task::Deadline::after(kCatalogueTimeLimit)) == task::WaitStatus::TimedOut) {
    // Stopping ends the request at whatever wait it is in; its outcome no
    // longer matters.
    request.request_stop();
    // Joining is still needed after the stop, as the thread may read client until it ends. What it
    // throws is only logged, since the timeout is already the result.
    try {
      (void)request.join();
    } catch (const std::exception&) {
      log::best_effort_failed("kelvane::doctor", "end timed-out catalogue request");
    }
    return CatalogueLookup{.timed_out = true};
  }
  try {
    return CatalogueLookup{.catalog = request.join()};
  } catch (const std::exception&) {
    return CatalogueLookup{.failure = current_exception_as_error()};
  }
}

// Judges the configured model by the catalogue. A runnable model gives an ok; one that is
// published but not runnable counts as recoverable; one that is not published is a hard finding,
// or only a warning on a plain server.
void report_catalogue_model(Writer& writer, DoctorCounters& counters, const client::ServiceCatalog& catalog,
                            const model_catalog::CatalogSummary& summary, const std::string& model,
                            ExpectedSmokeSignature& expected) {
  const std::vector<ModelSummary>& models = catalog.models;
  // found is used after the loop, so public_models must hand out the elements of catalog.models
  // themselves, not copies that end with the loop.
  const ModelSummary* found = nullptr;
  for (const ModelSummary& candidate : model_catalog::public_models(models)) {
    if (candidate.id == model) {
      found = &candidate;
      break;
    }
  }
  if (found == nullptr) {
    const std::string published =
        summary.public_model_ids.empty() ? "none" : text::join(summary.public_model_ids, ", ");
    const std::string finding = "configured model '" + model +
                                "' was not returned by /v1/models. Published public models: " + published;
    // A plain server's list is advisory: turns go on with a model it does
    // not name (a deployment name, an untagged local model), so this is no
    // reason to call the setup broken.
    if (catalog.kind == client::ServiceKind::Plain) {
      warn(writer, finding);
    } else {
      fix_hard(writer, counters, finding);
    }
    return;
  }
  // Filled in before the runnable test, so the smoke check gets the versions even for a model that
  // cannot run now. For a model that is not in the catalogue they stay as the caller left them.
  expected.online_build_versions = found->online_build_versions;
  expected.online_tool_protocol_versions = found->online_tool_protocol_versions;
  const std::string state = model_catalog::describe_model_state(*found);
  if (model_catalog::model_is_runnable_for_kelvane(*found)) {
    ok(writer, "configured model '" + model + "' is runnable now (" + state + ")");
    return;
  }
  const std::string alternatives = runnable_model_alternatives_message(summary, model);
  if (!model_catalog::model_is_tool_capable(*found)) {
    fix_recoverable(writer, counters,
                    "configured model '" + model +
                        "' is published but does not currently support Kelvane's chat+tool workload (" +
                        state + "). " + alternatives);
  } else {
    fix_recoverable(writer, counters,
                    "configured model '" + model + "' is published but not runnable yet (" + state + "). " +
                        alternatives);
  }
}

/// The repository profile of the current directory ("." when it cannot be
/// told).
void report_repo_profile(Writer& writer, const config::AppPaths& paths) {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) cwd = ".";
  switch (repo_profile::profile_status(paths, cwd).state) {
    case repo_profile::ProfileState::Fresh:
      ok(writer, "repo profile is learned for the current workspace");
      break;
    case repo_profile::ProfileState::Stale:
      warn(writer, "repo profile is stale; run `kelvane learn --refresh` when convenient");
      break;
    case repo_profile::ProfileState::Missing:
      warn(writer, "repo profile is missing; run `kelvane learn` for repo-smart guidance");
      break;
  }
}

}  // namespace

// With runnable ids a, b and c and the model b, others holds a and c, and the result is "Runnable
// alternatives right now: a, c." With b alone, others is empty and the advice is to run the doctor
// again later. others holds views into summary, which must not change while they are in use.
std::string runnable_model_alternatives_message(const model_catalog::CatalogSummary& summary,
                                                std::string_view model) {
  std::vector<std::string_view> others;
  for (const std::string& id : summary.runnable_model_ids) {
    if (id != model) others.push_back(id);
  }
  if (others.empty()) {
    return "No runnable alternatives are currently advertised. Run `kelvane doctor` again after capacity "
           "returns.";
  }
  return fmt::format("Runnable alternatives right now: {}.", text::join(others, ", "));
}

DoctorVerdict run_to_stdout(const config::FileConfig& file, const config::RuntimeOverrides& overrides,
                            const config::AppPaths& paths, const cli::DoctorArgs& args) {
  LockedStdout out;
  return run(out, file, overrides, paths, args);
}

DoctorVerdict run(Writer& writer, const config::FileConfig& file, const config::RuntimeOverrides& overrides,
                  const config::AppPaths& paths, const cli::DoctorArgs& args) {
  DoctorCounters counters;

  // The configuration file.
  if (metadata_readable(paths.config_file)) {
    ok(writer, "config file is present at " + paths.config_file.string());
  } else {
    warn(writer, "config file is missing at " + paths.config_file.string() +
                     ". `kelvane config init` will create it.");
  }

  // The hosted service's address, key and model, taken as written.
  const ResolvedSetting base_url =
      resolve_setting(overrides.api_base_url, file.api_base_url)
          .value_or(ResolvedSetting{config::default_api_base_url(), SettingSource::BuiltIn});
  // Unlike the address, the key and the model have no built-in value here, so either may stay
  // empty. The report then counts a hard finding for it, and the run goes on, so later steps must
  // test for it.
  const std::optional<ResolvedSetting> api_key = resolve_setting(overrides.api_key, file.api_key);
  const std::optional<ResolvedSetting> model = resolve_setting(overrides.model, file.model);
  report_resolved_string(writer, counters, "API base URL", base_url, ShowValue::Yes);
  report_resolved_string(writer, counters, "API key", api_key, ShowValue::Hide);
  report_resolved_string(writer, counters, "Model", model, ShowValue::Yes);

  // The modes and the theme: the common rule, whose built-in values
  // the doctor reports as defaults.
  config::RuntimeConfigInputs inputs = config::resolve_settings(paths, file, overrides, std::nullopt);
  // A reference into inputs, which is moved from for the catalogue request. Checks that read
  // settings or call source_of must stay above that move.
  const config::RuntimeConfig& settings = inputs.settings;
  const auto source_of = [&](auto field) { return inputs.sources.of(field); };
  // The mode named in this message is fixed text, so a change of the built-in default has to be
  // made here as well; the same goes for the reasoning mode below.
  if (source_of(&config::FileConfig::safety_mode) == SettingSource::BuiltIn) {
    ok(writer, "Safety mode defaulting to 'autonomous' because no override was configured");
  } else {
    ok(writer,
       fmt::format("Safety mode resolved to '{}' from {}", config::diagnostic_name(settings.safety_mode),
                   config::source_label(source_of(&config::FileConfig::safety_mode))));
  }
  if (source_of(&config::FileConfig::reasoning_mode) == SettingSource::BuiltIn) {
    ok(writer, "Reasoning mode defaulting to 'rlm_auto' because no override was configured");
  } else {
    ok(writer,
       fmt::format("Reasoning mode resolved to '{}' from {}", enums::to_string(settings.reasoning_mode),
                   config::source_label(source_of(&config::FileConfig::reasoning_mode))));
  }
  ok(writer, fmt::format("Theme resolved to '{}' from {}", enums::to_string(settings.theme),
                         config::source_label(source_of(&config::FileConfig::theme))));

  // The shell.
  if (const auto shell = find_program(settings.shell)) {
    ok(writer, "shell is available at " + shell->string());
  } else {
    fix_hard(writer, counters, "shell '" + settings.shell + "' could not be found on PATH");
  }

  // The sessions directory.
  std::optional<Error> unwritable;
  // The error is kept and reported after the try, so that a failed write of the finding ends the
  // run and is not taken for an unwritable directory.
  try {
    ensure_session_dir_writable(paths.sessions_dir);
  } catch (const Error& error) {
    unwritable = error;
  }
  if (unwritable) {
    fix_hard(
        writer, counters,
        "session directory '" + paths.sessions_dir.string() + "' is not writable: " + unwritable->what());
  } else {
    ok(writer, "session directory is writable at " + paths.sessions_dir.string());
  }

  // The repository profile.
  report_repo_profile(writer, paths);
  // Starts with what the settings tell. report_catalogue_model adds the online versions, which
  // stay unset without a key or a listed model.
  ExpectedSmokeSignature expected{.api_base_url = base_url.value,
                                  .model = model ? std::optional(model->value) : std::nullopt};

  // The hosted catalogue, when there is a key to ask with.
  if (api_key) {
    // Without a configured model a placeholder stands in, so that access to the catalogue is still
    // checked. It is not looked up in the list, as the model report below runs only with a
    // configured model.
    config::RuntimeConfig catalogue_settings = config::finalize_runtime_config(
        std::move(inputs), model ? model->value : std::string(model_catalog::kCatalogPlaceholderModel));
    // Sets the address and key that were reported above, so that the request tests the very values
    // those findings are about.
    catalogue_settings.api_base_url = base_url.value;
    catalogue_settings.api_key = api_key->value;
    const client::OpenAiClient client = with_context(
        "create doctor HTTP client", [&] { return client::OpenAiClient(std::move(catalogue_settings)); });
    const CatalogueLookup lookup = look_up_catalogue(client);
    if (lookup.timed_out) {
      fix_hard(writer, counters,
               fmt::format("/v1/models lookup timed out after {} seconds", kCatalogueTimeLimit.count()));
    } else if (lookup.failure) {
      // The whole chain: "GET <url>" alone does not say what went wrong.
      fix_hard(writer, counters, std::string("/v1/models lookup failed: ") + lookup.failure->full_text());
    } else if (lookup.catalog->list_failure) {
      // A plain server whose list failed (but for a refused key): turns go
      // on with the configured model, which cannot be checked here.
      warn(writer, std::string("/v1/models lookup failed: ") + lookup.catalog->list_failure->full_text());
    } else {
      const model_catalog::CatalogSummary summary = model_catalog::summarize_catalog(lookup.catalog->models);
      ok(writer,
         fmt::format("API key can access /v1/models; {} public model(s), {} currently runnable for Kelvane",
                     summary.public_count, summary.runnable_count));
      if (model) report_catalogue_model(writer, counters, *lookup.catalog, summary, model->value, expected);
    }
  }

  // The smoke status.
  if (args.smoke_status_path) {
    if (args.skip_smoke_gating) {
      // A warning raises no counter, so skipping this check leaves the verdict to the others.
      warn(writer, "smoke gating was skipped for " + args.smoke_status_path->string());
    } else {
      check_smoke_status(writer, counters, *args.smoke_status_path, smoke_stale_hours(args.smoke_stale_hours),
                         expected);
    }
  }

  // The verdict.
  const DoctorVerdict verdict = verdict_of(counters);
  with_context("write doctor verdict",
               [&] { writer.write(fmt::format("Doctor verdict: {}\n", verdict_text(verdict))); });
  if (verdict == DoctorVerdict::Ready) {
    with_context("write doctor smoke hint", [&] {
      writer.write(
          "Optional smoke: run `kelvane smoke` to verify the selected model can edit and check a temporary "
          "workspace.\n");
    });
  }
  return verdict;
}

}  // namespace kelvane::doctor
