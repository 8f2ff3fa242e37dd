#pragma once
// A file of this process in the system's temporary directory, gone when its
// owner is. The temporary directory is shared with other users, so the file
// is created fresh (never over an existing entry, never through a symbolic
// link someone planted) and readable by its owner alone.

#include <filesystem>
#include <string>
#include <string_view>

namespace kelvane::app {

/// A fresh random UUID in its hyphenated lower-case form
/// ("1b4e28ba-2fa1-41d2-883f-0016d3cca427").
std::string hyphenated_uuid();

class ScratchFile {
 public:
  /// Creates "<temp dir>/<prefix><hyphenated uuid><suffix>" with mode 0600
  /// and writes `bytes` into it. Throws with the context "write <path>"; a
  /// file it created is removed again.
  ScratchFile(std::string_view prefix, std::string_view suffix, std::string_view bytes);
  /// Removes the file; a failure to remove it is ignored.
  ~ScratchFile();
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace kelvane::app
