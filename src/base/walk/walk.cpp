/*
 * Walks a directory tree depth first, visiting a directory before its entries and leaving out what
 * the ignore rules in force reject. WalkRun holds the state of one walk: a single path buffer,
 * stacks of ignore files and the current repository's rules. Sources above the base are loaded
 * first, then walk_dir adds those of each directory it enters, judges the entries, recurses and
 * puts the shared state back. An entry passes the ignore rules, then the filter, then the visitor.
 * Errors go to the walker's handler, if there is one, and the walk goes on with what remains.
 */
#include "walk/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "walk/git_config.hpp"
#include "walk/ignore_rules.hpp"

namespace kelvane::walk {
namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t kListingReadSize = 64 * 1024;
constexpr off_t kMaxIgnoreFileBytes = 32 * 1024 * 1024;

FileType type_of_mode(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return FileType::Regular;
    case S_IFDIR:
      return FileType::Directory;
    case S_IFLNK:
      return FileType::Symlink;
    case S_IFIFO:
      return FileType::Fifo;
    case S_IFSOCK:
      return FileType::Socket;
    case S_IFCHR:
      return FileType::CharDevice;
    case S_IFBLK:
      return FileType::BlockDevice;
    default:
      return FileType::Unknown;
  }
}

// The bytes of a small regular file, or nothing. Links are not followed when
// `follow` is false, as git reads in-tree ignore files.
std::optional<std::string> read_ignore_file(int dir_fd, const char* name, bool follow) {
  // O_NONBLOCK keeps the open from waiting for a writer when the name belongs to a FIFO; the fstat
  // check below then turns away whatever is not a regular file.
  const int fd =
      ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxIgnoreFileBytes) {
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t used = 0;
    for (;;) {
      // There must be free room even when the file has its expected size: a read of 0 bytes
      // returns 0 and would pass for the end of the file.
      if (used == text.size()) text.resize(text.size() + 4096);
      const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0) {
          text.resize(used);
          out = std::move(text);
        }
        break;
      }
      used += static_cast<std::size_t>(n);
      // The file may have grown since fstat. Past the limit, as after a read error, the result
      // stays empty, so partial rules are not used.
      if (used > static_cast<std::size_t>(kMaxIgnoreFileBytes)) break;
    }
  }
  ::close(fd);
  return out;
}

// Null stands for both an unreadable file and one without patterns, so neither becomes a source to
// consult for every entry.
std::shared_ptr<const IgnoreRules> rules_from(std::optional<std::string> text) {
  if (!text) return nullptr;
  auto rules = std::make_shared<IgnoreRules>(IgnoreRules::parse(*text));
  if (rules->empty()) return nullptr;
  return rules;
}

// Links are followed here, unlike for the ignore files found during the walk.
std::shared_ptr<const IgnoreRules> rules_of_path(const stdfs::path& path) {
  return rules_from(read_ignore_file(AT_FDCWD, path.c_str(), true));
}

// An ignore file in force, and where the paths it judges begin.
struct Source {
  // Shared because sources are copied: the repository frame is saved at each level, and global
  // rules also stay in the cache.
  std::shared_ptr<const IgnoreRules> rules;
  // Inside the walk: the offset in the path buffer at which the path
  // relative to the file's directory starts.
  std::size_t relative_start = 0;
  // Above the base: the path from the file's directory down to the base,
  // ending in "/", put before the path relative to the base.
  std::optional<std::string> outside_prefix;
};

// The repository whose info/exclude and global excludes are in force.
struct RepoFrame {
  // Null rules in either source mean that it is not in force.
  Source exclude;
  Source global;
};

// Serves a single run. It keeps references to the walker and the visitor, so both must outlive it.
class WalkRun {
 public:
  WalkRun(const Walker& walker, const Walker::Visitor& visit) : walker_(walker), visit_(visit) {}

