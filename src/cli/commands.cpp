/*
 * Builds the tree of command specifications that the parser works from, and turns the parser's
 * matches back into typed records. The two halves meet in the option and argument ids: a reader
 * can only ask for an id that a builder has added under the same command, so both change together.
 * Parsing builds the whole definition, runs the parser on it and then reads the records out from
 * the root downwards. Options for settings come from one pass over the settings table in either
 * direction. Filling in the environment aliases is a later, separate step on the finished record.
 */
#include "cli/commands.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>

#include "config/settings_table.hpp"
#include "enums/enum_names.hpp"
#include "text/unicode.hpp"

namespace kelvane::cli {

namespace {

// --- Building blocks of the definition ---------------------------------------

/// A fluent wrapper so that each option reads as one line of the table.
struct Opt {
  // The setters change this one spec and return a reference to the wrapper, so a chain begun on a
  // temporary must be used or copied within the same expression. `add` copies the spec out, and
  // `path_map_option` copies the wrapper into its result.
  OptionSpec s;
  Opt& env(std::string name) {
    s.env = std::move(name);
    return *this;
  }
  // A default is held as text in the form a user would type, "10" for a number or "false" for a
  // flag, and reaches the readers through the same ids as typed values.
  Opt& def(std::string text) {
    s.default_text = std::move(text);
    return *this;
  }
  Opt& global() {
    s.global = true;
    return *this;
  }
  Opt& required() {
    s.required = true;
    return *this;
  }
  Opt& repeatable() {
    s.repeatable = true;
    return *this;
  }
  Opt& split_at(char c) {
    s.delimiter = c;
    return *this;
  }
  // Sets the spelling on the command line apart from the id. The readers go on using the id, as
  // `DaemonArgs::from_matches` does with "allowed_origins".
  Opt& long_name(std::string name) {
    s.long_name = std::move(name);
    return *this;
  }
  Opt& value_name(std::string name) {
    s.value_name = std::move(name);
    return *this;
  }
  // The check returns nothing for a value it accepts and the message to show for one it refuses;
  // see `path_map_option`.
  Opt& check(ValueCheck c) {
    s.check = std::move(c);
    return *this;
  }
};

// The common base of the option makers below. The id given here is the string that a reader later
// passes to `Matches`, so renaming it means renaming it there too.
Opt option(std::string id, ValueKind kind, std::string help) {
  Opt o;
  o.s.id = std::move(id);
  o.s.kind = kind;
  o.s.help = std::move(help);
  return o;
}
Opt text(std::string id, std::string help) { return option(std::move(id), ValueKind::Text, std::move(help)); }
Opt path(std::string id, std::string help) { return option(std::move(id), ValueKind::Path, std::move(help)); }
Opt flag(std::string id, std::string help) { return option(std::move(id), ValueKind::Flag, std::move(help)); }
// Without `max` the whole 64-bit range is open. A reader that narrows the number relies on the
// limit set here, as `read_port` does on 65535.
Opt number(std::string id, std::string help, std::uint64_t max = UINT64_MAX) {
  Opt o = option(std::move(id), ValueKind::Number, std::move(help));
  o.s.max = max;
  return o;
}
Opt choice(std::string id, std::vector<Choice> set, std::string help) {
  Opt o = option(std::move(id), ValueKind::Choice, std::move(help));
  o.s.choices = std::move(set);
  return o;
}

// Copies the spec, so it takes temporaries and chained references alike, and the order of the
// calls is the order of the command's options.
void add(CommandSpec& c, const Opt& o) { c.options.push_back(o.s); }

// Positionals are required unless told otherwise. One added with `required` false has to be read
// with `optional` and not `one`, as the id of `agents undo` is.
PositionalSpec positional(std::string id, std::string help, bool required = true,
                          ValueKind kind = ValueKind::Text) {
  PositionalSpec p;
  p.id = std::move(id);
  p.help = std::move(help);
  p.required = required;
  p.kind = kind;
  return p;
}

// Starts a command with a name and a help line only. The caller adds the rest and then moves it
// into its parent, after which the local variable must not be used again.
CommandSpec command(std::string name, std::string about) {
  CommandSpec c;
  c.name = std::move(name);
  c.about = std::move(about);
  return c;
}

/// A command whose one argument is the id of what it acts on.
CommandSpec command_with_id(std::string name, std::string about, std::string id_help) {
  // The argument's id is "id" whatever it names, which is what the readers of show, cancel, apply
  // and the like ask for.
  CommandSpec c = command(std::move(name), std::move(about));
  c.positionals = {positional("id", std::move(id_help))};
  return c;
}

/// The review commands of pending suggestions; `what` is "memory" or "skill".
void add_suggestion_review(CommandSpec& parent, const std::string& what) {
  // These names are matched again in `from_matches` and `is_known_subcommand` of both
  // `MemoryCommands` and `SkillsCommands`; a change here has to be made in all of those places.
  parent.subcommands.push_back(command("pending", "List pending " + what + " suggestions"));
  parent.subcommands.push_back(
      command_with_id("apply", "Accept a " + what + " suggestion", "The suggestion's id"));
  parent.subcommands.push_back(
      command_with_id("reject", "Reject a " + what + " suggestion", "The suggestion's id"));
}

// --- Settings: value sets, option kinds and defaults from the settings table ------------

/// What the command line needs to know of a setting's type: the kind of
/// value, its largest number, and for an enumeration its names and aliases.
struct SettingShape {
  // A type that `shape_of` has no special case for stays with these values: plain text without a
  // value set.
  ValueKind kind = ValueKind::Text;
  std::uint64_t max = UINT64_MAX;
  // Views of the enumeration's own tables. They are not copied, so the tables must outlive the
  // shape.
  std::span<const std::string_view> names{};
  std::span<const std::string_view> aliases{};
  // A list of strings keeps the kind `Text`, since each single value is text; this mark is what
  // makes its option repeatable.
  bool list = false;
};

// Asked in several places, because a list has no single text form and is read with `all` instead
// of `optional`.
template <class T>
constexpr bool kIsList = std::is_same_v<T, std::vector<std::string>>;

// The order of the cases matters: `bool` counts as an integral type, so it must be taken out first
// or a switch would become a number option with the maximum 1.
template <class T>
constexpr SettingShape shape_of() {
  if constexpr (std::is_same_v<T, bool>) {
    return {.kind = ValueKind::Flag};
  } else if constexpr (std::is_enum_v<T>) {
    return {.kind = ValueKind::Choice,
            .names = enums::EnumNames<T>::names,
            .aliases = config::CliAliases<T>::aliases};
  } else if constexpr (std::is_integral_v<T>) {
    // The largest value of the type becomes the option's limit. A `std::uint16_t` setting gives
    // 65535, so 65536 is out of range for the option and the cast in `read_setting` loses nothing.
    return {.kind = ValueKind::Number, .max = std::numeric_limits<T>::max()};
  } else {
    // Strings and lists of strings both end here and differ in the `list` mark alone.
    return {.list = kIsList<T>};
  }
}

// The second member of each pair is the alias list, empty for both names.
std::vector<Choice> repo_visibilities() { return {{"public", {}}, {"private", {}}}; }

/// "KELVANE_" and the key in capitals.
std::string environment_variable(std::string_view key) {
  // A key "ab_c" gives "KELVANE_AB_C": letters are raised, the underscore stays as it is.
  std::string name = "KELVANE_";
  // `std::toupper` is defined for the values of `unsigned char` and EOF only, and a plain `char`
  // may be negative, hence the inner cast.
  for (char c : key) name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

/// The value set of an enumeration: its names in declaration order, each
/// with its command-line alias when it has one.
std::vector<Choice> choices_of(const SettingShape& shape) {
  std::vector<Choice> out;
  for (std::size_t i = 0; i < shape.names.size(); ++i) {
    Choice c{std::string(shape.names[i]), {}};
    // The alias table runs parallel to the names but may be shorter, so the index is tested before
    // it is used. An empty entry in it means that the name at that place has no alias.
    if (i < shape.aliases.size() && !shape.aliases[i].empty()) c.aliases.emplace_back(shape.aliases[i]);
    out.push_back(std::move(c));
  }
  return out;
}

/// The option of a setting, named after its key, of the kind its type asks
/// for, bound to its variable where the table says so. One body for every
/// row: only the shape depends on the setting's type.
Opt shaped_setting_option(std::string_view key, std::string_view about, config::CliOffer cli,
                          const SettingShape& shape) {
  // The key itself becomes the id; `read_setting` depends on this when it looks up `row.key`.
  std::string id(key);
  std::string help(about);
  Opt o;
  // `shape_of` yields Flag, Choice, Number or Text, so the default branch stands for text, single
  // or repeated.
  switch (shape.kind) {
    case ValueKind::Flag:
      o = flag(std::move(id), std::move(help));
      break;
    case ValueKind::Choice:
      o = choice(std::move(id), choices_of(shape), std::move(help));
      break;
    case ValueKind::Number:
      o = number(std::move(id), std::move(help), shape.max);
      break;
    default:
      o = text(std::move(id), std::move(help));
      if (shape.list) o.repeatable();
  }
  // Settings with one of these two offers can also be set through their variable. The other offers
  // leave the option without one.
  if (cli == config::CliOffer::Global || cli == config::CliOffer::InitAndEnv)
    o.env(environment_variable(key));
  return o;
}

/// Adds the option of a setting to `c`, with `default_text` when given and
/// accepted at every depth when `global`.
void add_setting_option(CommandSpec& c, std::string_view key, std::string_view about, config::CliOffer cli,
                        const SettingShape& shape, std::optional<std::string> default_text, bool global) {
  // A missing default is left out rather than set to an empty text, so that a reader can still
  // tell "not given" from a value.
  Opt o = shaped_setting_option(key, about, cli, shape);
  if (default_text) o.def(std::move(*default_text));
  if (global) o.global();
  add(c, o);
}

// One constant per type, worked out at compile time. It lives as long as the program, so the
// shared function bodies can take it by reference.
template <class T>
constexpr SettingShape kShapeOf = shape_of<T>();

/// A value as the command line writes it.
template <class T>
std::string setting_text(const T& value) {
  // `bool` again comes before the integral case: `std::to_string(true)` would give "1", while
  // `read_setting` takes nothing but "true" as on.
  if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_enum_v<T>) {
    // Gives the name that `enums::from_string` turns back into the value in `read_setting`, so a
    // default makes the round trip unchanged.
    return std::string(enums::to_string(value));
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(value);
  } else {
    // Strings pass through as they are. A list would not compile here, which is why
    // `ConfigInitArgs::add_arguments` keeps lists away from this function.
    return value;
  }
}

/// The setting's value in `m`, absent when it has none. The parser lets
/// only canonical names and checked numbers through.
template <class T>
std::optional<T> read_setting(const Matches& m, const config::Setting<T>& row) {
  // For a list, no values at all means "not set", so the result is never a list that is present
  // but empty.
  if constexpr (kIsList<T>) {
    std::vector<std::string> all = m.all(row.key);
    if (all.empty()) return std::nullopt;
    return all;
  } else {
    // Flags are fetched as text too. That keeps three states apart: on, off and not given, and the
    // last must not override a value from elsewhere.
    std::optional<std::string> value = m.optional(row.key);
    if (!value) return std::nullopt;
    if constexpr (std::is_same_v<T, bool>) {
      return *value == "true";
    } else if constexpr (std::is_enum_v<T>) {
      return enums::from_string<T>(*value);
    } else if constexpr (std::is_integral_v<T>) {
      // Reached only once the value is known to be there. The cast relies on the option having
      // been made with the limit that `shape_of` took from the same type.
      return static_cast<T>(m.number(row.key));
    } else {
      return value;
    }
  }
}

constexpr const char* kHelpPathMap = "Rewrite recorded paths under OLD to lie under NEW (repeatable)";

Opt path_map_option() {
  // The check parses the pair and throws the result away. It turns the `Error` into a message, so
  // a value without "=" is refused while parsing, and `path_maps` can later parse the same text
  // without failing.
  return text("path_map", kHelpPathMap)
      .repeatable()
      .check([](std::string_view v) -> std::optional<std::string> {
        try {
          (void)parse_path_map(v);
          return std::nullopt;
        } catch (const Error& e) {
          // The message is copied into the result because the text behind `what()` goes away with
          // the exception.
          return std::string(e.what());
        }
      });
}

// Keeps the pairs in the order in which the parser returns them and drops no duplicates. An option
// that was not given yields an empty list.
std::vector<PathMap> path_maps(const Matches& m) {
  std::vector<PathMap> out;
  for (const auto& v : m.all("path_map")) out.push_back(parse_path_map(v));
  return out;
}

// Keeps absence as absence, so that a handler can choose its own fallback instead of receiving an
// empty path.
std::optional<std::filesystem::path> optional_path(const Matches& m, std::string_view id) {
  auto v = m.optional(id);
  if (!v) return std::nullopt;
  return std::filesystem::path(*v);
}

// The cast would cut off anything above 65535, so the option read here must have that limit, as
// "port" has in `add_daemon`.
std::uint16_t read_port(const Matches& m, std::string_view id) {
  return static_cast<std::uint16_t>(m.number(id));
}

/// The matched subcommand of `m`; throws the missing-subcommand error.
std::pair<const std::string&, const Matches&> subcommand_of(const Matches& m) {
  // The pair holds references into `m`, not copies. What the callers unpack from it is valid only
  // as long as the matches they passed in.
  const std::string* name = m.subcommand_name();
  if (name == nullptr || m.subcommand() == nullptr) throw missing_subcommand_error();
  return {*name, *m.subcommand()};
}

// --- Payload definitions ------------------------------------------------------------

void add_memory(CommandSpec& memory) {
  // Unlike `jobs` or `pr`, this command does not demand a subcommand: `MemoryArgs::from_matches`
  // accepts its absence.
  memory.subcommands.push_back(command("list", "List saved memory entries"));
  CommandSpec remember = command("remember", "Save a memory entry");
  // The ids are what the reader asks for; the order in this list is the order on the command line,
  // first the target and then the content.
  remember.positionals = {positional("target", "Whose memory: user, or agent (also written memory)"),
                          positional("content", "The text to remember")};
  memory.subcommands.push_back(std::move(remember));
  CommandSpec forget = command("forget", "Remove the entries of a target that contain a text");
  forget.positionals = {positional("target", "Whose memory: user, or agent (also written memory)"),
                        positional("substring", "Remove entries whose content contains this text")};
  memory.subcommands.push_back(std::move(forget));
  CommandSpec search = command("search", "Search earlier sessions");
  search.positionals = {positional("query", "Words to search for")};
  // The default lets `MemoryCommands::from_matches` read the number without a case for its
  // absence.
  add(search, number("limit", "Most hits to show").def("10"));
  memory.subcommands.push_back(std::move(search));
  add_suggestion_review(memory, "memory");
}

void add_skills(CommandSpec& skills) {
  skills.subcommands.push_back(command("list", "List saved skills"));
  skills.subcommands.push_back(command("marketplace", "List the built-in curated skills"));
  skills.subcommands.push_back(command_with_id("install", "Install a built-in skill", "The skill's id"));
  skills.subcommands.push_back(command_with_id("show", "Print a saved skill", "The skill's id"));
  CommandSpec make = command("new", "Save a new skill");
  // The id is added before the content further down, so the command reads `skills new ID CONTENT`.
  // The description lies between them in the code but is an option and has no place in that order.
  make.positionals.push_back(positional("id", "The new skill's id"));
  // Has no default, so a skill saved without a description is read as having none rather than an
  // empty one.
  add(make, text("description", "One line that says what the skill is for"));
  make.positionals.push_back(positional("content", "The skill's instructions"));
  skills.subcommands.push_back(std::move(make));
  add_suggestion_review(skills, "skill");
}

void add_jobs(CommandSpec& jobs) {
  jobs.subcommands.push_back(command("list", "List the daemon's jobs"));
  // The three commands differ in name and help line only. Each name needs its branch in
  // `JobsCommands::from_matches`.
  const std::pair<const char*, const char*> with_id[] = {{"show", "Print one job"},
                                                         {"cancel", "Cancel a job and its run"},
                                                         {"tail", "Follow the events of a job's run"}};
  for (const auto& [name, about] : with_id) {
    jobs.subcommands.push_back(command_with_id(name, about, "The job's id (or, for tail, a run's id)"));
  }
  // `JobsCommands` has no form for "no subcommand", so the definition must insist on one;
  // otherwise its reader would throw.
  jobs.subcommand_required = true;
  jobs.help_when_empty = true;
}

void add_agents(CommandSpec& agents) {
  agents.subcommands.push_back(command("list", "List recent agentic workstreams"));
  // As with the jobs, each name in this table has a branch of its own in
  // `AgentsCommands::from_matches`.
  const std::pair<const char*, const char*> with_id[] = {
      {"show", "Print an agentic artifact or workstream"},
      {"cancel", "Mark an agentic artifact cancelled"},
      {"merge", "Merge a workstream into the source tree"}};
  for (const auto& [name, about] : with_id) {
    agents.subcommands.push_back(command_with_id(name, about, "The artifact's id"));
  }
  CommandSpec undo = command("undo", "Undo a merge, by default the latest");
  // The one optional id of this group. Without it the record's id stays absent, which the help
  // describes as the latest merge.
  undo.positionals = {positional("id", "The merge to undo", false)};
  agents.subcommands.push_back(std::move(undo));
  agents.subcommand_required = true;
  agents.help_when_empty = true;
}

void add_daemon(CommandSpec& daemon) {
  // Host and port have defaults, so `DaemonArgs::from_matches` can read them unconditionally.
  add(daemon, text("host", "IP address to listen on").def(std::string(config::kDefaultDaemonHost)));
  // The limit is what makes the narrowing to 16 bits in `read_port` lossless.
  add(daemon, number("port", "TCP port to listen on", 65535).def(std::to_string(config::kDefaultDaemonPort)));
  // The id is plural like the field that collects the values, while the option is spelled in the
  // singular because one use names one origin.
  add(daemon, text("allowed_origins", "Another browser origin to allow (repeatable)")
                  .long_name("allowed-origin")
                  .repeatable());
  // Host and port belong to `daemon` itself and not to `status`, so they are read from the
  // daemon's matches in both cases. The subcommand is not required: without it the command means
  // serving.
  daemon.subcommands.push_back(command("status", "Check whether a daemon is running at --host and --port"));
}

void add_pr(CommandSpec& pr) {
  CommandSpec package = command("package", "Write a pull-request package");
  // The flag belongs to `package`, so it is read from the matches of that subcommand and not from
  // those of `pr`.
  add(package, flag("commit", "Also give the package its own branch and commit").def("false"));
  pr.subcommands.push_back(std::move(package));
  pr.subcommand_required = true;
  pr.help_when_empty = true;
}

// Shared by `rust audit` and `rust repair`. Its counterpart is `read_rust_audit`, which asks for
// the same ids; an option added here stays without effect until it is read there.
void add_rust_audit_args(CommandSpec& c) {
  add(c, flag("staged", "Review the staged changes instead of the working tree").def("false"));
  // Deliberately without a default text: the record keeps the absence, and the help names HEAD for
  // that case.
  add(c, text("base", "Revision the reviewed diff starts from (HEAD when not given)"));
  // Repeating and splitting add up: `--checks fmt,clippy --checks cargo_test` gives the three
  // values fmt, clippy and cargo_test.
  add(c, text("checks", "Checks to run, comma-separated: fmt, cargo_check, cargo_test, clippy (repeatable)")
             .repeatable()
             .split_at(','));
  add(c, text("model_policy", "Model policy: auto, small_only or large_review").def("auto"));
  add(c, choice("repo_visibility", repo_visibilities(), "Whether the repository is public").def("private"));
  add(c, flag("require_lockfile", "Require a Cargo lockfile").def("false"));
  add(c, flag("locked", "Run Cargo in locked mode").def("false"));
  add(c,
      text("node_trust_policy", "Which nodes may do the work: any_capable, trusted_only or first_party_only")
          .def("any_capable"));
  add(c, text("cargo_cache_policy", "Cargo cache: isolated or shared_cache").def("isolated"));
  add(c, flag("json", "Print the answer as JSON").def("false"));
  add(c, flag("apply", "Apply the returned patch with git apply").def("false"));
}

void add_rust(CommandSpec& rust) {
  CommandSpec audit = command("audit", "Review the current changes");
  add_rust_audit_args(audit);
  rust.subcommands.push_back(std::move(audit));
  // Takes the same options as `audit`. The two are told apart later by the type of record they are
  // read into.
  CommandSpec repair = command("repair", "Review the current changes and ask for a repair patch");
  add_rust_audit_args(repair);
  rust.subcommands.push_back(std::move(repair));
  CommandSpec ci = command("ci-diagnose", "Diagnose a failed CI command from its log");
  // Command and log have no default, so they must be required: `read_rust_ci` reads both with
  // `one`.
  add(ci, text("command", "The CI command that failed").required());
  add(ci, path("log", "File that holds the command's CI log").required());
  add(ci, choice("repo_visibility", repo_visibilities(), "Whether the repository is public").def("private"));
  add(ci, flag("propose_patch", "Ask for a patch that fixes the failure").def("false"));
  add(ci, text("model_policy", "Model policy: auto, small_only or large_review").def("auto"));
  add(ci, flag("json", "Print the answer as JSON").def("false"));
  add(ci, flag("apply", "Apply the returned patch with git apply").def("false"));
  rust.subcommands.push_back(std::move(ci));
  rust.subcommand_required = true;
  rust.help_when_empty = true;
}

void add_doctor(CommandSpec& doctor) {
  // No default here, so the path stays absent unless the option or its variable supplies it.
  add(doctor, path("smoke_status_path", "Smoke status file to check (no smoke check without it)")
                  .env("KELVANE_SMOKE_STATUS_PATH"));
  // The text "168", seven days, repeats the initialiser in `DoctorArgs`. Through the parser it is
  // this one that counts, because the reader fills every field; keep the two equal.
  add(doctor, number("smoke_stale_hours", "Age in hours after which the smoke status counts as stale")
                  .env("KELVANE_SMOKE_STALE_HOURS")
                  .def("168"));
  add(doctor, flag("skip_smoke_gating", "Report the smoke check as skipped instead of reading the file")
                  .env("KELVANE_SKIP_SMOKE_GATING")
                  .def("false"));
}

// Shared by `debug` and `verify`, whose records have the same two fields. The definition does not
// make the options exclude each other, so a handler may receive both.
void add_last_and_command(CommandSpec& c, const char* last_help, const char* command_help) {
  add(c, flag("last", last_help).def("false"));
  add(c, text("command", command_help));
}

// --- Readers of the payloads --------------------------------------------------------

JobsCommands read_jobs(const Matches& jobs) { return JobsCommands::from_matches(jobs); }

// Reads with `one` what has a default in `add_rust_audit_args` and with `optional` what has none.
// Taking a default away there means changing the call here.
RustAuditCliArgs read_rust_audit(const Matches& m) {
  RustAuditCliArgs a;
  a.staged = m.flag("staged");
  a.base = m.optional("base");
  // The pieces arrive already split at the commas, so nothing is left to take apart here.
  a.checks = m.all("checks");
  a.model_policy = m.one("model_policy");
  a.repo_visibility = m.one("repo_visibility");
  a.require_lockfile = m.flag("require_lockfile");
  a.locked = m.flag("locked");
  a.node_trust_policy = m.one("node_trust_policy");
  a.cargo_cache_policy = m.one("cargo_cache_policy");
  a.json = m.flag("json");
  a.apply = m.flag("apply");
  return a;
}

// The counterpart of the `ci-diagnose` options in `add_rust`, under the same ids.
RustCiDiagnoseCliArgs read_rust_ci(const Matches& m) {
  RustCiDiagnoseCliArgs a;
  a.command = m.one("command");
  a.log = m.one("log");
  a.repo_visibility = m.one("repo_visibility");
  a.propose_patch = m.flag("propose_patch");
  a.model_policy = m.one("model_policy");
  a.json = m.flag("json");
  a.apply = m.flag("apply");
  return a;
}

/// The names of the subcommands matched below `m`, outermost first.
std::vector<std::string> matched_path(const Matches& m) {
  std::vector<std::string> path;
  // Follows the nested matches until a level has no subcommand. For `rust audit` the result is
  // "rust", "audit"; for a line without a subcommand it is empty.
  for (const Matches* cur = &m; cur->subcommand_name() != nullptr && cur->subcommand() != nullptr;
       cur = cur->subcommand()) {
    path.push_back(*cur->subcommand_name());
  }
  return path;
}

}  // namespace

// --- Path maps -------------------------------------------------------------------------

PathMap parse_path_map(std::string_view value) {
  // Only the first "=" separates: "a=b=c" gives the old path "a" and the new path "b=c". "=x" is
  // accepted with an empty old path, and "x=" with an empty new one.
  const std::size_t eq = value.find('=');
  if (eq == std::string_view::npos) throw Error("path-map must be OLD=NEW, got: " + std::string(value));
  return PathMap{std::string(value.substr(0, eq)), std::string(value.substr(eq + 1))};
}

// --- memory and skills -------------------------------------------------------------------

bool MemoryCommands::is_known_subcommand(std::string_view name) {
  // Must name the same subcommands as the branches of `from_matches` below. A name missing here
  // would be treated as no subcommand at all; one that is only here would end in the error at the
  // end of that function.
  static constexpr std::string_view kNames[] = {"list",    "remember", "forget", "search",
                                                "pending", "apply",    "reject"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// Expects a matched subcommand and throws without one. The caller that allows its absence is
// `MemoryArgs::from_matches`, which tests for it first.
MemoryCommands MemoryCommands::from_matches(const Matches& memory) {
  const auto [name, m] = subcommand_of(memory);
  if (name == "list") return {List{}};
  if (name == "remember") return {Remember{m.one("target"), m.one("content")}};
  if (name == "forget") return {Forget{m.one("target"), m.one("substring")}};
  if (name == "search") return {Search{m.one("query"), m.number("limit")}};
  if (name == "pending") return {Pending{}};
  if (name == "apply") return {Apply{m.one("id")}};
  if (name == "reject") return {Reject{m.one("id")}};
  // Reached when the definition offers a name that has no branch above. `Cli::parse` catches the
  // error and reports it as a usage error.
  throw invalid_subcommand_error(name);
}

MemoryArgs MemoryArgs::from_matches(const Matches& memory) {
  // The name is null when `memory` was given alone. The record then carries no command, the case
  // for which the help promises the list.
  const std::string* name = memory.subcommand_name();
  if (name != nullptr && MemoryCommands::is_known_subcommand(*name))
    return {MemoryCommands::from_matches(memory)};
  return {};
}

bool SkillsCommands::is_known_subcommand(std::string_view name) {
  // Kept in step with the branches of `SkillsCommands::from_matches` and with `add_skills`, as for
  // memory.
  static constexpr std::string_view kNames[] = {"list", "marketplace", "install", "show",
                                                "new",  "pending",     "apply",   "reject"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

SkillsCommands SkillsCommands::from_matches(const Matches& skills) {
  const auto [name, m] = subcommand_of(skills);
  if (name == "list") return {List{}};
  if (name == "marketplace") return {Marketplace{}};
  if (name == "install") return {Install{m.one("id")}};
  if (name == "show") return {Show{m.one("id")}};
  if (name == "new") {
    // Filled field by field, so the values do not depend on the order in which the record declares
    // its members.
    New n;
    n.id = m.one("id");
    n.description = m.optional("description");
    n.content = m.one("content");
    return {n};
  }
  if (name == "pending") return {Pending{}};
  if (name == "apply") return {Apply{m.one("id")}};
  if (name == "reject") return {Reject{m.one("id")}};
  throw invalid_subcommand_error(name);
}

SkillsArgs SkillsArgs::from_matches(const Matches& skills) {
  // The same rule as for memory: no subcommand gives an empty record instead of an error.
  const std::string* name = skills.subcommand_name();
  if (name != nullptr && SkillsCommands::is_known_subcommand(*name))
    return {SkillsCommands::from_matches(skills)};
  return {};
}

// --- jobs, agents, daemon, pr ----------------------------------------------------------------

JobsCommands JobsCommands::from_matches(const Matches& jobs) {
  // The definition requires a subcommand for `jobs`, so a missing one is normally stopped by the
  // parser before this can throw.
  const auto [name, m] = subcommand_of(jobs);
  if (name == "list") return {List{}};
  if (name == "show") return {Show{m.one("id")}};
  if (name == "cancel") return {Cancel{m.one("id")}};
  if (name == "tail") return {Tail{m.one("id")}};
  throw invalid_subcommand_error(name);
}

AgentsCommands AgentsCommands::from_matches(const Matches& agents) {
  const auto [name, m] = subcommand_of(agents);
  if (name == "list") return {List{}};
  if (name == "show") return {Show{m.one("id")}};
  if (name == "cancel") return {Cancel{m.one("id")}};
  if (name == "merge") return {Merge{m.one("id")}};
  // The only branch here that uses `optional`, to match the positional that `add_agents` marks as
  // not required.
  if (name == "undo") return {Undo{m.optional("id")}};
  throw invalid_subcommand_error(name);
}

DaemonCommands DaemonCommands::from_matches(const Matches& daemon) {
  // The binding has to name both halves of the pair, although `status` has no arguments of its
  // own; the cast to void marks the second as unused on purpose.
  const auto [name, m] = subcommand_of(daemon);
  (void)m;
  if (name == "status") return {Status{}};
  throw invalid_subcommand_error(name);
}

DaemonArgs DaemonArgs::from_matches(const Matches& daemon) {
  DaemonArgs a;
  // Read from the daemon's own level, so `daemon --host H status` and `daemon --host H` find the
  // host in the same place.
  a.host = daemon.one("host");
  a.port = read_port(daemon, "port");
  a.allowed_origins = daemon.all("allowed_origins");
  const std::string* name = daemon.subcommand_name();
  // Any other case leaves the command absent, which stands for serving.
  if (name != nullptr && *name == "status") a.command = DaemonCommands::from_matches(daemon);
  return a;
}

PrCommands PrCommands::from_matches(const Matches& pr) {
  const auto [name, m] = subcommand_of(pr);
  if (name == "package") return {Package{m.flag("commit")}};
  throw invalid_subcommand_error(name);
}

// --- rust ------------------------------------------------------------------------------------

RustCommands RustCommands::from_matches(const Matches& rust) {
  const auto [name, m] = subcommand_of(rust);
  // Both branches use the same reader, and the wrapping type alone carries the difference between
  // reviewing and asking for a patch.
  if (name == "audit") return {Audit{read_rust_audit(m)}};
  if (name == "repair") return {Repair{read_rust_audit(m)}};
  if (name == "ci-diagnose") return {CiDiagnose{read_rust_ci(m)}};
  throw invalid_subcommand_error(name);
}

// --- config init -------------------------------------------------------------------------------

void ConfigInitArgs::add_arguments(CommandSpec& init, const BuiltInDefaults& defaults) {
  // The lambda is instantiated for the value type of each row. It therefore does little more than
  // work out the shape and the default, and leaves the building to the untemplated
  // `add_setting_option`.
  config::for_each_setting([&](const auto& row) {
    using T = typename std::remove_cvref_t<decltype(row)>::Value;
    // `from_matches` below makes the same test. If the two differed, it would ask for an id that
    // was never defined, or leave a defined option unread.
    if (row.cli == config::CliOffer::None) return;
    std::optional<std::string> default_text;
    // This must be decided at compile time: `setting_text` has no text form for a list and would
    // not compile for one.
    if constexpr (!kIsList<T>) {
      // A row without a built-in value gets no default, so its setting stays absent unless it is
      // given.
      if (row.built_in != nullptr) default_text = setting_text(row.built_in(defaults));
    }
    // The last argument keeps these options to `init` itself. A setting offered globally is thus
    // defined twice, at the root without a default and here with its built-in one.
    add_setting_option(init, row.key, row.about, row.cli, kShapeOf<T>, std::move(default_text), false);
  });
  add(init, flag("force", "Replace an existing configuration file"));
}

ConfigInitArgs ConfigInitArgs::from_matches(const Matches& m) {
  ConfigInitArgs a;
  config::for_each_setting([&](const auto& row) {
    // `row.file` is a pointer to the member of the file's settings that belongs to the row, so a
    // value lands in its field without a list of names here. Rows that are not offered keep the
    // field's initial state.
    if (row.cli != config::CliOffer::None) a.settings.*row.file = read_setting(m, row);
  });
  a.force = m.flag("force");
  return a;
}

ConfigCommands ConfigCommands::from_matches(const Matches& config) {
  const auto [name, m] = subcommand_of(config);
  if (name == "init") return {Init{ConfigInitArgs::from_matches(m)}};
  throw invalid_subcommand_error(name);
}

// --- The subcommand table ------------------------------------------------------------------------

const std::vector<std::string_view>& Commands::names() {
  // The order must be that of the alternatives of `Commands::Value`, because `name` uses the
  // variant's index as the position in this list. A swapped pair would still compile and report
  // the wrong command.
  static const std::vector<std::string_view> kNames = {
      "run",      "agents", "map",    "debug",  "pr",     "rust",       "trust",  "models", "status",
      "sessions", "prune",  "learn",  "verify", "audit",  "memory",     "skills", "daemon", "jobs",
      "smoke",    "resume", "doctor", "config", "export", "transcript", "import"};
  return kNames;
}

Commands::Commands() = default;
Commands::Commands(Value command) : value(std::move(command)) {}
Commands::Commands(const Commands& other) = default;
Commands::Commands(Commands&& other) noexcept = default;
// The variant's own assignment is compiled for every pair of subcommands;
// ending the old value and moving the other in does the same for far less.
Commands& Commands::operator=(Commands&& other) noexcept {
  // Without this test an assignment to itself would destroy the value before moving from it.
  if (this != &other) {
    // Between these two statements there is no live value. The move must therefore not fail
    // halfway; the function is `noexcept`, so an exception would end the program instead of
    // leaving a destroyed member behind.
    std::destroy_at(&value);
    std::construct_at(&value, std::move(other.value));
  }
  return *this;
}
Commands::~Commands() = default;

// Depends on `names` being ordered like the variant; no other link exists between the two.
std::string_view Commands::name() const { return names()[value.index()]; }

bool Commands::is_known_subcommand(std::string_view name) {
  const auto& all = names();
  return std::find(all.begin(), all.end(), name) != all.end();
}

// Registers the subcommands in the order of `names`. The readers look them up by name, so a new
// one needs an entry here, in `names`, in the variant and in `from_matches`.
void Commands::add_subcommands(CommandSpec& root, const BuiltInDefaults& defaults) {
  CommandSpec run = command("run", "Run one agent turn and print its events");
  add(run, flag("detach", "Queue the run for the local daemon instead of running it here").def("false"));
  add(run, flag("agentic", "Fan the task out into parallel, isolated workstreams").def("false"));
  // The same option as under `resume`, made anew for each, so both check their pairs alike.
  add(run, path_map_option());
  run.positionals = {positional("prompt", "What the agent should do")};
  root.subcommands.push_back(std::move(run));

  CommandSpec agents = command("agents", "Inspect, cancel, merge and undo agentic workstreams");
  add_agents(agents);
  root.subcommands.push_back(std::move(agents));

  CommandSpec map = command("map", "Build the code map of the repository");
  add(map, flag("refresh", "Build it anew even when one is stored").def("false"));
  root.subcommands.push_back(std::move(map));

  CommandSpec debug = command("debug", "Write a debug packet for a failing command");
  add_last_and_command(debug, "Use the latest failed verification",
                       "Command to run; its failure becomes the packet");
  root.subcommands.push_back(std::move(debug));

  CommandSpec pr = command("pr", "Write a pull-request package");
  add_pr(pr);
  root.subcommands.push_back(std::move(pr));

  CommandSpec rust = command("rust", "Rust audit, repair and CI diagnosis through the hosted service");
  add_rust(rust);
  root.subcommands.push_back(std::move(rust));

  CommandSpec trust = command("trust", "Show the trust report of the latest work");
  add(trust, flag("latest", "Show the latest stored report").def("false"));
  root.subcommands.push_back(std::move(trust));

  root.subcommands.push_back(command("models", "List the hosted model catalogue"));
  root.subcommands.push_back(command("status", "Check the setup: API, key, model and catalogue"));

  CommandSpec sessions = command("sessions", "List saved sessions");
  add(sessions, flag("remote", "Also list the sessions kept by the hosted service"));
  root.subcommands.push_back(std::move(sessions));

  CommandSpec prune = command("prune", "Remove old sessions");
  // The default repeats the one in `PruneArgs`, and as in `doctor` the text here is what a parsed
  // command line gets.
  add(prune, number("older_than_days", "Remove sessions older than this many days").def("30"));
  add(prune, flag("dry_run", "Only report what would be removed"));
  root.subcommands.push_back(std::move(prune));

  CommandSpec learn = command("learn", "Learn the repository profile and its verification commands");
  add(learn, flag("refresh", "Learn anew even when a profile is stored").def("false"));
  add(learn, flag("print", "Print the profile as JSON").def("false"));
  root.subcommands.push_back(std::move(learn));

  CommandSpec verify = command("verify", "Run the repository's verification commands");
  add_last_and_command(verify, "Work from the latest verification run",
                       "Run this command instead of the profile's verification commands");
  root.subcommands.push_back(std::move(verify));

  CommandSpec audit = command("audit", "Summarise what happened in a saved session");
  // The id is also that of the global option added in `Cli::add_arguments`. This one is read from
  // the matches of `audit`, the global one from those of the root.
  add(audit, text("session", "Session to audit (the newest when not given)"));
  add(audit, flag("latest", "Audit the newest session (the default)").def("false"));
  add(audit, flag("json", "Print the report as JSON").def("false"));
  root.subcommands.push_back(std::move(audit));

  CommandSpec memory = command("memory", "Manage saved memory and memory suggestions (default: list)");
  add_memory(memory);
  root.subcommands.push_back(std::move(memory));

  CommandSpec skills = command("skills", "Manage skills and skill suggestions (default: list)");
  add_skills(skills);
  root.subcommands.push_back(std::move(skills));

  CommandSpec daemon = command("daemon", "Serve the local HTTP daemon, or check that one is running");
  add_daemon(daemon);
  root.subcommands.push_back(std::move(daemon));

  CommandSpec jobs = command("jobs", "Inspect and cancel the daemon's jobs");
  add_jobs(jobs);
  root.subcommands.push_back(std::move(jobs));

  CommandSpec smoke = command("smoke", "Run an end-to-end smoke check in a temporary workspace");
  add(smoke, flag("keep", "Keep the temporary workspace afterwards").def("false"));
  root.subcommands.push_back(std::move(smoke));

  CommandSpec resume = command("resume", "Resume a saved session in the interactive interface");
  resume.positionals = {positional("session_id", "The session to resume")};
  add(resume, path("cwd", "Working directory to continue in"));
  add(resume, path_map_option());
  root.subcommands.push_back(std::move(resume));

  CommandSpec doctor = command("doctor", "Diagnose the setup and say how to fix it");
  add_doctor(doctor);
  root.subcommands.push_back(std::move(doctor));

  CommandSpec config = command("config", "Write the configuration file");
  CommandSpec init = command("init", "Write a new configuration file from these settings");
  // The one place below the root where the computed defaults enter the definition.
  ConfigInitArgs::add_arguments(init, defaults);
  config.subcommands.push_back(std::move(init));
  // `ConfigCommands` always holds a subcommand, so `config` alone cannot be turned into a record.
  config.subcommand_required = true;
  config.help_when_empty = true;
  root.subcommands.push_back(std::move(config));

  CommandSpec exp =
      command("export", "Export all kelvane state (memory, skills, artifacts, repo profiles) to a JSON file");
  add(exp, path("output", "File to write (default: kelvane-state-export.json in the data directory)"));
  root.subcommands.push_back(std::move(exp));

  CommandSpec transcript = command("transcript", "Export a session transcript as markdown");
  // Given as an option and still required, because the reader takes it with `one` and there is no
  // default.
  add(transcript, text("session", "The session: its id or a unique prefix of it").required());
  add(transcript, path("output", "File to write (default: <id>.md in the current directory)"));
  root.subcommands.push_back(std::move(transcript));

  CommandSpec import = command("import", "Import kelvane state from a previously exported JSON file");
  import.positionals = {positional("input", "The exported JSON file", true, ValueKind::Path)};
  root.subcommands.push_back(std::move(import));
}

// Looks one level down for the name, then hands that level's matches to the reader. Simple
// commands are read in place, those with subcommands of their own through their own
// `from_matches`.
Commands Commands::from_matches(const Matches& root) {
  const auto [name, m] = subcommand_of(root);
  // The values go in by position, in the order of the fields of `RunArgs`. The two flags have the
  // same type, so exchanging them would compile without complaint; the same holds for `learn` and
  // `audit`.
  if (name == "run") return {Run{m.flag("detach"), m.flag("agentic"), path_maps(m), m.one("prompt")}};
  if (name == "agents") return {AgentsArgs{AgentsCommands::from_matches(m)}};
  if (name == "map") return {MapArgs{m.flag("refresh")}};
  if (name == "debug") return {DebugArgs{m.flag("last"), m.optional("command")}};
  if (name == "pr") return {PrArgs{PrCommands::from_matches(m)}};
  if (name == "rust") return {RustArgs{RustCommands::from_matches(m)}};
  if (name == "trust") return {TrustArgs{m.flag("latest")}};
  if (name == "models") return {Models{}};
  if (name == "status") return {Status{}};
  if (name == "sessions") return {Sessions{m.flag("remote")}};
  if (name == "prune") return {Prune{m.number("older_than_days"), m.flag("dry_run")}};
  if (name == "learn") return {LearnArgs{m.flag("refresh"), m.flag("print")}};
  if (name == "verify") return {VerifyArgs{m.flag("last"), m.optional("command")}};
  if (name == "audit") return {AuditArgs{m.optional("session"), m.flag("latest"), m.flag("json")}};
  // No check for a missing subcommand is needed at this point: the memory and skills records
  // accept one.
  if (name == "memory") return {MemoryArgs::from_matches(m)};
  if (name == "skills") return {SkillsArgs::from_matches(m)};
  if (name == "daemon") return {DaemonArgs::from_matches(m)};
  if (name == "jobs") return {JobsArgs{read_jobs(m)}};
  if (name == "smoke") return {SmokeArgs{m.flag("keep")}};
  if (name == "resume") return {Resume{m.one("session_id"), optional_path(m, "cwd"), path_maps(m)}};
  if (name == "doctor") {
    // By position again: path, hours and switch, as `DoctorArgs` declares them.
    return {DoctorArgs{optional_path(m, "smoke_status_path"), m.number("smoke_stale_hours"),
                       m.flag("skip_smoke_gating")}};
  }
  if (name == "config") return {Config{ConfigCommands::from_matches(m)}};
  if (name == "export") return {Export{optional_path(m, "output")}};
  if (name == "transcript") return {Transcript{m.one("session"), optional_path(m, "output")}};
  if (name == "import") return {Import{m.one("input")}};
  throw invalid_subcommand_error(name);
}

// --- The whole command line ----------------------------------------------------------------------

CommandSpec Cli::command_definition(const BuiltInDefaults& defaults) {
  CommandSpec root;
  root.name = std::string(kProgramName);
  add_arguments(root, defaults);
  return root;
}

void Cli::add_arguments(CommandSpec& root, const BuiltInDefaults& defaults) {
  // Only settings offered globally become root options; those offered to `config init` alone are
  // left to `ConfigInitArgs::add_arguments`.
  config::for_each_setting([&](const auto& row) {
    using T = typename std::remove_cvref_t<decltype(row)>::Value;
    // Passes no default on purpose. A default would look like a given value and would override
    // what the configuration file says; the last argument makes the option global.
    if (row.cli == config::CliOffer::Global)
      add_setting_option(root, row.key, row.about, row.cli, kShapeOf<T>, std::nullopt, true);
  });
  add(root, text("session", "Continue this saved session").global());
  Commands::add_subcommands(root, defaults);
  root.version = std::string(kVersion);
  root.about = "First-party coding client for the Kelvanet API";
}

// Each special member of the slot is the one of `std::unique_ptr`, but a
// copy copies the subcommand.
OptionalCommands::OptionalCommands() noexcept = default;
// A `std::unique_ptr` cannot be copied, so the subcommand is cloned. The copies share nothing, and
// an empty slot gives an empty slot.
OptionalCommands::OptionalCommands(const OptionalCommands& other)
    : value_(other.value_ ? std::make_unique<Commands>(*other.value_) : nullptr) {}
OptionalCommands::OptionalCommands(OptionalCommands&& other) noexcept = default;
OptionalCommands& OptionalCommands::operator=(OptionalCommands&& other) noexcept = default;
OptionalCommands::~OptionalCommands() = default;

Commands& OptionalCommands::emplace(Commands command) {
  // The new subcommand is built before the old one is released. The reference returned stays valid
  // until the slot is given another command or its owner is destroyed.
  value_ = std::make_unique<Commands>(std::move(command));
  return *value_;
}

Cli Cli::from_matches(const Matches& root) {
  Cli cli;
  config::for_each_setting([&](const auto& row) {
    // `row.override` is null for settings that have no override. Any other row is read at the
    // root, so it must be one that `add_arguments` defines there.
    if (row.override != nullptr) cli.overrides.*row.override = read_setting(root, row);
  });
  cli.session = root.optional("session");
  const std::string* name = root.subcommand_name();
  // Without a subcommand the slot stays empty, which the rest of the program takes as the
  // interactive interface.
  if (name != nullptr && Commands::is_known_subcommand(*name))
    cli.command.emplace(Commands::from_matches(root));
  return cli;
}

CliParse Cli::parse(const std::vector<std::string>& args, const EnvLookup& env,
                    const BuiltInDefaults& defaults) {
  const CommandSpec definition = command_definition(defaults);
  // The qualification is needed: inside this member function a bare `parse` would find
  // `Cli::parse` and hide the parser's free function.
  ParseResult result = cli::parse(definition, args, env);
  // A result with an exit request carries help, version or an error to print. It has to be handled
  // first, since the matches are dereferenced from here on.
  if (result.exit) return *result.exit;
  try {
    return from_matches(*result.matches);
  } catch (const Error& e) {
    // Only reachable when the definition and the readers disagree; report it
    // like any usage error rather than failing later in a command.
    return ExitRequest{2, render_usage_error(definition, matched_path(*result.matches), e.what()),
                       OutputStream::Stderr};
  }
}

std::optional<std::string> clean_env_value_from(const EnvLookup& env, std::string_view name) {
  const std::optional<std::string> raw = env(name);
  // Validity comes before trimming, because the trim looks for Unicode white space and needs
  // well-formed text.
  if (!raw || !text::is_valid_utf8(*raw)) return std::nullopt;
  const std::string_view trimmed = text::trim(*raw);
  if (trimmed.empty()) return std::nullopt;
  // The trimmed view points into `raw`, which ends with this function, so the result must be a
  // copy. "  abc " gives "abc", and a value of blanks alone has already been turned into absence.
  return std::string(trimmed);
}

void Cli::apply_environment_aliases(const EnvLookup& env, std::string_view default_api_base_url) {
  // Each alias fills a gap only. A value that the parser has already supplied stays, whatever the
  // alias variable holds.
  if (!overrides.api_base_url) overrides.api_base_url = clean_env_value_from(env, "KELVANET_API_BASE_URL");
  if (!overrides.api_key) overrides.api_key = clean_env_value_from(env, "KELVANET_API_KEY");
  if (!overrides.model) overrides.model = clean_env_value_from(env, "KELVANET_MODEL");
  if (!command) return;
  // The second half concerns `config init` alone; any other subcommand leaves here with nothing
  // but its overrides filled in.
  auto* config = std::get_if<Commands::Config>(&command->value);
  if (config == nullptr) return;
  // `std::get` would throw for another alternative, but `ConfigCommands::from_matches` produces
  // `Init` or fails. The local variable `config` does not hide the namespace, as a name before
  // "::" is not looked up among variables. The reference makes the changes below land in the
  // command itself.
  config::FileConfig& init = std::get<ConfigCommands::Init>(config->command.value).args.settings;
  // The test is equality and not absence, since an option with a default has a value even when
  // nobody gave one. An address typed out that equals the default is treated the same way, and an
  // absent one compares unequal and stays absent.
  if (init.api_base_url == default_api_base_url) {
    // An unset or blank variable leaves the default in place instead of clearing it.
    if (auto alias = clean_env_value_from(env, "KELVANET_API_BASE_URL")) init.api_base_url = *alias;
  }
  // Key and model are filled by absence, like the overrides above, but into the settings that
  // `init` is to write.
  if (!init.api_key) init.api_key = clean_env_value_from(env, "KELVANET_API_KEY");
  if (!init.model) init.model = clean_env_value_from(env, "KELVANET_MODEL");
}

}  // namespace kelvane::cli
