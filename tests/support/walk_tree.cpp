/*
 * Builds a file tree under root() and lists it through walk::Walker or through git, each list
 * sorted. The constructor sets the variables that steer git's configuration for this process,
 * while the git commands get theirs through run_binary. git_files and git_check_ignore ask for
 * NUL-separated names and split them with sorted_lines.
 */
#include "support/walk_tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/files.hpp"

namespace kelvane::testing {

namespace stdfs = std::filesystem;

WalkTree::WalkTree()
    : env_home_("HOME", home_.path().string()),
      env_xdg_("XDG_CONFIG_HOME", std::nullopt),
      env_global_("GIT_CONFIG_GLOBAL", std::nullopt),
      env_nosystem_("GIT_CONFIG_NOSYSTEM", "1") {}

void WalkTree::write(std::string_view relative, std::string_view text) const {
  write_text(root() / relative, text);
}

void WalkTree::mkdir(std::string_view relative) const { stdfs::create_directories(root() / relative); }

void WalkTree::symlink(std::string_view target, std::string_view relative) const {
  const stdfs::path link = root() / relative;
  // The link's parent directories are made first. The target is stored as given and need not
  // exist; a relative one is resolved from the link's own directory.
  stdfs::create_directories(link.parent_path());
  stdfs::create_symlink(target, link);
}

std::vector<std::string> WalkTree::walk(const stdfs::path& base, walk::IgnoreSources sources) const {
  std::vector<std::string> out;
  // For base "/tmp/t" the prefix is 7 characters long, which cuts "/tmp/t/a/b" to "a/b". A second
  // slash after "/tmp/t/" would cost each path its first letter.
  const std::string prefix = base.string() + (base.string().ends_with('/') ? "" : "/");
  walk::Walker(base)
      .ignore_sources(sources)
      .filter_entry([](const walk::Entry& e) { return e.name != ".git"; })
      .run([&](const walk::Entry& e) {
        // The base itself is shorter than the prefix, so substr would throw on it.
        if (e.depth == 0) return true;
        std::string path(e.path.substr(prefix.size()));
        if (e.is_dir()) path += "/";
        out.push_back(std::move(path));
        return true;
      });
  std::sort(out.begin(), out.end());
  return out;
}

std::string WalkTree::git(const stdfs::path& dir, const std::vector<std::string>& args,
                          std::vector<int> ok_codes) const {
  const BinaryResult r =
      run_binary("git", args, {{"HOME", home().string()}, {"GIT_CONFIG_NOSYSTEM", "1"}}, dir);
  // `ok_codes` lists the exit codes the caller accepts. Any other marks the test as failed, yet
  // the output is still returned.
  if (std::find(ok_codes.begin(), ok_codes.end(), r.exit_code) == ok_codes.end()) {
    ADD_FAILURE() << "git failed (" << r.exit_code << "): " << r.err;
  }
  return r.out;
}

void WalkTree::git_init(std::string_view relative) const {
  mkdir(relative);
  git(root() / relative, {"init", "-q", "."});
}

std::vector<std::string> WalkTree::git_files() const {
  // Lists tracked files and those untracked files that no ignore rule covers; -z keeps unusual
  // names unquoted.
  return sorted_lines(git(root(), {"ls-files", "-z", "--cached", "--others", "--exclude-standard"}), '\0');
}

std::vector<std::string> WalkTree::git_check_ignore(const std::vector<std::string>& paths) const {
  if (paths.empty()) return {};
  std::string list;
  // The char '\0' appends a real NUL; the string literal "\0" would append nothing.
  for (const std::string& p : paths) list += p + '\0';
  const stdfs::path list_file = home() / "check-ignore-paths";
  write_text(list_file, list);
  // Standard input is the only way to hand over names exactly (-z).
  const BinaryResult r =
      run_binary("/bin/sh", {"-c", "git check-ignore -z --stdin < \"$1\"", "sh", list_file.string()},
                 {{"HOME", home().string()}, {"GIT_CONFIG_NOSYSTEM", "1"}}, root());
  // check-ignore exits with 0 when some path is ignored and 1 when none is; both are valid
  // answers.
  if (r.exit_code != 0 && r.exit_code != 1) ADD_FAILURE() << "git check-ignore failed: " << r.err;
  return sorted_lines(r.out, '\0');
}

std::vector<std::string> sorted_lines(std::string_view text, char separator) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::size_t end = text.find(separator);
    // Empty pieces are dropped and a last piece without a separator is kept: "b\n\na" split at
    // '\n' gives "a", "b".
    if (end != 0) out.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kelvane::testing
