/*
 * Checks the command-line parser by giving it argument lists and an environment held in a map,
 * then looking at the parsed record or at the exit it asks for. parse_line() flattens both results
 * into one Outcome, and ok(), help_of() and the table-driven tests build on it. command_as() and
 * init_of() then reach into the parsed record for the chosen subcommand. Environment aliases are a
 * second pass that their tests run after parsing, and the reader tests fill Matches by hand
 * without parsing a line.
 */
#include "cli/commands.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "enums/enum_names.hpp"

namespace kelvane::cli {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

// The base URL and the shell that the caller supplies as defaults. Values peculiar to the tests
// show that config init and its help page take them from here and not from constants inside the
// parser.
const BuiltInDefaults kDefaults{"https://api.kelvanet.test/v1", "/bin/test-shell"};

// One flat view of a parse. Either `cli` is set and the other fields keep their initial values, or
// `cli` is empty and `status` and one of the two texts describe the exit. A status of 0 with an
// empty `cli` therefore means help or version, not a parsed command.
struct Outcome {
  int status = 0;
  std::string out;
  std::string err;
  std::optional<Cli> cli;
};

// Defaults to an empty environment, so a test that passes no variables does not depend on the
// machine it runs on.
Outcome parse_line(const std::vector<std::string>& args, const Env& env = {}) {
  Outcome o;
  CliParse r = Cli::parse(args, environment_from(env), kDefaults);
  // get_if gives null when the variant holds a parsed record. The else branch relies on that
  // record being the other alternative, since std::get would throw otherwise.
  if (auto* exit = std::get_if<ExitRequest>(&r)) {
    // The text goes to the string of the stream the parser named and the other string stays empty,
    // which lets tests check that an error leaves standard output untouched.
    o.status = exit->status;
    (exit->stream == OutputStream::Stdout ? o.out : o.err) = exit->text;
  } else {
    // Moving the variant makes std::get yield an rvalue, so the record is moved out and not
    // copied.
    o.cli = std::get<Cli>(std::move(r));
  }
  return o;
}

/// Parses a line that must succeed.
Cli ok(const std::vector<std::string>& args, const Env& env = {}) {
  Outcome o = parse_line(args, env);
  // A non-fatal check, because the fatal ASSERT macros return without a value and cannot be used
  // in a function that returns one. Both texts are printed since the unexpected exit may have been
  // help on standard output as well as an error.
  EXPECT_TRUE(o.cli.has_value()) << "status " << o.status << "\n" << o.err << o.out;
  // After a failure a default record is returned, so the caller's next checks run on ordinary
  // values instead of dereferencing an empty optional.
  return o.cli ? *o.cli : Cli{};
}

// Gives the record of the parsed subcommand as type T and reports a test failure when there is
// none or it is of another type. The reference points into `cli`, so a caller that passes a
// temporary must copy the result within the same full expression, as the `const auto x =
// command_as<...>(ok(...))` lines do.
template <class T>
const T& command_as(const Cli& cli) {
  // Static, so the reference handed back after a failure stays valid once the function has
  // returned.
  static const T empty{};
  if (!cli.command) {
    ADD_FAILURE() << "no subcommand parsed";
    return empty;
  }
  // The lookup goes by type, which compiles only while T occurs exactly once among the variant's
  // alternatives.
  const T* v = std::get_if<T>(&cli.command->value);
  if (v == nullptr) {
    ADD_FAILURE() << "parsed subcommand is " << cli.command->name();
    return empty;
  }
  return *v;
}

// Reaches through two levels, the config subcommand and its nested init, to the settings that
// would be written. The reference points into `cli`, and std::get throws if the nested command is
// not Init.
const config::FileConfig& init_of(const Cli& cli) {
  return std::get<ConfigCommands::Init>(command_as<Commands::Config>(cli).command.value).args.settings;
}

/// The name of a parsed mode, policy or theme; "<none>" when absent.
template <class E>
std::string name_of(const std::optional<E>& value) {
  // An absent value becomes text as well, so a failed comparison prints something readable and no
  // empty optional is dereferenced.
  return value ? std::string(enums::to_string(*value)) : "<none>";
}

// ----------------------------------------------------------------------------
// Usage errors

struct UsageErrorCase {
  // Printed through SCOPED_TRACE to tell which row of the table failed.
  const char* name;
  std::vector<std::string> args;
  // Empty in each row below: these errors come from the arguments alone, while bad variables are
  // covered by the environment tests.
  Env env;
  const char* expected;  // must appear in stderr
};

// The loop checks the shape that these errors share, and `expected` pins the part peculiar to a
// row. A command such as `config` standing alone also exits with 2 but prints its help page, so it
// is tested elsewhere; with an option after it, as in `jobs --model m`, it is an ordinary error
// and belongs here.
TEST(CliUsageErrors, EachExitsTwoWithAClearMessageAndTheUsage) {
  // This is 2^64, the smallest number that does not fit in 64 bits. The value one below it is
  // accepted, as the prune and config init tests show.
  const std::string max_plus_one = "18446744073709551616";
  // Some rows show rules that are easy to miss. An option-like word is not taken as the value of
  // the option before it and needs the `=` form, yet `-1` after a numeric option is reported as a
  // negative number and not as an unknown option. Repeating an option is an error within one
  // level, while the same global at two levels is accepted. A `--session` before `transcript` does
  // not satisfy that command's own required option. Options of `daemon` must stand before
  // `status`.
  const UsageErrorCase cases[] = {
      {"unknown option", {"--bogus"}, {}, "error: unknown option '--bogus'"},
      {"unknown option with a near name", {"run", "--detatch", "p"}, {}, "tip: did you mean '--detach'?"},
      {"unknown short option", {"run", "-x"}, {}, "error: unknown option '-x'"},
      {"version below the top", {"run", "--version"}, {}, "unknown option '--version'"},
      {"missing value at the end", {"run", "p", "--model"}, {}, "option '--model <MODEL>' needs a value"},
      {"option swallowed as value", {"run", "--model", "--agentic", "p"}, {}, "write '--model=--agentic'"},
      {"hex number",
       {"prune", "--older-than-days", "0x10"},
       {},
       "invalid value '0x10' for '--older-than-days"},
      {"negative number", {"prune", "--older-than-days", "-1"}, {}, "negative numbers are not allowed"},
      {"negative number inline", {"prune", "--older-than-days=-1"}, {}, "negative numbers are not allowed"},
      {"exponent", {"prune", "--older-than-days", "1e3"}, {}, "invalid value '1e3'"},
      {"leading space", {"prune", "--older-than-days", " 7"}, {}, "invalid value ' 7'"},
      {"trailing space", {"prune", "--older-than-days", "7 "}, {}, "invalid value '7 '"},
      {"separator", {"prune", "--older-than-days", "1_000"}, {}, "invalid value '1_000'"},
      {"empty number", {"prune", "--older-than-days="}, {}, "the value is empty; expected a decimal number"},
      {"plus alone", {"prune", "--older-than-days", "+"}, {}, "invalid value '+'"},
      {"beyond 64 bits", {"prune", "--older-than-days", max_plus_one}, {}, "the number is too large"},
      {"word as number",
       {"memory", "search", "q", "--limit", "five"},
       {},
       "invalid value 'five' for '--limit"},
      {"port above range", {"daemon", "--port", "65536"}, {}, "largest accepted is 65535"},
      {"port negative", {"daemon", "--port", "-1"}, {}, "negative numbers are not allowed"},
      {"init port above range",
       {"config", "init", "--daemon-port", "65536"},
       {},
       "'--daemon-port <DAEMON_PORT>'"},
      {"mode in capitals", {"--safety-mode", "Guarded"}, {}, "tip: did you mean 'guarded'?"},
      {"mode with a blank", {"--interaction-mode", " plan"}, {}, "invalid value ' plan'"},
      {"mode prefix", {"--interaction-mode", "pla"}, {}, "possible values: plan, apply, review"},
      {"alias in capitals",
       {"--reasoning-mode", "RLM_AUTO"},
       {},
       "possible values: standard, rlm_auto, rlm_force"},
      {"no alias for warm_lightmode", {"--theme", "warm-lightmode"}, {}, "invalid value 'warm-lightmode'"},
      {"empty mode", {"--busy-input-mode="}, {}, "invalid value '' for '--busy-input-mode"},
      {"visibility in capitals",
       {"rust", "audit", "--repo-visibility", "PUBLIC"},
       {},
       "possible values: public, private"},
      {"flag given a value",
       {"sessions", "--remote=true"},
       {},
       "option '--remote' takes no value, but was given 'true'"},
      {"switch given a value", {"config", "init", "--force=yes"}, {}, "option '--force' takes no value"},
      {"switch followed by a word",
       {"config", "init", "--parallel-tool-calls", "false"},
       {},
       "unexpected argument 'false'"},
      {"global twice before the subcommand",
       {"--model", "a", "--model", "b", "run", "p"},
       {},
       "option '--model <MODEL>' was given more than once"},
      {"global twice after the subcommand",
       {"run", "--model", "a", "--model", "b", "p"},
       {},
       "was given more than once"},
      {"global twice in config init",
       {"config", "init", "--model", "a", "--model", "b"},
       {},
       "was given more than once"},
      {"flag twice", {"run", "--detach", "--detach", "p"}, {}, "option '--detach' was given more than once"},
      {"limit twice",
       {"memory", "search", "q", "--limit", "1", "--limit", "2"},
       {},
       "'--limit <LIMIT>' was given more than once"},
      {"json twice", {"rust", "audit", "--json", "--json"}, {}, "'--json' was given more than once"},
      {"refresh twice", {"learn", "--refresh", "--refresh"}, {}, "'--refresh' was given more than once"},
      {"commit twice", {"pr", "package", "--commit", "--commit"}, {}, "'--commit' was given more than once"},
      {"capitalised subcommand", {"Run", "p"}, {}, "error: unrecognized subcommand 'Run'"},
      {"abbreviated subcommand", {"sess"}, {}, "tip: did you mean 'sessions'?"},
      {"nested name at the top", {"init"}, {}, "unrecognized subcommand 'init'"},
      {"unknown memory subcommand", {"memory", "remove"}, {}, "unrecognized subcommand 'remove'"},
      {"capitalised memory subcommand", {"memory", "List"}, {}, "unrecognized subcommand 'List'"},
      {"abbreviated daemon subcommand", {"daemon", "stat"}, {}, "unrecognized subcommand 'stat'"},
      {"abbreviated pr subcommand", {"pr", "pack"}, {}, "unrecognized subcommand 'pack'"},
      {"missing prompt", {"run"}, {}, "missing required argument: <PROMPT>"},
      {"missing session id", {"resume"}, {}, "missing required argument: <SESSION_ID>"},
      {"missing input", {"import"}, {}, "missing required argument: <INPUT>"},
      {"missing transcript session", {"transcript"}, {}, "missing required argument: --session <SESSION>"},
      {"global session does not serve transcript",
       {"--session", "s", "transcript"},
       {},
       "is the global option"},
      {"missing ci log",
       {"rust", "ci-diagnose", "--command", "c"},
       {},
       "missing required argument: --log <LOG>"},
      {"missing ci command and log",
       {"rust", "ci-diagnose"},
       {},
       "missing required arguments: --command <COMMAND>, --log <LOG>"},
      {"missing memory content", {"memory", "remember", "user"}, {}, "missing required argument: <CONTENT>"},
      {"missing skill content", {"skills", "new", "id"}, {}, "missing required argument: <CONTENT>"},
      {"missing job id", {"jobs", "show"}, {}, "missing required argument: <ID>"},
      {"missing merge id", {"agents", "merge"}, {}, "missing required argument: <ID>"},
      {"second prompt", {"run", "a", "b"}, {}, "unexpected argument 'b'"},
      {"third memory word", {"memory", "remember", "a", "b", "c"}, {}, "unexpected argument 'c'"},
      {"word after models", {"models", "x"}, {}, "'kelvane models' takes no arguments"},
      {"word after status", {"status", "x"}, {}, "unexpected argument 'x'"},
      {"second undo id", {"agents", "undo", "a", "b"}, {}, "unexpected argument 'b'"},
      {"verify with a bare word", {"verify", "cargo test"}, {}, "unexpected argument 'cargo test'"},
      {"empty output path",
       {"export", "--output", ""},
       {},
       "invalid value '' for '--output <OUTPUT>': a path must not be empty"},
      {"empty input path", {"import", ""}, {}, "invalid value '' for '<INPUT>': a path must not be empty"},
      {"empty cwd", {"resume", "s", "--cwd="}, {}, "a path must not be empty"},
      {"empty ci log",
       {"rust", "ci-diagnose", "--command", "c", "--log", ""},
       {},
       "a path must not be empty"},
      {"empty smoke status path", {"doctor", "--smoke-status-path", ""}, {}, "a path must not be empty"},
      {"path map without equals",
       {"run", "--path-map", "/a", "p"},
       {},
       "invalid value '/a' for '--path-map <PATH_MAP>': path-map must be OLD=NEW, got: /a"},
      {"resume path map without equals",
       {"resume", "s", "--path-map", "x"},
       {},
       "path-map must be OLD=NEW, got: x"},
      {"daemon option after status",
       {"daemon", "status", "--port", "9000"},
       {},
       "'--port' belongs to 'kelvane daemon'; write it before 'status'"},
      {"pr option before package", {"pr", "--commit"}, {}, "'--commit' belongs to the subcommand package"},
      {"memory option before search",
       {"memory", "--limit", "3", "search", "q"},
       {},
       "unknown option '--limit'"},
      {"skills option before new",
       {"skills", "--description", "d", "new", "a", "b"},
       {},
       "unknown option '--description'"},
      {"rust option before the subcommand",
       {"rust", "--json"},
       {},
       "'--json' belongs to the subcommands audit, repair, ci-diagnose"},
      {"remember option elsewhere",
       {"memory", "remember", "--limit", "3", "a", "b"},
       {},
       "unknown option '--limit'"},
      {"jobs with options only",
       {"jobs", "--model", "m"},
       {},
       "'kelvane jobs' needs a subcommand: list, show, cancel, tail"},
      {"config with options only",
       {"config", "--model", "m"},
       {},
       "'kelvane config' needs a subcommand: init"},
      {"text not UTF-8", {"--model", "a\xff"}, {}, "the value is not valid UTF-8"},
      {"prompt not UTF-8", {"run", "\xc3"}, {}, "the value is not valid UTF-8"},
      {"help of an unknown subcommand", {"help", "bogus"}, {}, "unrecognized subcommand 'bogus'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = parse_line(c.args, c.env);
    EXPECT_EQ(o.status, 2);
    // A usage error must not hand back a half-filled record together with the status.
    EXPECT_FALSE(o.cli.has_value());
    // Errors go to standard error alone, so a script that captures standard output gets nothing
    // from a failed line.
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(o.err.starts_with("error: ")) << o.err;
    EXPECT_NE(o.err.find(c.expected), std::string::npos) << o.err;
    // The leading blank line makes the usage a paragraph of its own; the word appearing inside the
    // message would not satisfy this.
    EXPECT_NE(o.err.find("\n\nUsage: kelvane"), std::string::npos) << o.err;
    // Two closing sentences are accepted, one with the pointer to the help page in the middle and
    // one ending in it. Both must be the last line and end in a line feed.
    EXPECT_TRUE(o.err.ends_with(" --help' for more information.\n") || o.err.ends_with(" --help'.\n"))
        << o.err;
  }
}

// The table above looks for fragments; these texts fix the whole layout: message, then accepted
// values and tip where there are some, then usage, then the pointer to help. The usage and the
// pointer name the level at which the error arose, so a bad top-level option shows the top-level
// usage.
TEST(CliUsageErrors, FullTextNamesTheProblemTheUsageAndWhereToLook) {
  EXPECT_EQ(
      parse_line({"prune", "--older-than-days", "0x10"}).err,
      "error: invalid value '0x10' for '--older-than-days <OLDER_THAN_DAYS>': expected a decimal number "
      "(digits 0-9, optionally after '+')\n"
      "\n"
      "Usage: kelvane prune [OPTIONS]\n"
      "\n"
      "For more information, run 'kelvane prune --help'.\n");
  EXPECT_EQ(parse_line({"--safety-mode", "Guarded"}).err,
            "error: invalid value 'Guarded' for '--safety-mode <SAFETY_MODE>'\n"
            "  possible values: autonomous, guarded\n"
            "\n"
            "  tip: did you mean 'guarded'?\n"
            "\n"
            "Usage: kelvane [OPTIONS] [COMMAND]\n"
            "\n"
            "For more information, run 'kelvane --help'.\n");
  // The error lists just what is absent, here --command because --log was given, while the usage
  // line still shows both required options.
  EXPECT_EQ(parse_line({"rust", "ci-diagnose", "--log", "l"}).err,
            "error: missing required argument: --command <COMMAND>\n"
            "\n"
            "Usage: kelvane rust ci-diagnose [OPTIONS] --command <COMMAND> --log <LOG>\n"
            "\n"
            "For more information, run 'kelvane rust ci-diagnose --help'.\n");
}

// ----------------------------------------------------------------------------
// Environment variables

TEST(CliEnvironment, VariablesFillOptionsAndAreCheckedLikeWrittenValues) {
  // A row either has a `check`, and must then parse, or has none, and must then fail with
  // `error_part` in the message.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Env env;
    std::function<void(const Cli&)> check;  // empty: a usage error naming `error_part`
    // Read only for rows without a `check`, so rows that must succeed can leave it out.
    const char* error_part = "";
  };
  // Levels look at a variable separately. With an invalid safety mode in the environment, an
  // option given before `run` covers the top level but not `run`, and one after `run` covers `run`
  // but not the top level, so both lines fail and the usage names the uncovered level. Only the
  // option at both levels hides the bad value. In `memory search` a theme at two of three levels
  // still fails, at `search`. An empty variable counts as given: accepted for text, an error for
  // enums, numbers, flags and paths.
  const Case cases[] = {
      {"text variable",
       {"run", "p"},
       {{"KELVANE_API_KEY", "k1"}},
       [](const Cli& c) { EXPECT_EQ(c.overrides.api_key, "k1"); }},
      {"empty text variable counts as given",
       {"run", "p"},
       {{"KELVANE_MODEL", ""}},
       [](const Cli& c) { EXPECT_EQ(c.overrides.model, ""); }},
      {"text variable kept untrimmed",
       {},
       {{"KELVANE_API_BASE_URL", " http://x "}},
       [](const Cli& c) { EXPECT_EQ(c.overrides.api_base_url, " http://x "); }},
      {"command line beats variable",
       {"--model", "m2"},
       {{"KELVANE_MODEL", "m3"}},
       [](const Cli& c) { EXPECT_EQ(c.overrides.model, "m2"); }},
      {"command line after the subcommand beats variable",
       {"run", "--model", "m2", "p"},
       {{"KELVANE_MODEL", "m3"}},
       [](const Cli& c) { EXPECT_EQ(c.overrides.model, "m2"); }},
      {"enum variable",
       {},
       {{"KELVANE_REASONING_MODE", "rlm-force"}},
       [](const Cli& c) { EXPECT_EQ(name_of(c.overrides.reasoning_mode), "rlm_force"); }},
      {"empty enum variable",
       {},
       {{"KELVANE_THEME", ""}},
       nullptr,
       "invalid value '' for '--theme <THEME>' (from the environment variable KELVANE_THEME)"},
      {"invalid enum variable alone",
       {},
       {{"KELVANE_SAFETY_MODE", "reckless"}},
       nullptr,
       "tip: fix or unset KELVANE_SAFETY_MODE"},
      {"invalid enum variable, option only before run",
       {"--safety-mode", "guarded", "run", "p"},
       {{"KELVANE_SAFETY_MODE", "reckless"}},
       nullptr,
       "Usage: kelvane run"},
      {"invalid enum variable, option only after run",
       {"run", "--safety-mode", "guarded", "p"},
       {{"KELVANE_SAFETY_MODE", "reckless"}},
       nullptr,
       "Usage: kelvane [OPTIONS]"},
      {"invalid enum variable, option at every level",
       {"--safety-mode", "guarded", "run", "--safety-mode", "guarded", "p"},
       {{"KELVANE_SAFETY_MODE", "reckless"}},
       [](const Cli& c) { EXPECT_EQ(name_of(c.overrides.safety_mode), "guarded"); }},
      {"invalid enum variable, nested levels",
       {"--theme", "mono", "memory", "--theme", "mono", "search", "q"},
       {{"KELVANE_THEME", "neon"}},
       nullptr,
       "Usage: kelvane memory search"},
      {"invalid enum variable in config init",
       {"config", "init"},
       {{"KELVANE_SAFETY_MODE", "reckless"}},
       nullptr,
       "KELVANE_SAFETY_MODE"},
      {"flag variable true",
       {"doctor"},
       {{"KELVANE_SKIP_SMOKE_GATING", "true"}},
       [](const Cli& c) { EXPECT_TRUE(command_as<DoctorArgs>(c).skip_smoke_gating); }},
      {"flag variable false",
       {"doctor"},
       {{"KELVANE_SKIP_SMOKE_GATING", "false"}},
       [](const Cli& c) { EXPECT_FALSE(command_as<DoctorArgs>(c).skip_smoke_gating); }},
      {"flag given beats flag variable",
       {"doctor", "--skip-smoke-gating"},
       {{"KELVANE_SKIP_SMOKE_GATING", "false"}},
       [](const Cli& c) { EXPECT_TRUE(command_as<DoctorArgs>(c).skip_smoke_gating); }},
      {"flag variable 1",
       {"doctor"},
       {{"KELVANE_SKIP_SMOKE_GATING", "1"}},
       nullptr,
       "invalid value '1' for '--skip-smoke-gating' (from the environment variable "
       "KELVANE_SKIP_SMOKE_GATING): "
       "expected 'true' or 'false'"},
      {"flag variable in capitals",
       {"doctor"},
       {{"KELVANE_SKIP_SMOKE_GATING", "TRUE"}},
       nullptr,
       "expected 'true' or 'false'"},
      {"flag variable empty",
       {"doctor"},
       {{"KELVANE_SKIP_SMOKE_GATING", ""}},
       nullptr,
       "expected 'true' or 'false'"},
      {"number variable",
       {"doctor"},
       {{"KELVANE_SMOKE_STALE_HOURS", "24"}},
       [](const Cli& c) { EXPECT_EQ(command_as<DoctorArgs>(c).smoke_stale_hours, 24u); }},
      {"number option beats variable",
       {"doctor", "--smoke-stale-hours", "48"},
       {{"KELVANE_SMOKE_STALE_HOURS", "oops"}},
       [](const Cli& c) { EXPECT_EQ(command_as<DoctorArgs>(c).smoke_stale_hours, 48u); }},
      {"number variable empty",
       {"doctor"},
       {{"KELVANE_SMOKE_STALE_HOURS", ""}},
       nullptr,
       "the value is empty"},
      {"number variable negative",
       {"doctor"},
       {{"KELVANE_SMOKE_STALE_HOURS", "-1"}},
       nullptr,
       "negative numbers are not allowed"},
      {"number variable word",
       {"doctor"},
       {{"KELVANE_SMOKE_STALE_HOURS", "day"}},
       nullptr,
       "invalid value 'day'"},
      {"path variable",
       {"doctor"},
       {{"KELVANE_SMOKE_STATUS_PATH", "/s/status"}},
       [](const Cli& c) { EXPECT_EQ(command_as<DoctorArgs>(c).smoke_status_path, "/s/status"); }},
      {"path variable empty",
       {"doctor"},
       {{"KELVANE_SMOKE_STATUS_PATH", ""}},
       nullptr,
       "a path must not be empty"},
      {"doctor variables unused elsewhere",
       {"status"},
       {{"KELVANE_SKIP_SMOKE_GATING", "1"}},
       [](const Cli& c) { EXPECT_EQ(c.command->name(), "status"); }},
      {"config init theme from variable",
       {"config", "init"},
       {{"KELVANE_THEME", "mono"}},
       [](const Cli& c) { EXPECT_EQ(name_of(init_of(c).theme), "mono"); }},
      {"config init theme option beats variable",
       {"config", "init", "--theme", "daylight"},
       {{"KELVANE_THEME", "mono"}},
       [](const Cli& c) { EXPECT_EQ(name_of(init_of(c).theme), "daylight"); }},
      {"config init daemon token",
       {"config", "init"},
       {{"KELVANE_DAEMON_TOKEN", "t"}},
       [](const Cli& c) { EXPECT_EQ(init_of(c).daemon_token, "t"); }},
      {"config init key and model",
       {"config", "init"},
       {{"KELVANE_API_KEY", "k"}, {"KELVANE_MODEL", "m"}},
       [](const Cli& c) {
         EXPECT_EQ(init_of(c).api_key, "k");
         EXPECT_EQ(init_of(c).model, "m");
       }},
      {"config init base URL variable beats default",
       {"config", "init"},
       {{"KELVANE_API_BASE_URL", "http://e"}},
       [](const Cli& c) { EXPECT_EQ(init_of(c).api_base_url, "http://e"); }},
      {"global option before config beats variable in init",
       {"--api-base-url", "http://cli", "config", "init"},
       {{"KELVANE_API_BASE_URL", "http://e"}},
       [](const Cli& c) { EXPECT_EQ(init_of(c).api_base_url, "http://cli"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = parse_line(c.args, c.env);
    // An std::function made from nullptr tests as false, which marks the rows that expect an
    // error.
    if (c.check) {
      // Fatal, because the next line dereferences the optional; a failure here also ends the test,
      // and later rows do not run.
      ASSERT_TRUE(o.cli.has_value()) << o.err;
      c.check(*o.cli);
    } else {
      // A bad variable ends with the same status as a bad argument.
      EXPECT_EQ(o.status, 2);
      EXPECT_NE(o.err.find(c.error_part), std::string::npos) << o.err;
    }
  }
}

TEST(CliEnvironment, NothingGivenLeavesEveryFieldAbsent) {
  const Cli cli = ok({});
  // Comparing the whole record with a default one means that a default slipped into any compared
  // field would fail here. Defaults enter the overrides when `config init` is parsed, as the test
  // of the init fields shows.
  EXPECT_EQ(cli.overrides, config::RuntimeOverrides{});
  EXPECT_FALSE(cli.session);
  EXPECT_FALSE(cli.command.has_value());
}

TEST(CliEnvironment, ReadsOnlyThroughTheGivenLookup) {
  // The lookup is the only way in: a variable the process may have set is not seen.
  std::vector<std::string> asked;
  // Records each name it is asked for and reports it as unset, so the parse has to succeed without
  // variables. The name is copied because the view need not stay valid after the call.
  EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
    asked.emplace_back(name);
    return std::nullopt;
  };
  // Passes the recording lookup straight to the parser, since parse_line() would build its own
  // from a map.
  const CliParse r = Cli::parse({"doctor"}, env, kDefaults);
  ASSERT_TRUE(std::holds_alternative<Cli>(r));
  // The first name belongs to a global option and the other two to doctor, so both levels are
  // shown to use the lookup. Extra or repeated questions are allowed.
  for (const char* name : {"KELVANE_API_KEY", "KELVANE_SMOKE_STALE_HOURS", "KELVANE_SKIP_SMOKE_GATING"}) {
    EXPECT_NE(std::find(asked.begin(), asked.end(), name), asked.end()) << name;
  }
}

// ----------------------------------------------------------------------------
// Global options at every depth

TEST(CliGlobals, DeeperValueWinsAndReachesTheTopLevel) {
  // Unlike a repeat within one level, which is a usage error, the same option at different levels
  // is legal and the deepest one counts.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* model;
  };
  // In the nested row the levels hold a, b and c, and c wins. Without the innermost option the
  // value b from the middle level is kept, so a level that says nothing does not reset what was
  // given above it.
  const Case cases[] = {
      {"before run", {"--model", "a", "run", "p"}, "a"},
      {"after run", {"run", "--model", "b", "p"}, "b"},
      {"after the prompt", {"run", "p", "--model=b"}, "b"},
      {"before and after run", {"--model", "a", "run", "--model", "b", "p"}, "b"},
      {"nested", {"--model", "a", "memory", "--model", "b", "search", "--model", "c", "q"}, "c"},
      {"middle level", {"--model", "a", "memory", "--model", "b", "search", "q"}, "b"},
      {"config init own option", {"--model", "m1", "config", "init", "--model", "m2"}, "m2"},
      {"global before config", {"--model", "m1", "config", "init"}, "m1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Cli cli = ok(c.args);
    // Read from the top-level overrides, so this proves that a value written after a subcommand
    // also travels upwards.
    EXPECT_EQ(cli.overrides.model, c.model);
  }
}

TEST(CliGlobals, GlobalValueReachesConfigInitFields) {
  // Kept in a named variable because two checks read references into it.
  const Cli before = ok({"--model", "m1", "--theme", "mono", "config", "init"});
  EXPECT_EQ(init_of(before).model, "m1");
  EXPECT_EQ(name_of(init_of(before).theme), "mono");
  EXPECT_EQ(init_of(ok({"--model", "m1", "config", "init", "--model", "m2"})).model, "m2");
  // An option between `config` and `init` is passed down just like one written before `config`.
  EXPECT_EQ(init_of(ok({"config", "--model", "m1", "init"})).model, "m1");
  // The model has no default and stays absent, whereas the base URL gets the caller's default.
  EXPECT_FALSE(init_of(ok({"config", "init"})).model.has_value());
  // The value config init holds is what the top level holds too, defaults included.
  EXPECT_EQ(ok({"config", "init"}).overrides.api_base_url, kDefaults.api_base_url);
}

TEST(CliGlobals, SessionOfTranscriptIsItsOwnAndReachesTheTopLevel) {
  // One option fills two places: the required session of transcript and the session of the
  // top-level record.
  const Cli cli = ok({"transcript", "--session", "abc"});
  EXPECT_EQ(command_as<Commands::Transcript>(cli).session, "abc");
  EXPECT_EQ(cli.session, "abc");
  // The deeper value replaces the top-level one as well. After "top" and then "abc" both places
  // hold "abc", so code reading either of them sees the same session.
  const Cli both = ok({"--session", "top", "transcript", "--session", "abc"});
  EXPECT_EQ(command_as<Commands::Transcript>(both).session, "abc");
  EXPECT_EQ(both.session, "abc");
}

TEST(CliGlobals, EveryGlobalIsAcceptedAfterANestedSubcommand) {
  // Puts the nine global options behind a command two levels deep. They must be recognised there
  // and still end up in the top-level record.
  const Cli cli = ok({"agents",
                      "undo",
                      "--api-base-url",
                      "u",
                      "--api-key",
                      "k",
                      "--model",
                      "m",
                      "--safety-mode",
                      "guarded",
                      "--reasoning-mode",
                      "rlm-auto",
                      "--interaction-mode",
                      "review",
                      "--busy-input-mode",
                      "interrupt",
                      "--theme",
                      "warm_lightmode",
                      "--session",
                      "s"});
  EXPECT_EQ(cli.overrides.api_base_url, "u");
  EXPECT_EQ(cli.overrides.api_key, "k");
  EXPECT_EQ(cli.overrides.model, "m");
  EXPECT_EQ(name_of(cli.overrides.safety_mode), "guarded");
  // Written as rlm-auto on the line: the hyphenated alias is accepted, but the value is named with
  // its canonical underscore form.
  EXPECT_EQ(name_of(cli.overrides.reasoning_mode), "rlm_auto");
  EXPECT_EQ(name_of(cli.overrides.interaction_mode), "review");
  EXPECT_EQ(name_of(cli.overrides.busy_input_mode), "interrupt");
  EXPECT_EQ(name_of(cli.overrides.theme), "warm_lightmode");
  EXPECT_EQ(cli.session, "s");
}

// ----------------------------------------------------------------------------
// Value sets

TEST(CliValueSets, CanonicalNamesAndHyphenatedAliasesGiveCanonicalValues) {
  // Pairs a way of writing a value with the canonical name that must come out of the record.
  struct Case {
    std::vector<std::string> args;
    // A function and not a member pointer, because the values lie in different records, some in
    // the global overrides and some in the settings of config init.
    std::function<std::string(const Cli&)> field;
    const char* expected;
  };
  const auto reasoning = [](const Cli& c) { return name_of(c.overrides.reasoning_mode); };
  // The reasoning mode appears both as a global option and inside config init, since both places
  // must turn an alias into the same canonical value.
  const Case cases[] = {
      {{"--reasoning-mode", "rlm-auto"}, reasoning, "rlm_auto"},
      {{"--reasoning-mode", "rlm_force"}, reasoning, "rlm_force"},
      {{"--reasoning-mode", "rlm-force"}, reasoning, "rlm_force"},
      {{"--reasoning-mode", "standard"}, reasoning, "standard"},
      {{"--theme", "warm_lightmode"},
       [](const Cli& c) { return name_of(c.overrides.theme); },
       "warm_lightmode"},
      {{"config", "init", "--skills-marketplace", "local-curated"},
       [](const Cli& c) { return name_of(init_of(c).skills_marketplace); },
       "local_curated"},
      {{"config", "init", "--verification-policy", "keep-going"},
       [](const Cli& c) { return name_of(init_of(c).verification_policy); },
       "keep_going"},
      {{"config", "init", "--workspace-guard", "off"},
       [](const Cli& c) { return name_of(init_of(c).workspace_guard); },
       "off"},
      {{"config", "init", "--lsp-indexing", "off"},
       [](const Cli& c) { return name_of(init_of(c).lsp_indexing); },
       "off"},
      {{"config", "init", "--reasoning-mode", "rlm-force"},
       [](const Cli& c) { return name_of(init_of(c).reasoning_mode); },
       "rlm_force"},
  };
  for (const auto& c : cases) {
    // The last argument is the written value. Two rows share "off" and two share "rlm-force", so
    // their traces look alike and the failing expression has to tell them apart.
    SCOPED_TRACE(c.args.back());
    // `field` returns a string by value, so nothing refers to the temporary record once the
    // expression is over.
    EXPECT_EQ(c.field(ok(c.args)), c.expected);
  }
}

TEST(CliValueSets, PathMapSplitsAtTheFirstEquals) {
  EXPECT_EQ(parse_path_map("/a=/b"), (PathMap{"/a", "/b"}));
  // The split is at the first sign, giving "/a" and "/b=c". The new path may therefore contain an
  // equals sign, but the old one cannot.
  EXPECT_EQ(parse_path_map("/a=/b=c"), (PathMap{"/a", "/b=c"}));
  // An empty side is accepted, here and in the next line; what makes a mapping invalid is having
  // no equals sign at all.
  EXPECT_EQ(parse_path_map("=/b"), (PathMap{"", "/b"}));
  EXPECT_EQ(parse_path_map("/a="), (PathMap{"/a", ""}));
  // Caught by hand so that the exact text can be compared. If nothing is thrown, FAIL() records it
  // and leaves the test.
  try {
    (void)parse_path_map("/a");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "path-map must be OLD=NEW, got: /a");
  }
}

// ----------------------------------------------------------------------------
// Defaults and parsed records

TEST(CliDefaults, ConfigInitWithNothingGivenUsesEveryDefault) {
  // The arguments are copied out while the temporary record still exists; `a` below then refers to
  // this copy.
  const ConfigInitArgs args =
      std::get<ConfigCommands::Init>(command_as<Commands::Config>(ok({"config", "init"})).command.value).args;
  const config::FileConfig& a = args.settings;
  EXPECT_EQ(a.api_base_url, kDefaults.api_base_url);
  // The key, the model and the daemon token have no default and stay absent. For the key and the
  // model that matters later, because the alias pass fills them only while they are absent.
  EXPECT_FALSE(a.api_key.has_value());
  EXPECT_FALSE(a.model.has_value());
  EXPECT_EQ(a.shell, kDefaults.shell);
  EXPECT_EQ(name_of(a.workspace_guard), "strict");
  EXPECT_EQ(a.command_timeout_secs, 120u);
  // 131072 is 128 * 1024.
  EXPECT_EQ(a.max_tool_output_bytes, 131072u);
  EXPECT_EQ(name_of(a.safety_mode), "autonomous");
  EXPECT_EQ(name_of(a.reasoning_mode), "rlm_auto");
  EXPECT_EQ(name_of(a.interaction_mode), "apply");
  EXPECT_EQ(name_of(a.busy_input_mode), "queue");
  EXPECT_EQ(a.memory_user_char_limit, 1500u);
  EXPECT_EQ(a.memory_agent_char_limit, 2500u);
  // Host and port match the defaults of the `daemon` subcommand, which JobsAgentsDaemonPr checks
  // separately; a change to one side needs the other kept in step.
  EXPECT_EQ(a.daemon_host, "127.0.0.1");
  EXPECT_EQ(a.daemon_port, 8765);
  EXPECT_FALSE(a.daemon_token.has_value());
  EXPECT_EQ(name_of(a.theme), "slate");
  EXPECT_EQ(a.parallel_agent_limit, 3u);
  // On without an option. The option itself is a switch without a value, so a word after it is a
  // usage error.
  EXPECT_EQ(a.parallel_tool_calls, true);
  EXPECT_EQ(a.auto_merge_safe, true);
  EXPECT_EQ(name_of(a.verification_policy), "keep_going");
  EXPECT_EQ(name_of(a.lsp_indexing), "auto");
  EXPECT_EQ(name_of(a.skills_marketplace), "local_curated");
  EXPECT_FALSE(args.force);
}

TEST(CliDefaults, ConfigInitOptionsOverrideDefaults) {
  // One line holds several edge cases: a signed number with leading zeros, the largest 64-bit
  // value and port zero. The result is copied before the temporary record is destroyed.
  const ConfigInitArgs args =
      std::get<ConfigCommands::Init>(
          command_as<Commands::Config>(ok({"config", "init", "--shell", "/bin/fish", "--command-timeout-secs",
                                           "+007", "--max-tool-output-bytes", "18446744073709551615",
                                           "--daemon-port", "0", "--parallel-tool-calls", "--force"}))
              .command.value)
          .args;
  const config::FileConfig& a = args.settings;
  EXPECT_EQ(a.shell, "/bin/fish");
  // "+007" gives 7: one leading plus and leading zeros are accepted, and the zeros do not make the
  // number octal.
  EXPECT_EQ(a.command_timeout_secs, 7u);
  // The largest value that fits in 64 bits is accepted, and one more is a usage error.
  EXPECT_EQ(a.max_tool_output_bytes, UINT64_MAX);
  // Zero and 65535, checked below, are the accepted ends of the port range; 65536 and -1 are
  // refused in the usage error table.
  EXPECT_EQ(a.daemon_port, 0);
  // The default is true too, so this shows that the switch is accepted and not that it changes the
  // value.
  EXPECT_EQ(a.parallel_tool_calls, true);
  EXPECT_TRUE(args.force);
  EXPECT_EQ(init_of(ok({"config", "init", "--daemon-port", "65535"})).daemon_port, 65535);
}

TEST(CliRecords, SimpleSubcommands) {
  // `const auto` drops the reference, so the record is copied before the temporary it lives in is
  // destroyed. The other records in these tests are taken the same way.
  const auto run = command_as<Commands::Run>(ok({"run", "fix it"}));
  EXPECT_FALSE(run.detach);
  EXPECT_FALSE(run.agentic);
  EXPECT_TRUE(run.path_map.empty());
  EXPECT_EQ(run.prompt, "fix it");

  const auto full = command_as<Commands::Run>(
      ok({"run", "--detach", "--path-map", "/a=/b", "--agentic", "--path-map=/c=/d", "p"}));
  EXPECT_TRUE(full.detach);
  EXPECT_TRUE(full.agentic);
  // Path maps may be repeated and are kept in the order written, whichever of the two value forms
  // is used, while --detach and --model are refused when repeated within a level.
  EXPECT_EQ(full.path_map, (std::vector<PathMap>{{"/a", "/b"}, {"/c", "/d"}}));

  // An empty argument is a prompt that was given, unlike a missing one, which is a usage error.
  EXPECT_EQ(command_as<Commands::Run>(ok({"run", ""})).prompt, "");
  // After `--` the next word is positional even though it begins like an option.
  EXPECT_EQ(command_as<Commands::Run>(ok({"run", "--", "--not-an-option"})).prompt, "--not-an-option");
  // `run` has no subcommands, so "help" is simply its prompt; after `memory` or `jobs` the same
  // word asks for help.
  EXPECT_EQ(command_as<Commands::Run>(ok({"run", "help"})).prompt, "help");
  // Commas in a prompt do not split it, in contrast to the values of --checks.
  EXPECT_EQ(command_as<Commands::Run>(ok({"run", "a,b"})).prompt, "a,b");

  EXPECT_FALSE(command_as<Commands::Sessions>(ok({"sessions"})).remote);
  EXPECT_TRUE(command_as<Commands::Sessions>(ok({"sessions", "--remote"})).remote);

  const auto prune = command_as<Commands::Prune>(ok({"prune"}));
  EXPECT_EQ(prune.older_than_days, 30u);
  EXPECT_FALSE(prune.dry_run);
  const auto prune0 = command_as<Commands::Prune>(ok({"prune", "--older-than-days", "0", "--dry-run"}));
  // Zero is a valid number of days and must not be mistaken for "not given", which yields 30.
  EXPECT_EQ(prune0.older_than_days, 0u);
  EXPECT_TRUE(prune0.dry_run);
  EXPECT_EQ(
      command_as<Commands::Prune>(ok({"prune", "--older-than-days", "18446744073709551615"})).older_than_days,
      UINT64_MAX);

  const auto resume =
      command_as<Commands::Resume>(ok({"resume", "s1", "--cwd", "rel/dir", "--path-map", "/x=/y"}));
  EXPECT_EQ(resume.session_id, "s1");
  // A relative directory is kept as written and is not resolved while parsing.
  EXPECT_EQ(resume.cwd, "rel/dir");
  EXPECT_EQ(resume.path_map, (std::vector<PathMap>{{"/x", "/y"}}));
  // An empty session id is accepted, whereas an empty --cwd is refused because paths must not be
  // empty.
  EXPECT_EQ(command_as<Commands::Resume>(ok({"resume", ""})).session_id, "");

  // Without --output the path stays absent, so later code can tell that none was asked for.
  EXPECT_FALSE(command_as<Commands::Export>(ok({"export"})).output.has_value());
  EXPECT_EQ(command_as<Commands::Export>(ok({"export", "--output", "o.json"})).output, "o.json");
  const auto transcript =
      command_as<Commands::Transcript>(ok({"transcript", "--session", "s", "--output", "t.md"}));
  // `transcript` needs its own --session; without it the line is a usage error.
  EXPECT_EQ(transcript.session, "s");
  EXPECT_EQ(transcript.output, "t.md");
  EXPECT_EQ(command_as<Commands::Import>(ok({"import", "state.json"})).input, "state.json");
  // Compared by name alone because `models` and `status` take no arguments and leave no values to
  // look at.
  EXPECT_EQ(ok({"models"}).command->name(), "models");
  EXPECT_EQ(ok({"status"}).command->name(), "status");
}

TEST(CliRecords, DiagnosticAndLearningCommands) {
  const auto doctor = command_as<DoctorArgs>(ok({"doctor"}));
  EXPECT_FALSE(doctor.smoke_status_path.has_value());
  // 168 hours are 7 * 24, one week.
  EXPECT_EQ(doctor.smoke_stale_hours, 168u);
  EXPECT_FALSE(doctor.skip_smoke_gating);

  const auto verify = command_as<VerifyArgs>(ok({"verify", "--command", "cargo test"}));
  EXPECT_EQ(verify.command, "cargo test");
  EXPECT_FALSE(verify.last);
  // Passes only if the option is present and empty, so `--command ""` stays distinct from leaving
  // it out, which the debug line below shows as absent.
  EXPECT_EQ(command_as<VerifyArgs>(ok({"verify", "--command", ""})).command, "");
  const auto debug = command_as<DebugArgs>(ok({"debug", "--last"}));
  EXPECT_TRUE(debug.last);
  EXPECT_FALSE(debug.command.has_value());

  const auto audit = command_as<AuditArgs>(ok({"audit", "--session", "s", "--latest", "--json"}));
  EXPECT_EQ(audit.session, "s");
  EXPECT_TRUE(audit.latest);
  EXPECT_TRUE(audit.json);

  const auto learn = command_as<LearnArgs>(ok({"learn", "--print"}));
  EXPECT_FALSE(learn.refresh);
  EXPECT_TRUE(learn.print);
  EXPECT_TRUE(command_as<MapArgs>(ok({"map", "--refresh"})).refresh);
  EXPECT_TRUE(command_as<TrustArgs>(ok({"trust", "--latest"})).latest);
  EXPECT_TRUE(command_as<SmokeArgs>(ok({"smoke", "--keep"})).keep);
  EXPECT_FALSE(command_as<SmokeArgs>(ok({"smoke"})).keep);
}

TEST(CliRecords, MemoryAndSkills) {
  // Both commands run without a subcommand, and the empty optional is how that case is told apart.
  // `jobs`, `agents`, `pr`, `rust` and `config` require one.
  EXPECT_FALSE(command_as<MemoryArgs>(ok({"memory"})).command.has_value());
  EXPECT_FALSE(command_as<SkillsArgs>(ok({"skills"})).command.has_value());

  // Takes the words after `memory`, by value so that the name can be put in front of them.
  const auto memory = [](std::vector<std::string> args) {
    args.insert(args.begin(), "memory");
    // The nested command is returned by value because the parsed record is a temporary. value_or()
    // avoids dereferencing an empty optional if the line held no subcommand.
    return command_as<MemoryArgs>(ok(args)).command.value_or(MemoryCommands{}).value;
  };
  EXPECT_TRUE(std::holds_alternative<MemoryCommands::List>(memory({"list"})));
  const auto remember = std::get<MemoryCommands::Remember>(memory({"remember", "Team", "prefers tabs"}));
  // The target keeps its capital letter: it is free text here, not a name matched against a fixed
  // set.
  EXPECT_EQ(remember.target, "Team");
  EXPECT_EQ(remember.content, "prefers tabs");
  const auto forget = std::get<MemoryCommands::Forget>(memory({"forget", "user", "tabs"}));
  EXPECT_EQ(forget.substring, "tabs");
  // Without the option the limit is 10. The next two lines put it before and after the query, and
  // zero is accepted as a value of its own.
  EXPECT_EQ(std::get<MemoryCommands::Search>(memory({"search", "q"})).limit, 10u);
  EXPECT_EQ(std::get<MemoryCommands::Search>(memory({"search", "--limit", "3", "q"})).limit, 3u);
  EXPECT_EQ(std::get<MemoryCommands::Search>(memory({"search", "q", "--limit", "0"})).limit, 0u);
  EXPECT_TRUE(std::holds_alternative<MemoryCommands::Pending>(memory({"pending"})));
  // The argument is one word of the list, so the space inside it does not split the id.
  EXPECT_EQ(std::get<MemoryCommands::Apply>(memory({"apply", "sug 1"})).id, "sug 1");
  EXPECT_EQ(std::get<MemoryCommands::Reject>(memory({"reject", "s2"})).id, "s2");

  // The same helper for `skills`, with the same reasons for taking the words and returning the
  // variant by value.
  const auto skills = [](std::vector<std::string> args) {
    args.insert(args.begin(), "skills");
    return command_as<SkillsArgs>(ok(args)).command.value_or(SkillsCommands{}).value;
  };
  EXPECT_TRUE(std::holds_alternative<SkillsCommands::Marketplace>(skills({"marketplace"})));
  EXPECT_EQ(std::get<SkillsCommands::Install>(skills({"install", "rust-verifier"})).id, "rust-verifier");
  EXPECT_EQ(std::get<SkillsCommands::Show>(skills({"show", "x"})).id, "x");
  // The option may stand before, between or after the two positional words. Those are assigned by
  // their order among themselves, "id" first and "body" second, whatever stands between them.
  for (const auto& args : std::vector<std::vector<std::string>>{{"new", "--description", "d", "id", "body"},
                                                                {"new", "id", "--description", "d", "body"},
                                                                {"new", "id", "body", "--description=d"}}) {
    const auto made = std::get<SkillsCommands::New>(skills(args));
    EXPECT_EQ(made.id, "id");
    EXPECT_EQ(made.description, "d");
    EXPECT_EQ(made.content, "body");
  }
  // An omitted description stays absent and does not become an empty text.
  EXPECT_FALSE(std::get<SkillsCommands::New>(skills({"new", "id", "body"})).description.has_value());
}

TEST(CliRecords, JobsAgentsDaemonPr) {
  // For `jobs`, `agents` and `pr` the nested command is a plain member and not an optional,
  // because the parser refuses a line without one.
  EXPECT_TRUE(
      std::holds_alternative<JobsCommands::List>(command_as<JobsArgs>(ok({"jobs", "list"})).command.value));
  EXPECT_EQ(
      std::get<JobsCommands::Tail>(command_as<JobsArgs>(ok({"jobs", "tail", "run_1"})).command.value).id,
      "run_1");
  EXPECT_EQ(
      std::get<JobsCommands::Cancel>(command_as<JobsArgs>(ok({"jobs", "cancel", "j"})).command.value).id,
      "j");
  // Cancel exists under both `jobs` and `agents` as separate types, so the parent command decides
  // which record is produced.
  EXPECT_EQ(
      std::get<AgentsCommands::Cancel>(command_as<AgentsArgs>(ok({"agents", "cancel", "j"})).command.value)
          .id,
      "j");
  // The id of undo may be left out, unlike the id of merge, whose absence is a usage error.
  EXPECT_FALSE(std::get<AgentsCommands::Undo>(command_as<AgentsArgs>(ok({"agents", "undo"})).command.value)
                   .id.has_value());
  EXPECT_EQ(
      std::get<AgentsCommands::Undo>(command_as<AgentsArgs>(ok({"agents", "undo", "m1"})).command.value).id,
      "m1");

  const auto daemon = command_as<DaemonArgs>(ok({"daemon"}));
  EXPECT_EQ(daemon.host, "127.0.0.1");
  EXPECT_EQ(daemon.port, 8765);
  EXPECT_TRUE(daemon.allowed_origins.empty());
  // An absent nested command means that the daemon itself is to run; the case below with `status`
  // has one.
  EXPECT_FALSE(daemon.command.has_value());
  // The options stand before `status` because they belong to `daemon`; after it they would be
  // refused.
  const auto status =
      command_as<DaemonArgs>(ok({"daemon", "--port", "9000", "--host", "0.0.0.0", "--allowed-origin",
                                 "http://a,b", "--allowed-origin", "http://c", "status"}));
  EXPECT_EQ(status.port, 9000);
  EXPECT_EQ(status.host, "0.0.0.0");
  // Origins are collected by repeating the option. The comma in the first one is kept, so two
  // options give exactly two entries.
  EXPECT_EQ(status.allowed_origins, (std::vector<std::string>{"http://a,b", "http://c"}));
  EXPECT_TRUE(status.command.has_value());

  EXPECT_FALSE(std::get<PrCommands::Package>(command_as<PrArgs>(ok({"pr", "package"})).command.value).commit);
  EXPECT_TRUE(
      std::get<PrCommands::Package>(command_as<PrArgs>(ok({"pr", "package", "--commit"})).command.value)
          .commit);
}

TEST(CliRecords, Rust) {
  // Audit with nothing given, so the checks below list its defaults. The copy is taken while the
  // temporary record is still there.
  const auto audit =
      std::get<RustCommands::Audit>(command_as<RustArgs>(ok({"rust", "audit"})).command.value).args;
  EXPECT_FALSE(audit.staged);
  EXPECT_FALSE(audit.base.has_value());
  EXPECT_TRUE(audit.checks.empty());
  EXPECT_EQ(audit.model_policy, "auto");
  EXPECT_EQ(audit.repo_visibility, "private");
  // A single check covers four switches; when it fails, the message does not say which one was on.
  EXPECT_FALSE(audit.require_lockfile || audit.locked || audit.json || audit.apply);
  EXPECT_EQ(audit.node_trust_policy, "any_capable");
  EXPECT_EQ(audit.cargo_cache_policy, "isolated");

  const auto repair =
      std::get<RustCommands::Repair>(
          command_as<RustArgs>(ok({"rust", "repair", "--staged", "--json", "--base", "main", "--checks",
                                   "fmt,cargo_test", "--checks", "clippy", "--model-policy", "whatever",
                                   "--node-trust-policy", "", "--repo-visibility", "public"}))
              .command.value)
          .args;
  EXPECT_TRUE(repair.staged);
  EXPECT_TRUE(repair.json);
  EXPECT_EQ(repair.base, "main");
  // --checks splits its value at commas and may also be repeated. "fmt,cargo_test" gives two
  // entries and "clippy" is added after them, so the order written is kept.
  EXPECT_EQ(repair.checks, (std::vector<std::string>{"fmt", "cargo_test", "clippy"}));
  // The model policy and the node trust policy take whatever text is given, even an empty one,
  // while the repository visibility must be one of two names.
  EXPECT_EQ(repair.model_policy, "whatever");
  EXPECT_EQ(repair.node_trust_policy, "");
  EXPECT_EQ(repair.repo_visibility, "public");

  const auto comma = std::get<RustCommands::Audit>(
                         command_as<RustArgs>(ok({"rust", "audit", "--checks", ","})).command.value)
                         .args;
  // A comma with nothing around it gives two empty entries: the split keeps empty parts, so code
  // that uses the list has to expect them.
  EXPECT_EQ(comma.checks, (std::vector<std::string>{"", ""}));
  const auto doubled =
      std::get<RustCommands::Audit>(
          command_as<RustArgs>(ok({"rust", "audit", "--checks", "fmt,,clippy"})).command.value)
          .args;
  // The doubled comma gives an empty entry in the middle, and the parts around it keep their
  // positions.
  EXPECT_EQ(doubled.checks, (std::vector<std::string>{"fmt", "", "clippy"}));

  const auto ci =
      std::get<RustCommands::CiDiagnose>(
          command_as<RustArgs>(ok({"rust", "ci-diagnose", "--command", "", "--log", "ci.log"})).command.value)
          .args;
  // An empty command is accepted because it is text; an empty --log would be refused because it is
  // a path.
  EXPECT_EQ(ci.command, "");
  EXPECT_EQ(ci.log, "ci.log");
  EXPECT_EQ(ci.repo_visibility, "private");
  EXPECT_EQ(ci.model_policy, "auto");
  EXPECT_FALSE(ci.propose_patch || ci.json || ci.apply);
}

TEST(CliRecords, AlternativeIndexFollowsTheTableOrder) {
  // The shortest accepted line for each subcommand, in the order of the variant's alternatives; a
  // few need an argument or a nested command to parse at all. The order is the point of the test,
  // so a new subcommand must be entered at its own position.
  const std::vector<std::vector<std::string>> lines = {
      {"run", "p"},      {"agents", "list"}, {"map"},    {"debug"},
      {"pr", "package"}, {"rust", "audit"},  {"trust"},  {"models"},
      {"status"},        {"sessions"},       {"prune"},  {"learn"},
      {"verify"},        {"audit"},          {"memory"}, {"skills"},
      {"daemon"},        {"jobs", "list"},   {"smoke"},  {"resume", "s"},
      {"doctor"},        {"config", "init"}, {"export"}, {"transcript", "--session", "s"},
      {"import", "f"}};
  // Both counts are fixed so that a subcommand added to the names but not to this list, or the
  // reverse, is noticed before the loop.
  ASSERT_EQ(lines.size(), 25u);
  ASSERT_EQ(Commands::names().size(), 25u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i].front());
    const Cli cli = ok(lines[i]);
    ASSERT_TRUE(cli.command.has_value());
    // The position in the variant must equal the position in the list. With `run` at 0 and
    // `agents` at 1, swapping two alternatives fails here even though the names still match.
    EXPECT_EQ(cli.command->value.index(), i);
    EXPECT_EQ(cli.command->name(), lines[i].front());
    EXPECT_TRUE(Commands::is_known_subcommand(lines[i].front()));
  }
  // Help is answered by the parser but is not one of the alternatives; "init" exists only below
  // `config`, and names are compared with their case.
  EXPECT_FALSE(Commands::is_known_subcommand("help"));
  EXPECT_FALSE(Commands::is_known_subcommand("init"));
  EXPECT_FALSE(Commands::is_known_subcommand("Run"));
}

