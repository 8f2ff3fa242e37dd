/*
 * Locates a working tree's repository directories and looks up one key at a time in git
 * configuration text. ConfigReader splits a text into entries and passes them in file order to a
 * callback; collect_value compares them with the wanted key and recurses into included files. One
 * lookup shares a single optional result that later assignments overwrite, so the order in which
 * files are read is their precedence. No state outlives a call, and a file that cannot be read
 * contributes nothing instead of raising an error.
 */
#include "walk/git_config.hpp"

#include <cctype>
#include <cstdlib>
#include <vector>

#include "fs/read_file.hpp"
#include "text/unicode.hpp"

namespace kelvane::walk {
namespace {

namespace stdfs = std::filesystem;

// Included configuration files nest at most this deep, as in git.
constexpr int kMaxIncludeDepth = 10;

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<stdfs::path> home_dir() {
  // An empty HOME counts as unset; otherwise "~/x" would turn into the relative path "x".
  if (auto home = env("HOME"); home && !home->empty()) return stdfs::path(*home);
  return std::nullopt;
}

// "~/x" and "~" name the home directory; other text is kept.
std::optional<stdfs::path> expand_home(std::string_view value) {
  if (value == "~" || value.substr(0, 2) == "~/") {
    auto home = home_dir();
    if (!home) return std::nullopt;
    // The size test covers "~" and "~/". For "~/x" the operand is "x" without its slash: joining
    // "/x" would replace the home directory, since an absolute right-hand path wins.
    return value.size() <= 2 ? *home : *home / stdfs::path(value.substr(2));
  }
  return stdfs::path(value);
}

bool env_true(const char* name) {
  const auto value = env(name);
  if (!value) return false;
  const std::string v = text::ascii_lower(*value);
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

// Reads "key = value" lines under "[section]" headers, calling `entry` with
// the lower-cased "section.name" (or "section.subsection.name", the
// subsection kept as written) and the value (nullopt for a bare key).
class ConfigReader {
 public:
  // Keeps a view, so the text must outlive the reader.
  explicit ConfigReader(std::string_view text) : s_(text) {}

  // Each pass consumes a blank, a comment, a header or an entry. Input it cannot parse ends the
  // reading without an error, and the entries already delivered stand.
  template <class F>
  void read(F&& entry) {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == '\n' || std::isspace(static_cast<unsigned char>(c))) {
        ++pos_;
      } else if (c == '#' || c == ';') {
        skip_line();
      } else if (c == '[') {
        if (!read_section()) return;
      } else if (std::isalpha(static_cast<unsigned char>(c))) {
        // The section goes in front of the key: "excludesFile" under "[core]" is reported as
        // "core.excludesfile".
        std::string name = section_.empty() ? std::string() : section_ + ".";
        while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '-')) {
          name += static_cast<char>(std::tolower(static_cast<unsigned char>(s_[pos_++])));
        }
        skip_blanks();
        std::optional<std::string> value;
        if (pos_ < s_.size() && s_[pos_] == '=') {
          ++pos_;
          value = read_value();
        } else if (pos_ < s_.size() && s_[pos_] != '\n' && s_[pos_] != '#' && s_[pos_] != ';') {
          return;  // not a configuration file git would read: stop here
        } else {
          skip_line();
        }
        // A key before the first header is parsed, to move past it, but not reported.
        if (!section_.empty()) entry(name, value);
      } else {
        return;
      }
    }
  }

 private:
  void skip_line() {
    while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
  }
  void skip_blanks() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
  }

  // Turns [remote "Origin"] into "remote.Origin". Returns false when the quote or bracket is not
  // closed, which makes read() stop; section_ changes only once the whole header has been read.
  // The position is left right after the "]", so a key may follow on the same line.
  bool read_section() {
    ++pos_;  // "["
    std::string name;
    while (pos_ < s_.size() && s_[pos_] != ']' && s_[pos_] != '"' &&
           !std::isspace(static_cast<unsigned char>(s_[pos_]))) {
      name += static_cast<char>(std::tolower(static_cast<unsigned char>(s_[pos_++])));
    }
    skip_blanks();
    if (pos_ < s_.size() && s_[pos_] == '"') {
      ++pos_;
      std::string sub;
      while (pos_ < s_.size() && s_[pos_] != '"' && s_[pos_] != '\n') {
        // The backslash is dropped and the next byte taken as it is, so an escaped quote does not
        // end the subsection.
        if (s_[pos_] == '\\' && pos_ + 1 < s_.size()) ++pos_;
        sub += s_[pos_++];
      }
      if (pos_ >= s_.size() || s_[pos_] != '"') return false;
      ++pos_;
      name += "." + sub;
    }
    if (pos_ >= s_.size() || s_[pos_] != ']') return false;
    ++pos_;
    section_ = name;
    return true;
  }

  // Blanks outside quotes are counted, not stored, and written once another byte follows. For "a
  // b  # note" the two inner spaces are added before "b", while the two before "#" are dropped,
  // giving "a  b".
  std::string read_value() {
    std::string value;
    bool quoted = false;
    std::size_t pending_spaces = 0;
    while (pos_ < s_.size()) {
      const char c = s_[pos_++];
      if (c == '\n') {
        if (quoted) break;
        return value;
      }
      if (!quoted && (c == ' ' || c == '\t')) {
        if (!value.empty()) ++pending_spaces;
        continue;
      }
      if (!quoted && (c == '#' || c == ';')) {
        skip_line();
        return value;
      }
      value.append(pending_spaces, ' ');
      pending_spaces = 0;
      if (c == '"') {
        quoted = !quoted;
      } else if (c == '\\' && pos_ < s_.size()) {
        const char e = s_[pos_++];
        // A backslash at the end of a line continues the value on the next one.
        if (e == '\n') continue;
        value += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'b' ? '\b' : e;
      } else {
        value += c;
      }
    }
    return value;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::string section_;
};

