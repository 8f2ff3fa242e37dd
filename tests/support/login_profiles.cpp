#include "support/login_profiles.hpp"

#include <cstdlib>
#include <fstream>

namespace kelvane::testing {

void write_path_replacing_profiles(const std::filesystem::path& home) {
  std::filesystem::create_directories(home);
  for (const char* name : {".profile", ".bash_profile", ".zprofile"})
    std::ofstream(home / name) << "PATH=/usr/bin:/bin\nexport PATH\n";
}

std::filesystem::path make_fake_tool_dir(const std::filesystem::path& parent) {
  const std::filesystem::path dir = parent / (std::string("it's \"odd\" $(touch ") + kInjectedFileName +
                                              ") `touch " + kInjectedFileName + "`; $HOME");
  std::filesystem::create_directories(dir);
  const std::filesystem::path tool = dir / kFakeToolName;
  std::ofstream(tool) << "#!/bin/sh\necho '" << kFakeToolOutput << "'\n";
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec);
  return dir;
}

std::string path_with_first(const std::filesystem::path& dir) {
  const char* path = std::getenv("PATH");
  return dir.string() + (path != nullptr && *path != '\0' ? std::string(":") + path : "");
}

}  // namespace kelvane::testing
