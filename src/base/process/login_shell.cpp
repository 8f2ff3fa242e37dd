#include "process/login_shell.hpp"

#include <array>
#include <cstdlib>

namespace kelvane::process {
namespace {

// Runs after the profile: PATH becomes the caller's, then each entry of the
// profile's PATH that is not in it yet (empty entries, which would mean the
// working directory, are dropped). Nothing in it reads a variable that may
// be unset, so `set -u` in a profile does no harm; one line, so that the
// command's own line numbers are off by one at most.
constexpr std::string_view kRestoreCallerPath =
    "__kelvane_rest=${PATH-}:; PATH=$KELVANE_CALLER_PATH; "
    "while [ -n \"$__kelvane_rest\" ]; do "
    "__kelvane_dir=${__kelvane_rest%%:*}; __kelvane_rest=${__kelvane_rest#*:}; "
    "case :$PATH: in *:\"$__kelvane_dir\":*) ;; "
    "*) [ -z \"$__kelvane_dir\" ] || PATH=$PATH:$__kelvane_dir ;; esac; "
    "done; export PATH; unset __kelvane_rest __kelvane_dir KELVANE_CALLER_PATH\n";

// Shells that read the line above as it is meant. A restricted shell may
// not set PATH, so rbash is left out.
constexpr std::array<std::string_view, 10> kShFamily = {"sh",   "bash",  "dash", "zsh",  "ksh",
                                                        "mksh", "pdksh", "ash",  "yash", "posh"};

bool of_sh_family(std::string_view shell) {
  const std::size_t slash = shell.rfind('/');
  std::string_view name = slash == std::string_view::npos ? shell : shell.substr(slash + 1);
  if (name.starts_with('-')) name.remove_prefix(1);  // a login shell's name
  // A version in the name: "bash5", "ksh93", "zsh-5.9".
  while (!name.empty() &&
         (name.back() == '.' || name.back() == '-' || (name.back() >= '0' && name.back() <= '9')))
    name.remove_suffix(1);
  for (const std::string_view known : kShFamily) {
    if (name == known) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> login_shell_args(std::string_view command) { return {"-lc", std::string(command)}; }

Command login_shell_command(std::string_view shell, std::string_view command) {
  Command child;
  child.program = std::string(shell);
  child.args = login_shell_args(command);
  const char* path = std::getenv("PATH");
  if (path != nullptr && *path != '\0' && of_sh_family(shell)) {
    child.args[1] = std::string(kRestoreCallerPath) + child.args[1];
    child.env_set.emplace_back(kCallerPathVariable, path);
  }
  return child;
}

}  // namespace kelvane::process