// ----------------------------------------------------------------------------
// Reader errors (only reachable when matches do not come from this definition)

TEST(CliReaders, ReportTheirFixedTexts) {
  // Runs one reader and returns the text of its error. It also checks that the error carries an
  // ArgumentReadError, so another error with the same wording would not pass. The final text makes
  // a missing error show up as an ordinary mismatch.
  const auto message_of = [](auto&& read) -> std::string {
    try {
      read();
    } catch (const Error& e) {
      EXPECT_NE(e.find<ArgumentReadError>(), nullptr);
      return e.what();
    }
    return "<no error>";
  };
  // Holds neither values nor a subcommand, and is used again below for the rust reader, which
  // reports the same text.
  Matches empty;
  EXPECT_EQ(message_of([&] { Commands::from_matches(empty); }),
            "a subcommand is required but one was not provided");
  Matches unknown;
  unknown.start_subcommand("bogus");
  EXPECT_EQ(message_of([&] { Commands::from_matches(unknown); }), "the subcommand 'bogus' wasn't recognized");
  // The subcommand is named but no values are stored for it. The reader stops at `detach`, which
  // shows that even a switch must be present in the matches and is not taken as off when missing.
  Matches bare_run;
  bare_run.start_subcommand("run");
  EXPECT_EQ(message_of([&] { Commands::from_matches(bare_run); }),
            "the following required argument was not provided: detach");
  // No subcommand is started here, because DaemonArgs reads its values from the level it is given.
  Matches bare_daemon;
  EXPECT_EQ(message_of([&] { DaemonArgs::from_matches(bare_daemon); }),
            "the following required argument was not provided: host");
  // The nested readers use the same wording as the top-level one for a name they do not know.
  Matches config;
  config.start_subcommand("other");
  EXPECT_EQ(message_of([&] { ConfigCommands::from_matches(config); }),
            "the subcommand 'other' wasn't recognized");
  EXPECT_EQ(message_of([&] { RustCommands::from_matches(empty); }),
            "a subcommand is required but one was not provided");
}

