/*
 * Condenses a verification run into a debug packet. The run's command and the first lines of its
 * output are hashed into a fingerprint, and its output is scanned for source file names. One entry
 * point picks the run from recorded session events, the other runs a command itself; both then go
 * through the same packet builder and record the result as an artifact before returning it.
 */
#include "agentic/verification/debug_packet.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <set>
#include <system_error>
#include <variant>

#include "agentic/agentic.hpp"
#include "config/runtime_config.hpp"
#include "error/error.hpp"
#include "ids/ids.hpp"
#include "repo_profile/repo_profile.hpp"
#include "repo_profile/verification_runner.hpp"
#include "state/artifact_store.hpp"
#include "text/unicode.hpp"
#include "time/timestamp.hpp"

namespace kelvane::agentic {
namespace {

// The standard 64-bit FNV offset basis and prime. Changing either changes every fingerprint, so
// new ones would no longer match those in stored packets.
constexpr std::uint64_t kPacketFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kPacketFnvPrime = 0x100000001b3ULL;

// Longest first where one extension begins another, so that the longest
// fitting one is found first at the same end.
constexpr std::array<std::string_view, 10> kSuspectedExtensions = {"tsx",  "ts", "jsx", "json", "js",
                                                                   "toml", "rs", "py",  "go",   "md"};

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == '/';
}

// True when `name` is at least one character, a dot and a listed extension.
bool ends_in_source_extension(std::string_view name) {
  for (const std::string_view ext : kSuspectedExtensions) {
    // The 2 stands for the dot and one character before it: "a.rs" has the needed four characters,
    // ".rs" alone is too short.
    if (name.size() >= ext.size() + 2 && name.ends_with(ext) && name[name.size() - ext.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

bool names_existing_file(const std::filesystem::path& root, std::string_view name) {
  // A name with a slash is taken without a look at the disk, so it may point to a file that is not
  // there. Only bare names are checked, and the error_code overload turns a failed lookup into
  // "not found" instead of an exception.
  if (name.find('/') != std::string_view::npos) return true;
  std::error_code ec;
  return std::filesystem::exists(root / std::filesystem::path(std::string(name)), ec) && !ec;
}

// The directory shown relative to "/": the absolute path without its
// leading "/", bytes that are not UTF-8 replaced; empty for "/" itself.
std::string packet_scope_for(const std::filesystem::path& cwd) {
  // "/srv/app" becomes "srv/app". Just one leading slash is removed.
  std::string text = text::utf8_lossy(cwd.string());
  if (text.starts_with('/')) text.erase(0, 1);
  return text;
}

}  // namespace

std::string debug_fingerprint(std::string_view command, std::string_view stdout_summary,
                              std::string_view stderr_summary) {
  // Only first lines enter the hash, so two failures that differ further down in their output
  // share a fingerprint.
  const std::string text =
      std::string(command) + "\n" + first_line(stdout_summary) + "\n" + first_line(stderr_summary);
  std::uint64_t hash = kPacketFnvOffset;
  for (const char c : text) {
    // The cast matters where char is signed: a byte above 0x7f would otherwise be sign-extended
    // and flip the upper bits of the hash.
    hash ^= static_cast<unsigned char>(c);
    hash *= kPacketFnvPrime;
  }
  return fmt::format("{:016x}", hash);
}

std::vector<std::string> suspected_files(std::string_view text, const std::filesystem::path& root) {
  std::set<std::string> found;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_name_char(text[i])) {
      ++i;
      continue;
    }
    // In "main.rs:12" the run stops at the colon. In "main.rs." the run includes the final dot,
    // and the shortening below cuts it back to "main.rs".
    std::size_t run_end = i;
    while (run_end < text.size() && is_name_char(text[run_end])) ++run_end;
    // The run as long as possible, then shortened only as far as needed
    // to end in a dot and a listed extension.
    std::size_t end = run_end;
    while (end > i && !ends_in_source_extension(text.substr(i, end - i))) --end;
    // No prefix of the run ends in a listed extension, so the whole run is skipped.
    if (end == i) {
      i = run_end;
      continue;
    }
    const std::string_view name = text.substr(i, end - i);
    if (names_existing_file(root, name)) found.emplace(name);
    // `end` lies beyond `i` here, so the scan moves on. The rest of the run is scanned again but
    // yields no name, as one in it would have allowed a longer cut above.
    i = end;
  }
  std::vector<std::string> names;
  for (const std::string& name : found) {
    // The set is ordered, so the cap keeps the first names by byte value, not the first ones
    // mentioned in the text.
    if (names.size() == kMaxSuspectedFiles) break;
    names.push_back(name);
  }
  return names;
}

DebugPacket debug_packet_from_verification(const repo_profile::VerificationRun& run,
                                           const std::filesystem::path& root) {
  DebugPacket packet;
  packet.id = ids::new_id("debug_");
  packet.command = run.command;
  packet.fingerprint = debug_fingerprint(run.command, run.stdout_summary, run.stderr_summary);
  packet.stdout_summary = run.stdout_summary;
  packet.stderr_summary = run.stderr_summary;
  // The newline is not a name character, so it keeps the end of stdout and the start of stderr
  // from fusing into one name.
  packet.suspected_files = suspected_files(run.stdout_summary + "\n" + run.stderr_summary, root);
  packet.created_at = time::now_utc();
  return packet;
}

DebugPacket create_debug_packet_from_session(const state::LocalState& state, std::string_view session_id,
                                             const std::vector<session::SessionEvent>& events) {
  // Points into `events`, which stays unchanged while it is used. The walk runs backwards and
  // ignores passed runs, so an older failure is still found behind a later success.
  const repo_profile::VerificationRun* failed = nullptr;
  for (auto it = events.rbegin(); it != events.rend() && !failed; ++it) {
    if (const auto* run = std::get_if<session::SessionEvent::VerificationRun>(&it->value)) {
      if (!run->run.success) failed = &run->run;
    }
  }
  if (!failed) throw Error("no failed verification run found in the session");
  DebugPacket packet = debug_packet_from_verification(*failed, ".");
  (void)state.artifacts().record_agentic_artifact("debug_packet", session_id, "Debug packet", packet);
  return packet;
}

DebugPacket create_debug_packet_for_command(const config::RuntimeConfig& settings,
                                            const std::filesystem::path& cwd, std::string_view command,
                                            std::stop_token stop) {
  repo_profile::WorkflowCommand debug_command;
  // Strings moved in: GCC 12 at -O3 warns falsely of an overflow when these
  // short literals are assigned in place.
  debug_command.name = std::string("debug");
  debug_command.command = std::string(command);
  debug_command.working_dir = std::string(".");
  debug_command.source = std::string("cli");
  debug_command.category = repo_profile::WorkflowCategory::Smoke;
  debug_command.confidence = 100;
  debug_command.user_approved = true;
  // The std::nullopt stands where `run_verification` passes the profile's version; no profile is
  // consulted for this command.
  const repo_profile::VerificationRun run = repo_profile::run_verification_command(
      cwd, settings.shell, debug_command, settings.command_timeout_secs, settings.max_tool_output_bytes,
      std::nullopt, std::move(stop));
  DebugPacket packet = debug_packet_from_verification(run, cwd);
  // Opened only once the command has finished, so an exception from here reaches the caller after
  // the command has already had its effects.
  const state::LocalState state = state::LocalState::open(settings.paths.state_db_path);
  (void)state.artifacts().record_agentic_artifact("debug_packet", packet_scope_for(cwd), "Debug packet",
                                                  packet);
  return packet;
}

}  // namespace kelvane::agentic
