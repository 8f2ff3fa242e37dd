/*
 * Moves the local state out to a JSON file and back in. Export takes the whole document from the
 * state layer, picks a target path, checks that the target is not one of the live database files
 * and only then writes. Import reads, checks and parses the entire file before it opens the state,
 * and gives the state layer the memory budgets along with the document. Each file or JSON step
 * runs inside with_context, so its error names the step that failed.
 */
#include "app/commands/session/state_transfer_command.hpp"

#include <nlohmann/json.hpp>

#include <system_error>

#include "app/output.hpp"
#include "app/support/local_state.hpp"
#include "app/support/runtime.hpp"
#include "fs/atomic_file.hpp"
#include "fs/read_file.hpp"
#include "fs/write_file.hpp"
#include "json/nlohmann_bridge.hpp"
#include "json/parse.hpp"
#include "json/pretty.hpp"
#include "state/local_state.hpp"
#include "state/memory_store.hpp"
#include "state/state_transfer.hpp"
#include "text/unicode.hpp"

namespace kelvane::app {
namespace {

/// True when `target` names `file`: the same file on disk (through links,
/// hard links and any spelling of the path), or, while `file` does not
/// exist, the same path once resolved.
bool names_file(const std::filesystem::path& target, const std::filesystem::path& file) {
  std::error_code ec;
  if (std::filesystem::equivalent(target, file, ec)) return true;
  // An existing file that the equivalence test did not match is a different file. An error while
  // asking also counts as no match.
  if (std::filesystem::exists(file, ec) || ec) return false;
  std::error_code target_ec;
  // weakly_canonical resolves the part of a path that exists and normalises the rest, so
  // "data/../state.db-wal" is recognised as "state.db-wal" even before that file is created.
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(target, target_ec);
  const std::filesystem::path resolved_file = std::filesystem::weakly_canonical(file, ec);
  return !target_ec && !ec && resolved == resolved_file;
}

/// Refuses a target that would replace the live state database (or the
/// log and shared memory SQLite keeps beside it) with JSON.
void refuse_state_database(const std::filesystem::path& target, const std::filesystem::path& db) {
  struct StateFile {
    const char* suffix;
    const char* what;
  };
  static constexpr StateFile kStateFiles[] = {
      {"", "the state database"},
      {"-wal", "the state database's write-ahead log"},
      {"-shm", "the state database's shared-memory file"},
  };
  for (const StateFile& f : kStateFiles) {
    // The suffix is appended to the whole path text: "state.db" also guards "state.db-wal" and
    // "state.db-shm".
    if (names_file(target, db.string() + f.suffix)) throw Error(target.string() + " is " + f.what);
  }
}

void write_export(const std::filesystem::path& target, std::string_view text) {
  std::error_code ec;
  // symlink_status does not follow links, so a link is seen as a link and written through in
  // place; replacing it whole would put a regular file where the link was.
  const auto status = std::filesystem::symlink_status(target, ec);
  const bool replace_whole =
      ec ? ec == std::errc::no_such_file_or_directory
         : std::filesystem::is_regular_file(status) || status.type() == std::filesystem::file_type::not_found;
  if (replace_whole) {
    fs::atomic_write_bytes(target, text);
  } else {
    fs::write_file_in_place(target, text);
  }
}

}  // namespace

std::filesystem::path export_target(const config::AppPaths& paths,
                                    const std::optional<std::filesystem::path>& output) {
  if (output) return *output;
  const std::filesystem::path dir = paths.state_db_path.parent_path();
  // An empty parent means the database path is a bare file name, so the export lands in the
  // current directory too.
  if (dir.empty()) return kStateExportFileName;
  return dir / kStateExportFileName;
}

void export_state_command(const CommandContext& ctx, const std::optional<std::filesystem::path>& output) {
  const config::AppPaths& paths = ctx.paths;
  const state::LocalState state = local_state(paths);
  const nlohmann::json document = state.transfer().export_all();
  const std::filesystem::path target = export_target(paths, output);
  const std::string text = with_context(
      "serialize state export", [&] { return json::pretty_from_compact(json::dump_compact(document)); });
  with_context([&] { return "write export to " + target.string(); },
               [&] {
                 // The check must come before the write, since a replaced database could not be
                 // brought back.
                 refuse_state_database(target, paths.state_db_path);
                 write_export(target, text);
               });
  ctx.out.print("Exported state to " + target.string() + "\n");
}

void import_state_command(const CommandContext& ctx, const std::filesystem::path& input) {
  const std::string text = with_context([&] { return "read import file " + input.string(); },
                                        [&] {
                                          std::string bytes = fs::read_file(input);
                                          // Checked ahead of the parser, so a file in another
                                          // encoding is reported as a read error and not as a JSON
                                          // one.
                                          if (!text::is_valid_utf8(bytes))
                                            throw Error("stream did not contain valid UTF-8");
                                          return bytes;
                                        });
  nlohmann::json document =
      with_context("parse state import file", [&] { return json::to_nlohmann(json::parse(text)); });
  // The budgets come from the settings of this machine, not from the imported document.
  const state::MemoryBudgets budgets = memory_budgets(local_runtime(ctx.paths, ctx.cli).settings);
  const state::LocalState state = local_state(ctx.paths);
  state.transfer().import_all(document, budgets);
  ctx.out.print("Imported state from " + input.string() + "\n");
}

}  // namespace kelvane::app
