/*
 * Holds a temporary file for as long as its object lives: the constructor writes the bytes under a
 * fresh random name and the destructor removes the file.
 */
#include "app/commands/scratch_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "error/error.hpp"
#include "fs/fd_io.hpp"
#include "ids/ids.hpp"

namespace kelvane::app {

std::string hyphenated_uuid() {
  const std::string hex = ids::new_uuid_hex();
  std::string out;
  out.reserve(hex.size() + 4);
  for (std::size_t i = 0; i < hex.size(); ++i) {
    // Puts dashes before digits 8, 12, 16 and 20, so 32 digits become 36 characters grouped
    // 8-4-4-4-12.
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
  with_context([&] { return "write " + path_.string(); },
               [&] {
                 // `O_EXCL` makes an existing name an error instead of overwriting it.
                 const int fd =
                     ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
                 if (fd < 0) throw fs::errno_error(errno);
                 int failure = fs::write_all_to_fd(fd, bytes);
                 if (::close(fd) != 0 && failure == 0) failure = errno;
                 // A throwing constructor never reaches the destructor, so the partial file is
                 // removed here. `failure` already holds the first error, whatever `unlink` does
                 // to `errno`.
                 if (failure != 0) {
                   ::unlink(path_.c_str());
                   throw fs::errno_error(failure);
                 }
               });
}

ScratchFile::~ScratchFile() { ::unlink(path_.c_str()); }

}  // namespace kelvane::app