// ----------------------------------------------------------------------------
// Help and version

std::string help_of(const std::vector<std::string>& args, const Env& env = {}) {
  // Help and version are successful exits: status 0, text on standard output and nothing on
  // standard error. A failure is recorded and the text returned all the same, so the caller's
  // comparison still runs.
  const Outcome o = parse_line(args, env);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  return o.out;
}

TEST(CliHelp, VersionPrintsNameAndNumber) {
  EXPECT_EQ(help_of({"--version"}), "kelvane 0.1.0\n");
  EXPECT_EQ(help_of({"-V"}), "kelvane 0.1.0\n");
  // The version flag still works after a global option at the top level; after a subcommand it is
  // an unknown option.
  EXPECT_EQ(help_of({"--model", "m", "--version"}), "kelvane 0.1.0\n");
  // The program answers a leading version flag before building the parser.
  EXPECT_EQ(version_text(), help_of({"--version"}));
}

TEST(CliHelp, TopLevelListsSubcommandsInOrderAndNamesEveryVariable) {
  const std::string help = help_of({"--help"});
  EXPECT_TRUE(help.starts_with(
      "First-party coding client for the Kelvanet API\n\nUsage: kelvane [OPTIONS] [COMMAND]\n"));
  // Each search starts where the last name was found, so a name listed out of order is not found
  // and the test stops there.
  std::size_t at = 0;
  for (std::string_view name : Commands::names()) {
    // The line feed, the two blanks and the trailing blank tie the match to the start of a list
    // entry, so the same word within a description is not taken for the entry.
    const std::size_t found = help.find("\n  " + std::string(name) + " ", at);
    ASSERT_NE(found, std::string::npos) << name;
    at = found;
  }
  // Searched from the last subcommand on, so `help` has to come after the others.
  EXPECT_NE(help.find("\n  help ", at), std::string::npos);
  for (const char* var :
       {"KELVANE_API_BASE_URL", "KELVANE_API_KEY", "KELVANE_MODEL", "KELVANE_SAFETY_MODE",
        "KELVANE_REASONING_MODE", "KELVANE_INTERACTION_MODE", "KELVANE_BUSY_INPUT_MODE", "KELVANE_THEME"}) {
    EXPECT_NE(help.find("[env: " + std::string(var) + "]"), std::string::npos) << var;
  }
  EXPECT_NE(help.find("[possible values: standard, rlm_auto, rlm_force]"), std::string::npos);
  // Aliases are accepted on the command line but are not shown among the possible values.
  EXPECT_EQ(help.find("rlm-auto"), std::string::npos);
  // The blanks are part of what is checked. The descriptions start twelve columns after the start
  // of a name: the ten letters of `transcript`, the longest name, plus two.
  EXPECT_NE(
      help.find(
          "export      Export all kelvane state (memory, skills, artifacts, repo profiles) to a JSON file"),
      std::string::npos);
  EXPECT_NE(help.find("transcript  Export a session transcript as markdown"), std::string::npos);
  EXPECT_NE(help.find("import      Import kelvane state from a previously exported JSON file"),
            std::string::npos);
  EXPECT_EQ(help_of({"-h"}), help);
  EXPECT_EQ(help_of({"help"}), help);
}

