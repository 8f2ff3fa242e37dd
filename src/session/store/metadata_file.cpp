/*
 * Moves session metadata between memory and its JSON file, wrapping serializing, writing, reading
 * and parsing each in its own error context so that a failure names the step that broke.
 */
#include "session/store/metadata_file.hpp"

#include "error/error.hpp"
#include "fs/atomic_file.hpp"
#include "fs/read_file.hpp"
#include "text/unicode.hpp"

namespace kelvane::session {

std::string shown_path(const std::filesystem::path& path) { return text::utf8_lossy(path.native()); }

void write_metadata_file(const std::filesystem::path& path, const SessionMetadata& metadata) {
  // The whole text exists before the file is touched, so metadata that fails to serialize leaves
  // the previous file as it was.
  const std::string text =
      with_context("serialize session metadata", [&] { return to_pretty_json(metadata); });
  // Rewritten on every append: the old file's storage is freed off the
  // appending thread.
  const fs::AtomicWriteOptions options{.release_replaced_in_background = true};
  with_context([&] { return "write " + shown_path(path); },
               [&] { fs::atomic_write_bytes(path, text, options); });
}

SessionMetadata read_metadata_file(const std::filesystem::path& path) {
  const std::string text =
      with_context([&] { return "read " + shown_path(path); }, [&] { return fs::read_utf8_file(path); });
  // Parsed outside the read's context, so bad content is reported as "parse", not "read".
  return with_context([&] { return "parse " + shown_path(path); },
                      [&] { return read_session_metadata(text); });
}

std::optional<SessionMetadata> read_metadata_file_if_exists(const std::filesystem::path& path) {
  const std::optional<std::string> text = with_context([&] { return "read " + shown_path(path); },
                                                       [&] { return fs::read_utf8_file_if_exists(path); });
  // This tests presence, not length: an empty text still goes to the parser instead of counting as
  // no file.
  if (!text) return std::nullopt;
  return with_context([&] { return "parse " + shown_path(path); },
                      [&] { return read_session_metadata(*text); });
}

}  // namespace kelvane::session