// Included text is processed at the point where its include.path entry stands, so lines after that
// entry override what it set. The depth starts at 1 and includes are followed while it is below
// the limit, which also ends files that include each other. The key is compared exactly and must
// have its section and name in lower case.
void collect_value(std::string_view text, std::string_view key, const stdfs::path& file_dir, int depth,
                   std::optional<std::string>& out) {
  ConfigReader(text).read([&](const std::string& name, const std::optional<std::string>& value) {
    if (name == key) {
      out = value.value_or("true");
    } else if (name == "include.path" && value && depth < kMaxIncludeDepth) {
      auto path = expand_home(*value);
      if (!path) return;
      // Relative includes start from the directory of the file that names them, hence the
      // parent_path() passed down below.
      if (path->is_relative()) path = file_dir / *path;
      if (auto included = fs::read_file_if_readable(*path)) {
        collect_value(*included, key, path->parent_path(), depth + 1, out);
      }
    }
  });
}

void collect_from_file(const stdfs::path& path, std::string_view key, std::optional<std::string>& out) {
  if (auto text = fs::read_file_if_readable(path)) collect_value(*text, key, path.parent_path(), 1, out);
}

}  // namespace

std::optional<GitDirs> find_git_dirs(const stdfs::path& root) {
  const stdfs::path dot_git = root / ".git";
  std::error_code ec;
  const auto status = stdfs::symlink_status(dot_git, ec);
  if (ec) return std::nullopt;
  GitDirs dirs;
  if (stdfs::is_directory(status)) {
    dirs.git_dir = dot_git;
  } else if (stdfs::is_regular_file(status)) {
    const auto text = fs::read_file_if_readable(dot_git);
    if (!text || text->substr(0, 8) != "gitdir: ") return std::nullopt;
    // Skips the 8 bytes of "gitdir: " checked above. The view points into text, and the path built
    // from it makes its own copy.
    std::string_view target = std::string_view(*text).substr(8);
    while (!target.empty() && (target.back() == '\n' || target.back() == '\r')) target.remove_suffix(1);
    dirs.git_dir = stdfs::path(target).is_absolute() ? stdfs::path(target) : root / target;
  } else {
    return std::nullopt;
  }
  dirs.common_dir = dirs.git_dir;
  // A relative "commondir" starts from the git directory: "../.." in "/r/.git/worktrees/w" leads
  // to "/r/.git". A missing or empty file leaves both directories the same.
  if (const auto common = fs::read_file_if_readable(dirs.git_dir / "commondir")) {
    std::string_view target = *common;
    while (!target.empty() && (target.back() == '\n' || target.back() == '\r')) target.remove_suffix(1);
    if (!target.empty()) {
      dirs.common_dir = stdfs::path(target).is_absolute() ? stdfs::path(target) : dirs.git_dir / target;
    }
  }
  return dirs;
}

std::optional<std::string> git_config_value(std::string_view text, std::string_view key,
                                            const stdfs::path& file_dir) {
  std::optional<std::string> out;
  collect_value(text, key, file_dir, 1, out);
  return out;
}

std::optional<stdfs::path> global_excludes_file(const GitDirs* repo, const stdfs::path& root) {
  constexpr std::string_view kKey = "core.excludesfile";
  std::optional<std::string> value;
  if (!env_true("GIT_CONFIG_NOSYSTEM")) {
    collect_from_file(env("GIT_CONFIG_SYSTEM").value_or("/etc/gitconfig"), kKey, value);
  }
  const auto xdg = env("XDG_CONFIG_HOME");
  const auto home = home_dir();
  std::optional<stdfs::path> xdg_git;
  if (xdg && !xdg->empty()) {
    xdg_git = stdfs::path(*xdg) / "git";
  } else if (home) {
    xdg_git = *home / ".config" / "git";
  }
  // When set, this variable replaces both per-user files, even if it is empty.
  if (const auto global = env("GIT_CONFIG_GLOBAL")) {
    collect_from_file(*global, kKey, value);
  } else {
    // The XDG file is read first, so "~/.gitconfig" wins where both set the key.
    if (xdg_git) collect_from_file(*xdg_git / "config", kKey, value);
    if (home) collect_from_file(*home / ".gitconfig", kKey, value);
  }
  if (repo != nullptr) collect_from_file(repo->common_dir / "config", kKey, value);

  if (value) {
    // A key set to nothing turns the global excludes off; it does not fall back to the default
    // file.
    if (value->empty()) return std::nullopt;
    auto path = expand_home(*value);
    if (path && path->is_relative()) path = root / *path;
    return path;
  }
  // The default path is returned without checking that the file exists.
  if (xdg_git) return *xdg_git / "ignore";
  return std::nullopt;
}

}  // namespace kelvane::walk
