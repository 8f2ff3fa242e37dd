/*
 * Runs one agent turn in a fresh temporary directory and judges it by the text left in one file,
 * not by what the model answers. The configuration is resolved first, so a failure there leaves no
 * directory behind. Then the file is seeded, a session is opened on the workspace, the turn runs
 * to its end and the file is read back. An exception at any of these steps leaves the function
 * before the removal at its end.
 */
#include "app/commands/service/smoke_command.hpp"

#include <filesystem>

#include "app/commands/session/run_cli.hpp"
#include "app/support/runtime.hpp"
#include "fs/output_file.hpp"
#include "fs/read_file.hpp"
#include "fs/write_file.hpp"
#include "ids/ids.hpp"
#include "session/store/session_store.hpp"
#include "text/debug_escape.hpp"
#include "text/unicode.hpp"

namespace kelvane::app {
namespace {

constexpr std::string_view kBefore = "before\n";
constexpr std::string_view kAfter = "after\n";

std::string shown(const std::filesystem::path& path) { return text::utf8_lossy(path.native()); }

}  // namespace

std::string quoted_for_error(std::string_view content) {
  std::string out = "\"";
  text::append_debug_escaped(out, content);
  out += '"';
  return out;
}

void smoke_command(const CommandContext& ctx, const cli::SmokeArgs& args) {
  ResolvedRuntime resolved = with_context(
      "resolve config", [&] { return resolve_runtime(ctx.paths, ctx.cli, std::nullopt, ctx.fetch_catalog); });

  const std::filesystem::path workspace =
      std::filesystem::temp_directory_path() / ("kelvane-smoke-" + ids::new_uuid_hex());
  with_context("create " + shown(workspace), [&] { fs::create_directories(workspace); });
  const std::filesystem::path status_file = workspace / "status.txt";
  with_context("write " + shown(status_file), [&] { fs::write_file_in_place(status_file, kBefore); });

  // A store without the search index, and a session the hosted service
  // never hears of: the smoke run is a check, not work to keep.
  const session::SessionStore store(ctx.paths.sessions_dir);
  // Must come before the call below, which moves `resolved.runtime` away.
  const session::SessionHandle session = store.create_session({
      .cwd = workspace,
      .model = resolved.runtime.model,
      .api_base_url = resolved.runtime.api_base_url,
      .model_display_name = std::string(resolved.model.effective_display_name()),
  });
  (void)run_cli(ctx, std::move(resolved.runtime), std::string(kSmokePrompt), session);

  // The exit status of `run_cli` is dropped, so an interrupted turn gets here too: with the file
  // untouched, "before\n" fails the comparison.
  const std::string content =
      with_context("read " + shown(status_file), [&] { return fs::read_utf8_file(status_file); });
  // Exact match: "after" without its line feed fails as well.
  if (content != kAfter) {
    throw Error("smoke verification failed: status.txt contained " + quoted_for_error(content));
  }
  ctx.out.print("Smoke verification passed.\n");
  if (args.keep) {
    ctx.out.print("Kept smoke workspace: " + shown(workspace) + "\n");
    return;
  }
  with_context("remove " + shown(workspace), [&] { std::filesystem::remove_all(workspace); });
}

}  // namespace kelvane::app
