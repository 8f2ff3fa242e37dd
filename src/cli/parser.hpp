#pragma once
// A small table-driven command-line parser. A command is described by a
// `CommandSpec` (options, positional arguments, nested subcommands); `parse`
// turns the words of a command line into `Matches`, or into an `ExitRequest`
// (help, version or a usage error, each with the text to print and the exit
// status). Values are checked while parsing: a value written on the command
// line, one taken from an environment variable and a default text all go
// through the same conversion, so `Matches` only ever holds valid values.
//
// Rules the parser enforces:
// - every usage error exits 2; help and version exit 0;
// - an option may be given once per command level unless it is repeatable;
// - global options are accepted at every depth; per id, a command-line value
//   beats an environment value, which beats a default; between equals the
//   deeper level wins, and the settled value is seen at every level;
// - an environment variable set to the empty text counts as given; a flag's
//   variable must be exactly "true" or "false";
// - numbers are decimal only (optional "+", leading zeros allowed);
// - `--flag=value` is an error.
//
// This file knows nothing of kelvane's own commands (see commands.hpp).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/environment.hpp"
#include "error/error.hpp"

namespace kelvane::cli {

enum class ValueKind {
  Flag,    ///< no value; "true" when given
  Text,    ///< any valid UTF-8, possibly empty
  Path,    ///< any bytes, never empty
  Number,  ///< decimal unsigned integer within [min, max]
  Choice,  ///< one of a value set (canonical names and hidden aliases)
};

/// One entry of a value set: accepted as `name` or any alias; listed by name only.
struct Choice {
  std::string name;
  std::vector<std::string> aliases;
};

/// Extra check on a converted text value: returns the reason when it is refused.
using ValueCheck = std::function<std::optional<std::string>(std::string_view value)>;

struct OptionSpec {
  std::string id;          ///< key in `Matches`
  std::string long_name;   ///< without "--"; defaults to the id in kebab-case
  char short_name = 0;     ///< 0 = none
  std::string value_name;  ///< defaults to the id in upper case
  ValueKind kind = ValueKind::Text;
  std::uint64_t min = 0;
  std::uint64_t max = UINT64_MAX;
  std::vector<Choice> choices;
  std::optional<std::string> env;           ///< bound environment variable
  std::optional<std::string> default_text;  ///< converted like a written value
  bool required = false;
  bool repeatable = false;
  std::optional<char> delimiter;  ///< split each value at this character
  bool global = false;            ///< also accepted by every subcommand below
  std::string help;
  ValueCheck check;

  /// "--name <VALUE>" (or "--name" for a flag), as help and errors show it.
  std::string display() const;
};

struct PositionalSpec {
  std::string id;
  std::string value_name;            ///< defaults to the id in upper case
  ValueKind kind = ValueKind::Text;  ///< Text or Path
  bool required = true;
  std::string help;
};

struct CommandSpec {
  std::string name;
  std::string about;    ///< one line, shown in listings and on the help page
  std::string version;  ///< non-empty only where `--version` is offered
  std::vector<OptionSpec> options;
  std::vector<PositionalSpec> positionals;
  std::vector<CommandSpec> subcommands;
  bool subcommand_required = false;
  /// Given no words at all, print the help to stderr and exit 2.
  bool help_when_empty = false;

  const CommandSpec* find_subcommand(std::string_view sub_name) const;
};

enum class ValueSource { Default = 1, Environment = 2, CommandLine = 3 };

/// Converted values of one argument.
struct ArgMatch {
  std::vector<std::string> values;
  ValueSource source = ValueSource::Default;
};

/// Markers for errors raised while typed records are read from `Matches`.
struct ArgumentReadError : ErrorMarker {
  enum class Kind { MissingSubcommand, InvalidSubcommand, MissingRequiredArgument };
  explicit ArgumentReadError(Kind k) : kind(k) {}
  Kind kind;
};

/// "a subcommand is required but one was not provided"
Error missing_subcommand_error();
/// "the subcommand '<name>' wasn't recognized"
Error invalid_subcommand_error(std::string_view name);
/// "the following required argument was not provided: <id>"
Error missing_argument_error(std::string_view id);

/// The parse result of one command level. Values are stored as text: flags
/// as "true"/"false", numbers as plain decimal digits, choices by canonical
/// name. The typed accessors throw the reader errors above when a value is
/// missing.
class Matches {
 public:
  bool contains(std::string_view id) const;
  const ArgMatch* find(std::string_view id) const;

  bool flag(std::string_view id) const;
  const std::string& one(std::string_view id) const;
  std::optional<std::string> optional(std::string_view id) const;
  std::vector<std::string> all(std::string_view id) const;
  std::uint64_t number(std::string_view id) const;

  /// The matched subcommand, if any.
  const std::string* subcommand_name() const;
  const Matches* subcommand() const { return sub_.get(); }

  // Used by the parser.
  ArgMatch& slot(const std::string& id) { return args_[id]; }
  void set(const std::string& id, ArgMatch m) { args_[id] = std::move(m); }
  Matches& start_subcommand(std::string name);

 private:
  std::map<std::string, ArgMatch, std::less<>> args_;
  std::optional<std::string> sub_name_;
  std::unique_ptr<Matches> sub_;
};

/// Result of `parse`: matches, or text to print and an exit status.
struct ParseResult {
  std::unique_ptr<Matches> matches;  ///< null when `exit` is set
  std::optional<ExitRequest> exit;
};

/// Parses `args` (without the program name) against `root`.
ParseResult parse(const CommandSpec& root, const std::vector<std::string>& args, const EnvLookup& env);

/// The full help page of the command at `path` (names below `root`).
std::string render_help(const CommandSpec& root, const std::vector<std::string>& path);

/// A usage error report for the command at `path`: the message, the usage
/// line and a pointer to `--help`, ready for stderr.
std::string render_usage_error(const CommandSpec& root, const std::vector<std::string>& path,
                               std::string_view message);

/// Converts a decimal unsigned integer: optional "+", ASCII digits only.
/// Returns the reason when the text is refused.
struct NumberParse {
  std::optional<std::uint64_t> value;
  std::string reason;
};
NumberParse parse_decimal_u64(std::string_view text);

}  // namespace kelvane::cli