  // `base_fd` < 0: the base is looked up by its path.
  void run(int base_fd) {
    const IgnoreSources& s = walker_.ignore_sources();
    const bool any_source = s.gitignore || s.dot_ignore || s.git_exclude || s.global_excludes;
    path_ = walker_.base().native();
    struct stat st {};
    // Both calls look at the target of a link, so a base that links to a directory is walked,
    // while links found below it are not entered.
    if ((base_fd < 0 ? ::stat(path_.c_str(), &st) : ::fstat(base_fd, &st)) != 0) return fail(errno);
    Entry base;
    base.path = path_;
    base.name = path_;
    base.type = type_of_mode(st.st_mode);
    base.dir_fd = AT_FDCWD;
    // The base goes to the visitor without passing the ignore rules or the entry filter.
    if (!visit_(base) || !S_ISDIR(st.st_mode)) return;

    // Opening "." gives a separate descriptor with its own read position, so the caller's
    // descriptor is neither advanced nor closed.
    const int fd = base_fd < 0 ? ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                               : ::openat(base_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(errno);
    // Offset at which paths relative to the base begin: 5 for "/src", 1 for "/", where no
    // separator is added.
    base_child_start_ = path_.size() + (path_.empty() || path_.back() == '/' ? 0 : 1);
    if (any_source && s.parents) add_sources_above_base();
    walk_dir(fd, 1);
    ::close(fd);
  }

 private:
  // Reports the current content of path_, so callers must fail while it still names the entry
  // concerned.
  void fail(int errnum) {
    if (walker_.error_handler()) walker_.error_handler()(WalkError{path_, errnum});
  }

  // The ignore files of the directories above the base, and the repository
  // above it when there is one.
  void add_sources_above_base() {
    // Climbing with parent_path() needs an absolute path without links. If resolving fails, the
    // sources above are left out and the walk continues.
    char* resolved = ::realpath(path_.c_str(), nullptr);
    if (resolved == nullptr) return;
    const stdfs::path base(resolved);
    std::free(resolved);
    std::vector<stdfs::path> above;  // nearest first
    std::optional<stdfs::path> repo_root;
    // Starts at the base itself and stops at the nearest repository. Without one it climbs to the
    // file system root, and the ignore files of all those directories apply.
    for (stdfs::path dir = base;; dir = dir.parent_path()) {
      if (dir != base) above.push_back(dir);
      if (find_git_dirs(dir)) {
        repo_root = dir;
        break;
      }
      if (dir == dir.root_path()) break;
    }
    if (repo_root == base) return;  // the base's own listing shows its ".git"
    const IgnoreSources& s = walker_.ignore_sources();
    // Goes from the outermost directory inwards to keep the stacks ordered shallow to deep. For
    // the base "/r/a/b" and the directory "/r", the prefix is "a/b/".
    for (auto it = above.rbegin(); it != above.rend(); ++it) {
      std::string prefix = base.lexically_relative(*it).native() + "/";
      if (s.dot_ignore) push_outside(dot_ignores_, rules_of_path(*it / ".ignore"), prefix);
      if (s.gitignore) push_outside(gitignores_, rules_of_path(*it / ".gitignore"), prefix);
    }
    if (repo_root) enter_repo(*repo_root, base.lexically_relative(*repo_root).native() + "/");
  }

  void push_outside(std::vector<Source>& stack, std::shared_ptr<const IgnoreRules> rules,
                    const std::string& outside_prefix) {
    if (rules) stack.push_back(Source{std::move(rules), 0, outside_prefix});
  }

  // Makes the repository rooted at `root` the one in force. `outside_prefix`
  // is set when the root lies above the base; otherwise the root is the
  // directory whose children start at `child_start` in the path buffer.
  void enter_repo(const stdfs::path& root, std::optional<std::string> outside_prefix,
                  std::size_t child_start = 0) {
    const IgnoreSources& s = walker_.ignore_sources();
    const auto dirs = find_git_dirs(root);
    if (!dirs) return;
    // Replaces the outer repository's frame as a whole, so its exclude and global rules do not
    // reach into a nested repository. The .gitignore stack is left alone.
    repo_ = RepoFrame{};
    const auto place = [&](std::shared_ptr<const IgnoreRules> rules) {
      return Source{std::move(rules), child_start, outside_prefix};
    };
    if (s.git_exclude) repo_.exclude = place(rules_of_path(dirs->common_dir / "info" / "exclude"));
    if (s.global_excludes) {
      if (const auto file = global_excludes_file(&*dirs, root)) {
        // Looked up for each repository, since its own configuration may name another file, but
        // parsed once per path. A null result is cached too, so a missing file is not tried again.
        auto cached = global_rules_.find(file->native());
        if (cached == global_rules_.end()) {
          cached = global_rules_.emplace(file->native(), rules_of_path(*file)).first;
        }
        repo_.global = place(cached->second);
      }
    }
  }

  std::size_t active_sources() const {
    return dot_ignores_.size() + gitignores_.size() + (repo_.exclude.rules ? 1 : 0) +
           (repo_.global.rules ? 1 : 0);
  }

  // Builds the relative path only for rules that need it. With the prefix "a/b/" and the entry
  // "c/x.o" below the base, the subject is "a/b/c/x.o". That view points into scratch_ and holds
  // until the next such call.
  Verdict judge(const Source& source, std::size_t name_start, bool is_dir) {
    const std::string_view name = std::string_view(path_).substr(name_start);
    std::string_view relative = name;
    if (source.rules->needs_relative_path()) {
      if (source.outside_prefix) {
        scratch_.assign(*source.outside_prefix);
        scratch_.append(path_, base_child_start_, std::string::npos);
        relative = scratch_;
      } else {
        relative = std::string_view(path_).substr(source.relative_start);
      }
    }
    return source.rules->match(relative, name, is_dir);
  }

  // The first verdict other than None decides, so the order of the loops is the precedence:
  // .ignore files before .gitignore files, the deepest first in each stack, then the repository's
  // exclude file, then the global one. A "!" match in a deep file therefore overrides an ignore
  // from a shallower one.
  bool ignored(std::size_t name_start, bool is_dir) {
    for (const auto* stack : {&dot_ignores_, &gitignores_}) {
      for (auto it = stack->rbegin(); it != stack->rend(); ++it) {
        const Verdict v = judge(*it, name_start, is_dir);
        if (v != Verdict::None) return v == Verdict::Ignore;
      }
    }
    for (const Source* source : {&repo_.exclude, &repo_.global}) {
      if (!source->rules) continue;
      const Verdict v = judge(*source, name_start, is_dir);
      if (v != Verdict::None) return v == Verdict::Ignore;
    }
    return false;
  }

  // Reads the whole listing of `fd` into the buffer of this depth.
  bool read_listing(int fd, std::vector<char>& buf, std::size_t& used) {
    used = 0;
    for (;;) {
      // Keeps at least kListingReadSize bytes free for each call. The buffer does not shrink
      // between directories, so `used`, not its size, marks the end of the valid records.
      if (buf.size() - used < kListingReadSize) buf.resize(std::max(buf.size() * 2, used + kListingReadSize));
      const ssize_t n = ::getdents64(fd, buf.data() + used, buf.size() - used);
      if (n < 0) {
        if (errno == EINTR) continue;
        fail(errno);
        return false;
      }
      if (n == 0) return true;
      used += static_cast<std::size_t>(n);
    }
  }

  // Walks one open directory, whose descriptor stays the caller's to close. On return path_, both
  // stacks and repo_ are as they were on entry.
  void walk_dir(int fd, std::size_t depth) {
    if (listings_.size() < depth) listings_.resize(depth);
    std::vector<char>& buf = listings_[depth - 1];
    std::size_t used = 0;
    // The whole listing is needed before any entry is judged, because an ignore file may come
    // after names it applies to. Returning here is possible without cleanup, as no shared state
    // has changed yet.
    if (!read_listing(fd, buf, used)) return;
    // Taken before the separator is added, so the final resize removes that as well.
    const std::size_t dir_len = path_.size();
    if (!path_.empty() && path_.back() != '/') path_ += '/';
    const std::size_t child_start = path_.size();

    // This directory's ignore files and repository apply to its entries.
    const IgnoreSources& s = walker_.ignore_sources();
    const std::size_t dot_ignores_before = dot_ignores_.size();
    const std::size_t gitignores_before = gitignores_.size();
    const RepoFrame repo_before = repo_;
    if (s.gitignore || s.dot_ignore || s.git_exclude || s.global_excludes) {
      bool has_git = false;
      for_each_record(buf, used, [&](const char* name, unsigned char) {
        if (s.gitignore && std::strcmp(name, ".gitignore") == 0) {
          push_inside(gitignores_, rules_from(read_ignore_file(fd, name, false)), child_start);
        } else if (s.dot_ignore && std::strcmp(name, ".ignore") == 0) {
          push_inside(dot_ignores_, rules_from(read_ignore_file(fd, name, false)), child_start);
        } else if (std::strcmp(name, ".git") == 0) {
          has_git = true;
        }
      });
      if (has_git && (s.git_exclude || s.global_excludes)) {
        // A ".git" that find_git_dirs does not accept leaves the outer repository in force.
        enter_repo(stdfs::path(path_.substr(0, dir_len)), std::nullopt, child_start);
      }
    }
    // Stays valid for the whole loop, since each recursive call restores the sources it changed.
    const bool judging = active_sources() > 0;

    for_each_record(buf, used, [&](const char* name, unsigned char d_type) {
      // for_each_record cannot be broken off, so after a stop the remaining records are passed
      // over at every level.
      if (stopped_) return;
      path_.resize(child_start);
      path_.append(name);
      Entry entry;
      entry.path = path_;
      entry.name = std::string_view(path_).substr(child_start);
      entry.depth = depth;
      entry.dir_fd = fd;
      if (d_type != DT_UNKNOWN) {
        // DTTOIF shifts the directory entry's type into the file type bits of a mode, which lets
        // type_of_mode serve both sources.
        entry.type = type_of_mode(DTTOIF(d_type));
      } else {
        // The file system does not say: ask.
        struct stat st {};
        if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(errno);
        entry.type = type_of_mode(st.st_mode);
      }
      // Returning before the directory is opened leaves out everything below it; a "!" pattern for
      // something inside cannot bring that back.
      if (judging && ignored(child_start, entry.is_dir())) return;
      // A refusal by the filter drops this entry and its subtree, while false from the visitor
      // ends the whole walk.
      if (walker_.entry_filter() && !walker_.entry_filter()(entry)) return;
      if (!visit_(entry)) {
        stopped_ = true;
        return;
      }
      if (!entry.is_dir()) return;
      // If the directory was replaced by a link after the listing was read, O_NOFOLLOW makes the
      // open fail, and the walk does not leave the tree.
      const int child = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) return fail(errno);
      walk_dir(child, depth + 1);
      ::close(child);
    });

    path_.resize(dir_len);
    dot_ignores_.resize(dot_ignores_before);
    gitignores_.resize(gitignores_before);
    repo_ = repo_before;
  }

