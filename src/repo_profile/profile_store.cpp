/*
 * Works out what a repository is built with and which workflow commands it offers, and keeps the
 * result as one JSON file per repository root. Callers may start from a directory inside the
 * repository: it is first resolved to the root, and the root's path text gives the file name, so
 * loading and saving must use the same resolved root. Detection runs a series of small probes that
 * fill one shared collector, then merges in commands the user approved earlier, removes duplicates
 * and sorts. Learning is the path that writes; loading passes errors on, while the status query
 * turns them into a missing profile.
 */
#include "repo_profile/profile_store.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include "error/error.hpp"
#include "fs/atomic_file.hpp"
#include "fs/output_file.hpp"
#include "fs/read_file.hpp"
#include "json/nlohmann_bridge.hpp"
#include "json/parse.hpp"
#include "log/best_effort.hpp"
#include "log/log.hpp"
#include "text/unicode.hpp"
#include "time/saturating.hpp"

namespace kelvane::repo_profile {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

// Bytes that are not valid UTF-8 are replaced, so the result is for messages and logs and must not
// be used to open the path.
std::string display(const stdfs::path& p) { return text::utf8_lossy(p.native()); }

Error from_error_code(const std::error_code& ec) { return Error(ec.message(), OsErrorMarker(ec.value())); }

// An entry whose metadata can be read, symbolic links followed.
bool exists_at(const stdfs::path& path) {
  // The overload with an error code does not throw on a failed lookup: a dangling link or a path
  // that may not be searched simply counts as absent.
  std::error_code ec;
  const stdfs::file_status st = stdfs::status(path, ec);
  return !ec && st.type() != stdfs::file_type::not_found;
}

/// Larger manifests are not read: a project's real manifest is a few
/// kilobytes, and reading a huge one whole would cost its size in memory
/// (several times over, parsed) for a few script names.
constexpr std::uintmax_t kMaxManifestBytes = 1024 * 1024;

/// Whether the manifest at `path` is small enough to read; a larger one is
/// passed over with a warning. One whose size cannot be read is left to
/// the read to report.
bool small_enough_to_read(const stdfs::path& path) {
  std::error_code ec;
  const std::uintmax_t bytes = stdfs::file_size(path, ec);
  // The limit itself still passes: 1048576 bytes are read, 1048577 are not.
  if (ec || bytes <= kMaxManifestBytes) return true;
  KLOG_EVENT(log::Level::Warn, "kelvane::repo_profile", "manifest larger than 1 MiB skipped",
             {"path", display(path)}, {"bytes", std::to_string(bytes)});
  return false;
}

// What the probes gather. The sets drop repeats and keep names sorted, so the order of the probes
// does not show in them; `commands` keeps probe order and may hold the same command text twice
// until detect_profile removes it.
struct Detected {
  std::set<std::string> languages;
  std::set<std::string> manifests;
  std::vector<WorkflowCommand> commands;
};

// The manifest's presence is enough; it is not opened, so a broken Cargo.toml still yields these
// commands.
void detect_cargo(const stdfs::path& root, Detected& d) {
  if (!exists_at(root / "Cargo.toml")) return;
  d.languages.insert("rust");
  d.manifests.insert("Cargo.toml");
  d.commands.push_back(workflow("test", "cargo test", "Cargo.toml", 95, WorkflowCategory::Test));
  d.commands.push_back(workflow("build", "cargo build", "Cargo.toml", 90, WorkflowCategory::Build));
  d.commands.push_back(
      workflow("format-check", "cargo fmt --check", "Cargo.toml", 80, WorkflowCategory::Format));
}

// Language and manifest are recorded before the file is opened, so an oversized manifest still
// marks the project as javascript, just without commands. A read or parse failure, by contrast, is
// thrown and ends the whole detection.
void detect_package_json(const stdfs::path& root, Detected& d) {
  const stdfs::path path = root / "package.json";
  if (!exists_at(path)) return;
  d.languages.insert("javascript");
  d.manifests.insert("package.json");
  if (!small_enough_to_read(path)) return;
  const std::string text =
      with_context([&] { return "read " + display(path); }, [&] { return fs::read_utf8_file(path); });
  // npm reads a manifest that starts with a byte-order mark, so one is
  // passed over here too.
  std::string_view manifest = text;
  if (manifest.starts_with(kUtf8ByteOrderMark)) manifest.remove_prefix(kUtf8ByteOrderMark.size());
  // Repeated keys collapse, the later one winning, as in any JSON value.
  const json::Data doc = with_context([&] { return "parse " + display(path); },
                                      [&] { return json::to_data(json::parse(manifest)); });
  const nlohmann::json* scripts = json::find_member(*doc, "scripts");
  if (scripts == nullptr || !json::is_object(*scripts)) return;
  struct Script {
    const char* key;
    WorkflowCategory category;
    std::uint8_t confidence;
  };
  static constexpr Script kScripts[] = {
      {"test", WorkflowCategory::Test, 90},   {"lint", WorkflowCategory::Lint, 85},
      {"build", WorkflowCategory::Build, 85}, {"typecheck", WorkflowCategory::Typecheck, 80},
      {"check", WorkflowCategory::Test, 75},
  };
  for (const Script& s : kScripts) {
    // The script's presence counts, not its value. "check" is filed under Test with confidence 75,
    // so `npm run check` sorts after `npm run test` with 90.
    if (json::find_member(*scripts, s.key) != nullptr) {
      d.commands.push_back(
          workflow(s.key, std::string("npm run ") + s.key, "package.json", s.confidence, s.category));
    }
  }
}

void detect_python(const stdfs::path& root, Detected& d) {
  bool any = false;
  for (const char* name : {"pyproject.toml", "requirements.txt", "setup.py"}) {
    if (exists_at(root / name)) {
      any = true;
      d.manifests.insert(name);
    }
  }
  if (!any) return;
  d.languages.insert("python");
  // requirements.txt or setup.py alone names the language but offers no command. A pytest.ini adds
  // the command only beside one of the three manifests, since without them the function has
  // already returned, and it is not listed as a manifest itself.
  if (exists_at(root / "pytest.ini") || exists_at(root / "pyproject.toml")) {
    d.commands.push_back(workflow("test", "pytest", "python manifest", 75, WorkflowCategory::Test));
  }
}

void detect_go(const stdfs::path& root, Detected& d) {
  if (!exists_at(root / "go.mod")) return;
  d.languages.insert("go");
  d.manifests.insert("go.mod");
  d.commands.push_back(workflow("test", "go test ./...", "go.mod", 95, WorkflowCategory::Test));
  d.commands.push_back(workflow("build", "go build ./...", "go.mod", 85, WorkflowCategory::Build));
}

// True when some line, past its leading white space and unless it is a
// comment, begins with "<target>:".
bool has_make_target(std::string_view text, std::string_view target) {
  std::size_t start = 0;
  // The bound includes text.size(), so empty text or text ending in a newline gets one last pass
  // over an empty line, which matches nothing.
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim_start(line);
    // The colon must follow the target directly: for "test", the line "test: build" matches and
    // "tests: build" does not.
    if (!line.starts_with('#') && line.starts_with(target) && line.substr(target.size()).starts_with(':')) {
      return true;
    }
    // Needed before the step below: npos + 1 wraps to 0, which would start the scan over without
    // end.
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

// Called once for each spelling of the name. Where the file system ignores case, one file answers
// to both and is listed as two manifests, but its commands have equal texts, so detect_profile
// keeps just the first set.
void detect_makefile(const stdfs::path& root, const char* name, Detected& d) {
  const stdfs::path path = root / name;
  if (!exists_at(path)) return;
  d.manifests.insert(name);
  if (!small_enough_to_read(path)) return;
  std::string text;
  try {
    text = fs::read_utf8_file(path);
  } catch (const std::exception&) {
    // An unreadable makefile still names the project's build tool; it just
    // offers no targets.
    log::best_effort_failed("kelvane::repo_profile", "read makefile");
  }
  static constexpr std::pair<std::string_view, WorkflowCategory> kTargets[] = {
      {"test", WorkflowCategory::Test},
      {"lint", WorkflowCategory::Lint},
      {"build", WorkflowCategory::Build},
      {"check", WorkflowCategory::Test},
  };
  for (const auto& [target, category] : kTargets) {
    if (has_make_target(text, target)) {
      d.commands.push_back(workflow(std::string(target), "make " + std::string(target), name, 70, category));
    }
  }
}

// Returns the names in the order given, not sorted, and accepts files and directories alike.
std::vector<std::string> existing(const stdfs::path& root, std::initializer_list<const char*> names) {
  std::vector<std::string> out;
  for (const char* name : names) {
    if (exists_at(root / name)) out.emplace_back(name);
  }
  return out;
}

// Items come in the set's sorted order, so go and rust joined with "+" give "go+rust" whichever
// was detected first.
std::string join(const std::set<std::string>& items, std::string_view sep) {
  std::string out;
  for (const std::string& s : items) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

std::optional<RepoProfile> load_at_root(const stdfs::path& profiles_dir, const stdfs::path& root) {
  const stdfs::path path = profile_path(profiles_dir, root);
  std::error_code ec;
  (void)stdfs::status(path, ec);
  // No file yet is the normal first-run case and gives nothing. Once the lookup succeeds, a file
  // that cannot be read or parsed throws instead.
  if (ec) return std::nullopt;
  const std::string text =
      with_context([&] { return "read " + display(path); }, [&] { return fs::read_utf8_file(path); });
  return with_context([&] { return "parse " + display(path); }, [&] { return read_repo_profile(text); });
}

}  // namespace

stdfs::path repo_root(const stdfs::path& dir) {
  std::error_code ec;
  // Resolving links and ".." first matters because the walk below climbs by cutting the path's
  // text. It also gives one repository one spelling, and so one profile id. A directory that does
  // not exist throws here.
  const stdfs::path canonical = stdfs::canonical(dir, ec);
  if (ec) throw from_error_code(ec).context("canonicalize " + display(dir));
  for (stdfs::path p = canonical;; p = p.parent_path()) {
    // `.git` may be a directory or a plain file. From /w/app/src with /w/app/.git present, the
    // result is /w/app.
    if (exists_at(p / ".git")) return p;
    // The file system's root is its own parent. Testing this after the `.git` check lets the root
    // directory be examined too; with no `.git` found, the starting directory serves as the root.
    if (p == p.parent_path()) break;
  }
  return canonical;
}

std::string profile_id_for_root(const stdfs::path& root) {
  // 64-bit FNV-1a over the path's text, relying on unsigned wrap-around. The result names stored
  // files, so a change to the hash or to its input would leave existing profiles unfound.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : text::utf8_lossy(root.native())) {
    // Without the cast, a byte of 0x80 or more would be sign-extended where char is signed, and
    // ids would differ between platforms.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  // Filled from the lowest four bits backwards, keeping leading zeros: a hash of 0xab gives
  // fourteen zeros and then "ab".
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kHex[hash & 0xF];
    hash >>= 4;
  }
  return out;
}

stdfs::path profile_path(const stdfs::path& profiles_dir, const stdfs::path& root) {
  return profiles_dir / (profile_id_for_root(root) + ".json");
}

stdfs::path profile_path(const config::AppPaths& paths, const stdfs::path& root) {
  return profile_path(paths.repo_profiles_dir, root);
}

std::optional<RepoProfile> load_profile(const config::AppPaths& paths, const stdfs::path& dir) {
  return load_profile(paths.repo_profiles_dir, dir);
}

std::optional<RepoProfile> load_profile(const stdfs::path& profiles_dir, const stdfs::path& dir) {
  return load_at_root(profiles_dir, repo_root(dir));
}

// Takes `root` as already resolved and writes nothing. `previous` supplies only the approved
// commands and the creation time; the rest is detected afresh, so an unapproved command disappears
// once its manifest is gone.
RepoProfile detect_profile(const stdfs::path& root, const std::optional<RepoProfile>& previous) {
  const time::Timestamp now = time::now_utc();
  Detected d;
  detect_cargo(root, d);
  detect_package_json(root, d);
  detect_python(root, d);
  detect_go(root, d);
  detect_makefile(root, "Makefile", d);
  detect_makefile(root, "makefile", d);

  std::vector<WorkflowCommand> commands = std::move(d.commands);
  if (previous) {
    std::map<std::string, WorkflowCommand> approved;
    for (const WorkflowCommand& c : previous->workflow_commands) {
      if (c.user_approved) approved.insert_or_assign(c.command, c);
    }
    // Appended after the detected commands on purpose: the pass below keeps the first of equal
    // texts.
    for (auto& [text, c] : approved) commands.push_back(std::move(c));
  }
  // A detected command wins over a carried-over one with the same text.
  std::set<std::string> seen;
  std::vector<WorkflowCommand> unique;
  for (WorkflowCommand& c : commands) {
    // The set copies the text before the command is moved away, so the order inside this line
    // matters.
    if (seen.insert(c.command).second) unique.push_back(std::move(c));
  }
  // By category, then the most confident first, then by text; the commands
  // are unique by text, so no two are equal. Sorted by position, so that
  // the sort moves numbers and each command moves once.
  std::vector<std::size_t> order(unique.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&unique](std::size_t ia, std::size_t ib) {
    const WorkflowCommand& a = unique[ia];
    const WorkflowCommand& b = unique[ib];
    // With a Cargo.toml and a Makefile that has targets test and check, the Test category reads
    // `cargo test` (95), `make check` (70), `make test` (70), the last two ordered by text.
    if (a.category != b.category) return a.category < b.category;
    if (a.confidence != b.confidence) return a.confidence > b.confidence;
    return a.command < b.command;
  });
  std::vector<WorkflowCommand> ordered;
  ordered.reserve(unique.size());
  // `order` holds each index once, so no moved-from command is read again.
  for (const std::size_t i : order) ordered.push_back(std::move(unique[i]));

