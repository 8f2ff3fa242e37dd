/*
 * Tests the TOML config file, from parsing and writing its text up to loading, creating and
 * updating it on disk. Text cases go through parse_file_config and file_config_to_toml alone; disk
 * cases build an AppPaths inside a TempDir and then check the error chain, the bytes left in the
 * file or its mode. A key that is absent stays distinct from one set to zero or to an empty list.
 * An update loads the present file, replaces the credentials and writes the whole file again, so a
 * failure at either step must leave the old content in place.
 */
#include "config/file_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/runtime_config.hpp"
#include "error/error.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::config {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::read_text;
using kelvane::testing::TempDir;
using kelvane::testing::write_text;

// The XDG values are left out so that the config directory lands in the temporary home, whatever
// the environment holds. Nothing is created on disk.
AppPaths paths_in(const TempDir& dir) {
  return app_paths_from({dir.path().string(), std::nullopt, std::nullopt});
}

AppPaths paths_with_file(const TempDir& dir, const std::string& text) {
  AppPaths p = paths_in(dir);
  stdfs::create_directories(p.config_dir);
  write_text(p.config_file, text);
  return p;
}

// Turns the outcome into text so that a table can compare it; input that parses gives "(no
// error)", which matches no expected message.
std::string parse_error(const std::string& text) {
  try {
    parse_file_config(text);
  } catch (const Error& e) {
    return e.full_text();
  }
  return "(no error)";
}

// Every key set, as the writer must lay it out.
FileConfig full_config() {
  return FileConfig{
      .api_base_url = "https://example.test/api",
      .api_key = "sk-123",
      .model = "m1",
      .shell = "/bin/bash",
      .workspace_guard = WorkspaceGuard::Off,
      .command_timeout_secs = 60,
      .max_tool_output_bytes = 1000,
      .safety_mode = SafetyMode::Guarded,
      .reasoning_mode = ReasoningMode::RlmForce,
      .interaction_mode = InteractionMode::Review,
      .busy_input_mode = BusyInputMode::Interrupt,
      .memory_user_char_limit = 10,
      .memory_agent_char_limit = 20,
      .daemon_host = "0.0.0.0",
      .daemon_port = 65535,
      .daemon_token = "tok",
      .daemon_allowed_origins = std::vector<std::string>{"https://a.test", "https://b.test"},
      .theme = theme::ThemeName::WarmLightmode,
      .parallel_agent_limit = 5,
      .parallel_tool_calls = false,
      .auto_merge_safe = true,
      .verification_policy = VerificationPolicy::KeepGoing,
      .lsp_indexing = LspIndexing::Off,
      .skills_marketplace = SkillsMarketplace::LocalCurated,
  };
}

// The bytes expected for full_config(), in the same key order, so both must change together when a
// key is added. The two origins take a line each with a trailing comma, while a single one stays
// on the key's line.
constexpr const char* kFullToml =
    "api_base_url = \"https://example.test/api\"\n"
    "api_key = \"sk-123\"\n"
    "model = \"m1\"\n"
    "shell = \"/bin/bash\"\n"
    "workspace_guard = \"off\"\n"
    "command_timeout_secs = 60\n"
    "max_tool_output_bytes = 1000\n"
    "safety_mode = \"guarded\"\n"
    "reasoning_mode = \"rlm_force\"\n"
    "interaction_mode = \"review\"\n"
    "busy_input_mode = \"interrupt\"\n"
    "memory_user_char_limit = 10\n"
    "memory_agent_char_limit = 20\n"
    "daemon_host = \"0.0.0.0\"\n"
    "daemon_port = 65535\n"
    "daemon_token = \"tok\"\n"
    "daemon_allowed_origins = [\n"
    "    \"https://a.test\",\n"
    "    \"https://b.test\",\n"
    "]\n"
    "theme = \"warm_lightmode\"\n"
    "parallel_agent_limit = 5\n"
    "parallel_tool_calls = false\n"
    "auto_merge_safe = true\n"
    "verification_policy = \"keep_going\"\n"
    "lsp_indexing = \"off\"\n"
    "skills_marketplace = \"local_curated\"\n";

TEST(FileConfigToml, WritesEveryKeyInTableOrder) {
  EXPECT_EQ(file_config_to_toml(full_config()), kFullToml);
  EXPECT_EQ(parse_file_config(kFullToml), full_config());
}

