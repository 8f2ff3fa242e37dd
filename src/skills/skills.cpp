/*
 * Stores skills as one Markdown file per directory and turns such files into records with a title
 * and a description. Loading, finding and listing all end in read_sanitized, which builds the
 * path, checks the size and takes both fields from the text. Creating checks everything it can
 * before it touches the disk, replaces the file in one step and then reads it back the same way,
 * so the caller gets what a later load would give. The last functions render loaded skills as
 * prompt text or as JSON.
 */
#include "skills/skills.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include "error/error.hpp"
#include "fs/atomic_file.hpp"
#include "fs/output_file.hpp"
#include "fs/read_file.hpp"
#include "json/nlohmann_bridge.hpp"
#include "log/log.hpp"
#include "text/unicode.hpp"

namespace kelvane::skills {
namespace {

constexpr std::string_view kLogTarget = "kelvane::skills";

// Paths may hold bytes that are not UTF-8; the lossy form keeps messages printable.
std::string display(const std::filesystem::path& p) { return text::utf8_lossy(p.native()); }

// Carries the numeric system error along with its text.
Error from_error_code(const std::error_code& ec) { return Error(ec.message(), OsErrorMarker(ec.value())); }

// Upper-case letters are left out because the caller lowers them first.
bool is_id_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'; }

// Calls `f` with each line of `text` (split at "\n", a "\r" before it
// dropped) until `f` returns true.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t start = 0;
  // The "<=" lets an empty text, or the part after a final "\n", count as one empty line: "a\n"
  // gives "a" and "".
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (f(line)) return;
    if (end == std::string_view::npos) return;
    start = end + 1;
  }
}

std::optional<std::string> find_title(std::string_view text) {
  std::optional<std::string> title;
  for_each_line(text, [&](std::string_view line) {
    const std::string_view trimmed = text::trim(line);
    // The space matters: "## Usage" has "#" in second place and is passed over. As the line is
    // trimmed first, a bare "# " shrinks to "#" and does not match, so a title found here is not
    // empty.
    if (trimmed.starts_with("# ")) {
      title = std::string(text::trim(trimmed.substr(2)));
      return true;
    }
    return false;
  });
  return title;
}

std::optional<std::string> find_description(std::string_view text) {
  std::optional<std::string> description;
  for_each_line(text, [&](std::string_view line) {
    const std::string_view trimmed = text::trim(line);
    // Every line that starts with "#" is passed over, headings of any depth and words such as
    // "#tag" alike.
    if (!trimmed.empty() && trimmed.front() != '#') {
      description = std::string(trimmed);
      return true;
    }
    return false;
  });
  return description;
}

void check_skill_size(const std::string& id, std::size_t bytes) {
  // Exactly 32768 bytes still pass. The sizes in the message are whole kilobytes rounded down, so
  // 40000 bytes are reported as 39KB.
  if (bytes > kMaxSkillBytes) {
    throw Error(fmt::format("skill {} is {}KB, exceeds {}KB limit", id, bytes / 1024, kMaxSkillBytes / 1024));
  }
}

std::string skill_file_text(const std::string& id, const std::optional<std::string>& description,
                            std::string_view body) {
  // The body must be trimmed and not empty, since front() needs a first character; create_skill
  // sees to both. Text that brings its own heading is kept as it is, and the description is then
  // not used.
  if (body.front() == '#') return std::string(body);
  const std::string title = humanize_skill_id(id);
  // A blank description counts as none, which avoids an empty paragraph under the heading.
  const std::string_view about = description ? text::trim(*description) : std::string_view();
  if (!about.empty()) return fmt::format("# {}\n\n{}\n\n{}\n", title, about, body);
  return fmt::format("# {}\n\n{}\n", title, body);
}

/// The file to replace for `path`: the file a symbolic link there points
/// to, so that a SKILL.md the user linked from elsewhere stays a link.
std::filesystem::path replaced_file(const std::filesystem::path& path) {
  std::error_code ec;
  // When the path cannot be examined this is false, and the path is used unchanged.
  if (!std::filesystem::is_symlink(path, ec)) return path;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : resolved;
}

