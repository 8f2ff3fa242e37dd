#pragma once
// The interactive driver: `kelvane` without a subcommand, with `--session`,
// and `kelvane resume`. It chooses the session (the one named, pulled from
// the hosted service when it is not on disk; else a crashed one the user
// agrees to resume; else a new one), marks it as worked on by this process
// (refusing a session another running process works on), mends and binds
// it to the resolved runtime, hands it to the full-screen interface, and
// closes it when the user quits.
//
// The interface itself is passed in (`RunInterface`), so that the driver
// can be exercised without a terminal.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/interactive/crashed_session.hpp"
#include "app/interactive/driver_hooks.hpp"
#include "app/support/command_context.hpp"
#include "app/support/session_selection.hpp"
#include "cli/args.hpp"
#include "controller/controller.hpp"
#include "protocol/model_catalog.hpp"
#include "session/record/session_event.hpp"
#include "session/store/session_handle.hpp"
#include "session/store/session_store.hpp"

namespace kelvane::app {

/// What the command line gives the driver.
struct InteractiveArgs {
  /// `resume --cwd`: the session's new working directory.
  std::optional<std::filesystem::path> cwd{};
  /// `resume --path-map`, for a session pulled from the hosted service.
  std::vector<cli::PathMap> path_map{};
  /// The global `--session`, or the id `resume` names.
  std::optional<std::string> session_id{};
};

/// Everything the interface runs with.
struct InterfaceSession {
  const session::SessionStore& store;
  const controller::Controller& controller;
  const session::SessionHandle& handle;
  /// The session's events, the repository profile record included.
  std::vector<session::SessionEvent> events;
  /// The model catalogue, service order.
  std::vector<protocol::ModelSummary> models;
  /// The user carries on with a session of an earlier process (named, or
  /// taken up again after a crash): it opens with a recap of its history.
  /// A session this start created, or one the interface comes back to from
  /// the account screen, has none: it was open in this process all along.
  bool resumed = false;
  /// What the composer holds at the start. When the interface ends for the
  /// account screen, it leaves here the text the user had not sent yet.
  std::string composer_text{};
  /// Set by the interface when it ended because the user asked for the
  /// account screen rather than to quit.
  bool account_requested = false;
  /// Set with `account_requested`: the session the interface was showing
  /// then (one switched to with the session picker, or `handle`), still
  /// marked as ours. The interface starts again on it.
  std::optional<session::SessionHandle> showing{};
  /// Set by the interface when a signal stopped it (SIGTERM, SIGHUP): the
  /// signal's number. Its running turn is stopped and recorded already.
  int stop_signal = 0;
};

/// The driver's steps, in order. Returns the process's exit status: 0 when
/// the user quit (the session closed as "quit"), 128 plus the signal's
/// number when a signal stopped the interface (143 SIGTERM, 129 SIGHUP;
/// the session closed as "interrupted"). Throws what ends the driver,
/// among them "session {id} is in use by process {pid}" for a named
/// session another process works on; the session is then left open (and
/// its mark removed). With `account_screen`, it runs before the interface
/// when no API key is configured (leaving it without connecting ends the
/// driver) and whenever the interface ends at the user's request for it;
/// the interface then starts again on the session it was showing (the one
/// the user switched to, if any; the session it left is closed), with the
/// composer's unsent text. A key saved on the screen replaces the one of
/// the command line or the environment for the rest of the process.
int run_interactive(const CommandContext& ctx, const InteractiveArgs& args, const RunInterface& run_interface,
                    const CrashQuestion& question = CrashQuestion::standard(),
                    const RunAccountScreen& account_screen = {});

}  // namespace kelvane::app
