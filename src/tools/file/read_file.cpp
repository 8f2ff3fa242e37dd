// read_file: a numbered excerpt of one UTF-8 text file. The file streams
// past in pieces, so memory holds the excerpt's budget, not the file: a
// huge file costs time, never memory, and a stop between two pieces ends
// the read.

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "config/runtime_config.hpp"
#include "error/error.hpp"
#include "fs/input_file.hpp"
#include "fs/path_scope.hpp"
#include "task/wait.hpp"
#include "text/unicode.hpp"
#include "tools/blocking_tool_run.hpp"
#include "tools/file/file_tools.hpp"
#include "tools/tool_args.hpp"
#include "tools/workspace_files.hpp"
#include "tools/workspace_paths.hpp"

namespace kelvane::tools {
namespace {

using namespace std::chrono_literals;

constexpr std::array<std::chrono::milliseconds, 2> kRetryPauses = {100ms, 200ms};
constexpr std::size_t kReadPieceBytes = 256 * 1024;
constexpr std::size_t kMinReadPieceBytes = 4096;

// The kinds of failure worth another try: would-block, timed out,
// interrupted, and the raw numbers 11, 16, 114 and 131.
bool is_transient(int errnum) {
  for (const int transient : {EAGAIN, EWOULDBLOCK, ETIMEDOUT, EINTR, 11, 16, 114, 131}) {
    if (errnum == transient) return true;
  }
  return false;
}

// The numbered lines of the excerpt as they go by: each line as its number
// right-aligned in four places, a space and its text, the lines joined by
// "\n". Only what the budget can show is kept; every byte is counted.
class ExcerptBuilder {
 public:
  explicit ExcerptBuilder(std::uint64_t budget) : keep_(budget < kMaxKeep ? budget + 1 : kMaxKeep) {}

  void begin_line(std::uint64_t number) {
    if (begun_ == number) return;
    if (begun_ != 0) append("\n");
    begun_ = number;
    std::string label = std::to_string(number);
    if (label.size() < 4) label.insert(0, 4 - label.size(), ' ');
    label += ' ';
    append(label);
  }

  void append(std::string_view piece) {
    full_bytes_ += piece.size();
    if (kept_.size() < keep_) kept_.append(piece.substr(0, keep_ - kept_.size()));
  }

  TruncatedText finish(std::uint64_t budget) const {
    TruncatedText out = truncate_utf8(kept_, budget);
    out.original_bytes = full_bytes_;
    return out;
  }

