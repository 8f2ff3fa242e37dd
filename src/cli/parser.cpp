/*
 * Turns a command line into values by reading words against a tree of command specs, and renders
 * the help and usage texts from that same tree. Parsing keeps a stack with one level for each
 * command entered. A first pass over the words records options and positionals and pushes a level
 * at each subcommand name. A second pass, from the root down, fills in environment values and
 * defaults and checks what is required, and a last step makes all levels agree on global options.
 * The first problem or help request ends the run with an exit request in place of the matches.
 */
#include "cli/parser.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <utility>

#include "text/unicode.hpp"

namespace kelvane::cli {

// ---------------------------------------------------------------------------
// Environment

EnvLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // The view need not end in a NUL byte, which getenv needs, so the name is copied into a string
    // first. The result is copied too, because a later change to the environment can invalidate
    // the pointer.
    const char* v = std::getenv(std::string(name).c_str());
    // A variable that is set to nothing gives an empty string, not nullopt; the parser treats it
    // as a given value.
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

EnvLookup environment_from(std::map<std::string, std::string, std::less<>> vars) {
  // The lambda owns the map, so the lookup stays usable after this function returns. The
  // transparent std::less<> lets find take the view without building a string.
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// ---------------------------------------------------------------------------
// Specs

namespace {

// Derives an option's written name from its id: "dry_run" becomes "dry-run".
std::string kebab(std::string_view id) {
  std::string out(id);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

std::string upper(std::string_view id) {
  std::string out(id);
  for (char& c : out) {
    // Changes ASCII letters only, whatever the locale, so the bytes of a multi-byte character pass
    // through unchanged.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The parser matches words against this name and the help prints it, so both must go through here
// to stay in step. An explicit long name is used exactly as given, without the underscore
// replacement.
std::string long_name_of(const OptionSpec& o) { return o.long_name.empty() ? kebab(o.id) : o.long_name; }
std::string value_name_of(const OptionSpec& o) { return o.value_name.empty() ? upper(o.id) : o.value_name; }
std::string value_name_of(const PositionalSpec& p) {
  return p.value_name.empty() ? upper(p.id) : p.value_name;
}

}  // namespace

// The form used in help rows, usage lines and error messages. An option with id "log_level", no
// names of its own and a kind other than Flag shows as "--log-level <LOG_LEVEL>"; a flag has no
// value part.
std::string OptionSpec::display() const {
  std::string out = "--" + long_name_of(*this);
  if (kind != ValueKind::Flag) out += " <" + value_name_of(*this) + ">";
  return out;
}

// Exact, case-sensitive match. The pointer refers into this spec's own vector, so it holds only
// while the spec tree is alive and unchanged.
const CommandSpec* CommandSpec::find_subcommand(std::string_view sub_name) const {
  for (const auto& s : subcommands) {
    if (s.name == sub_name) return &s;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Reader errors and matches

Error missing_subcommand_error() {
  // The kind travels with the text, so a caller can tell these reader errors apart without
  // comparing messages.
  return Error("a subcommand is required but one was not provided",
               ArgumentReadError(ArgumentReadError::Kind::MissingSubcommand));
}

Error invalid_subcommand_error(std::string_view name) {
  return Error("the subcommand '" + std::string(name) + "' wasn't recognized",
               ArgumentReadError(ArgumentReadError::Kind::InvalidSubcommand));
}

Error missing_argument_error(std::string_view id) {
  return Error("the following required argument was not provided: " + std::string(id),
               ArgumentReadError(ArgumentReadError::Kind::MissingRequiredArgument));
}

bool Matches::contains(std::string_view id) const { return find(id) != nullptr; }

// An entry without values counts as absent, so front() in the accessors below can't meet an empty
// vector.
const ArgMatch* Matches::find(std::string_view id) const {
  auto it = args_.find(id);
  if (it == args_.end() || it->second.values.empty()) return nullptr;
  return &it->second;
}

// Throws for an id with no value. After a successful parse a declared flag does have one, since
// the parser stores "false" for a flag that got no other value.
bool Matches::flag(std::string_view id) const { return one(id) == "true"; }

// Gives the first value; for a repeatable or delimited option use all() to get the rest. The
// reference points into the stored match and must not outlive it.
const std::string& Matches::one(std::string_view id) const {
  const ArgMatch* m = find(id);
  if (m == nullptr) throw missing_argument_error(id);
  return m->values.front();
}

std::optional<std::string> Matches::optional(std::string_view id) const {
  const ArgMatch* m = find(id);
  if (m == nullptr) return std::nullopt;
  return m->values.front();
}

std::vector<std::string> Matches::all(std::string_view id) const {
  const ArgMatch* m = find(id);
  if (m == nullptr) return {};
  return m->values;
}

std::uint64_t Matches::number(std::string_view id) const {
  // Values are kept as text, so the number is converted again on each call. A missing id already
  // throws inside one().
  const NumberParse n = parse_decimal_u64(one(id));
  // The parser stores only numbers it has converted; anything else means the
  // matches were not made by it.
  if (!n.value) throw missing_argument_error(id);
  return *n.value;
}

const std::string* Matches::subcommand_name() const { return sub_name_ ? &*sub_name_ : nullptr; }

// The child lives on the heap, so the returned reference stays good when the parent object is
// moved. The parser's levels keep pointers to these children while it goes deeper.
Matches& Matches::start_subcommand(std::string name) {
  sub_name_ = std::move(name);
  sub_ = std::make_unique<Matches>();
  return *sub_;
}

// ---------------------------------------------------------------------------
// Numbers

NumberParse parse_decimal_u64(std::string_view text) {
  if (text.empty()) return {std::nullopt, "the value is empty; expected a decimal number"};
  std::string_view digits = text;
  // Reported apart from other bad text only when a digit follows the minus: "-5" gets this
  // message, while "-" and "-x" get the general one below.
  if (digits.front() == '-' && digits.size() > 1 && digits[1] >= '0' && digits[1] <= '9') {
    return {std::nullopt, "negative numbers are not allowed"};
  }
  if (digits.front() == '+') digits.remove_prefix(1);
  // Checked after the sign is removed, so a lone "+" ends here as an empty run of digits. Leading
  // zeros are accepted: "+007" gives 7.
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return {std::nullopt, "expected a decimal number (digits 0-9, optionally after '+')"};
  }
  std::uint64_t value = 0;
  for (char c : digits) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because unsigned overflow would wrap silently. With
    // 1844674407370955161 read so far, a next digit 5 passes and gives exactly UINT64_MAX; for 6
    // the bound drops to 1844674407370955160 and the number is refused.
    if (value > (UINT64_MAX - d) / 10) {
      return {std::nullopt,
              "the number is too large (the largest accepted is " + std::to_string(UINT64_MAX) + ")"};
    }
    value = value * 10 + d;
  }
  return {value, {}};
}

namespace {

// ---------------------------------------------------------------------------
// Suggestions

std::size_t edit_distance(std::string_view a, std::string_view b) {
  // Levenshtein distance with two rows instead of a full table: prev[j] is the cost of turning the
  // part of a handled so far into the first j bytes of b. It compares bytes, so one changed
  // non-ASCII character can cost more than 1.
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
    }
    // The finished row becomes prev for the next round, which is also why the result is read from
    // prev. With an empty a the loop doesn't run and the result is b.size().
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

/// The candidate most like `input`: one it starts, or one within a small edit distance.
std::optional<std::string> most_similar(std::string_view input, const std::vector<std::string>& candidates) {
  if (input.empty()) return std::nullopt;
  std::optional<std::string> best;
  std::size_t best_distance = SIZE_MAX;
  for (const auto& c : candidates) {
    std::size_t d = edit_distance(input, c);
    // An abbreviation is likely meant even if it is far away in edits: "st" is four edits from
    // "status" but scores 1. One letter is too little to count as a start.
    if (input.size() >= 2 && c.starts_with(input)) d = 1;
    // The limit grows with the input: 1 edit for up to 2 bytes, 2 for 3 to 5 bytes, 3 from 6 bytes
    // on. So "stauts", two edits from "status", still finds it.
    const std::size_t limit = std::max<std::size_t>(1, std::min<std::size_t>(3, input.size() / 3 + 1));
    // The strict comparison keeps the earlier candidate on a tie, so the order in the spec
    // decides.
    if (d <= limit && d < best_distance) {
      best = c;
      best_distance = d;
    }
  }
  return best;
}

// Words from the command line may hold bytes that are not UTF-8, so they pass through utf8_lossy
// before going into a message.
std::string single_quoted(std::string_view raw) { return "'" + text::utf8_lossy(raw) + "'"; }

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// Aliases are left out: they are accepted as input but are neither listed nor suggested.
std::vector<std::string> choice_names(const OptionSpec& o) {
  std::vector<std::string> names;
  for (const auto& c : o.choices) names.push_back(c.name);
  return names;
}

// ---------------------------------------------------------------------------
// The command path and the options visible at each level

struct LevelView {
  // This and the option pointers below refer into the caller's spec tree, which must stay alive
  // and unmoved as long as the view.
  const CommandSpec* spec = nullptr;
  std::vector<std::string> path;             // subcommand names below the root
  std::vector<const OptionSpec*> own;        // declared by this command
  std::vector<const OptionSpec*> inherited;  // globals of ancestors not shadowed here
};

LevelView view_of(const CommandSpec& spec, std::vector<std::string> path,
                  const std::vector<const OptionSpec*>& ancestor_globals) {
  LevelView v;
  v.spec = &spec;
  v.path = std::move(path);
  for (const auto& o : spec.options) v.own.push_back(&o);
  for (const OptionSpec* g : ancestor_globals) {
    // Shadowing goes by id, not by written name: a command that declares the same id replaces the
    // ancestor's global for itself.
    const bool shadowed = std::any_of(spec.options.begin(), spec.options.end(),
                                      [&](const OptionSpec& o) { return o.id == g->id; });
    if (!shadowed) v.inherited.push_back(g);
  }
  return v;
}

/// Globals that a command hands down to its subcommands.
std::vector<const OptionSpec*> globals_below(const LevelView& v) {
  // Starts from what survived shadowing. If a command redeclares a global's id without marking it
  // global, the option therefore stops there and isn't handed further down.
  std::vector<const OptionSpec*> out = v.inherited;
  for (const OptionSpec* o : v.own) {
    if (o->global) out.push_back(o);
  }
  return out;
}

/// The views from the root down to the command at `path`; empty when a name is unknown.
std::vector<LevelView> views_along(const CommandSpec& root, const std::vector<std::string>& path) {
  std::vector<LevelView> views;
  // The root view is there from the start, so a successful result is never empty and callers can
  // read an empty one as an unknown name.
  views.push_back(view_of(root, {}, {}));
  for (const auto& name : path) {
    const LevelView& parent = views.back();
    const CommandSpec* sub = parent.spec->find_subcommand(name);
    if (sub == nullptr) return {};
    // The path is copied because the parent's view stays in the result. The parent reference must
    // not be used after the push_back, which may move the vector's elements.
    std::vector<std::string> p = parent.path;
    p.push_back(name);
    views.push_back(view_of(*sub, std::move(p), globals_below(parent)));
  }
  return views;
}

std::string full_name(const CommandSpec& root, const std::vector<std::string>& path) {
  std::string out = root.name;
  for (const auto& p : path) out += " " + p;
  return out;
}

// ---------------------------------------------------------------------------
// Help rendering

constexpr std::size_t kWidth = 100;
// A longer left column entry doesn't widen the column for the other rows; its own help text starts
// on the next line instead.
constexpr std::size_t kMaxLeft = 40;

/// Appends `atoms` separated by blanks, wrapped to kWidth; continuation
/// lines are indented by `indent`. An atom is never broken.
void append_wrapped(std::string& out, const std::vector<std::string>& atoms, std::size_t column,
                    std::size_t indent) {
  bool first = true;
  for (const auto& atom : atoms) {
    if (atom.empty()) continue;
    // The cap on indent keeps the unsigned subtraction from going below zero. With an indent of
    // 30, an atom over 70 bytes can't fit even on a fresh line. If it has no blank to break at, it
    // is written whole and runs past the width.
    if (atom.size() > kWidth - std::min(indent, kWidth / 2) && atom.find(' ') != std::string::npos) {
      // Too long for any line: let it break between its words after all.
      std::vector<std::string> words;
      std::size_t pos = 0;
      while (pos < atom.size()) {
        std::size_t end = atom.find(' ', pos);
        if (end == std::string::npos) end = atom.size();
        if (end > pos) words.push_back(atom.substr(pos, end - pos));
        pos = end + 1;
      }
      // The nested call treats its first word as the start of the text and writes no blank before
      // it, so the separator has to come from here.
      if (!first) {
        out += ' ';
        ++column;
      }
      const std::size_t before = out.size();
      append_wrapped(out, words, column, indent);
      // Works out where the nested call left off. If it wrapped, the column is the number of bytes
      // after its last line break; a break found before its output belongs to earlier text, so
      // then the added length counts.
      const std::size_t nl = out.rfind('\n');
      column =
          (nl == std::string::npos || nl < before) ? column + (out.size() - before) : out.size() - nl - 1;
      first = false;
      continue;
    }
    // The extra 1 is the blank before the atom. A line may fill the width exactly: at column 90 a
    // 9-byte atom stays, a 10-byte one wraps.
    if (!first && column + 1 + atom.size() > kWidth) {
      out += "\n" + std::string(indent, ' ');
      column = indent;
    } else if (!first) {
      out += ' ';
      ++column;
    }
    out += atom;
    column += atom.size();
    first = false;
  }
}

// Splits at blanks only and drops the empty pieces, so runs of blanks collapse to one when the
// words are wrapped again.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find(' ', pos);
    if (end == std::string_view::npos) end = text.size();
    if (end > pos) words.emplace_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return words;
}

// One line of a help section. Each element of the right side is kept together when wrapping, which
// is how a note such as "[env: NAME]" stays in one piece.
struct Row {
  std::string left;
  std::vector<std::string> right;  // atoms
};

void append_rows(std::string& out, std::string_view heading, const std::vector<Row>& rows) {
  // Without rows not even the heading is printed, so the callers can pass each section without
  // checking it.
  if (rows.empty()) return;
  out += "\n";
  out += heading;
  out += ":\n";
  std::size_t left_width = 0;
  for (const auto& r : rows) {
    if (r.left.size() <= kMaxLeft) left_width = std::max(left_width, r.left.size());
  }
  // Two blanks before the left column and two after it. With left sides of 10, 22 and 55 bytes the
  // width is 22 and the indent 26; the 55-byte row puts its text on the next line at column 26.
  const std::size_t indent = 2 + left_width + 2;
  for (const auto& r : rows) {
    out += "  " + r.left;
    if (!r.right.empty()) {
      if (r.left.size() > left_width) {
        out += "\n" + std::string(indent, ' ');
      } else {
        // The test above guarantees left_width is at least the size, so the subtraction can't
        // wrap. Both branches leave the output at column indent, which the call below relies on.
        out += std::string(left_width - r.left.size() + 2, ' ');
      }
      append_wrapped(out, r.right, indent, indent);
    }
    out += "\n";
  }
}

Row option_row(const OptionSpec& o) {
  Row r;
  // The four blanks take the place of "-x, ", so that long names line up with or without a short
  // one.
  r.left = o.short_name ? std::string("-") + o.short_name + ", " : std::string("    ");
  r.left += o.display();
  if (o.repeatable) r.left += "...";
  // The help text is split into words, but each bracketed note is added as one atom, so it breaks
  // only when it is too long for a line.
  std::vector<std::string> right = words_of(o.help);
  auto add = [&](std::string part) { right.push_back(std::move(part)); };
  // The variable is named, never its value: some hold keys and tokens.
  if (o.env) add("[env: " + *o.env + "]");
  if (o.default_text && o.kind != ValueKind::Flag) add("[default: " + *o.default_text + "]");
  if (o.kind == ValueKind::Choice) add("[possible values: " + join(choice_names(o), ", ") + "]");
  r.right = std::move(right);
  return r;
}

Row help_row() { return {"-h, --help", {"Print", "help"}}; }

std::string usage_line(const CommandSpec& root, const LevelView& v) {
  std::string out = "Usage: " + full_name(root, v.path) + " [OPTIONS]";
  // Required options are spelled out because "[OPTIONS]" alone would hide them. Only the command's
  // own are looked at. A command with a required name option and one required path gives "Usage:
  // tool add [OPTIONS] --name <NAME> <PATH>".
  for (const OptionSpec* o : v.own) {
    if (o->required) out += " " + o->display();
  }
  for (const auto& p : v.spec->positionals) {
    out += p.required ? " <" + value_name_of(p) + ">" : " [" + value_name_of(p) + "]";
  }
  if (!v.spec->subcommands.empty()) out += v.spec->subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return out;
}

constexpr std::string_view kHelpAbout = "Print this help, or the help of the given subcommand";

std::string render_help_view(const CommandSpec& root, const LevelView& v) {
  std::string out;
  if (!v.spec->about.empty()) {
    append_wrapped(out, words_of(v.spec->about), 0, 0);
    out += "\n\n";
  }
  out += usage_line(root, v) + "\n";

  std::vector<Row> commands;
  for (const auto& s : v.spec->subcommands) commands.push_back({s.name, words_of(s.about)});
  // Listed only beside real subcommands, since the parser takes the word "help" as a command only
  // where subcommands exist.
  if (!commands.empty()) commands.push_back({"help", words_of(kHelpAbout)});
  append_rows(out, "Commands", commands);

  std::vector<Row> args;
  for (const auto& p : v.spec->positionals) {
    args.push_back(
        {p.required ? "<" + value_name_of(p) + ">" : "[" + value_name_of(p) + "]", words_of(p.help)});
  }
  append_rows(out, "Arguments", args);

  std::vector<Row> options;
  for (const OptionSpec* o : v.own) options.push_back(option_row(*o));
  options.push_back(help_row());
  // The version row follows the same condition under which the parser answers the version options.
  if (!v.spec->version.empty()) options.push_back({"-V, --version", {"Print", "version"}});
  append_rows(out, "Options", options);

  std::vector<Row> globals;
  for (const OptionSpec* o : v.inherited) globals.push_back(option_row(*o));
  append_rows(out, "Global options", globals);
  return out;
}

std::string render_help_of_help(const CommandSpec& root, const LevelView& parent) {
  std::string out(kHelpAbout);
  out += "\n\nUsage: " + full_name(root, parent.path) + " help [COMMAND]...\n";
  append_rows(out, "Arguments", {{"[COMMAND]...", words_of("The subcommand whose help to print")}});
  return out;
}

// ---------------------------------------------------------------------------
// Parsing

struct Level {
  LevelView view;
  Matches* matches = nullptr;
  std::map<std::string, int, std::less<>> given;  // command-line occurrences by id
  // Index of the next positional to fill; those from here on have not been given.
  std::size_t next_positional = 0;
  // Words read while this was the deepest level, option values and "--" included. A subcommand's
  // name counts for its parent, so a command with nothing after it has 0.
  std::size_t word_count = 0;

  std::vector<const OptionSpec*> visible() const {
    // Own options come first, so a search that stops at the first hit prefers the command's own
    // option to an inherited one of the same name.
    std::vector<const OptionSpec*> all = view.own;
    all.insert(all.end(), view.inherited.begin(), view.inherited.end());
    return all;
  }
};

std::string source_note(ValueSource source, const std::optional<std::string>& env) {
  switch (source) {
    case ValueSource::Environment:
      return " (from the environment variable " + env.value_or("?") + ")";
    case ValueSource::Default:
      return " (its default)";
    case ValueSource::CommandLine:
      break;
  }
  return {};
}

/// Converts one raw value of `o`; appends the stored texts to `out` or returns the error message.
std::optional<std::string> convert(const OptionSpec& o, std::string_view raw, ValueSource source,
                                   std::vector<std::string>& out) {
  // Errors name the source of a value, because one from the environment or a default doesn't
  // appear in what the user typed.
  const std::string where = "'" + o.display() + "'" + source_note(source, o.env);
  auto invalid = [&](const std::string& reason) {
    return "invalid value " + single_quoted(raw) + " for " + where + ": " + reason;
  };
  switch (o.kind) {
    case ValueKind::Flag:
      // On the command line the flag's presence is its value and the raw text is ignored.
      // Elsewhere only the exact words count: an environment value of "1" is an error.
      if (source == ValueSource::CommandLine) {
        out.emplace_back("true");
        return std::nullopt;
      }
      if (raw == "true" || raw == "false") {
        out.emplace_back(raw);
        return std::nullopt;
      }
      return invalid("expected 'true' or 'false'");
    case ValueKind::Path:
      // Paths are not tested for UTF-8, unlike text, as file names can hold other bytes on some
      // platforms.
      if (raw.empty()) return invalid("a path must not be empty");
      break;
    case ValueKind::Text:
      if (!text::is_valid_utf8(raw)) return invalid("the value is not valid UTF-8");
      break;
    case ValueKind::Number: {
      const NumberParse n = parse_decimal_u64(raw);
      if (!n.value) return invalid(n.reason);
      // Both limits are inclusive.
      if (*n.value > o.max)
        return invalid("the number is too large (the largest accepted is " + std::to_string(o.max) + ")");
      if (*n.value < o.min)
        return invalid("the number is too small (the smallest accepted is " + std::to_string(o.min) + ")");
      // Stores the number in plain form, so "+007" is kept as "7" and Matches::number can convert
      // it again.
      out.push_back(std::to_string(*n.value));
      return std::nullopt;
    }
    case ValueKind::Choice: {
      for (const auto& c : o.choices) {
        if (raw == c.name || std::find(c.aliases.begin(), c.aliases.end(), raw) != c.aliases.end()) {
          // An alias is replaced by the main name, so code that reads the value has just one
          // spelling to compare with.
          out.push_back(c.name);
          return std::nullopt;
        }
      }
      std::string msg = "invalid value " + single_quoted(raw) + " for " + where +
                        "\n  possible values: " + join(choice_names(o), ", ");
      if (auto similar = most_similar(raw, choice_names(o)))
        msg += "\n\n  tip: did you mean '" + *similar + "'?";
      return msg;
    }
  }
  // Reached only by Path and Text, as the other kinds have returned by now; the check and the
  // delimiter have no effect on those. The check sees the whole value before it is split.
  if (o.check) {
    if (auto reason = o.check(raw)) return invalid(*reason);
  }
  // Empty pieces are kept: with ',' as delimiter "a,,b" gives "a", "" and "b", and an empty value
  // gives one empty string.
  if (o.delimiter) {
    std::size_t start = 0;
    while (true) {
      const std::size_t at = raw.find(*o.delimiter, start);
      out.emplace_back(raw.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
      if (at == std::string_view::npos) break;
      start = at + 1;
    }
  } else {
    out.emplace_back(raw);
  }
  return std::nullopt;
}

bool is_global_option(const Level& level, const OptionSpec& o) {
  return o.global || std::find(level.view.inherited.begin(), level.view.inherited.end(), &o) !=
                         level.view.inherited.end();
}

// Reads one command line. The object keeps references to its three inputs, so they must outlive
// it, and run() is meant for a single call because the stack of levels isn't cleared.
class Parser {
 public:
  Parser(const CommandSpec& root, const std::vector<std::string>& args, const EnvLookup& env)
      : root_(root), args_(args), env_(env) {}

  ParseResult run() {
    auto matches = std::make_unique<Matches>();
    Level top;
    top.view = view_of(root_, {}, {});
    top.matches = matches.get();
    levels_.push_back(std::move(top));
    // The order matters: finish needs to know what was given before it fills gaps, and
    // settle_globals compares the filled values too. On an early end the partly filled matches are
    // dropped.
    if (auto exit = consume_words()) return {nullptr, std::move(exit)};
    if (auto exit = finish()) return {nullptr, std::move(exit)};
    settle_globals();
    return {std::move(matches), std::nullopt};
  }

 private:
  // Reports against the deepest command entered, which fits errors found while reading words. The
  // variant below takes the level, for checks made after all words are read.
  ExitRequest usage_error(const std::string& message) const {
    return {2, render_usage_error(root_, levels_.back().view.path, message), OutputStream::Stderr};
  }
  ExitRequest usage_error_at(const Level& level, const std::string& message) const {
    return {2, render_usage_error(root_, level.view.path, message), OutputStream::Stderr};
  }
  ExitRequest help_of(const LevelView& v) const {
    return {0, render_help_view(root_, v), OutputStream::Stdout};
  }

  std::optional<ExitRequest> consume_words() {
    bool only_positionals = false;
    for (std::size_t i = 0; i < args_.size(); ++i) {
      // Fetched anew for each word, since entering a subcommand adds a level and may move the
      // existing ones in memory.
      Level& cur = levels_.back();
      const std::string& word = args_[i];
      ++cur.word_count;
      // Everything after the first "--" is positional, even words that name a subcommand or start
      // with a dash. A second "--" is then an ordinary value.
      if (!only_positionals && word == "--") {
        only_positionals = true;
        continue;
      }
      if (!only_positionals && word.starts_with("--")) {
        // The index goes by reference, because an option may use up the next word as its value.
        if (auto exit = long_option(i)) return exit;
        continue;
      }
      // A lone "-" is not an option and goes on to be a positional.
      if (!only_positionals && word.size() > 1 && word[0] == '-') {
        if (auto exit = short_option(i)) return exit;
        continue;
      }
      if (!only_positionals && !cur.view.spec->subcommands.empty()) {
        if (word == "help") return help_subcommand(i + 1);
        // Subcommand names are tried before positionals, so a positional value that equals one has
        // to be written after "--".
        if (const CommandSpec* sub = cur.view.spec->find_subcommand(word)) {
          enter(*sub);
          continue;
        }
        // With a positional still open the word is taken as its value; only when none is left must
        // it be a misspelt subcommand.
        if (cur.next_positional >= cur.view.spec->positionals.size()) {
          std::vector<std::string> names;
          for (const auto& s : cur.view.spec->subcommands) names.push_back(s.name);
          std::string msg = "unrecognized subcommand " + single_quoted(word);
          if (auto similar = most_similar(word, names)) {
            msg += "\n\n  tip: did you mean '" + *similar + "'?";
          } else {
            msg += "\n\n  tip: the subcommands are " + join(names, ", ");
          }
          return usage_error(msg);
        }
      }
      if (auto exit = positional(word)) return exit;
    }
    return std::nullopt;
  }

  void enter(const CommandSpec& sub) {
    Level& parent = levels_.back();
    // The matches are created under the parent first, so the new level has a place to write to.
    // The parent reference ends its use before the push_back at the end, which may move it.
    Matches& m = parent.matches->start_subcommand(sub.name);
    std::vector<std::string> path = parent.view.path;
    path.push_back(sub.name);
    Level level;
    level.view = view_of(sub, std::move(path), globals_below(parent.view));
    level.matches = &m;
    levels_.push_back(std::move(level));
  }

  std::optional<ExitRequest> help_subcommand(std::size_t first) {
    // Walks its own chain of views, starting at the current command, without touching the parser's
    // levels. So "tool help remote add" and "tool remote help add" print the same page.
    std::vector<LevelView> chain{levels_.back().view};
    for (std::size_t i = first; i < args_.size(); ++i) {
      const LevelView& v = chain.back();
      if (args_[i] == "help" && !v.spec->subcommands.empty()) {
        return ExitRequest{0, render_help_of_help(root_, v), OutputStream::Stdout};
      }
      // "help --help" asks about help itself; "help run --help" about run.
      if (args_[i] == "--help" || args_[i] == "-h") {
        // A chain of one means no command was named after "help" yet.
        if (chain.size() == 1) return ExitRequest{0, render_help_of_help(root_, v), OutputStream::Stdout};
        return help_of(v);
      }
      const CommandSpec* sub = v.spec->find_subcommand(args_[i]);
      if (sub == nullptr) {
        std::vector<std::string> names;
        for (const auto& s : v.spec->subcommands) names.push_back(s.name);
        std::string msg = "unrecognized subcommand " + single_quoted(args_[i]);
        if (names.empty()) {
          msg = "'" + full_name(root_, v.path) + "' has no subcommands; " + single_quoted(args_[i]) +
                " is not one";
        } else if (auto similar = most_similar(args_[i], names)) {
          msg += "\n\n  tip: did you mean '" + *similar + "'?";
        }
        // The usage shown is that of the command where "help" was written, not of the last name
        // that was found.
        return ExitRequest{2, render_usage_error(root_, levels_.back().view.path, msg), OutputStream::Stderr};
      }
      std::vector<std::string> path = v.path;
      path.push_back(sub->name);
      chain.push_back(view_of(*sub, std::move(path), globals_below(v)));
    }
    return help_of(chain.back());
  }

  const OptionSpec* find_long(const Level& level, std::string_view name) const {
    for (const OptionSpec* o : level.visible()) {
      if (long_name_of(*o) == name) return o;
    }
    return nullptr;
  }

  // Explains an unknown long option, trying in turn: an ancestor's option written too late, a
  // subcommand's option written too early, and a similar name among those allowed here.
  std::string placement_tip(const Level& level, std::string_view name) const {
    if (name.empty()) return {};
    // Counts down from the level above the current one, so the nearest ancestor wins: with three
    // levels d is 1, then 0, and with only the root the body doesn't run. Level d + 1 is below the
    // root, so its path has a last name.
    for (std::size_t d = levels_.size() - 1; d-- > 0;) {
      for (const OptionSpec* o : levels_[d].view.own) {
        if (long_name_of(*o) == name) {
          return "\n\n  tip: '--" + std::string(name) + "' belongs to '" +
                 full_name(root_, levels_[d].view.path) + "'; write it before '" +
                 levels_[d + 1].view.path.back() + "'";
        }
      }
    }
    std::vector<std::string> owners;
    // Looks only one level down. The break lists a subcommand once even if several of its options
    // match.
    for (const auto& s : level.view.spec->subcommands) {
      for (const auto& o : s.options) {
        if (long_name_of(o) == name) {
          owners.push_back(s.name);
          break;
        }
      }
    }
    if (!owners.empty()) {
      return "\n\n  tip: '--" + std::string(name) + "' belongs to " +
             (owners.size() == 1 ? "the subcommand " : "the subcommands ") + join(owners, ", ") +
             "; write it after the subcommand name";
    }
    std::vector<std::string> names;
    for (const OptionSpec* o : level.visible()) names.push_back(long_name_of(*o));
    // The built-in names aren't in the specs, so they are added by hand to make "--hlep" find
    // "--help".
    names.emplace_back("help");
    if (!level.view.spec->version.empty()) names.emplace_back("version");
    if (auto similar = most_similar(name, names)) return "\n\n  tip: did you mean '--" + *similar + "'?";
    return {};
  }

  std::optional<ExitRequest> long_option(std::size_t& i) {
    Level& cur = levels_.back();
    const std::string& word = args_[i];
    // Splits at the first '=' only, so "--define=a=b" has the name "define" and the value "a=b".
    const std::size_t eq = word.find('=');
    const std::string name = word.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    const bool has_inline = eq != std::string::npos;
    // Answered before the declared options are searched and before anything is checked for
    // completeness, so help works with required arguments still missing. With "=value" attached it
    // is looked up like other names.
    if (name == "help" && !has_inline) return help_of(cur.view);
    if (name == "version" && !has_inline && !cur.view.spec->version.empty()) {
      return ExitRequest{0, root_.name + " " + cur.view.spec->version + "\n", OutputStream::Stdout};
    }
    const OptionSpec* o = find_long(cur, name);
    if (o == nullptr) {
      return usage_error("unknown option " + single_quoted("--" + name) + placement_tip(cur, name));
    }
    if (o->kind == ValueKind::Flag) {
      if (has_inline) {
        return usage_error("option '" + o->display() + "' takes no value, but was given " +
                           single_quoted(std::string_view(word).substr(eq + 1)));
      }
      return record(cur, *o, "true");
    }
    // An attached value is taken as it stands, even if empty or starting with '-', which the
    // next-word form below would refuse.
    if (has_inline) return record(cur, *o, std::string_view(word).substr(eq + 1));
    return take_next_value(cur, *o, "--" + long_name_of(*o), i);
  }

  std::optional<ExitRequest> short_option(std::size_t& i) {
    Level& cur = levels_.back();
    const std::string& word = args_[i];
    const char c = word[1];
    if (c == 'h' && word.size() == 2) return help_of(cur.view);
    if (c == 'V' && word.size() == 2 && !cur.view.spec->version.empty()) {
      return ExitRequest{0, root_.name + " " + cur.view.spec->version + "\n", OutputStream::Stdout};
    }
    const OptionSpec* found = nullptr;
    for (const OptionSpec* o : cur.visible()) {
      if (o->short_name == c) found = o;
    }
    // Short flags can't be bundled: "-vq" is unknown even if "-v" is a flag. For an option with a
    // value the rest of the word is the value, so "-n5" means 5.
    if (found == nullptr || (found->kind == ValueKind::Flag && word.size() > 2)) {
      std::string msg = "unknown option " + single_quoted(word);
      if (cur.next_positional < cur.view.spec->positionals.size()) {
        msg += "\n\n  tip: to pass " + single_quoted(word) + " as a value, write '-- " +
               text::utf8_lossy(word) + "'";
      }
      return usage_error(msg);
    }
    if (found->kind == ValueKind::Flag) return record(cur, *found, "true");
    if (word.size() > 2) return record(cur, *found, std::string_view(word).substr(2));
    return take_next_value(cur, *found, std::string("-") + c, i);
  }

  std::optional<ExitRequest> take_next_value(Level& cur, const OptionSpec& o, const std::string& written,
                                             std::size_t& i) {
    // A next word that is empty or just "-" is accepted as the value, as neither is taken for an
    // option.
    const bool has_next = i + 1 < args_.size();
    const std::string* next = has_next ? &args_[i + 1] : nullptr;
    // A following word that looks like an option is not taken as the value,
    // so that a forgotten value does not swallow the next option. A number
    // option still takes "-1" so that the report says what is wrong with it.
    const bool looks_like_option = next != nullptr && next->size() > 1 && (*next)[0] == '-' &&
                                   !(o.kind == ValueKind::Number && (*next)[1] >= '0' && (*next)[1] <= '9');
    if (next == nullptr || looks_like_option) {
      std::string msg = "option '" + o.display() + "' needs a value";
      if (looks_like_option) {
        msg += "\n\n  tip: to give a value that starts with '-', write '" + written + "=" +
               text::utf8_lossy(*next) + "'";
      }
      return usage_error(msg);
    }
    // Steps past the value, or the main loop would read it a second time as a word of its own.
    ++i;
    ++cur.word_count;
    return record(cur, o, *next);
  }

  std::optional<ExitRequest> record(Level& cur, const OptionSpec& o, std::string_view raw) {
    // Counts are kept by level, so a global option written before and after a subcommand name
    // isn't a repeat; settle_globals picks between the two later.
    int& count = cur.given[o.id];
    if (count > 0 && !o.repeatable) {
      std::string msg = "option '" + o.display() + "' was given more than once";
      if (is_global_option(cur, o)) {
        msg +=
            "\n\n  tip: a global option may be given once before the subcommand name and once after it; "
            "the later one wins";
      }
      return usage_error(msg);
    }
    ++count;
    ArgMatch& slot = cur.matches->slot(o.id);
    slot.source = ValueSource::CommandLine;
    // New values are appended to the slot, so a repeatable option collects its occurrences in the
    // order written.
    if (auto error = convert(o, raw, ValueSource::CommandLine, slot.values)) return usage_error(*error);
    return std::nullopt;
  }

  std::optional<ExitRequest> positional(const std::string& word) {
    Level& cur = levels_.back();
    const auto& positionals = cur.view.spec->positionals;
    if (cur.next_positional >= positionals.size()) {
      std::string msg = "unexpected argument " + single_quoted(word);
      if (positionals.empty())
        msg += "\n\n  tip: '" + full_name(root_, cur.view.path) + "' takes no arguments";
      return usage_error(msg);
    }
    // Each word fills one positional, in the order declared.
    const PositionalSpec& p = positionals[cur.next_positional++];
    const std::string shown = "<" + value_name_of(p) + ">";
    if (p.kind == ValueKind::Path && word.empty()) {
      return usage_error("invalid value '' for '" + shown + "': a path must not be empty");
    }
    if (p.kind == ValueKind::Text && !text::is_valid_utf8(word)) {
      return usage_error("invalid value " + single_quoted(word) + " for '" + shown +
                         "': the value is not valid UTF-8");
    }
    ArgMatch& slot = cur.matches->slot(p.id);
    slot.source = ValueSource::CommandLine;
    slot.values.push_back(word);
    return std::nullopt;
  }

  /// Fills environment values and defaults, then checks what is required.
  std::optional<ExitRequest> finish() {
    const Level& last = levels_.back();
    // Looks at the deepest command alone, and before the required checks, so that running it bare
    // prints its help and not a list of missing arguments. Options written before its name don't
    // count.
    if (last.view.spec->help_when_empty && last.word_count == 0) {
      return ExitRequest{2, render_help_view(root_, last.view), OutputStream::Stderr};
    }
    for (std::size_t d = 0; d < levels_.size(); ++d) {
      Level& level = levels_[d];
      std::vector<std::string> missing;
      std::string tip;
      // Inherited globals are filled in here too, even if an ancestor was given them;
      // settle_globals replaces a weaker value afterwards.
      for (const OptionSpec* o : level.visible()) {
        if (level.given.count(o->id)) continue;
        std::optional<std::string> value;
        ValueSource source = ValueSource::Default;
        // The variable comes before the default. One that is set but empty still counts as a
        // value, so the default isn't used and the empty text must pass conversion.
        if (o->env) {
          value = env_(*o->env);
          source = ValueSource::Environment;
        }
        if (!value && o->default_text) {
          value = *o->default_text;
          source = ValueSource::Default;
        }
        // Gives a flag a value in any case, so reading it through Matches::flag doesn't throw.
        if (!value && o->kind == ValueKind::Flag) value = "false";
        if (!value) {
          if (o->required) {
            missing.push_back(o->display());
            for (std::size_t a = 0; a < d && tip.empty(); ++a) {
              if (levels_[a].given.count(o->id)) {
                tip = "\n\n  tip: the '--" + long_name_of(*o) + "' written before '" +
                      level.view.path.back() + "' is the global option; write this one after '" +
                      level.view.path.back() + "'";
              }
            }
          }
          continue;
        }
        ArgMatch m;
        m.source = source;
        // Defaults and environment values go through the same conversion as typed ones, so a bad
        // default in a spec shows up as a usage error.
        if (auto error = convert(*o, *value, source, m.values)) {
          std::string msg = *error;
          if (source == ValueSource::Environment) msg += "\n\n  tip: fix or unset " + *o->env;
          return usage_error_at(level, msg);
        }
        level.matches->set(o->id, std::move(m));
      }
      const auto& positionals = level.view.spec->positionals;
      // Optional positionals that weren't given get no entry at all, so find() returns null for
      // them.
      for (std::size_t p = level.next_positional; p < positionals.size(); ++p) {
        if (positionals[p].required) missing.push_back("<" + value_name_of(positionals[p]) + ">");
      }
      // Names are collected so that one message lists all that this command lacks. Levels are
      // checked from the root down, so an outer command's gaps are reported first.
      if (!missing.empty()) {
        return usage_error_at(level, std::string(missing.size() == 1 ? "missing required argument: "
                                                                     : "missing required arguments: ") +
                                         join(missing, ", ") + tip);
      }
      // Only the deepest level can lack a subcommand, since each one above it has the next level
      // as its own.
      if (d + 1 == levels_.size() && level.view.spec->subcommand_required) {
        std::vector<std::string> names;
        for (const auto& s : level.view.spec->subcommands) names.push_back(s.name);
        return usage_error_at(
            level, "'" + full_name(root_, level.view.path) + "' needs a subcommand: " + join(names, ", "));
      }
    }
    return std::nullopt;
  }

  /// Settles each global id across the path: command line over environment
  /// over default, then the deeper level; every level then sees the winner.
  void settle_globals() {
    // A set, because an inherited global turns up again at each level below the one that declares
    // it.
    std::set<std::string, std::less<>> ids;
    for (const Level& level : levels_) {
      for (const OptionSpec* g : globals_below(level.view)) ids.insert(g->id);
    }
    for (const auto& id : ids) {
      const ArgMatch* best = nullptr;
      for (const Level& level : levels_) {
        const ArgMatch* m = level.matches->find(id);
        // Relies on the order of the ValueSource enumerators. A value typed before the subcommand
        // beats a default filled in below it; if both levels have a typed value, the equal case
        // lets the deeper one win. The winner's values replace the others and aren't merged with
        // them.
        if (m != nullptr && (best == nullptr || m->source >= best->source)) best = m;
      }
      if (best == nullptr) continue;
      // A copy is needed, because the loop below overwrites the very entry that best points to.
      const ArgMatch winner = *best;
      for (Level& level : levels_) level.matches->set(id, winner);
    }
  }

  const CommandSpec& root_;
  const std::vector<std::string>& args_;
  const EnvLookup& env_;
  // The root is first and the command being read is last. run() puts the root in before anything
  // calls back().
  std::vector<Level> levels_;
};

}  // namespace

ParseResult parse(const CommandSpec& root, const std::vector<std::string>& args, const EnvLookup& env) {
  return Parser(root, args, env).run();
}

std::string render_help(const CommandSpec& root, const std::vector<std::string>& path) {
  const auto views = views_along(root, path);
  // An unknown name in the path gives an empty text; an empty path gives the root's help.
  if (views.empty()) return {};
  return render_help_view(root, views.back());
}

std::string render_usage_error(const CommandSpec& root, const std::vector<std::string>& path,
                               std::string_view message) {
  const auto views = views_along(root, path);
  std::string out = "error: " + std::string(message) + "\n\n";
  // For a path that isn't in the tree the usage line is left out, while the message and the
  // closing hint are still printed.
  if (!views.empty()) out += usage_line(root, views.back()) + "\n\n";
  out += "For more information, run '" + full_name(root, path) + " --help'.\n";
  return out;
}

}  // namespace kelvane::cli