TEST(CliHelp, ConfigInitShowsVariablesDefaultsAndCanonicalNamesOnly) {
  const std::string help = help_of({"config", "init", "--help"});
  // Two of these defaults are the caller's own shell and base URL, so the page must be built from
  // the values passed to the parser.
  for (const char* part : {"[env: KELVANE_DAEMON_TOKEN]", "[env: KELVANE_API_KEY]", "[default: rlm_auto]",
                           "[default: keep_going]", "[default: local_curated]", "[default: 131072]",
                           "[default: 120]", "[default: 8765]", "[default: 127.0.0.1]", "[default: slate]",
                           "[default: /bin/test-shell]", "[default: https://api.kelvanet.test/v1]",
                           "--parallel-tool-calls ", "--force ", "Usage: kelvane config init [OPTIONS]\n"}) {
    EXPECT_NE(help.find(part), std::string::npos) << part;
  }
  for (const char* alias : {"rlm-auto", "rlm-force", "keep-going", "local-curated"}) {
    EXPECT_EQ(help.find(alias), std::string::npos) << alias;
  }
  // Theme names in table order.
  EXPECT_NE(help.find("default, slate, mono, daylight, warm_lightmode"), std::string::npos);
  // Flags show no default.
  EXPECT_EQ(help.find("[default: true]"), std::string::npos);
  // A switch that is on when nothing is given, such as --parallel-tool-calls, also shows no
  // default.
  EXPECT_EQ(help.find("[default: false]"), std::string::npos);
}