 private:
  // One byte past the budget tells whether the cut falls inside a character.
  static constexpr std::uint64_t kMaxKeep = std::uint64_t{1} << 40;
  std::uint64_t keep_;
  std::uint64_t begun_ = 0;  // the line whose label was written last
  std::uint64_t full_bytes_ = 0;
  std::string kept_;
};

struct ExcerptRead {
  bool valid_utf8 = true;
  std::uint64_t total_lines = 0;
  std::optional<ExcerptBuilder> excerpt;
  std::optional<std::uint64_t> mtime_secs;  // taken after the read
};

// Reads the file once, keeping lines [first, last] of it. A line ends at
// "\n", which takes a "\r" right before it along; text after the last "\n"
// is a line when it is not empty. Throws the system error, or "tool call
// cancelled" when `stop` is requested between two pieces.
ExcerptRead read_excerpt(const fs::PathScope& scope, const std::string& at, std::uint64_t first,
                         std::optional<std::uint64_t> last, std::uint64_t budget,
                         const std::stop_token& stop) {
  fs::InputFile file = fs::InputFile::open_in(scope, at);
  ExcerptRead out;
  out.excerpt.emplace(budget);
  ExcerptBuilder& excerpt = *out.excerpt;
  text::Utf8Validator validator;
  // A small file gets a buffer of its own size: fresh pages cost a fault
  // each, which for the common few-kilobyte read took longer than the read.
  std::vector<char> buf(static_cast<std::size_t>(
      std::clamp<std::uint64_t>(file.size_at_open() + 1, kMinReadPieceBytes, kReadPieceBytes)));
  std::uint64_t line = 1;      // the line being read
  bool line_has_text = false;  // bytes of it have been seen (a held "\r" too)
  bool held_cr = false;        // a "\r" at the end so far: dropped if "\n" follows
  const auto wanted = [&] { return line >= first && (!last || line <= *last); };

  // What the file held when it was opened, and no more: a file that keeps
  // growing (a log being written) would otherwise hold the read for as
  // long as its writer goes on, and the excerpt's memory with it.
  std::uint64_t left = file.size_at_open();
  for (;;) {
    throw_if_cancelled(stop);
    const std::size_t n =
        left == 0
            ? 0
            : file.read(buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left)));
    if (n == 0) break;
    left -= n;
    std::string_view piece(buf.data(), n);
    if (!validator.push(piece)) {
      out.valid_utf8 = false;
      return out;
    }
    while (!piece.empty()) {
      const std::size_t newline = piece.find('\n');
      std::string_view text = piece.substr(0, newline);
      if (!text.empty()) {
        if (wanted()) {
          excerpt.begin_line(line);
          if (held_cr) excerpt.append("\r");
        }
        held_cr = false;
        if (text.back() == '\r') {
          text.remove_suffix(1);
          held_cr = newline == std::string_view::npos;  // else it is the one "\n" drops
        }
        if (wanted()) excerpt.append(text);
        line_has_text = true;
      }
      if (newline == std::string_view::npos) break;
      if (wanted()) excerpt.begin_line(line);
      held_cr = false;
      line_has_text = false;
      ++line;
      piece.remove_prefix(newline + 1);
    }
  }
  if (!validator.finish()) {
    out.valid_utf8 = false;
    return out;
  }
  if (line_has_text) {
    if (wanted()) {
      excerpt.begin_line(line);
      if (held_cr) excerpt.append("\r");
    }
    out.total_lines = line;
  } else {
    out.total_lines = line - 1;
  }
  out.mtime_secs = file.modified_secs();
  return out;
}

}  // namespace

ToolRunResult read_file(const config::RuntimeConfig& config, const std::filesystem::path& root,
                        std::string_view arguments, std::stop_token stop) {
  const auto args = read_tool_args<ReadFileArgs>("read_file", arguments);
  WorkspaceFiles files(config.workspace_guard, root);
  const ToolPath target = files.resolve(args.path);
  const std::filesystem::path& path = target.path;
  const fs::PathScope& scope = files.scope();
  const std::uint64_t start = std::max<std::uint64_t>(args.start_line.value_or(1), 1);
  const std::uint64_t budget = config.max_tool_output_bytes;

  ExcerptRead read;
  for (std::size_t attempt = 0;; ++attempt) {
    try {
      read = read_excerpt(scope, target.at, start, args.end_line, budget, stop);
      break;
    } catch (const Error& e) {
      if (stop.stop_requested()) throw;
      const auto* os = e.find<OsErrorMarker>();
      if (os == nullptr || !is_transient(os->errnum) || attempt == kRetryPauses.size()) {
        throw Error(e).context("read " + text::utf8_lossy(path.native()));
      }
      // A stop during the pause is seen by the next read.
      (void)task::sleep_for(kRetryPauses[attempt], stop);
    }
  }

  const std::string shown = display_path(root, path);
  if (!read.valid_utf8) {
    return failure_result(
        "read_file", "file contains binary data and cannot be read as text",
        Details{{"path", shown},
                {"hint",
                 "This is a binary file. Use bash with `file`, `xxd`, or `hexdump` commands to "
                 "inspect it."}});
  }
  const std::uint64_t total = read.total_lines;
  const std::uint64_t end = args.end_line ? std::min(*args.end_line, std::max(start, total)) : total;
  const TruncatedText excerpt = read.excerpt->finish(budget);

  Details details{{"path", shown},
                  {"start_line", start},
                  {"end_line", end},
                  {"content", excerpt.text},
                  {"truncated", excerpt.truncated},
                  {"original_bytes", excerpt.original_bytes}};
  if (read.mtime_secs) details.set("mtime_secs", *read.mtime_secs);
  return success_result("read_file", "read " + shown, std::move(details));
}

}  // namespace kelvane::tools
