#pragma once
// A caller's PATH that a login shell's profile replaces, for tests of the
// commands run through `<shell> -lc`: login profiles in a home that set
// PATH=/usr/bin:/bin (as Debian's /etc/profile does), and a tool that only
// the caller's PATH finds, in a directory whose name is full of shell
// syntax (quotes, "$(...)", backquotes, a blank, a semicolon).

#include <filesystem>
#include <string>

namespace kelvane::testing {

/// The fake tool's name, and what it prints (with a line feed).
inline constexpr const char* kFakeToolName = "kelvane-fake-tool";
inline constexpr const char* kFakeToolOutput = "fake tool ran";
/// What the directory's name would make a shell that evaluated it create
/// in its working directory.
inline constexpr const char* kInjectedFileName = "injected";

/// Writes .profile, .bash_profile and .zprofile into `home`, each setting
/// and exporting PATH=/usr/bin:/bin.
void write_path_replacing_profiles(const std::filesystem::path& home);

/// Makes the directory of the fake tool below `parent` and returns it.
std::filesystem::path make_fake_tool_dir(const std::filesystem::path& parent);

/// `dir`, then this process's PATH.
std::string path_with_first(const std::filesystem::path& dir);

}  // namespace kelvane::testing