TEST(CliHelp, SubcommandPagesShowTheirOwnTextsVariablesAndDefaults) {
  EXPECT_TRUE(
      help_of({"export", "--help"})
          .starts_with(
              "Export all kelvane state (memory, skills, artifacts, repo profiles) to a JSON file\n"));
  EXPECT_TRUE(help_of({"transcript", "--help"}).starts_with("Export a session transcript as markdown\n"));
  EXPECT_TRUE(
      help_of({"import", "-h"}).starts_with("Import kelvane state from a previously exported JSON file\n"));
  const std::string doctor = help_of({"doctor", "--help"});
  // The last part shows that a subcommand's page lists the global options as well, under a heading
  // of their own.
  for (const char* part : {"[env: KELVANE_SMOKE_STATUS_PATH]", "[env: KELVANE_SMOKE_STALE_HOURS]",
                           "[env: KELVANE_SKIP_SMOKE_GATING]", "[default: 168]", "Global options:"}) {
    EXPECT_NE(doctor.find(part), std::string::npos) << part;
  }
  const std::string daemon = help_of({"daemon", "--help"});
  // The dots after the placeholder mark an option that may be repeated.
  EXPECT_NE(daemon.find("--allowed-origin <ALLOWED_ORIGINS>..."), std::string::npos);
  EXPECT_NE(daemon.find("[default: 8765]"), std::string::npos);
  EXPECT_NE(help_of({"prune", "--help"}).find("[default: 30]"), std::string::npos);
  EXPECT_NE(help_of({"memory", "search", "--help"}).find("[default: 10]"), std::string::npos);
  const std::string audit = help_of({"rust", "audit", "--help"});
  EXPECT_NE(audit.find("[possible values: public, private]"), std::string::npos);
  EXPECT_NE(audit.find("[default: any_capable]"), std::string::npos);
  // A page's own --session (transcript) replaces the global one in its listing.
  const std::string transcript = help_of({"transcript", "--help"});
  EXPECT_EQ(transcript.find("Continue this saved session"), std::string::npos);
}

