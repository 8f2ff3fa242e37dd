/*
 * Brings a session's stored URL, model and repository profile into line with what was selected,
 * and gathers the account screen's starting values. Both sync functions first update the URL and
 * get back a snapshot from before that update, then compare its model with the selected one. They
 * differ only in that comparison; a change goes through `record_model_change`, which updates the
 * record and then appends the event.
 */
#include "app/support/session_selection.hpp"

#include <utility>

#include "cli/cli.hpp"
#include "config/file_config.hpp"
#include "config/runtime_config.hpp"
#include "protocol/model_catalog.hpp"
#include "repo_profile/profile_store.hpp"
#include "session/record/session_event.hpp"
#include "session/store/session_handle.hpp"
#include "time/timestamp.hpp"

namespace kelvane::app {
namespace {

// Records `model` in place of what `before` held, with its event.
void record_model_change(const session::SessionHandle& session, const session::SessionMetadata& before,
                         const protocol::ModelSummary& model) {
  const std::string display_name(model.effective_display_name());
  session.update_model(model.id, display_name);
  // The previous values come from `before`, since the session already holds the new ones by now.
  // Appending last means that an update that throws leaves no event for a change that was not
  // made.
  session.append_event(session::SessionEvent::ModelChanged{.at = time::now_utc(),
                                                           .previous_model = before.model,
                                                           .previous_display_name = before.model_display_name,
                                                           .model = model.id,
                                                           .display_name = display_name});
}

// The snapshot of `session` taken before its base URL was brought to
// `api_base_url` (byte for byte).
session::SessionMetadata sync_api_base_url(const session::SessionHandle& session,
                                           std::string_view api_base_url) {
  // Has to precede the update: the callers need the state as it was, and compare its model fields
  // with the new selection.
  session::SessionMetadata before = session.snapshot();
  if (before.api_base_url != api_base_url) session.update_api_base_url(std::string(api_base_url));
  return before;
}

}  // namespace

AccountSetupContext account_setup_context(const config::AppPaths& paths, const cli::Cli& cli,
                                          const std::optional<session::SessionHandle>& session) {
  // Moved into `resolve_settings` below, so anything needed from it directly, such as the model,
  // must be read before that call.
  config::FileConfig file = config::load_file_config(paths);
  AccountSetupContext context;
  if (session) {
    session::SessionMetadata metadata = session->snapshot();
    context.preferred_model = std::move(metadata.model);
    context.preferred_model_display_name = std::move(metadata.model_display_name);
  } else {
    // Blank counts as absent, as everywhere settings are resolved.
    context.preferred_model = config::clean_optional_setting(file.model);
  }
  // The command line, the file and the built-in values, ranked as for every
  // command; without a session, so that its URL is left out.
  const config::RuntimeConfigInputs settings =
      config::resolve_settings(paths, std::move(file), cli.overrides, std::nullopt);
  context.api_base_url = settings.settings.api_base_url;
  // Judged by the source rather than the value, so the key itself does not enter the context, only
  // the fact that there is one.
  context.has_saved_key = settings.sources.of(&config::FileConfig::api_key) != config::SettingSource::Unset;
  context.theme = settings.settings.theme;
  return context;
}

std::optional<session::SessionEvent> record_repo_profile_loaded(
    const session::SessionHandle& session, const std::filesystem::path& repo_profiles_dir) {
  // The directory recorded in the session picks the repository, which need not be the one the
  // process runs in now.
  const session::SessionMetadata metadata = session.snapshot();
  const std::optional<repo_profile::RepoProfile> profile =
      repo_profile::load_profile(repo_profiles_dir, metadata.cwd);
  if (!profile) return std::nullopt;
  // Kept in a variable so that the caller gets the very event that was appended, with the same
  // timestamp.
  session::SessionEvent loaded =
      session::SessionEvent::RepoProfileLoaded{.at = time::now_utc(),
                                               .repo_root = profile->repo_root,
                                               .repo_id = profile->repo_id,
                                               .workflow_count = profile->workflow_commands.size()};
  session.append_event(loaded);
  return loaded;
}

void sync_session_runtime_selection(const session::SessionHandle& session,
                                    const protocol::ModelSummary& model, std::string_view api_base_url) {
  const session::SessionMetadata before = sync_api_base_url(session, api_base_url);
  // The display name is optional and is tested before it is read. With id "m1" recorded but no
  // name, selecting "m1" again gives false here, so the name is filled in and an event appended.
  const bool unchanged = before.model == model.id && before.model_display_name &&
                         *before.model_display_name == model.effective_display_name();
  if (!unchanged) record_model_change(session, before, model);
}

void sync_session_account_selection(const session::SessionHandle& session,
                                    const protocol::ModelSummary& model, std::string_view api_base_url) {
  const session::SessionMetadata before = sync_api_base_url(session, api_base_url);
  // In the same case, "m1" recorded without a name and "m1" selected, nothing is written here.
  if (before.model != model.id) record_model_change(session, before, model);
}

}  // namespace kelvane::app