  void push_inside(std::vector<Source>& stack, std::shared_ptr<const IgnoreRules> rules,
                   std::size_t relative_start) {
    if (rules) stack.push_back(Source{std::move(rules), relative_start, std::nullopt});
  }

  template <class F>
  static void for_each_record(const std::vector<char>& buf, std::size_t used, F&& f) {
    for (std::size_t off = 0; off < used;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buf.data() + off);
      // Records vary in length, so the step is the one stored in the record.
      off += d->d_reclen;
      const char* name = d->d_name;
      // Entering "." would recurse without end and ".." would climb out of the tree. Names such as
      // "..a" pass.
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      f(name, d->d_type);
    }
  }

  const Walker& walker_;
  const Walker::Visitor& visit_;
  std::string path_;
  std::size_t base_child_start_ = 0;
  // One reused buffer per depth; a deque, so that growing it for a deeper
  // level leaves the buffers of the levels being walked where they are.
  std::deque<std::vector<char>> listings_;
  std::vector<Source> dot_ignores_;  // shallow to deep
  std::vector<Source> gitignores_;   // shallow to deep
  RepoFrame repo_;
  std::map<std::string, std::shared_ptr<const IgnoreRules>> global_rules_;
  std::string scratch_;
  bool stopped_ = false;
};

}  // namespace

// The negative descriptor selects lookup by the base's path.
void Walker::run(const Visitor& visit) const { WalkRun(*this, visit).run(-1); }

void Walker::run(const Visitor& visit, int base_fd) const { WalkRun(*this, visit).run(base_fd); }

}  // namespace kelvane::walk