TEST(CliHelp, SecretsNeverAppearEvenWhenSet) {
  // Covers a global option, an option that only config init has and an alias read after parsing.
  // The three values share one word, so a single search finds a leak of any of them.
  const Env env = {{"KELVANE_API_KEY", "sk-live-SECRET-1"},
                   {"KELVANE_DAEMON_TOKEN", "tok-SECRET-2"},
                   {"KELVANET_API_KEY", "sk-alias-SECRET-3"}};
  // Mixes help pages, help printed for a command that lacks its subcommand and usage errors, since
  // each of these builds its text along its own route.
  const std::vector<std::vector<std::string>> lines = {{"--help"},
                                                       {"config", "init", "--help"},
                                                       {"run", "--help"},
                                                       {"help", "config", "init"},
                                                       {"config"},
                                                       {"jobs"},
                                                       {"--bogus"},
                                                       {"config", "init", "--bogus"},
                                                       {"run"}};
  for (const auto& line : lines) {
    SCOPED_TRACE(line.front());
    const Outcome o = parse_line(line, env);
    for (const char* secret : {"SECRET"}) {
      // Both streams are searched because help goes to standard output and errors to standard
      // error.
      EXPECT_EQ(o.out.find(secret), std::string::npos);
      EXPECT_EQ(o.err.find(secret), std::string::npos);
    }
  }
}

