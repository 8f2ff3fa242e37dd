// Reads arbitrary bytes as a unified diff and applies it to a text. The
// applier keeps the text around a gap that moves from hunk to hunk; what it
// makes must equal what a plain list of lines, spliced hunk by hunk, makes
// with the same search written out step by step. A successful result also
// has exactly the bytes of the text less the removed lines plus the added.
//
// Input: the text, a NUL byte, the patch. Without a NUL the input is the
// patch and the text is empty.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "diff/apply.hpp"
#include "diff/patch.hpp"
#include "error/error.hpp"

namespace {

using kelvane::diff::Hunk;
using kelvane::diff::HunkLine;
using kelvane::diff::LineKind;
using kelvane::diff::Patch;

struct Line {
  std::string_view text;
  bool patched;
};

bool fits(const std::vector<Line>& image, const std::vector<std::string_view>& old_lines, std::size_t pos) {
  if (pos + old_lines.size() > image.size()) return false;
  for (std::size_t k = 0; k < old_lines.size(); ++k) {
    if (image[pos + k].patched || image[pos + k].text != old_lines[k]) return false;
  }
  return true;
}

/// A hunk with context only before its changes belongs at the end of the
/// text, one with context only after them and old start 1 at its start;
/// any other hunk goes to the first fitting place: the start, then one
/// before, one after, two before, two after, down to the first line and up
/// to the last.
std::optional<std::size_t> search(const std::vector<Line>& image, const Hunk& hunk,
                                  const std::vector<std::string_view>& old_lines) {
  const std::size_t count = image.size();
  if (!hunk.lines.empty()) {
    const bool context_before = hunk.lines.front().kind == LineKind::Context;
    const bool context_after = hunk.lines.back().kind == LineKind::Context;
    if (context_before && !context_after) {
      if (old_lines.size() > count || !fits(image, old_lines, count - old_lines.size())) return std::nullopt;
      return count - old_lines.size();
    }
    if (context_after && !context_before && hunk.old_range.start == 1) {
      if (!fits(image, old_lines, 0)) return std::nullopt;
      return 0;
    }
  }
  std::size_t start = hunk.new_range.start == 0 ? 0 : hunk.new_range.start - 1;
  if (start > count) start = count;
  if (fits(image, old_lines, start)) return start;
  for (std::size_t distance = 1; distance <= start || start + distance < count; ++distance) {
    if (distance <= start && fits(image, old_lines, start - distance)) return start - distance;
    if (start + distance < count && fits(image, old_lines, start + distance)) return start + distance;
  }
  return std::nullopt;
}

/// (text, 0) or (nothing, failed hunk).
std::pair<std::optional<std::string>, std::size_t> reference_apply(std::string_view text,
                                                                   const Patch& patch) {
  std::vector<Line> image;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    end = end == std::string_view::npos ? text.size() : end + 1;
    image.push_back({text.substr(at, end - at), false});
    at = end;
  }
  for (std::size_t i = 0; i < patch.hunks.size(); ++i) {
    std::vector<std::string_view> old_lines;
    std::vector<Line> new_lines;
    for (const HunkLine& line : patch.hunks[i].lines) {
      if (line.kind != LineKind::Added) old_lines.push_back(line.text);
      if (line.kind != LineKind::Removed) new_lines.push_back({line.text, true});
    }
    const auto pos = search(image, patch.hunks[i], old_lines);
    if (!pos) return {std::nullopt, i + 1};
    const auto at = image.begin() + static_cast<std::ptrdiff_t>(*pos);
    image.erase(at, at + static_cast<std::ptrdiff_t>(old_lines.size()));
    image.insert(image.begin() + static_cast<std::ptrdiff_t>(*pos), new_lines.begin(), new_lines.end());
  }
  std::string out;
  for (const Line& line : image) out += line.text;
  return {std::move(out), 0};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view text = nul == std::string_view::npos ? std::string_view{} : input.substr(0, nul);
  const std::string_view patch_text = nul == std::string_view::npos ? input : input.substr(nul + 1);

  Patch patch;
  try {
    patch = kelvane::diff::parse_patch(patch_text);
  } catch (const kelvane::Error&) {
    return 0;
  }
  const auto result = kelvane::diff::apply_patch(text, patch);
  const auto [expected_text, expected_failure] = reference_apply(text, patch);
  if (result.text != expected_text || result.failed_hunk != expected_failure) std::abort();

  if (result.ok()) {
    std::size_t bytes = text.size();
    for (const Hunk& hunk : patch.hunks) {
      for (const HunkLine& line : hunk.lines) {
        if (line.kind == LineKind::Removed) bytes -= line.text.size();
        if (line.kind == LineKind::Added) bytes += line.text.size();
      }
    }
    if (result.text->size() != bytes) std::abort();
  }
  return 0;
}