// The normalised form of `id`, empty when nothing is left of it; `blank`
// says that nothing was there to begin with.
std::string sanitized_id(std::string_view id, bool& blank) {
  // Reports failure through its result instead of throwing, so that sanitize_skill_id can turn it
  // into one of two errors and find_skill into "no such skill". Letters are lowered and anything
  // outside the allowed set becomes "-". For example "/Café" maps to "caf-" and comes back as
  // "caf".
  std::string_view rest = text::trim(id);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  blank = rest.empty();
  if (blank) return {};
  std::string out;
  out.reserve(rest.size());
  std::size_t pos = 0;
  while (pos < rest.size()) {
    const unsigned char c = static_cast<unsigned char>(rest[pos]);
    if (c < 0x80) {
      const char ch = static_cast<char>(c);
      if (ch >= 'A' && ch <= 'Z') {
        out += static_cast<char>(ch - 'A' + 'a');
      } else {
        out += is_id_char(ch) ? ch : '-';
      }
      ++pos;
    } else {
      // One "-" per character; an invalid byte counts as one character.
      text::decode_one(rest, pos);
      out += '-';
    }
  }
  const std::size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return {};
  const std::size_t last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

// The skill `id` (sanitized already); nothing when it has no file and
// `missing_is_absent`.
std::optional<Skill> read_sanitized(const std::filesystem::path& skills_dir, const std::string& id,
                                    bool missing_is_absent) {
  // The id is used as a path component without a further check, so callers must pass a sanitized
  // one.
  const std::filesystem::path path = skills_dir / id / kSkillFileName;
  std::optional<std::string> read =
      with_context([&] { return "read " + display(path); },
                   [&] {
                     return missing_is_absent ? fs::read_utf8_file_if_exists(path)
                                              : std::optional<std::string>(fs::read_utf8_file(path));
                   });
  if (!read) return std::nullopt;
  std::string content = *std::move(read);
  check_skill_size(id, content.size());
  Skill skill;
  skill.id = id;
  skill.path = path;
  // The title and description are copied out of the text before it is moved into the record below;
  // the order matters.
  skill.title = find_title(content).value_or(humanize_skill_id(id));
  skill.description = find_description(content);
  skill.content = std::move(content);
  return skill;
}

}  // namespace

std::string sanitize_skill_id(std::string_view id) {
  bool blank = false;
  std::string out = sanitized_id(id, blank);
  if (blank) throw Error("skill id cannot be empty");
  if (out.empty()) throw Error("skill id cannot be empty after sanitization");
  return out;
}

std::string humanize_skill_id(std::string_view id) {
  std::string out;
  std::size_t start = 0;
  while (start <= id.size()) {
    // Each piece runs up to the next "-" or "_". Empty pieces are dropped, so "my--skill_2" gives
    // "My Skill 2" with single spaces.
    std::size_t end = id.find_first_of("-_", start);
    if (end == std::string_view::npos) end = id.size();
    std::string piece(id.substr(start, end - start));
    if (!piece.empty()) {
      if (piece[0] >= 'a' && piece[0] <= 'z') piece[0] = static_cast<char>(piece[0] - 'a' + 'A');
      if (!out.empty()) out += ' ';
      out += piece;
    }
    start = end + 1;
  }
  return out;
}

Skill load_skill(const std::filesystem::path& skills_dir, std::string_view id) {
  // Dereferencing is sound because with false a missing file throws and never gives an empty
  // optional.
  return *read_sanitized(skills_dir, sanitize_skill_id(id), false);
}

std::optional<Skill> find_skill(const std::filesystem::path& skills_dir, std::string_view id) {
  bool blank = false;
  const std::string sanitized = sanitized_id(id, blank);
  // Both kinds of unusable id mean that there is no such skill, where load_skill would throw.
  if (sanitized.empty()) return std::nullopt;
  return read_sanitized(skills_dir, sanitized, true);
}

