/*
 * Exports the events of one saved session as Markdown. The given text is first resolved to a full
 * session id, which then names both the event log to load and the default output file.
 */
#include "app/commands/session/transcript_command.hpp"

#include <system_error>
#include <vector>

#include "fs/write_file.hpp"
#include "ids/ids.hpp"
#include "session/store/event_log.hpp"
#include "session/store/transcript.hpp"
#include "text/unicode.hpp"

namespace kelvane::app {
namespace {

Error session_not_found(const std::string& given) { return Error("session '" + given + "' not found"); }

// The id `given` names: itself when its directory exists, else the one
// session whose id begins with it.
std::string resolve_session_id(const std::filesystem::path& sessions_dir, const std::string& given) {
  // Checked before the text touches a path, so it can name nothing outside
  // the sessions folder.
  ids::validate_session_id(given);
  std::error_code missing;
  (void)std::filesystem::status(sessions_dir / given, missing);
  // An exact id wins without a listing, so with sessions "ab1" and "ab12" the text "ab1" is not
  // ambiguous.
  if (!missing) return given;

  std::vector<std::string> matches;
  with_context([&] { return "read " + sessions_dir.string(); },
               [&] {
                 std::error_code ec;
                 // This constructor throws when the folder cannot be opened, and the error gets
                 // the "read" prefix.
                 std::filesystem::directory_iterator it(sessions_dir);
                 for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
                   if (ec) break;
                   // The lossy UTF-8 form serves the comparison only; the native name is kept,
                   // because it is used as a path afterwards.
                   const std::string name = text::utf8_lossy(it->path().filename().native());
                   if (name.starts_with(given)) matches.push_back(it->path().filename().native());
                 }
               });
  // No match and several matches give the same error: with "ab1" and "ab12" saved, "ab" is not
  // found.
  if (matches.size() != 1) throw session_not_found(given);
  return matches.front();
}

}  // namespace

void transcript_command(const CommandContext& ctx, const cli::TranscriptArgs& args) {
  const std::filesystem::path& sessions_dir = ctx.paths.sessions_dir;
  const std::string id = resolve_session_id(sessions_dir, args.session);
  const std::vector<session::SessionEvent> events = session::load_events(sessions_dir / id / "events.jsonl");
  const std::string markdown = session::render_events_markdown(events);
  // The default name uses the resolved id, not the shortened text the user typed.
  const std::filesystem::path output = args.output.value_or(std::filesystem::path(id + ".md"));
  with_context([&] { return "write transcript to " + output.string(); },
               [&] { fs::write_file_in_place(output, markdown); });
  ctx.out.print("Exported transcript to " + output.string() + "\n");
}

}  // namespace kelvane::app
