#pragma once
// Keeping an open session's records in step with what the front ends
// select: the repository profile it works with, the model and API base URL
// of the resolved runtime or of the account screen, and the starting point
// of the account screen itself.
//
// The session's "session.json" changes only where a value really differs,
// and a `model_changed` event is appended only when the model record
// changes. Nothing here prints; every error of the configuration file, the
// profile, an update or an append reaches the caller unchanged, and a
// failed step skips the steps after it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/app_paths.hpp"
#include "theme/theme_name.hpp"

namespace kelvane::cli {
struct Cli;
}
namespace kelvane::protocol {
struct ModelSummary;
}
namespace kelvane::session {
class SessionHandle;
struct SessionEvent;
}  // namespace kelvane::session
namespace kelvane::app {

/// What the account screen starts from.
struct AccountSetupContext {
  /// `--api-base-url` (or its environment variable), else config.toml's,
  /// else the built-in default; a session's own URL is not consulted.
  std::string api_base_url{};
  /// The open session's model, else config.toml's; `--model` is not
  /// consulted.
  std::optional<std::string> preferred_model{};
  /// The open session's model display name; absent without a session.
  std::optional<std::string> preferred_model_display_name{};
  /// An API key is configured on the command line, in the environment or in
  /// config.toml (not blank).
  bool has_saved_key = false;
  /// The environment variable that gives the API key (KELVANE_API_KEY, or
  /// KELVANET_API_KEY), when one is set: at the next start it wins over
  /// the key saved here. Not filled here: the driver knows the environment.
  std::optional<std::string> key_variable{};
  /// Always false when built here: the account screen takes it over as its
  /// own initial state and gives it its meaning.
  bool initial_account_flag = false;
  /// `--theme` (or its environment variable), else config.toml's, else
  /// "slate".
  theme::ThemeName theme = theme::kDefaultThemeName;

  bool operator==(const AccountSetupContext&) const = default;
};

/// The account screen's starting point for `cli`, with `session` open or
/// not. Throws config.toml's read and parse errors.
AccountSetupContext account_setup_context(const config::AppPaths& paths, const cli::Cli& cli,
                                          const std::optional<session::SessionHandle>& session);

/// Appends a `repo_profile_loaded` event for the stored profile (in
/// `repo_profiles_dir`) of the repository holding the session's directory;
/// appends nothing when that repository has no profile. Throws the
/// profile's load error or the append's. Returns the event appended.
std::optional<session::SessionEvent> record_repo_profile_loaded(
    const session::SessionHandle& session, const std::filesystem::path& repo_profiles_dir);

/// Records the resolved runtime's `api_base_url` and `model` in `session`.
/// The model counts as unchanged only when both its id and its effective
/// display name are already recorded; otherwise it is recorded and a
/// `model_changed` event appended (with `model` equal to `previous_model`
/// when only the display name was missing or different).
void sync_session_runtime_selection(const session::SessionHandle& session,
                                    const protocol::ModelSummary& model, std::string_view api_base_url);

/// Records what the account screen configured, its model and its
/// `api_base_url`, in `session`. Unlike the runtime variant it goes by the
/// model id alone: a matching id leaves the display name as recorded.
void sync_session_account_selection(const session::SessionHandle& session,
                                    const protocol::ModelSummary& model, std::string_view api_base_url);

}  // namespace kelvane::app