std::vector<Skill> list_skills(const std::filesystem::path& skills_dir) {
  std::vector<Skill> skills;
  std::error_code ec;
  // A directory that cannot be examined (a missing one above all) holds no skills.
  (void)std::filesystem::status(skills_dir, ec);
  if (ec) return skills;
  std::filesystem::directory_iterator it(skills_dir, ec);
  if (ec) throw from_error_code(ec).context("read " + display(skills_dir));
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) throw from_error_code(ec);
    // The entry's own type: a symbolic link to a directory is not a skill.
    const std::filesystem::file_status own = it->symlink_status(ec);
    if (ec) throw from_error_code(ec);
    if (own.type() != std::filesystem::file_type::directory) continue;
    const std::string name = text::utf8_lossy(it->path().filename().native());
    try {
      // The name is sanitized again on loading, so a directory "My-Skill" leads to the file under
      // "my-skill". If that cannot be loaded, the entry is logged and the rest of the listing goes
      // on.
      skills.push_back(load_skill(skills_dir, name));
    } catch (const std::exception&) {
      KLOG_EVENT(log::Level::Warn, kLogTarget, "failed to load skill; skipping", {"skill_id", name});
    }
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop before the
  // check inside it runs; the error is caught here.
  if (ec) throw from_error_code(ec);
  // By id, ties in directory order; positions are sorted, so that the sort
  // moves numbers and each skill moves once.
  std::vector<std::size_t> order(skills.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&skills](std::size_t a, std::size_t b) {
    // Falling back to the position makes the order total, so std::sort gives the result of a
    // stable sort.
    return skills[a].id != skills[b].id ? skills[a].id < skills[b].id : a < b;
  });
  std::vector<Skill> sorted;
  sorted.reserve(skills.size());
  for (const std::size_t i : order) sorted.push_back(std::move(skills[i]));
  return sorted;
}

Skill create_skill(const std::filesystem::path& skills_dir, std::string_view id,
                   const std::optional<std::string>& description, std::string_view content) {
  const std::string sanitized = sanitize_skill_id(id);
  const std::string_view body = text::trim(content);
  // Must come before skill_file_text, which reads the first character of the body.
  if (body.empty()) throw Error("skill content cannot be empty");
  // The limit applies to the final text with any added heading, the same bytes that are measured
  // again on loading.
  const std::string file_text = skill_file_text(sanitized, description, body);
  // Refused before anything is touched: an existing skill of this id stays.
  check_skill_size(sanitized, file_text.size());
  const std::filesystem::path dir = skills_dir / sanitized;
  with_context([&] { return "create " + display(dir); }, [&] { fs::create_private_directories(dir); });
  // Replaced whole, so a reader never sees a half-written skill; flushed,
  // since the text is the user's own and cannot be rebuilt.
  const std::filesystem::path path = dir / kSkillFileName;
  with_context([&] { return "write " + display(path); },
               [&] {
                 // Replacing the link's own path would put a plain file where the link was, so the
                 // write goes to the file behind it.
                 const std::filesystem::path target = replaced_file(path);
                 fs::AtomicWriteOptions options{.durability = fs::Durability::Flush};
                 // The new file keeps the permissions the user gave the old one.
                 std::error_code ec;
                 const auto old = std::filesystem::status(target, ec);
                 // With no earlier regular file the mode stays at the default of the write
                 // options.
                 if (!ec && std::filesystem::is_regular_file(old)) options.mode = old.permissions();
                 fs::atomic_write_bytes(target, file_text, options);
               });
  // Read through the original path, so the record names the file in the skills directory even when
  // the text lies behind a link.
  return *read_sanitized(skills_dir, sanitized, false);
}

std::string render_skill_context(const std::vector<Skill>& skills) {
  if (skills.empty()) return {};
  std::string out = "Loaded skills:\n";
  // Each block starts with a blank line and a marker such as "--- SKILL rust-verifier (Rust
  // Verifier) ---", followed by the whole text.
  for (const Skill& s : skills) out += fmt::format("\n--- SKILL {} ({}) ---\n{}\n", s.id, s.title, s.content);
  return out;
}

json::Data skill_data(const Skill& skill) {
  // JSON strings must be UTF-8, while a path on disk may hold other bytes; it is refused here
  // rather than altered.
  if (!text::is_valid_utf8(skill.path.native())) throw Error("path contains invalid UTF-8 characters");
  json::Object out;
  out.push_back({"id", json::Value(skill.id)});
  out.push_back({"path", json::Value(skill.path.native())});
  out.push_back({"title", json::Value(skill.title)});
  out.push_back({"description", skill.description ? json::Value(*skill.description) : json::Value(nullptr)});
  out.push_back({"content", json::Value(skill.content)});
  return json::to_data(json::Value(std::move(out)));
}

}  // namespace kelvane::skills
