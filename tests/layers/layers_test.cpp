// Dependencies between the folders of src/ point one way: every
// `#include "..."` line of src/ and vesk_core/ is checked against the levels
// in layers.txt beside this file.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvane::layers {
namespace {

namespace stdfs = std::filesystem;

/// One `#include "..."` line. `file` is relative to the repository root
/// ("src/json/parse.cpp", "vesk_core/models/chat_message.hpp").
struct IncludeLine {
  std::string file;
  std::size_t line = 0;
  // The text between the quotes, exactly as written; both the folder lookup and the breach list
  // compare it unchanged.
  std::string include;
};

// Holds the order of the folders and judges includes against it. Levels are numbered from 0 in the
// order of the `level` lines, and a folder may use its own files and those of a lower number.
// parse fills and verifies the table, after which check only reads it.
class LayerTable {
 public:
  /// Reads the table text; `base_folders` stand in for its `base` entry.
  /// Throws std::invalid_argument on a line it cannot read.
  static LayerTable parse(std::string_view text, const std::vector<std::string>& base_folders);

  /// Every include that breaks the order, and every listed breach that no
  /// longer occurs, one message each.
  std::vector<std::string> check(const std::vector<IncludeLine>& includes) const;

 private:
  // Where a path counts as belonging. Folders are compared by this name, so two paths with the
  // same `folder` may include each other freely, even when one of them got there through a
  // `moving` line.
  struct Place {
    std::string folder;  // as the level lines name it
    std::size_t level = 0;
  };
  // The folder a path below src/ (or "vesk_core/...") belongs to: the
  // longest named folder that holds it, by whole path components.
  std::optional<Place> place_of(std::string_view path) const;
  // Returns nothing when the include is permitted, otherwise the reason, which check puts after
  // the file, line and include.
  std::optional<std::string> refusal(const Place& from, const Place& to) const;

