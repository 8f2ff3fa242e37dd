#pragma once
// The guards the "bash" tool applies to a command before running it. They
// read only the command text and, for the workspace check, the file system
// around the workspace root; they run nothing and keep no state.
//
// These are heuristics, not containment: a substring test cannot see what a
// shell will do. The approval that guarded mode asks for every command is
// the real protection; the guards only stop the plainly destructive and
// mark the risky.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "enums/enum_names.hpp"

namespace kelvane::tools {

/// How much a shell command may do, by the text of the command. The
/// numbers are fixed; the names are what tool results show.
enum class ShellCommandClass {
  ReadOnly = 0,           ///< a known read-only command, or nothing at all
  WorkspaceMutating = 1,  ///< writes, builds, tests, or anything not known
  Risky = 2,              ///< network, installs, permission changes, services
  Blocked = 3,            ///< destructive; never run
};

/// Why `command` is refused outright (privilege escalation, hard resets,
/// disk and power operations), or nothing. Each refused pattern is looked
/// for in the command as written (ASCII letters lower-cased) and in a
/// normalised reading of it that undoes the usual disguises: blank runs,
/// quotes and backslashes inside words, `rm` flags in any order or
/// spelling, a home directory as the target of a recursive forced `rm`,
/// git's global options, force in any `git clean`, `dd` with `of=`.
std::optional<std::string_view> rejected_command_reason(std::string_view command);

/// Whether `command` mentions any of `needles` (lower-case substrings),
/// either in its trimmed text with ASCII letters lower-cased or in the
/// normalised reading that the refused patterns are matched against. The
/// risky class below and the risk label of an approval request read a
/// command through this one test, so a disguise that one sees through the
/// other sees through as well.
bool shell_command_mentions_any(std::string_view command, std::span<const std::string_view> needles);

/// The class of `command`: blocked when `rejected_command_reason` gives a
/// reason; else risky when `shell_command_mentions_any` finds a risky
/// substring; else, on the trimmed and lower-cased text, mutating on any
/// mutating substring, read-only on a read-only prefix or an empty text,
/// and mutating otherwise.
ShellCommandClass classify_shell_command(std::string_view command);

/// Why `command` would leave the workspace `root` (as configured), or
/// nothing: pushd/popd, any command substitution, a `cd` to the previous
/// or an implicit directory, or a `cd` whose target lies outside the
/// canonical root. A target that does not exist yet is anchored on its
/// nearest existing ancestor.
///
/// Throws `kelvane::Error` "canonicalize ROOT" when the root cannot be
/// resolved, and the path-resolution error of a target that cannot be.
std::optional<std::string> workspace_escape_reason(const std::filesystem::path& root,
                                                   std::string_view command);

}  // namespace kelvane::tools

template <>
struct kelvane::enums::EnumNames<kelvane::tools::ShellCommandClass> {
  static constexpr std::array<std::string_view, 4> names{"read_only", "workspace_mutating", "risky",
                                                         "blocked"};
};