TEST(CliHelp, CommandsThatNeedASubcommandPrintHelpAndExitTwoWhenAlone) {
  for (const char* name : {"config", "jobs", "agents", "pr", "rust"}) {
    SCOPED_TRACE(name);
    // Standing alone, such a command gives the same page as --help, but on standard error and with
    // status 2, so a script can tell it from help that was asked for.
    const Outcome alone = parse_line({name});
    EXPECT_EQ(alone.status, 2);
    EXPECT_EQ(alone.out, "");
    EXPECT_EQ(alone.err, help_of({name, "--help"}));
    EXPECT_NE(alone.err.find("Commands:"), std::string::npos);
    // Global options before the name do not count as words after it.
    EXPECT_EQ(parse_line({"--model", "m", name}).status, 2);
    EXPECT_EQ(parse_line({"--model", "m", name}).err, alone.err);
  }
  // memory, skills and daemon run without one.
  EXPECT_TRUE(parse_line({"memory"}).cli.has_value());
  EXPECT_TRUE(parse_line({"skills"}).cli.has_value());
  EXPECT_TRUE(parse_line({"daemon"}).cli.has_value());
}

TEST(CliHelp, HelpSubcommandAtEveryLevelWithSubcommands) {
  struct Case {
    // Both lines must print the same page. help_of() also checks for each that the exit is
    // successful.
    std::vector<std::string> help;
    std::vector<std::string> same_as;
  };
  const Case cases[] = {
      {{"help", "run"}, {"run", "--help"}},
      {{"help", "memory", "search"}, {"memory", "search", "--help"}},
      {{"memory", "help"}, {"memory", "--help"}},
      {{"memory", "help", "search"}, {"memory", "search", "--help"}},
      {{"skills", "help", "new"}, {"skills", "new", "--help"}},
      {{"jobs", "help", "tail"}, {"jobs", "tail", "--help"}},
      {{"agents", "help"}, {"agents", "--help"}},
      {{"daemon", "help", "status"}, {"daemon", "status", "--help"}},
      {{"pr", "help", "package"}, {"pr", "package", "--help"}},
      {{"rust", "help", "ci-diagnose"}, {"rust", "ci-diagnose", "--help"}},
      {{"config", "help"}, {"config", "--help"}},
      {{"config", "help", "init"}, {"config", "init", "--help"}},
      {{"help", "config", "init"}, {"config", "init", "--help"}},
  };
  for (const auto& c : cases) {
    // Names the last word of the help line; rows that end in "help" itself share a trace.
    SCOPED_TRACE(c.help.back());
    EXPECT_EQ(help_of(c.help), help_of(c.same_as));
  }
  // Help has a page of its own, which `help --help` and `help -h` print too. With a command in
  // between, as in `help run --help`, the page of that command is shown instead.
  EXPECT_NE(help_of({"help", "help"}).find("Usage: kelvane help [COMMAND]..."), std::string::npos);
  EXPECT_EQ(help_of({"help", "--help"}), help_of({"help", "help"}));
  EXPECT_EQ(help_of({"help", "-h"}), help_of({"help", "help"}));
  EXPECT_EQ(help_of({"help", "run", "--help"}), help_of({"run", "--help"}));
  EXPECT_EQ(help_of({"memory", "help", "--help"}), help_of({"memory", "help", "help"}));
  // An unknown name is an error at the level where help was asked for, and it does not fall back
  // to the page of `memory`.
  const Outcome bad = parse_line({"memory", "help", "remove"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("unrecognized subcommand 'remove'"), std::string::npos);
}

TEST(CliHelp, HelpWinsOverABrokenVariable) {
  // Without --help the same variable is a usage error. Help must stay reachable then, so that the
  // user can look up the accepted values.
  const Outcome o = parse_line({"--help"}, {{"KELVANE_SAFETY_MODE", "reckless"}});
  EXPECT_EQ(o.status, 0);
}

// ----------------------------------------------------------------------------
// Service-prefixed aliases

TEST(CliAliases, FillOnlyWhatIsStillAbsent) {
  // The three expected values are the top-level overrides after the alias pass. nullopt means
  // still absent, which differs from an empty string.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Env env;
    std::optional<std::string> model;
    std::optional<std::string> api_key;
    std::optional<std::string> api_base_url;
  };
  // An option wins over the product's own variable, and that wins over the alias. What counts is
  // whether a value was given, so an empty option or variable also keeps the alias out. The alias
  // is trimmed: "  m1 \t" becomes "m1", and the non-breaking space counts as blank. An alias that
  // is blank or not UTF-8 is ignored, whereas an option whose value is not UTF-8 is a usage error.
  const Case cases[] = {
      {"model alias trimmed", {}, {{"KELVANET_MODEL", "  m1 \t"}}, "m1", std::nullopt, std::nullopt},
      {"option wins", {"--model", "m2"}, {{"KELVANET_MODEL", "m1"}}, "m2", std::nullopt, std::nullopt},
      {"product variable wins",
       {},
       {{"KELVANE_MODEL", "m3"}, {"KELVANET_MODEL", "m1"}},
       "m3",
       std::nullopt,
       std::nullopt},
      {"empty product variable wins",
       {},
       {{"KELVANE_MODEL", ""}, {"KELVANET_MODEL", "m1"}},
       "",
       std::nullopt,
       std::nullopt},
      {"empty option wins", {"--model="}, {{"KELVANET_MODEL", "m1"}}, "", std::nullopt, std::nullopt},
      {"key alias", {"run", "p"}, {{"KELVANET_API_KEY", "k"}}, std::nullopt, "k", std::nullopt},
      {"empty key alias", {}, {{"KELVANET_API_KEY", ""}}, std::nullopt, std::nullopt, std::nullopt},
      {"blank key alias",
       {},
       {{"KELVANET_API_KEY", " \t\n\u00a0"}},
       std::nullopt,
       std::nullopt,
       std::nullopt},
      {"key alias not UTF-8", {}, {{"KELVANET_API_KEY", "k\xff"}}, std::nullopt, std::nullopt, std::nullopt},
      {"base URL alias",
       {},
       {{"KELVANET_API_BASE_URL", "\u00a0http://alt/\u00a0"}},
       std::nullopt,
       std::nullopt,
       "http://alt/"},
      {"base URL option wins",
       {"--api-base-url", "http://cli"},
       {{"KELVANET_API_BASE_URL", "http://alt"}},
       std::nullopt,
       std::nullopt,
       "http://cli"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Not const, since the next call changes the record in place.
    Cli cli = ok(c.args, c.env);
    // A separate step after parsing that uses the same environment. The default base URL is passed
    // along so that a URL still equal to it can be told from one that was chosen.
    cli.apply_environment_aliases(environment_from(c.env), kDefaults.api_base_url);
    EXPECT_EQ(cli.overrides.model, c.model);
    EXPECT_EQ(cli.overrides.api_key, c.api_key);
    EXPECT_EQ(cli.overrides.api_base_url, c.api_base_url);
  }
}

TEST(CliAliases, ConfigInitFieldsAndTheDefaultBaseUrl) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Env env;
    // Not optional, because config init has a base URL even when nothing was given.
    std::string api_base_url;
    std::optional<std::string> model;
    std::optional<std::string> api_key;
  };
  const std::string dflt = kDefaults.api_base_url;
  const Case cases[] = {
      {"alias replaces the default",
       {"config", "init"},
       {{"KELVANET_API_BASE_URL", " http://alt "}},
       "http://alt",
       std::nullopt,
       std::nullopt},
      {"alias replaces the default written as an option",
       {"config", "init", "--api-base-url", dflt},
       {{"KELVANET_API_BASE_URL", "http://alt"}},
       "http://alt",
       std::nullopt,
       std::nullopt},
      {"other option stays",
       {"config", "init", "--api-base-url", "http://mine"},
       {{"KELVANET_API_BASE_URL", "http://alt"}},
       "http://mine",
       std::nullopt,
       std::nullopt},
      {"product variable stays",
       {"config", "init"},
       {{"KELVANE_API_BASE_URL", "http://prod"}, {"KELVANET_API_BASE_URL", "http://alt"}},
       "http://prod",
       std::nullopt,
       std::nullopt},
      {"blank alias keeps the default",
       {"config", "init"},
       {{"KELVANET_API_BASE_URL", "  "}},
       dflt,
       std::nullopt,
       std::nullopt},
      {"model and key aliases",
       {"config", "init"},
       {{"KELVANET_MODEL", "m1"}, {"KELVANET_API_KEY", " k "}},
       dflt,
       "m1",
       "k"},
      {"model option wins",
       {"config", "init", "--model", "m2"},
       {{"KELVANET_MODEL", "m1"}},
       dflt,
       "m2",
       std::nullopt},
      {"global model before config wins",
       {"--model", "m0", "config", "init"},
       {{"KELVANET_MODEL", "m1"}},
       dflt,
       "m0",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cli cli = ok(c.args, c.env);
    cli.apply_environment_aliases(environment_from(c.env), kDefaults.api_base_url);
    // Taken after the alias pass and valid as long as `cli` is; it refers to the settings inside
    // that record.
    const config::FileConfig& init = init_of(cli);
    EXPECT_EQ(init.api_base_url, c.api_base_url);
    EXPECT_EQ(init.model, c.model);
    EXPECT_EQ(init.api_key, c.api_key);
    // The alias pass must fill the top-level overrides and the init settings alike, otherwise
    // later code would see two different models.
    EXPECT_EQ(cli.overrides.model, c.model);
  }
}

TEST(CliAliases, CleanEnvValue) {
  // The four values are one with inner and outer blanks, an empty one, one holding just an em
  // space and one that is a cut-off UTF-8 sequence.
  const EnvLookup env = environment_from({{"A", " x y "}, {"B", ""}, {"C", "\u2003"}, {"D", "\xc3"}});
  // Trimming works on the ends alone, so the blank between the two letters stays.
  EXPECT_EQ(clean_env_value_from(env, "A"), "x y");
  // Empty, blank, malformed and unset names all come back as absent, so a caller has one case to
  // handle and does not get an empty string.
  EXPECT_FALSE(clean_env_value_from(env, "B").has_value());
  EXPECT_FALSE(clean_env_value_from(env, "C").has_value());
  EXPECT_FALSE(clean_env_value_from(env, "D").has_value());
  EXPECT_FALSE(clean_env_value_from(env, "UNSET").has_value());
}

}  // namespace
}  // namespace kelvane::cli
