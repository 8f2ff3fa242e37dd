#pragma once
// Files written by the program at their end (append-only logs) or from
// scratch (a file that a rename will put in place), with every write carried
// through to the last byte, and the rename that puts such a file in place.
// Errors are `Error`s with the system's message and `OsErrorMarker`; callers
// add the step ("open {path}", "write ...").

#include <filesystem>
#include <string_view>

namespace kelvane::fs {

class OutputFile {
 public:
  enum class Mode {
    /// Writes go to the end of the file, whatever others appended meanwhile.
    Append,
    /// The file starts empty.
    Truncate,
  };

  /// Opens `path` for writing, creating it (0666 less the umask) when
  /// missing. Throws the system error.
  OutputFile(const std::filesystem::path& path, Mode mode);
  /// Closes the file; an error of the close is dropped (use `close`).
  ~OutputFile();
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  /// In an append-mode file: when the file is not empty and its last byte
  /// is not a line feed, writes one. A writer that died in the middle of a
  /// line leaves such a fragment; the next line must not be glued onto it.
  /// Throws the system error.
  void end_partial_line();

  /// Writes all of `bytes`, continuing after short writes. Throws the
  /// system error; part of `bytes` may then be written.
  void write_all(std::string_view bytes);

  /// Closes the file, reporting a deferred write error.
  void close();

 private:
  int fd_ = -1;
};

/// Renames `from` over `to`, replacing a file there. Throws the system error.
void rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

/// Creates `dir` and its missing parents (0777 less the umask); an existing
/// directory is fine. Throws the system error.
void create_directories(const std::filesystem::path& dir);

/// Creates `dir` and its missing parents for the program's own files:
/// every directory it creates gets exactly 0700 (owner only, whatever the
/// umask), while directories that exist already keep their mode. Throws
/// the system error.
void create_private_directories(const std::filesystem::path& dir);

}  // namespace kelvane::fs
