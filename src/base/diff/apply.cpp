#include "diff/apply.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kelvane::diff {
namespace {

struct ImageLine {
  std::string_view text;
  /// The 1-based position of the hunk of this patch that put it there (it
  /// is never matched again); 0 for a line of the text.
  std::size_t hunk = 0;
};

/// The lines of the text being patched, split at a gap where the last hunk
/// was put. Hunks mostly come in file order, so moving the gap from one to
/// the next costs the lines between them, where replacing lines in one
/// array would move the whole rest of the file for every hunk.
class Image {
 public:
  explicit Image(std::string_view text) {
    const std::vector<std::string_view> lines = split_lines(text);
    after_.reserve(lines.size());
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) after_.push_back(ImageLine{*line});
    before_.reserve(lines.size());
  }

  std::size_t size() const { return before_.size() + after_.size(); }

  const ImageLine& at(std::size_t index) const {
    return index < before_.size() ? before_[index] : after_[after_.size() - 1 - (index - before_.size())];
  }

  /// Replaces `count` lines from `pos` with the hunk's new lines.
  void replace(std::size_t pos, std::size_t count, const Hunk& hunk, std::size_t number) {
    move_gap(pos);
    after_.resize(after_.size() - count);
    for (const HunkLine& line : hunk.lines) {
      if (line.kind != LineKind::Removed) before_.push_back(ImageLine{line.text, number});
    }
  }

  std::string join() const {
    std::size_t bytes = 0;
    for (const ImageLine& line : before_) bytes += line.text.size();
    for (const ImageLine& line : after_) bytes += line.text.size();
    std::string text;
    text.reserve(bytes);
    for (const ImageLine& line : before_) text.append(line.text);
    for (auto line = after_.rbegin(); line != after_.rend(); ++line) text.append(line->text);
    return text;
  }

 private:
  void move_gap(std::size_t pos) {
    while (before_.size() < pos) {
      before_.push_back(after_.back());
      after_.pop_back();
    }
    while (before_.size() > pos) {
      after_.push_back(before_.back());
      before_.pop_back();
    }
  }

  /// Lines [0, gap) in order.
  std::vector<ImageLine> before_;
  /// Lines [gap, size) from the last to the first, so that moving the gap
  /// forward pops from the back.
  std::vector<ImageLine> after_;
};

/// Whether lines an earlier hunk put there may be matched: only when
/// looking for why a hunk fits nowhere.
enum class Patched { Refused, Matched };

bool fits_at(const Image& image, const std::vector<std::string_view>& old_lines, std::size_t pos,
             Patched patched) {
  if (pos > image.size() || old_lines.size() > image.size() - pos) return false;
  for (std::size_t k = 0; k < old_lines.size(); ++k) {
    const ImageLine& line = image.at(pos + k);
    if ((line.hunk != 0 && patched == Patched::Refused) || line.text != old_lines[k]) return false;
  }
  return true;
}

/// Where a hunk's context ties it to an edge of the text. A hunk with
/// context before its changes and none after was made at the end of the
/// file, and one with context only after its changes, starting at line 1,
/// at its start: anywhere else its lines would fit only a look-alike. A
/// hunk without context says nothing about the edges (a diff made without
/// context lines has none anywhere).
enum class Edge { None, Start, End };

Edge edge_of(const Hunk& hunk) {
  if (hunk.lines.empty()) return Edge::None;
  const bool leading = hunk.lines.front().kind == LineKind::Context;
  const bool trailing = hunk.lines.back().kind == LineKind::Context;
  if (leading && !trailing) return Edge::End;
  if (trailing && !leading && hunk.old_range.start == 1) return Edge::Start;
  return Edge::None;
}

std::optional<std::size_t> find_position(const Image& image, const Hunk& hunk,
                                         const std::vector<std::string_view>& old_lines,
                                         Patched patched = Patched::Refused) {
  const auto fits = [&](std::size_t pos) { return fits_at(image, old_lines, pos, patched); };
  const std::size_t size = image.size();
  switch (edge_of(hunk)) {
    case Edge::Start:
      if (fits(0)) return 0;
      return std::nullopt;
    case Edge::End:
      if (old_lines.size() <= size && fits(size - old_lines.size())) {
        return size - old_lines.size();
      }
      return std::nullopt;
    case Edge::None:
      break;
  }
  const std::size_t first = std::min(hunk.new_range.start == 0 ? 0 : hunk.new_range.start - 1, size);
  if (fits(first)) return first;
  if (old_lines.size() > size) return std::nullopt;
  // Past this the hunk's old lines would run beyond the end of the text.
  const std::size_t last = size - old_lines.size();
  for (std::size_t distance = 1; distance <= first || first + distance <= last; ++distance) {
    if (distance <= first && fits(first - distance)) return first - distance;
    if (first + distance <= last && fits(first + distance)) return first + distance;
  }
  return std::nullopt;
}

/// The earlier hunk whose lines `hunk` would cover where it fits once
/// those count as lines of the text; 0 when it fits nowhere even so.
std::size_t overlapped_hunk(const Image& image, const Hunk& hunk,
                            const std::vector<std::string_view>& old_lines) {
  const auto pos = find_position(image, hunk, old_lines, Patched::Matched);
  if (!pos) return 0;
  for (std::size_t k = 0; k < old_lines.size(); ++k) {
    if (const std::size_t earlier = image.at(*pos + k).hunk; earlier != 0) return earlier;
  }
  return 0;
}

}  // namespace

std::string ApplyResult::failure_text() const { return fmt::format("error applying hunk #{}", failed_hunk); }

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::size_t length = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(0, length));
    text.remove_prefix(length);
  }
  return lines;
}

ApplyResult apply_patch(std::string_view text, const Patch& patch) {
  Image image(text);
  std::vector<std::string_view> old_lines;
  for (std::size_t index = 0; index < patch.hunks.size(); ++index) {
    const Hunk& hunk = patch.hunks[index];
    old_lines.clear();
    for (const HunkLine& line : hunk.lines) {
      if (line.kind != LineKind::Added) old_lines.push_back(line.text);
    }
    const auto pos = find_position(image, hunk, old_lines);
    if (!pos) return ApplyResult{std::nullopt, index + 1, overlapped_hunk(image, hunk, old_lines)};
    image.replace(*pos, old_lines.size(), hunk, index + 1);
  }
  return ApplyResult{image.join(), 0, 0};
}

}  // namespace kelvane::diff