  // The transparent comparator lets place_of look up a string_view without building a string for
  // each prefix it tries.
  std::map<std::string, Place, std::less<>> prefixes_;  // level folders and `moving` paths
  // Pairs of (from, to) in one direction: `allow config theme` does not let theme use config.
  std::set<std::pair<std::string, std::string>, std::less<>> allowed_;
  // Pairs of (file, include), the file without its leading "src/" or "src/base/", as check
  // shortens it before comparing.
  std::set<std::pair<std::string, std::string>, std::less<>> breaches_;
  // Means something only while has_base_ is true, because 0 is also the number of an ordinary
  // first level.
  std::size_t base_level_ = 0;
  bool has_base_ = false;
};

// Splits on any run of blanks, so an empty or blank line gives no words and the amount of spacing
// in the table does not matter.
std::vector<std::string> words_of(std::string_view line) {
  std::istringstream in{std::string(line)};
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Works in two passes. The loop reads the lines and registers the level folders; `moving` and
// `allow` lines are only collected there and are checked once every folder is known, so they may
// stand anywhere in the text. Errors found in the loop carry a line number, the later ones name
// the folders instead.
LayerTable LayerTable::parse(std::string_view text, const std::vector<std::string>& base_folders) {
  LayerTable table;
  std::vector<std::pair<std::string, std::string>> moving;
  std::size_t level = 0;
  std::size_t line_number = 0;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    ++line_number;
    // Cutting the comment off before the split makes a line that holds nothing but a comment count
    // as empty.
    if (const std::size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    const std::vector<std::string> w = words_of(line);
    if (w.empty()) continue;
    const auto fail = [&](const std::string& why) {
      throw std::invalid_argument("layers.txt:" + std::to_string(line_number) + ": " + why);
    };
    // A folder can have one place only, so a failed emplace means a repeated name. `level` is
    // captured by reference and gives the number of the line being read.
    const auto add_folder = [&](const std::string& folder) {
      if (!table.prefixes_.emplace(folder, Place{folder, level}).second) fail("`" + folder + "` named twice");
    };
    if (w[0] == "level" && w.size() >= 2) {
      for (std::size_t i = 1; i < w.size(); ++i) {
        if (w[i] != "base") {
          add_folder(w[i]);
          continue;
        }
        // With exactly two words the loop runs once, so base_level_ is the level that the base
        // folders below are added to.
        if (w.size() != 2) fail("`base` shares its level with nothing");
        table.has_base_ = true;
        table.base_level_ = level;
        for (const auto& folder : base_folders) add_folder(folder);
      }
      // Only `level` lines advance the number. In kTable, base gets 0, vesk_core 1, theme and
      // config 2, protocol 3, session/record 4, and app ends at 8.
      ++level;
    } else if (w[0] == "allow" && w.size() == 3) {
      table.allowed_.emplace(w[1], w[2]);
    } else if (w[0] == "moving" && w.size() == 3) {
      moving.emplace_back(w[1], w[2]);
    } else if (w[0] == "breach" && w.size() == 3) {
      // Neither name is checked against the folders here; a breach that matches no refused include
      // is reported by check as no longer occurring.
      table.breaches_.emplace(w[1], w[2]);
    } else {
      fail("cannot read \"" + line + "\"");
    }
  }
  // Resolved last, so that a `moving` line may name a folder of any level.
  for (const auto& [path, folder] : moving) {
    const auto target = table.prefixes_.find(folder);
    if (target == table.prefixes_.end()) throw std::invalid_argument("layers.txt: no level names " + folder);
    // The entry keeps the target's folder name, not its own path. With `moving session
    // session/record`, the file session/event.hpp is judged as session/record at level 4.
    const Place place = target->second;
    if (!table.prefixes_.emplace(path, place).second)
      throw std::invalid_argument("layers.txt: " + path + " named twice");
  }
  // refusal consults the `allow` pairs only for folders of equal level, so a pair across levels
  // would have no effect. It is rejected here instead of being ignored.
  for (const auto& [from, to] : table.allowed_) {
    const auto a = table.prefixes_.find(from);
    const auto b = table.prefixes_.find(to);
    if (a == table.prefixes_.end() || b == table.prefixes_.end() || a->second.level != b->second.level) {
      throw std::invalid_argument("layers.txt: allow " + from + " " + to + " needs two folders of one level");
    }
  }
  return table;
}

// Tries the whole path, then drops one component at a time from the end. "session/store/store.cpp"
// is not in the table but "session/store" is, which gives level 6 before the shorter "session" is
// ever tried. Cutting only at slashes keeps a folder "sessions" from matching "session".
std::optional<LayerTable::Place> LayerTable::place_of(std::string_view path) const {
  // Longest first: "session/record/x.hpp" before "session/x.hpp".
  for (std::string_view prefix = path; !prefix.empty();) {
    // The full path is looked up first, which is what lets a `moving` line name a single file such
    // as repo_profile_old/run.hpp.
    if (const auto it = prefixes_.find(prefix); it != prefixes_.end()) return it->second;
    const std::size_t slash = prefix.rfind('/');
    // The last component has been tried by now, so a bare name like "value.hpp" ends here without
    // a place.
    if (slash == std::string_view::npos) break;
    prefix = prefix.substr(0, slash);
  }
  return std::nullopt;
}

// The order of the tests matters: the first two settle the same folder, lower levels and higher
// levels, so the lines after them deal only with two different folders of one level.
std::optional<std::string> LayerTable::refusal(const Place& from, const Place& to) const {
  if (from.folder == to.folder || to.level < from.level) return std::nullopt;
  if (to.level > from.level) return from.folder + " may not use " + to.folder + ", a later level";
  // Base folders may use each other in both directions. Without has_base_, the default base_level_
  // of 0 would give this freedom to the first level of a table that has no base.
  if (has_base_ && from.level == base_level_) return std::nullopt;
  if (allowed_.contains(std::pair(from.folder, to.folder))) return std::nullopt;
  return from.folder + " may not use " + to.folder + " of its own level";
}

// Messages follow the order of `includes`, and those about unused breach lines come last. The
// whole set of includes must be passed in one call, since a breach not met in this call is
// reported as gone.
std::vector<std::string> LayerTable::check(const std::vector<IncludeLine>& includes) const {
  std::vector<std::string> faults;
  std::set<std::pair<std::string, std::string>, std::less<>> breaches_seen;
  for (const IncludeLine& inc : includes) {
    const std::string where =
        inc.file + ":" + std::to_string(inc.line) + ": #include \"" + inc.include + "\": ";
    std::string_view name = inc.file;
    // The base layer's folders sit under src/base/ and are included by their
    // own names, as the modules' folders are.
    if (name.starts_with("src/base/")) {
      name.remove_prefix(9);
    } else if (name.starts_with("src/")) {
      name.remove_prefix(4);
    }
    const auto from = place_of(name);
    if (!from) {
      faults.push_back(where + "its folder has no level in layers.txt");
      continue;
    }
    // The include is looked up as written, with nothing stripped, so "src/json/value.hpp" is
    // refused although the file may exist.
    const auto to = place_of(inc.include);
    if (!to) {
      faults.push_back(where + "names no folder of layers.txt (includes are written from src/)");
      continue;
    }
    const auto why = refusal(*from, *to);
    if (!why) continue;
    // Breach lines are consulted only after a refusal. A line for an include that the order
    // permits therefore never counts as seen and is reported below.
    const auto breach = std::pair(std::string(name), inc.include);
    if (breaches_.contains(breach)) {
      breaches_seen.insert(breach);
      continue;
    }
    faults.push_back(where + *why);
  }
  // Keeps the list of exceptions from outliving the code it excuses: once the include is gone or
  // has become permitted, its line has to go too.
  for (const auto& breach : breaches_) {
    if (!breaches_seen.contains(breach)) {
      faults.push_back("layers.txt: breach " + breach.first + " " + breach.second +
                       " no longer occurs: remove the line");
    }
  }
  return faults;
}

/// The `#include "..."` lines of `text`, numbered from 1.
std::vector<IncludeLine> includes_of(const std::string& file, std::istream& text) {
  // The anchor at the start of the line skips includes that follow "//". The regex is static
  // because building one is costly and this function runs for each source file.
  static const std::regex kInclude(R"re(^\s*#\s*include\s*"([^"]+)")re");
  std::vector<IncludeLine> out;
  std::size_t number = 0;
  std::smatch m;
  for (std::string line; std::getline(text, line);) {
    ++number;
    // The match refers into `line`, which the next getline overwrites, so the captured text is
    // copied out here.
    if (std::regex_search(line, m, kInclude)) out.push_back({file, number, m[1].str()});
  }
  return out;
}

/// Every include of the C++ files under `root`/`dir`, sorted by file.
std::vector<IncludeLine> tree_includes(const stdfs::path& root, const std::string& dir) {
  std::vector<stdfs::path> files;
  for (const auto& entry : stdfs::recursive_directory_iterator(root / dir)) {
    const std::string ext = entry.path().extension().string();
    if (entry.is_regular_file() && (ext == ".cpp" || ext == ".hpp" || ext == ".h"))
      files.push_back(entry.path());
  }
  // Directory iteration has no fixed order; sorting makes the messages come out the same on every
  // run.
  std::sort(files.begin(), files.end());
  std::vector<IncludeLine> out;
  for (const auto& path : files) {
    std::ifstream in(path);
    // The generic form uses forward slashes, which the prefix tests in check and the table's paths
    // rely on.
    const auto found = includes_of(path.lexically_relative(root).generic_string(), in);
    out.insert(out.end(), found.begin(), found.end());
  }
  return out;
}

std::vector<std::string> base_folders() { return words_of(KELVANE_BASE_FOLDERS); }

// A file that cannot be opened gives an empty string. For layers.txt that means a table without
// folders, under which every include is reported.
std::string read_text(const stdfs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// A small table in the shape of the real one.
constexpr std::string_view kTable = R"(
level base   # a comment
level vesk_core
level theme config
level protocol
level session/record
level skills state
level session/store
level cli
level app
allow config theme
moving session session/record
moving repo_profile_old/run.hpp session/record
breach state/legacy.cpp skills/skills.hpp
)";

// Runs each include through a table where error, json and text share the base level. A null
// `fault` expects no message at all; any other text must be the only message.
TEST(LayerTable, JudgesEachInclude) {
  constexpr const char* kNoFolder = "names no folder of layers.txt (includes are written from src/)";
  const LayerTable table = LayerTable::parse(kTable, {"error", "json", "text"});
  struct Case {
    const char* file;
    const char* include;
    const char* fault;  // the message after "file:1: #include "...": ", or null
  };
  const Case cases[] = {
      {"src/json/parse.cpp", "text/unicode.hpp", nullptr},
      {"src/text/unicode.cpp", "json/value.hpp", nullptr},
      {"src/json/parse.cpp", "json/value.hpp", nullptr},
      {"src/json/parse.cpp", "protocol/chat.hpp", "json may not use protocol, a later level"},
      {"src/base/json/parse.cpp", "protocol/chat.hpp", "json may not use protocol, a later level"},
      {"src/base/json/parse.cpp", "text/unicode.hpp", nullptr},
      {"src/json/parse.cpp", "vesk_core/models/m.hpp", "json may not use vesk_core, a later level"},
      {"vesk_core/models/m.hpp", "json/record.hpp", nullptr},
      {"vesk_core/models/m.hpp", "protocol/chat.hpp", "vesk_core may not use protocol, a later level"},
      {"src/protocol/chat.cpp", "vesk_core/models/m.hpp", nullptr},
      {"src/config/paths.cpp", "theme/name.hpp", nullptr},
      {"src/theme/name.hpp", "config/paths.hpp", "theme may not use config of its own level"},
      {"src/skills/skills.cpp", "state/db.hpp", "skills may not use state of its own level"},
      {"src/state/db.cpp", "session/record/event.hpp", nullptr},
      {"src/session/record/event.cpp", "session/store/store.hpp",
       "session/record may not use session/store, a later level"},
      {"src/session/store/store.cpp", "state/db.hpp", nullptr},
      {"src/session/store/store.cpp", "session/record/event.hpp", nullptr},
      {"src/app/commands/memory.cpp", "app/runtime.hpp", nullptr},
      {"src/app/dispatch.cpp", "app/commands/memory.hpp", nullptr},
      {"src/cli/parser.cpp", "app/commands/memory.hpp", "cli may not use app, a later level"},
      // Not yet moved: counted where they are going.
      {"src/session/event.hpp", "repo_profile_old/run.hpp", nullptr},
      {"src/session/event.hpp", "state/db.hpp", "session/record may not use state, a later level"},
      {"src/newmodule/a.cpp", "json/value.hpp", "its folder has no level in layers.txt"},
      {"src/json/parse.cpp", "newmodule/a.hpp", kNoFolder},
      {"src/json/parse.cpp", "value.hpp", kNoFolder},
      {"src/app/app.cpp", "src/json/value.hpp", kNoFolder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " -> " + c.include);
    // The listed breach is present, so that it adds no message of its own.
    const auto faults =
        table.check({{c.file, 1, c.include}, {"src/state/legacy.cpp", 4, "skills/skills.hpp"}});
    if (c.fault == nullptr) {
      EXPECT_EQ(faults, std::vector<std::string>{});
    } else {
      EXPECT_EQ(faults, std::vector<std::string>{std::string(c.file) + ":1: #include \"" + c.include +
                                                 "\": " + c.fault});
    }
  }
}

// An exception covers one file with one include: the same include from other.cpp and another
// include from legacy.cpp both stay faults. The second call leaves the breach out, and the
// permitted include it passes does not stand in for it.
TEST(LayerTable, ListedBreachesAreExactAndMustStillOccur) {
  const LayerTable table = LayerTable::parse(kTable, {"json"});
  // The listed file may break the order with that include only.
  EXPECT_EQ(
      table.check({{"src/state/legacy.cpp", 4, "skills/skills.hpp"},
                   {"src/state/other.cpp", 9, "skills/skills.hpp"},
                   {"src/state/legacy.cpp", 5, "skills/curated.hpp"}}),
      (std::vector<std::string>{
          "src/state/other.cpp:9: #include \"skills/skills.hpp\": state may not use skills of its own level",
          "src/state/legacy.cpp:5: #include \"skills/curated.hpp\": state may not use skills of its own "
          "level",
      }));
  EXPECT_EQ(
      table.check({{"src/state/legacy.cpp", 4, "json/value.hpp"}}),
      std::vector<std::string>{"layers.txt: breach state/legacy.cpp skills/skills.hpp no longer occurs: "
                               "remove the line"});
}

// json is passed as the base folder throughout, which is why the first table names it twice. The
// last two fail on an unknown first word and on a missing third word.
TEST(LayerTable, RefusesTablesItCannotRead) {
  const char* const tables[] = {
      "level json\nlevel base\n",          // a base folder named again
      "level config\nlevel config\n",      // a folder on two levels
      "level base app\n",                  // base shares its level
      "level config\nallow config app\n",  // allow across levels or unknown folders
      "level config\nmoving cfg nowhere\n",
      "levels config\n",
      "allow config\n",
  };
  for (const char* text : tables) {
    SCOPED_TRACE(text);
    EXPECT_THROW(LayerTable::parse(text, {"json"}), std::invalid_argument);
  }
}

TEST(LayerTable, ReadsIncludeLines) {
  std::istringstream text(
      "#include <vector>\n"
      "#include \"json/value.hpp\"\n"
      "  #  include   \"text/unicode.hpp\"  // trailing\n"
      "// #include \"not/a.hpp\" in a comment\n");
  const auto found = includes_of("src/x.cpp", text);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].line, 2u);
  EXPECT_EQ(found[0].include, "json/value.hpp");
  EXPECT_EQ(found[1].line, 3u);
  EXPECT_EQ(found[1].include, "text/unicode.hpp");
}

TEST(Layers, SourceTreeKeepsTheOrder) {
  const stdfs::path root = KELVANE_SOURCE_DIR;
  const LayerTable table = LayerTable::parse(read_text(root / "tests/layers/layers.txt"), base_folders());
  std::vector<IncludeLine> includes = tree_includes(root, "src");
  const auto vesk = tree_includes(root, "vesk_core");
  // Both trees are joined before the check, because checking them apart would report the breaches
  // of one tree as gone from the other.
  includes.insert(includes.end(), vesk.begin(), vesk.end());
  // An empty list would pass the check, so a wrong root has to be caught first.
  ASSERT_GT(includes.size(), 100u) << "the source tree was not found under " << root;
  const auto faults = table.check(includes);
  EXPECT_TRUE(faults.empty()) << joined(faults);
}

/// The headers that the operating system's own calls come from (files,
/// processes, signals, sockets, terminals, threads).
bool is_system_call_header(std::string_view header) {
  // Whole names are compared, so the C header "signal.h" is listed while "csignal" is not a match.
  static const std::set<std::string_view> kHeaders = {"unistd.h", "fcntl.h",   "spawn.h",  "signal.h",
                                                      "poll.h",   "termios.h", "dirent.h", "pthread.h",
                                                      "netdb.h",  "pwd.h",     "grp.h",    "dlfcn.h"};
  // The trailing slash limits the match to the folder: "sys/wait.h" counts, "system_error" does
  // not.
  for (std::string_view folder : {"sys/", "linux/", "netinet/", "arpa/"}) {
    if (header.starts_with(folder)) return true;
  }
  return kHeaders.contains(header);
}

TEST(Layers, SystemCallHeadersStayInTheBaseLayer) {
  EXPECT_TRUE(is_system_call_header("sys/wait.h"));
  EXPECT_TRUE(is_system_call_header("unistd.h"));
  EXPECT_FALSE(is_system_call_header("string"));
  EXPECT_FALSE(is_system_call_header("csignal"));

  const stdfs::path root = KELVANE_SOURCE_DIR;
  // Matches only the angle-bracket form; the quoted includes are judged by the layer table.
  static const std::regex kSystemInclude(R"re(^\s*#\s*include\s*<([^>]+)>)re");
  std::vector<std::string> faults;
  std::size_t files = 0;
  for (const std::string dir : {"src", "vesk_core"}) {
    for (const auto& entry : stdfs::recursive_directory_iterator(root / dir)) {
      const std::string ext = entry.path().extension().string();
      if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
      const std::string file = entry.path().lexically_relative(root).generic_string();
      // The base layer may make system calls, so its files are skipped before the count, and the
      // minimum below applies to the files outside it.
      if (file.starts_with("src/base/")) continue;
      ++files;
      std::ifstream in(entry.path());
      std::size_t number = 0;
      std::smatch m;
      for (std::string line; std::getline(in, line);) {
        ++number;
        if (std::regex_search(line, m, kSystemInclude) && is_system_call_header(m[1].str())) {
          faults.push_back(file + ":" + std::to_string(number) + ": <" + m[1].str() +
                           ">: calls into the system belong in the base layer; use its types");
        }
      }
    }
  }
  ASSERT_GT(files, 100u) << "the source tree was not found under " << root;
  EXPECT_TRUE(faults.empty()) << joined(faults);
}

// fmt's headers leave its formatting engine to be compiled by every source
// that formats into a buffer of its own; "log/fmt_format.hpp" declares the
// one the base layer compiles, and such sources include it.
TEST(Layers, SourcesFormattingIntoTheirOwnBuffersUseTheSharedEngine) {
  const stdfs::path root = KELVANE_SOURCE_DIR;
  std::vector<std::string> faults;
  std::size_t callers = 0;
  for (const auto& entry : stdfs::recursive_directory_iterator(root / "src")) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
    // The text is kept whole because it is used twice, first to look for the call and then to
    // collect the includes.
    const std::string text = read_text(entry.path());
    if (text.find("fmt::format_to(") == std::string::npos) continue;
    ++callers;
    std::istringstream lines(text);
    // The file name stays empty since only the include text of the results is compared.
    const auto includes = includes_of("", lines);
    const bool shared = std::any_of(includes.begin(), includes.end(),
                                    [](const IncludeLine& i) { return i.include == "log/fmt_format.hpp"; });
    if (!shared) {
      faults.push_back(entry.path().lexically_relative(root).generic_string() +
                       ": calls fmt::format_to without including \"log/fmt_format.hpp\"");
    }
  }
  // With no caller found the loop would have tested nothing, so at least one is required before
  // the result counts.
  ASSERT_GT(callers, 0u) << "the source tree was not found under " << root;
  EXPECT_TRUE(faults.empty()) << joined(faults);
}

}  // namespace
}  // namespace kelvane::layers
