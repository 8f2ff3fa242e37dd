#pragma once
// A sequential, ignore-aware directory walk.
//
// The walk reports its base first, then everything below it depth-first,
// each directory's entries in the order the system lists them (no sorting),
// a directory before its contents. Hidden entries are reported. Symbolic
// links are reported as entries of their own type and never followed or
// descended into; only a base that is a link to a directory is walked
// through.
//
// With ignore files respected, an entry below the base is left out (and a
// directory not descended into) when the ignore files say so:
// - ".gitignore" in every directory, inside a git repository or not;
// - ".ignore" in every directory, taking precedence over ".gitignore";
// - inside a git repository (a directory holding ".git"), its
//   "info/exclude" and the user's global excludes file
//   (walk/git_config.hpp), in that order of precedence, below the others;
// - the ignore files of the directories above the base, up to the root of
//   the repository that holds the base, or up to "/" outside one.
// Deeper ignore files take precedence over shallower ones, later patterns
// over earlier ones (walk/ignore_rules.hpp). The base itself is never left
// out. An ignore file that is a link, cannot be read or is larger than
// 32 MiB is passed over.
//
// Uses the base layer only. A `Walker` holds settings and may be run many
// times; a run keeps all its state on the calling thread.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace kelvane::walk {

enum class FileType {
  Regular,
  Directory,
  Symlink,
  Fifo,
  Socket,
  CharDevice,
  BlockDevice,
  Unknown,
};

/// One entry of a walk. The views and the descriptor are valid during the
/// callback only; both views end at a NUL byte, so `name.data()` can go to
/// a system call as it is.
struct Entry {
  /// The base as given, joined by "/" with the names below it.
  std::string_view path;
  /// The entry's name in its directory; the whole `path` for the base.
  std::string_view name;
  /// The entry's own type (a link is `Symlink`); the base's is that of what
  /// it leads to.
  FileType type = FileType::Unknown;
  /// 0 for the base, 1 for the entries directly below it, and so on.
  std::size_t depth = 0;
  /// The open directory that holds `name` (for `openat`), or AT_FDCWD for
  /// the base.
  int dir_fd = -1;

  bool is_dir() const { return type == FileType::Directory; }
};

/// A place where the walk could not go on: a base that does not exist, a
/// directory that cannot be read, an entry that vanished.
struct WalkError {
  std::string path;
  int errnum = 0;
};

/// Which ignore files a walk reads. All on by default. Without `parents`
/// nothing above the base is read, a repository above it included.
struct IgnoreSources {
  bool gitignore = true;
  bool dot_ignore = true;
  bool git_exclude = true;
  bool global_excludes = true;
  bool parents = true;

  static IgnoreSources all(bool on) { return {on, on, on, on, on}; }
};

class Walker {
 public:
  /// Called for each entry below the base; false leaves the entry out and,
  /// for a directory, everything below it.
  using EntryFilter = std::function<bool(const Entry&)>;
  /// Called for each entry reported; false stops the walk.
  using Visitor = std::function<bool(const Entry&)>;
  using ErrorHandler = std::function<void(const WalkError&)>;

  explicit Walker(std::filesystem::path base) : base_(std::move(base)) {}

  Walker& ignore_sources(IgnoreSources sources) {
    sources_ = sources;
    return *this;
  }
  Walker& filter_entry(EntryFilter keep) {
    filter_ = std::move(keep);
    return *this;
  }
  /// Errors are passed over without a word unless a handler is set.
  Walker& on_error(ErrorHandler handler) {
    on_error_ = std::move(handler);
    return *this;
  }

  const std::filesystem::path& base() const { return base_; }
  const IgnoreSources& ignore_sources() const { return sources_; }
  const EntryFilter& entry_filter() const { return filter_; }
  const ErrorHandler& error_handler() const { return on_error_; }

  /// Walks, calling `visit` for each entry in order until it returns false
  /// or the walk ends.
  void run(const Visitor& visit) const;
  /// As `run`, with the base already open at `base_fd` (O_PATH will do; it
  /// is not closed): the walk starts from that descriptor instead of looking
  /// the base up by its path, which still names the entries.
  void run(const Visitor& visit, int base_fd) const;

 private:
  std::filesystem::path base_;
  IgnoreSources sources_;
  EntryFilter filter_;
  ErrorHandler on_error_;
};

}  // namespace kelvane::walk
