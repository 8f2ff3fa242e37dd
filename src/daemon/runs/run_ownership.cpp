#include "daemon/runs/run_ownership.hpp"

#include <exception>
#include <utility>

#include "daemon/runs/run_events.hpp"
#include "fs/output_file.hpp"
#include "log/best_effort.hpp"
#include "log/log.hpp"
#include "state/run_store.hpp"

namespace kelvane::daemon {
namespace {

constexpr std::string_view kOwnershipLogTarget = "kelvane::daemon";

/// A run id as a file name: letters, digits, "_" and "-" as they are, any
/// other byte as "%XX", so that no id can reach outside the directory.
std::string mark_file_name(std::string_view run_id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string name;
  for (const char c : run_id) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
        byte == '_' || byte == '-') {
      name += c;
    } else {
      name += '%';
      name += kHex[byte >> 4];
      name += kHex[byte & 0xF];
    }
  }
  return name + ".lock";
}

}  // namespace

void OwnedRun::release() noexcept {
  if (mark) mark->remove_and_release();
  mark.reset();
}

RunOwnership::RunOwnership(state::LocalState state)
    : state_(std::move(state)), dir_(state_.path().parent_path() / "daemon-runs") {}

std::filesystem::path RunOwnership::mark_path(std::string_view run_id) const {
  return dir_ / mark_file_name(run_id);
}

std::optional<OwnedRun> RunOwnership::claim_next() const {
  fs::create_directories(dir_);
  const fs::HeldLock claiming = fs::HeldLock::acquire(claims_path(), fs::HeldLock::Kind::Shared);
  std::optional<state::RunRecord> run = state_.runs().claim_next_run();
  if (!run) return std::nullopt;
  OwnedRun owned{.run = std::move(*run), .mark = std::nullopt};
  try {
    // Nobody else marks a run that was queued until now, so this never
    // waits.
    owned.mark = fs::HeldLock::acquire(mark_path(owned.run.id), fs::HeldLock::Kind::Exclusive);
  } catch (const std::exception& e) {
    KLOG_WARN(kOwnershipLogTarget, "run {} is carried out unmarked: {}", owned.run.id, e.what());
  }
  return owned;
}

std::vector<std::string> RunOwnership::fail_abandoned_runs() const {
  fs::create_directories(dir_);
  // No run is between its claim and its mark while this is held.
  const fs::HeldLock looking = fs::HeldLock::acquire(claims_path(), fs::HeldLock::Kind::Exclusive);
  std::vector<std::string> failed;
  for (const state::RunRecord& run : state_.runs().list_running_runs()) {
    std::optional<fs::HeldLock> mark;
    try {
      mark = fs::HeldLock::try_acquire(mark_path(run.id), fs::HeldLock::Kind::Exclusive);
    } catch (const std::exception& e) {
      // Whether its daemon lives cannot be told; it is left as it is.
      KLOG_WARN(kOwnershipLogTarget, "cannot tell whether run {} is abandoned: {}", run.id, e.what());
      continue;
    }
    if (!mark) continue;  // a live daemon is working on it
    if (fail_stopped_run(state_, run.id)) failed.push_back(run.id);
    mark->remove_and_release();
  }
  return failed;
}

bool fail_stopped_run(const state::LocalState& state, std::string_view run_id) {
  if (!state.runs().fail_running_run(run_id, kDaemonStoppedError)) return false;
  try {
    state.runs().update_job_for_run(run_id, "failed");
  } catch (const std::exception&) {
    log::best_effort_failed("kelvane::daemon", "record stopped run jobs failed");
  }
  try {
    append_lifecycle_event(state.runs(), run_id, "failed", LifecycleDetail::Error, kDaemonStoppedError);
  } catch (const std::exception&) {
    log::best_effort_failed("kelvane::daemon", "record stopped run failure event");
  }
  return true;
}

}  // namespace kelvane::daemon