TEST(FileConfigToml, WritesOnlyPresentKeysAndShortArraysOnOneLine) {
  struct Case {
    FileConfig config;
    std::string toml;
  };
  const Case cases[] = {
      {FileConfig{}, ""},
      {FileConfig{.model = "m"}, "model = \"m\"\n"},
      {FileConfig{.daemon_allowed_origins = std::vector<std::string>{"https://a.test"}},
       "daemon_allowed_origins = [\"https://a.test\"]\n"},
      {FileConfig{.daemon_allowed_origins = std::vector<std::string>{}}, "daemon_allowed_origins = []\n"},
      {FileConfig{.api_key = "a\"b\\c\nd\te\x01\x7f\u00e9"},
       "api_key = \"a\\\"b\\\\c\\nd\\te\\u0001\\u007F\u00e9\"\n"},
      {FileConfig{.command_timeout_secs = 0, .daemon_port = 0},
       "command_timeout_secs = 0\ndaemon_port = 0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    EXPECT_EQ(file_config_to_toml(c.config), c.toml);
    EXPECT_EQ(parse_file_config(c.toml), c.config);
  }
}

TEST(FileConfigToml, EveryEnumerationValueRoundTrips) {
  // Goes through the text form, so a value whose written name the reader does not accept throws
  // here.
  auto round_trip = [](const FileConfig& c) { return parse_file_config(file_config_to_toml(c)); };
  for (auto v : {SafetyMode::Autonomous, SafetyMode::Guarded}) {
    EXPECT_EQ(round_trip({.safety_mode = v}).safety_mode, v);
  }
  for (auto v : {ReasoningMode::Standard, ReasoningMode::RlmAuto, ReasoningMode::RlmForce}) {
    EXPECT_EQ(round_trip({.reasoning_mode = v}).reasoning_mode, v);
  }
  for (auto v : {InteractionMode::Plan, InteractionMode::Apply, InteractionMode::Review}) {
    EXPECT_EQ(round_trip({.interaction_mode = v}).interaction_mode, v);
  }
  for (auto v : {BusyInputMode::Queue, BusyInputMode::Interrupt}) {
    EXPECT_EQ(round_trip({.busy_input_mode = v}).busy_input_mode, v);
  }
  for (auto v : {WorkspaceGuard::Strict, WorkspaceGuard::Off}) {
    EXPECT_EQ(round_trip({.workspace_guard = v}).workspace_guard, v);
  }
  for (auto v : {LspIndexing::Off, LspIndexing::Auto}) {
    EXPECT_EQ(round_trip({.lsp_indexing = v}).lsp_indexing, v);
  }
  for (auto v : {SkillsMarketplace::Off, SkillsMarketplace::LocalCurated}) {
    EXPECT_EQ(round_trip({.skills_marketplace = v}).skills_marketplace, v);
  }
  EXPECT_EQ(round_trip({.verification_policy = VerificationPolicy::KeepGoing}).verification_policy,
            VerificationPolicy::KeepGoing);
  for (auto v : {theme::ThemeName::Default, theme::ThemeName::Slate, theme::ThemeName::Mono,
                 theme::ThemeName::Daylight, theme::ThemeName::WarmLightmode}) {
    EXPECT_EQ(round_trip({.theme = v}).theme, v);
  }
}

TEST(FileConfigToml, ReadsTheOneEntryTableFormsAndSkipsUnknownKeys) {
  // An enumeration may also be a table with one entry whose key is the variant and whose value is
  // empty, as {} or []; the [interaction_mode] header gives the same shape. Model with a capital
  // is an unknown key and is skipped like extra_number and [extra]. Plain keys must come before
  // the first header, since TOML puts what follows a header into that table.
  const FileConfig c = parse_file_config(
      "safety_mode = { guarded = {} }\n"
      "reasoning_mode = { rlm_force = [] }\n"
      "Model = \"not a key\"\n"
      "extra_number = -5\n"
      "model = \"m\"\n"
      "[extra]\n"
      "nested = { a = [1, 2] }\n"
      "[interaction_mode]\n"
      "plan = {}\n");
  EXPECT_EQ(c, (FileConfig{.model = "m",
                           .safety_mode = SafetyMode::Guarded,
                           .reasoning_mode = ReasoningMode::RlmForce,
                           .interaction_mode = InteractionMode::Plan}));
  EXPECT_EQ(parse_file_config(""), FileConfig{});
  EXPECT_EQ(parse_file_config("# only a comment\n"), FileConfig{});
}

TEST(FileConfigToml, BadValuesNameTheKeyAndPosition) {
  struct Case {
    std::string toml;
    std::string error;
  };
  const Case cases[] = {
      {"daemon_port = 70000",
       "key `daemon_port` at line 1, column 15: invalid value: integer `70000`, expected u16"},
      {"command_timeout_secs = -1",
       "key `command_timeout_secs` at line 1, column 24: invalid value: integer `-1`, expected u64"},
      {"api_key = 5", "key `api_key` at line 1, column 11: invalid type: integer `5`, expected a string"},
      {"parallel_tool_calls = \"yes\"",
       "key `parallel_tool_calls` at line 1, column 23: invalid type: string \"yes\", expected a boolean"},
      {"max_tool_output_bytes = 1.5",
       "key `max_tool_output_bytes` at line 1, column 25: invalid type: floating point `1.5`, expected u64"},
      {"daemon_allowed_origins = \"x\"",
       "key `daemon_allowed_origins` at line 1, column 26: invalid type: string \"x\", expected a sequence"},
      {"daemon_allowed_origins = [\"a\", 1]",
       "key `daemon_allowed_origins` at line 1, column 26: invalid type: integer `1`, expected a string"},
      {"safety_mode = \"Guarded\"",
       "key `safety_mode` at line 1, column 15: unknown variant `Guarded`, expected `autonomous` or "
       "`guarded`"},
      {"reasoning_mode = \"rlm-auto\"",
       "key `reasoning_mode` at line 1, column 18: unknown variant `rlm-auto`, expected one of `standard`, "
       "`rlm_auto`, `rlm_force`"},
      {"theme = \"Slate\"",
       "key `theme` at line 1, column 9: unknown variant `Slate`, expected one of `default`, `slate`, "
       "`mono`, "
       "`daylight`, `warm_lightmode`"},
      {"workspace_guard = \"\"",
       "key `workspace_guard` at line 1, column 19: unknown variant ``, expected `strict` or `off`"},
      {"safety_mode = 1", "key `safety_mode` at line 1, column 15: wanted string or table"},
      {"safety_mode = [\"guarded\"]", "key `safety_mode` at line 1, column 15: wanted string or table"},
      {"safety_mode = {}",
       "key `safety_mode` at line 1, column 15: wanted exactly 1 element, found 0 elements"},
      {"safety_mode = { guarded = {}, autonomous = {} }",
       "key `safety_mode` at line 1, column 15: wanted exactly 1 element, more than 1 element"},
      {"safety_mode = { Guarded = {} }",
       "key `safety_mode` at line 1, column 15: unknown variant `Guarded`, expected `autonomous` or "
       "`guarded`"},
      {"safety_mode = { guarded = 1 }",
       "key `safety_mode` at line 1, column 15: expected table, found integer"},
      {"safety_mode = { guarded = { a = 1 } }",
       "key `safety_mode` at line 1, column 15: expected empty table"},
      {"model = \"ok\"\nshell = 3\ndaemon_port = -1",
       "key `shell` at line 2, column 9: invalid type: integer `3`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    EXPECT_EQ(parse_error(c.toml), c.error);
  }
}

TEST(FileConfigToml, SyntaxErrorsCarryTheirPosition) {
  // A repeated key, an unclosed string and a missing key name: here the message starts with the
  // position, not with a key as for bad values.
  for (const std::string toml : {"model = \"a\"\nmodel = \"b\"\n", "api_key = \"unterminated\n", "= 1\n"}) {
    SCOPED_TRACE(toml);
    EXPECT_EQ(parse_error(toml).rfind("TOML parse error at line ", 0), 0u) << parse_error(toml);
  }
}

TEST(LoadFileConfig, MissingAndEmptyFilesHaveEveryKeyAbsent) {
  TempDir dir;
  // At this point not even the config directory exists, and that is still not an error.
  EXPECT_EQ(load_file_config(paths_in(dir)), FileConfig{});
  EXPECT_EQ(load_file_config(paths_with_file(dir, "")), FileConfig{});
}

TEST(LoadFileConfig, ReadErrorsAreReportedNotIgnored) {
  TempDir dir;
  const AppPaths p = paths_in(dir);
  struct Case {
    const char* what;
    std::function<void()> setup;
    std::string cause;
  };
  // The lambdas run later, in the loop, after the reset there. The last case makes a path
  // component a plain file, which the system reports as "Not a directory" and not as a missing
  // file, so it must not pass for an absent config.
  const Case cases[] = {
      {"directory in place of the file", [&] { stdfs::create_directories(p.config_file); }, "Is a directory"},
      {"not UTF-8", [&] { write_text(p.config_file, "model = \"\xff\"\n"); },
       "stream did not contain valid UTF-8"},
      {"file where the directory should be", [&] { write_text(p.config_dir, "x"); }, "Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous case left, which may be a directory at the config file's path.
    stdfs::remove_all(dir.path() / ".config");
    stdfs::create_directories(dir.path() / ".config");
    // The last case needs this path free, since it writes a plain file there. The std::string
    // makes the comparison one of text and not of pointers.
    if (c.what != std::string("file where the directory should be")) stdfs::create_directories(p.config_dir);
    c.setup();
    try {
      load_file_config(p);
      // FAIL() records the failure and returns, so it does not end up in the handler below.
      FAIL() << "no error";
    } catch (const Error& e) {
      // Stops before the indexing below if the chain has another length. Entry 0 says what was
      // being done, entry 1 why it failed.
      ASSERT_EQ(e.chain().size(), 2u) << e.full_text();
      EXPECT_EQ(e.chain()[0], "read " + p.config_file.string());
      EXPECT_EQ(e.chain()[1], c.cause);
    }
  }
}

TEST(LoadFileConfig, ParseErrorsNameTheFileAndTheKey) {
  TempDir dir;
  const AppPaths p = paths_with_file(dir, "model = \"m\"\ndaemon_port = 70000\n");
  try {
    load_file_config(p);
    FAIL() << "no error";
  } catch (const Error& e) {
    ASSERT_EQ(e.chain().size(), 2u);
    EXPECT_EQ(e.chain()[0], "parse " + p.config_file.string());
    EXPECT_EQ(e.chain()[1],
              "key `daemon_port` at line 2, column 15: invalid value: integer `70000`, expected u16");
  }
}

// Gives the permission bits alone: the mask drops the file type, so 0100600 becomes 0600. EXPECT
// is used because ASSERT cannot appear in a function that returns a value.
unsigned mode_of(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(WriteFileConfig, CreatesTheDirectoryAndAnOwnerOnlyFile) {
  TempDir dir;
  const AppPaths p = paths_in(dir);
  write_file_config(p, full_config(), false);
  EXPECT_EQ(read_text(p.config_file), kFullToml);
  EXPECT_EQ(mode_of(p.config_file), 0600u);
  EXPECT_EQ(load_file_config(p), full_config());
  // Exactly one entry, so the write may not leave a helper file beside config.toml.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(p.config_dir), stdfs::directory_iterator()), 1);
}

TEST(WriteFileConfig, RefusesToOverwriteWithoutForce) {
  TempDir dir;
  const AppPaths p = paths_with_file(dir, "# mine\nmodel = \"old\"\ntheme = \"mono\"\n");
  try {
    write_file_config(p, FileConfig{.model = "new"}, false);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.full_text(), p.config_file.string() + " already exists; rerun with --force to overwrite");
  }
  EXPECT_EQ(read_text(p.config_file), "# mine\nmodel = \"old\"\ntheme = \"mono\"\n");

  ::chmod(p.config_file.c_str(), 0644);
  // Forced writing replaces the file instead of merging: the old theme and the comment are gone.
  // The file was made 0644 just before, so 0600 below shows that the old mode is not carried over.
  write_file_config(p, FileConfig{.model = "new"}, true);
  EXPECT_EQ(read_text(p.config_file), "model = \"new\"\n");
  EXPECT_EQ(mode_of(p.config_file), 0600u) << "a replaced file that may hold the key is owner-only too";
}

TEST(WriteFileConfig, ReportsCreateAndSerializeFailuresAndWritesNothing) {
  TempDir dir;
  const AppPaths p = paths_in(dir);
  write_text(dir.path() / ".config", "a file, not a directory");
  try {
    write_file_config(p, FileConfig{.model = "m"}, false);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.chain()[0], "create " + p.config_dir.string());
    EXPECT_NE(e.find<OsErrorMarker>(), nullptr);
  }

  // Out of the way again, so that creating the directory no longer fails and the serialize error
  // can show.
  stdfs::remove(dir.path() / ".config");
  try {
    // The byte 0xff cannot occur in UTF-8. The message names the key but does not repeat its
    // value.
    write_file_config(p, FileConfig{.api_key = std::string("bad\xff")}, false);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.full_text(), "serialize config: `api_key` is not valid UTF-8");
  }
  EXPECT_FALSE(stdfs::exists(p.config_file));
}

TEST(UpsertAuthConfig, ReplacesTheCredentialsAndKeepsOtherKeys) {
  TempDir dir;
  const AppPaths p = paths_with_file(
      dir,
      "# comment\napi_base_url = \"https://old.test\"\ntheme = \"mono\"\nunknown = 1\ndaemon_port = 9000\n");
  // No URL is passed, so the default replaces the old one instead of the old one being kept. Key
  // and model are trimmed: "  sk-new \n" becomes "sk-new".
  const FileConfig got = upsert_auth_config(p, std::nullopt, "  sk-new \n", "\tm2");
  const FileConfig want{.api_base_url = default_api_base_url(),
                        .api_key = "sk-new",
                        .model = "m2",
                        .daemon_port = 9000,
                        .theme = theme::ThemeName::Mono};
  EXPECT_EQ(got, want);
  // The file is rebuilt from the FileConfig, so the comment and the unknown key are lost, and
  // daemon_port now precedes theme although the old file had them the other way round.
  EXPECT_EQ(read_text(p.config_file), "api_base_url = \"" + default_api_base_url() +
                                          "\"\napi_key = \"sk-new\"\nmodel = \"m2\"\ndaemon_port = 9000\n"
                                          "theme = \"mono\"\n");
  EXPECT_EQ(mode_of(p.config_file), 0600u);
}

TEST(UpsertAuthConfig, WritesThreeKeysWhenNoFileExists) {
  TempDir dir;
  const AppPaths p = paths_in(dir);
  // Neither the file nor its directory exists yet. A URL that is passed in is trimmed too.
  upsert_auth_config(p, " https://mine.test ", "k", "m");
  EXPECT_EQ(read_text(p.config_file),
            "api_base_url = \"https://mine.test\"\napi_key = \"k\"\nmodel = \"m\"\n");
}

TEST(UpsertAuthConfig, BlankKeyOrModelIsAMissingSettingAndWritesNothing) {
  TempDir dir;
  const AppPaths p = paths_with_file(dir, "model = \"keep\"\n");
  struct Case {
    std::string key;
    std::string model;
    std::string field;
  };
  // When both are blank the key is reported first. U+3000, the ideographic space, counts as blank
  // although it is not ASCII.
  const Case cases[] = {{"  ", "", "api_key"}, {"\u3000", "m", "api_key"}, {"k", " \n", "model"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    try {
      upsert_auth_config(p, std::nullopt, c.key, c.model);
      FAIL() << "no error";
    } catch (const Error& e) {
      ASSERT_NE(e.find<MissingSettingError>(), nullptr);
      EXPECT_EQ(e.find<MissingSettingError>()->field, c.field);
      EXPECT_EQ(e.full_text(), "missing required setting '" + c.field +
                                   "'; provide it via CLI flags, environment variables, or " +
                                   p.config_file.string());
    }
    EXPECT_EQ(read_text(p.config_file), "model = \"keep\"\n");
  }
}

// Valid TOML with an unknown variant stops the update at the load step; going on with an empty
// config would wipe the user's settings.
TEST(UpsertAuthConfig, AMalformedFileIsNotOverwritten) {
  TempDir dir;
  const AppPaths p = paths_with_file(dir, "safety_mode = \"Guarded\"\n");
  try {
    upsert_auth_config(p, std::nullopt, "k", "m");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.chain()[0], "parse " + p.config_file.string());
  }
  EXPECT_EQ(read_text(p.config_file), "safety_mode = \"Guarded\"\n");
}

// A link is refused at the write step, so neither the link nor the file it points to changes. A
// FIFO is refused already at the read step: opening one for reading normally waits for a writer,
// and with none here a plain read would hang the test.
TEST(UpsertAuthConfig, ALinkOrAFifoInPlaceOfTheFileIsRefusedAndLeftAsItWas) {
  TempDir dir;
  const AppPaths p = paths_with_file(dir, "theme = \"mono\"\n");
  const stdfs::path elsewhere = dir.path() / "shared.toml";
  write_text(elsewhere, "model = \"shared\"\n");
  stdfs::remove(p.config_file);
  stdfs::create_symlink(elsewhere, p.config_file);
  try {
    upsert_auth_config(p, std::nullopt, "k", "m");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.chain()[0], "write " + p.config_file.string());
    EXPECT_NE(e.full_text().find("symbolic link"), std::string::npos) << e.full_text();
  }
  // Both ends are checked: replacing the link would fail here, writing through it would fail on
  // the next line.
  EXPECT_TRUE(stdfs::is_symlink(p.config_file));
  EXPECT_EQ(read_text(elsewhere), "model = \"shared\"\n");

  stdfs::remove(p.config_file);
  ASSERT_EQ(::mkfifo(p.config_file.c_str(), 0600), 0);
  try {
    upsert_auth_config(p, std::nullopt, "k", "m");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.chain()[0], "read " + p.config_file.string());
  }
  EXPECT_TRUE(stdfs::is_fifo(p.config_file));
}

}  // namespace
}  // namespace kelvane::config
