#include "app/support/scratch_file.hpp"

#include <cstdlib>

#include "error/error.hpp"
#include "fs/write_file.hpp"
#include "ids/ids.hpp"

namespace kelvane::app {

std::string hyphenated_uuid() {
  const std::string hex = ids::new_uuid_hex();
  std::string out;
  out.reserve(hex.size() + 4);
  for (std::size_t i = 0; i < hex.size(); ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += hex[i];
  }
  return out;
}

ScratchFile::ScratchFile(std::string_view prefix, std::string_view suffix, std::string_view bytes) {
  // TMPDIR as given: a directory that is not there fails the write below
  // rather than quietly moving the file elsewhere.
  const char* tmpdir = std::getenv("TMPDIR");
  const std::filesystem::path dir = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  path_ = dir / (std::string(prefix) + hyphenated_uuid() + std::string(suffix));
  with_context([&] { return "write " + path_.string(); }, [&] { fs::write_new_private_file(path_, bytes); });
}

ScratchFile::~ScratchFile() { fs::remove_file_quietly(path_); }

}  // namespace kelvane::app