  RepoProfile p;
  p.version = kProfileVersion;
  p.repo_root = root;
  p.repo_id = profile_id_for_root(root);
  // A makefile adds no language, so a project with nothing else is "generic" although its manifest
  // list is not empty.
  p.project_kind = d.languages.empty() ? "generic" : join(d.languages, "+");
  p.languages.assign(d.languages.begin(), d.languages.end());
  p.manifests.assign(d.manifests.begin(), d.manifests.end());
  p.workflow_commands = std::move(ordered);
  p.conventions_files = existing(root, {"AGENTS.md", "CLAUDE.md", "README.md", "CONTRIBUTING.md",
                                        "rustfmt.toml", "clippy.toml", ".editorconfig"});
  p.generated_paths = existing(root, {"target", "node_modules", "dist", "build", ".venv", "__pycache__"});
  p.ignored_paths = existing(root, {".git", ".local", ".cache"});
  // A refresh keeps the first creation time and renews only `updated_at`, from which freshness is
  // measured.
  p.created_at = previous ? previous->created_at : now;
  p.updated_at = now;
  return p;
}

RepoProfile learn_profile(const config::AppPaths& paths, const stdfs::path& dir, bool refresh) {
  const stdfs::path root = repo_root(dir);
  // Loaded even for a refresh, because approved commands and the creation time come from it. A
  // stored profile that cannot be parsed therefore throws here in both cases.
  std::optional<RepoProfile> previous = load_at_root(paths.repo_profiles_dir, root);
  if (!refresh && previous) return std::move(*previous);
  RepoProfile profile = detect_profile(root, previous);
  const stdfs::path& dir_path = paths.repo_profiles_dir;
  with_context([&] { return "create " + display(dir_path); },
               [&] { fs::create_private_directories(dir_path); });
  // Serialized before the file is touched, so a failure here leaves the stored profile as it was.
  const std::string text = with_context("serialize repo profile", [&] { return to_pretty_json(profile); });
  const stdfs::path file = profile_path(dir_path, root);
  // Through a temporary file and a rename: a crash or a second learner can
  // never leave a truncated profile that would fail every later load.
  with_context([&] { return "write " + display(file); }, [&] { fs::atomic_write_bytes(file, text); });
  return profile;
}

// Stale means strictly older than the cut-off: a profile updated exactly kProfileFreshFor ago is
// still fresh, and so is one dated in the future.
ProfileStatus status_of(const RepoProfile& profile, time::Timestamp now) {
  // Compared against a cut-off so that no difference of far-apart instants
  // can overflow.
  const bool stale =
      time::saturating_sub(now, std::chrono::duration_cast<std::chrono::nanoseconds>(kProfileFreshFor)) >
      profile.updated_at;
  return ProfileStatus{stale ? ProfileState::Stale : ProfileState::Fresh, profile.updated_at};
}

// A failure is logged and then looks the same as no profile, Missing without a time; callers who
// need to tell the two apart must use load_profile.
ProfileStatus profile_status(const config::AppPaths& paths, const stdfs::path& dir) {
  try {
    const std::optional<RepoProfile> profile = load_profile(paths, dir);
    if (!profile) return {};
    return status_of(*profile, time::now_utc());
  } catch (const std::exception&) {
    log::best_effort_failed("kelvane::repo_profile", "read repository profile status");
    return {};
  }
}

}  // namespace kelvane::repo_profile
