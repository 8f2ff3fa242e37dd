/*
 * Reads and writes whole files as raw bytes, and makes paths that are not regular files, so a test
 * can loop over all_non_regular, create each kind and label it with name_of.
 */
#include "support/files.hpp"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace kelvane::testing {

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty string, just like an empty file.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const std::filesystem::path& path, std::string_view text) {
  // A bare file name has no parent to create; otherwise the directories must exist first, as
  // ofstream makes none.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::vector<NonRegular> all_non_regular() {
  return {NonRegular::Fifo, NonRegular::LinkToFile, NonRegular::DanglingLink, NonRegular::Directory};
}

const char* name_of(NonRegular kind) {
  switch (kind) {
    case NonRegular::Fifo:
      return "a FIFO";
    case NonRegular::LinkToFile:
      return "a link to a file";
    case NonRegular::DanglingLink:
      return "a link to nothing";
    case NonRegular::Directory:
      return "a directory";
  }
  return "?";
}

void make_non_regular(const std::filesystem::path& path, NonRegular kind) {
  switch (kind) {
    case NonRegular::Fifo:
      // mkfifo reports failure, such as an existing path, only through its result, so it is turned
      // into an exception.
      if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path.string());
      return;
    case NonRegular::LinkToFile: {
      // For a path "p" the real file is "p.target", beside the link.
      const std::filesystem::path target = path.string() + ".target";
      write_text(target, "4242\n");
      std::filesystem::create_symlink(target, path);
      return;
    }
    case NonRegular::DanglingLink:
      std::filesystem::create_symlink(path.string() + ".nowhere", path);
      return;
    case NonRegular::Directory:
      std::filesystem::create_directory(path);
      return;
  }
}

}  // namespace kelvane::testing
