#pragma once
// How the "bash" tool judges a command before it runs it. Pure functions of
// the command text.

#include <cstdint>
#include <string_view>

namespace kelvane::tools {

/// The class text is what results show: "read_only", "workspace_mutating",
/// "risky", "blocked".
enum class ShellCommandClass : std::uint8_t { ReadOnly, WorkspaceMutating, Risky, Blocked };

/// Blocked (a refused pattern), read-only (blank), risky (network, installs,
/// permission changes), or by further patterns workspace-mutating or
/// read-only.
ShellCommandClass classify_shell_command(std::string_view command);

}  // namespace kelvane::tools
