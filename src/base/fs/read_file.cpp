/*
 * Every reader here goes through read_rest, which collects blocks from an open InputFile until a
 * read returns 0 bytes. read_whole opens the path and tells a missing file from other failures,
 * read_whole_utf8 adds the text check, and the public functions differ in which failures they let
 * out as exceptions. passwd_home_dir stands apart and asks the password database.
 */
#include "fs/read_file.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "error/error.hpp"
#include "fs/input_file.hpp"
#include "text/unicode.hpp"

namespace kelvane::fs {
namespace {

// Only regular files are read (fs/input_file.hpp): a pipe is never waited
// on and a device never read without end.
std::string read_rest(InputFile& file, const std::stop_token& stop) {
  std::string out;
  // The size only sets the first allocation; the loop reads on until a read gives 0 bytes, even if
  // the file has grown since.
  out.reserve(static_cast<std::size_t>(file.size_at_open()));
  char buf[16384];
  for (;;) {
    if (stop.stop_requested()) throw Error("read cancelled");
    const std::size_t n = file.read(buf, sizeof buf);
    if (n == 0) return out;
    out.append(buf, n);
  }
}

std::optional<std::string> read_whole(const std::filesystem::path& path, bool missing_is_absent) {
  std::optional<InputFile> file;
  try {
    file.emplace(InputFile::open(path));
  } catch (const Error& e) {
    const auto* os = e.find<OsErrorMarker>();
    // An Error without an OsErrorMarker gives a null pointer here and is rethrown, as is any errno
    // other than ENOENT.
    if (missing_is_absent && os != nullptr && os->errnum == ENOENT) return std::nullopt;
    throw;
  }
  // This is outside the try, so a failure while reading never counts as absence. The empty token
  // never asks for a stop.
  return read_rest(*file, {});
}

// The refusal of text that is not UTF-8 keeps the wording callers show users.
void require_utf8(std::string_view bytes) {
  if (!text::is_valid_utf8(bytes)) throw Error("stream did not contain valid UTF-8");
}

std::optional<std::string> read_whole_utf8(const std::filesystem::path& path, bool missing_is_absent) {
  auto bytes = read_whole(path, missing_is_absent);
  if (bytes) require_utf8(*bytes);
  return bytes;
}

}  // namespace

// The dereference relies on read_whole either returning a value or throwing when passed false.
std::string read_file(const std::filesystem::path& path) { return *read_whole(path, false); }

std::optional<std::string> read_file_if_exists(const std::filesystem::path& path) {
  return read_whole(path, true);
}

std::optional<std::string> read_file_if_readable(const std::filesystem::path& path) {
  try {
    return read_whole(path, true);
  } catch (const std::exception&) {
    // For these callers any failure is a miss: the reason is not wanted.
    return std::nullopt;
  }
}

std::string read_utf8_file(const std::filesystem::path& path) { return *read_whole_utf8(path, false); }

std::optional<std::string> read_utf8_file_if_exists(const std::filesystem::path& path) {
  return read_whole_utf8(path, true);
}

std::string read_utf8_rest(InputFile& file, const std::stop_token& stop) {
  std::string bytes = read_rest(file, stop);
  require_utf8(bytes);
  return bytes;
}

std::optional<std::string> passwd_home_dir() {
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no size.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // A user without an entry gives a return of 0 with found left null, so both are tested.
  if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  if (found->pw_dir == nullptr || found->pw_dir[0] == '\0') return std::nullopt;
  // pw_dir points into buf, which ends with this call, hence the copy.
  return std::string(found->pw_dir);
}

}  // namespace kelvane::fs
