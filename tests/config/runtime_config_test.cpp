/*
 * Tests how command line overrides, the config file, session metadata and built-in values combine
 * into the running configuration. resolve_settings records the source of each setting,
 * resolve_runtime_inputs needs an API key but lets the model stay unset, and
 * resolve_runtime_config needs both. finalize_runtime_config joins the inputs with a model chosen
 * later. Settings are passed in as plain structs, while the shell default reads SHELL, so tests
 * that check its value set that variable first.
 */
#include "config/runtime_config.hpp"

#include <gtest/gtest.h>

#include "config/settings_table.hpp"
#include "error/error.hpp"
#include "support/scoped_env.hpp"

namespace kelvane::config {
namespace {

using kelvane::testing::ScopedEnv;

// Built from a fixed home, so the expected paths do not depend on the user running the tests.
const AppPaths kPaths = app_paths_from({"/home/u", std::nullopt, std::nullopt});

// A null pointer stands for a value that is not given; building a std::string from it would be
// undefined.
std::optional<std::string> text(const char* s) {
  if (s == nullptr) return std::nullopt;
  return std::string(s);
}

// Mind the order at the calls: session("s1", "u1") has model s1 and URL u1.
std::optional<SessionSettings> session(const char* model, const char* base_url) {
  return SessionSettings{.model = model, .api_base_url = base_url};
}

// Gives the name of the missing setting that f reports. Another error comes back with a prefix and
// its text, so a failed comparison shows what happened. The path and the message are checked here,
// so the callers compare just the field.
std::string missing_field(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    const auto* marker = e.find<MissingSettingError>();
    if (marker == nullptr) return "(other error) " + e.full_text();
    EXPECT_EQ(marker->config_path, kPaths.config_file);
    EXPECT_EQ(e.full_text(), marker->message());
    return marker->field;
  }
  return "(no error)";
}

TEST(SettingTable, EverySettingTheCommonRuleResolvesHasABuiltInValue) {
  for_each_setting([](const auto& row) {
    // Rows without a resolved member are outside the common rule and may lack a built-in value.
    if (row.resolved != nullptr) {
      EXPECT_NE(row.built_in, nullptr) << row.key;
    }
  });
}

TEST(CleanSetting, TrimsUnicodeWhiteSpaceAndTreatsBlankAsUnset) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // Only the ends are trimmed: "x y" keeps its inner space while U+00A0, U+3000 and U+2029 around
  // it go. Text made up of white space alone, such as U+0085 followed by U+200A, becomes unset
  // rather than empty.
  const Case cases[] = {
      {"m1", "m1"},       {"  m1\t\n", "m1"},          {"\u00a0\u3000x y\u2029", "x y"},
      {"", std::nullopt}, {" \r\n\v\f", std::nullopt}, {"\u0085\u200a", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(clean_setting(c.in), c.out);
  }
  EXPECT_EQ(clean_optional_setting(std::nullopt), std::nullopt);
}

TEST(MissingSetting, TextNamesTheFieldAndTheConfigFile) {
  const Error e = missing_value_error("model", "/home/u/.config/kelvane/config.toml");
  EXPECT_EQ(e.full_text(),
            "missing required setting 'model'; provide it via CLI flags, environment variables, or "
            "/home/u/.config/kelvane/config.toml");
  ASSERT_NE(e.find<MissingSettingError>(), nullptr);
  EXPECT_EQ(e.find<MissingSettingError>()->field, "model");
}

TEST(ResolveRuntime, BaseUrlModelAndKeyPrecedence) {
  struct Case {
    const char* what;
    const char* override_value;
    const char* file_value;
    std::optional<SessionSettings> session;
    std::optional<std::string> base_url;  // expected
    std::optional<std::string> model;     // expected
  };
  const std::string builtin = default_api_base_url();
  // In each row the same text serves as both URL and model, which shows that the two rank
  // differently. For the model a session beats the file; for the URL the file beats the session.
  // So with f1 in the file and s1 in the session, the URL is f1 and the model s1. With nothing
  // given, the URL falls back to the built-in value and the model stays unset.
  const Case cases[] = {
      {"override beats all, trimmed", " v1 ", "f1", session("s1", "s1"), "v1", "v1"},
      {"blank override falls through", "   ", "f1", std::nullopt, "f1", "f1"},
      {"session model beats file; file url beats session", nullptr, "f1", session("s1", "s1"), "f1", "s1"},
      {"blank file url gives the session's", nullptr, " ", session("s1", "s1"), "s1", "s1"},
      {"blank session model gives the file's", nullptr, "f1", session(" ", " "), "f1", "f1"},
      {"nothing anywhere", nullptr, nullptr, session("", ""), builtin, std::nullopt},
      {"no session", nullptr, nullptr, std::nullopt, builtin, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const RuntimeConfigInputs got = resolve_runtime_inputs(
        kPaths, FileConfig{.api_base_url = text(c.file_value), .api_key = "k", .model = text(c.file_value)},
        RuntimeOverrides{.api_base_url = text(c.override_value), .model = text(c.override_value)}, c.session);
    EXPECT_EQ(got.settings.api_base_url, c.base_url);
    EXPECT_EQ(got.model, c.model);
  }

  // The key follows the same rule for blanks: " cli " is trimmed and wins, while an empty override
  // lets the file's key through, trimmed as well.
  EXPECT_EQ(resolve_runtime_inputs(kPaths, {.api_key = "file"}, {.api_key = " cli "}, std::nullopt)
                .settings.api_key,
            "cli");
  EXPECT_EQ(
      resolve_runtime_inputs(kPaths, {.api_key = " file\n"}, {.api_key = ""}, std::nullopt).settings.api_key,
      "file");
}

TEST(ResolveRuntime, RecordsWhereEachSettingCameFrom) {
  using S = SettingSource;
  struct Case {
    const char* what;
    FileConfig file;
    RuntimeOverrides overrides;
    std::optional<SessionSettings> session;
    S base_url, key, model, theme, shell, token;
  };
  // Unset and BuiltIn differ: key, model and daemon token have no built-in value, so they end as
  // Unset. The shell counts as BuiltIn even when its default comes from SHELL. In the last case
  // the blank file texts give way to the session, and the blank key override leaves the key Unset.
  const Case cases[] = {
      {"nothing anywhere",
       {},
       {},
       std::nullopt,
       S::BuiltIn,
       S::Unset,
       S::Unset,
       S::BuiltIn,
       S::BuiltIn,
       S::Unset},
      {"the file",
       {.api_base_url = "u",
        .api_key = "k",
        .model = "m",
        .shell = "/bin/fish",
        .daemon_token = "t",
        .theme = theme::ThemeName::Mono},
       {},
       std::nullopt,
       S::ConfigFile,
       S::ConfigFile,
       S::ConfigFile,
       S::ConfigFile,
       S::ConfigFile,
       S::ConfigFile},
      {"the command line over the file",
       {.api_base_url = "u", .api_key = "k", .model = "m", .theme = theme::ThemeName::Mono},
       {.api_base_url = "v", .api_key = "j", .model = "n", .theme = theme::ThemeName::Daylight},
       session("s", "s"),
       S::CommandLine,
       S::CommandLine,
       S::CommandLine,
       S::CommandLine,
       S::BuiltIn,
       S::Unset},
      {"a session below the file's base URL and above its model",
       {.api_base_url = "u", .model = "m"},
       {},
       session("s", "s"),
       S::ConfigFile,
       S::Unset,
       S::SessionMetadata,
       S::BuiltIn,
       S::BuiltIn,
       S::Unset},
      {"blank texts count as not given",
       {.api_base_url = " ", .model = " "},
       {.api_key = "\t"},
       session("s", "s"),
       S::SessionMetadata,
       S::Unset,
       S::SessionMetadata,
       S::BuiltIn,
       S::BuiltIn,
       S::Unset},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // resolve_settings is used because it accepts a missing key, which several of the cases have.
    const SettingSources got = resolve_settings(kPaths, c.file, c.overrides, c.session).sources;
    EXPECT_EQ(got.of(&FileConfig::api_base_url), c.base_url);
    EXPECT_EQ(got.of(&FileConfig::api_key), c.key);
    EXPECT_EQ(got.of(&FileConfig::model), c.model);
    EXPECT_EQ(got.of(&FileConfig::theme), c.theme);
    EXPECT_EQ(got.of(&FileConfig::shell), c.shell);
    EXPECT_EQ(got.of(&FileConfig::daemon_token), c.token);
  }
}

TEST(ResolveRuntime, MissingKeyIsReportedBeforeMissingModel) {
  struct Case {
    const char* what;
    FileConfig file;
    RuntimeOverrides overrides;
    std::optional<SessionSettings> session;
    std::string field;
  };
  // A session supplies a model and a URL, so it cannot stand in for the key. With both missing the
  // key is named, and the model is reported only once a key is there.
  const Case cases[] = {
      {"nothing at all", {}, {}, std::nullopt, "api_key"},
      {"blank file key", {.api_key = "  ", .model = "m"}, {}, std::nullopt, "api_key"},
      {"a session supplies no key", {}, {}, session("s1", "u1"), "api_key"},
      {"key but no model", {.api_key = "k"}, {}, std::nullopt, "model"},
      {"blank model everywhere", {.api_key = "k", .model = " "}, {.model = "\t"}, session("", ""), "model"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(missing_field([&] { resolve_runtime_config(kPaths, c.file, c.overrides, c.session); }),
              c.field);
  }
  // The inputs step stops for a missing key but not for a missing model, which the caller can
  // still supply to finalize_runtime_config.
  EXPECT_EQ(missing_field([&] { resolve_runtime_inputs(kPaths, {}, {}, std::nullopt); }), "api_key");
  EXPECT_EQ(resolve_runtime_inputs(kPaths, {.api_key = "k"}, {}, std::nullopt).model, std::nullopt);
}

TEST(ResolveRuntime, AnEmptyFileGivesTheBuiltInValues) {
  // The built-in shell is read from SHELL, so it is fixed here to make the result the same on each
  // machine.
  ScopedEnv shell("SHELL", "/bin/bash");
  const RuntimeConfig c = resolve_runtime_config(kPaths, {.api_key = "k", .model = "m"}, {}, std::nullopt);
  EXPECT_EQ(c.api_base_url, default_api_base_url());
  EXPECT_EQ(c.shell, "/bin/bash");
  EXPECT_EQ(c.workspace_guard, WorkspaceGuard::Strict);
  EXPECT_EQ(c.command_timeout_secs, 120u);
  EXPECT_EQ(c.max_tool_output_bytes, 131072u);
  EXPECT_EQ(c.safety_mode, SafetyMode::Autonomous);
  EXPECT_EQ(c.reasoning_mode, ReasoningMode::RlmAuto);
  EXPECT_EQ(c.interaction_mode, InteractionMode::Apply);
  EXPECT_EQ(c.busy_input_mode, BusyInputMode::Queue);
  EXPECT_EQ(c.memory_user_char_limit, 1500u);
  EXPECT_EQ(c.memory_agent_char_limit, 2500u);
  EXPECT_EQ(c.daemon_host, "127.0.0.1");
  EXPECT_EQ(c.daemon_port, 8765);
  EXPECT_EQ(c.daemon_token, std::nullopt);
  EXPECT_EQ(c.theme, theme::ThemeName::Slate);
  EXPECT_EQ(c.parallel_agent_limit, 3u);
  EXPECT_EQ(c.request_max_tokens, 16384u);
  EXPECT_EQ(c.context_limit_tokens, 128000u);
  EXPECT_TRUE(c.parallel_tool_calls);
  EXPECT_TRUE(c.auto_merge_safe);
  EXPECT_EQ(c.lsp_indexing, LspIndexing::Auto);
  EXPECT_EQ(c.skills_marketplace, SkillsMarketplace::LocalCurated);
  EXPECT_EQ(c.paths, kPaths);
}

TEST(ResolveRuntime, FileValuesAreUsedAndOverridesBeatTheFiveModes) {
  // Zero is a value like others: command_timeout_secs and daemon_port stay 0 and do not fall back
  // to 120 and 8765. parallel_agent_limit is left out, as it is clamped and has its own test.
  FileConfig file{.api_key = "k",
                  .model = "m",
                  .shell = "  /bin/fish ",
                  .workspace_guard = WorkspaceGuard::Off,
                  .command_timeout_secs = 0,
                  .max_tool_output_bytes = 7,
                  .safety_mode = SafetyMode::Guarded,
                  .reasoning_mode = ReasoningMode::Standard,
                  .interaction_mode = InteractionMode::Plan,
                  .busy_input_mode = BusyInputMode::Interrupt,
                  .memory_user_char_limit = 1,
                  .memory_agent_char_limit = 2,
                  .daemon_host = " 0.0.0.0 ",
                  .daemon_port = 0,
                  .daemon_token = " tok ",
                  .daemon_allowed_origins = std::vector<std::string>{"https://x.test"},
                  .theme = theme::ThemeName::Mono,
                  .parallel_tool_calls = false,
                  .auto_merge_safe = false,
                  .verification_policy = VerificationPolicy::KeepGoing,
                  .lsp_indexing = LspIndexing::Off,
                  .skills_marketplace = SkillsMarketplace::Off};

  const RuntimeConfig from_file = resolve_runtime_config(kPaths, file, {}, std::nullopt);
  // Shell, host and token from the file keep their outer white space, unlike the URL, the key and
  // the model, which are trimmed.
  EXPECT_EQ(from_file.shell, "  /bin/fish ") << "taken as written";
  EXPECT_EQ(from_file.daemon_host, " 0.0.0.0 ");
  EXPECT_EQ(from_file.daemon_token, " tok ");
  EXPECT_EQ(from_file.workspace_guard, WorkspaceGuard::Off);
  EXPECT_EQ(from_file.command_timeout_secs, 0u);
  EXPECT_EQ(from_file.max_tool_output_bytes, 7u);
  EXPECT_EQ(from_file.memory_user_char_limit, 1u);
  EXPECT_EQ(from_file.memory_agent_char_limit, 2u);
  EXPECT_EQ(from_file.daemon_port, 0);
  EXPECT_FALSE(from_file.parallel_tool_calls);
  EXPECT_FALSE(from_file.auto_merge_safe);
  EXPECT_EQ(from_file.lsp_indexing, LspIndexing::Off);
  EXPECT_EQ(from_file.skills_marketplace, SkillsMarketplace::Off);
  EXPECT_EQ(from_file.safety_mode, SafetyMode::Guarded);
  EXPECT_EQ(from_file.reasoning_mode, ReasoningMode::Standard);
  EXPECT_EQ(from_file.interaction_mode, InteractionMode::Plan);
  EXPECT_EQ(from_file.busy_input_mode, BusyInputMode::Interrupt);
  EXPECT_EQ(from_file.theme, theme::ThemeName::Mono);

  // The same file, now with the five modes overridden. Autonomous and Queue are also the built-in
  // values, so an override equal to the default must still beat the file.
  const RuntimeConfig overridden = resolve_runtime_config(kPaths, file,
                                                          {.safety_mode = SafetyMode::Autonomous,
                                                           .reasoning_mode = ReasoningMode::RlmForce,
                                                           .interaction_mode = InteractionMode::Review,
                                                           .busy_input_mode = BusyInputMode::Queue,
                                                           .theme = theme::ThemeName::Daylight},
                                                          std::nullopt);
  EXPECT_EQ(overridden.safety_mode, SafetyMode::Autonomous);
  EXPECT_EQ(overridden.reasoning_mode, ReasoningMode::RlmForce);
  EXPECT_EQ(overridden.interaction_mode, InteractionMode::Review);
  EXPECT_EQ(overridden.busy_input_mode, BusyInputMode::Queue);
  EXPECT_EQ(overridden.theme, theme::ThemeName::Daylight);
}

TEST(ResolveRuntime, ParallelAgentLimitIsClampedToOneThroughEight) {
  struct Case {
    std::optional<std::uint64_t> file;
    std::uint64_t want;
  };
  // Values from the file are held to 1 through 8: 0 becomes 1 and 9 becomes 8. UINT64_MAX must
  // give 8 as well; narrowed to a signed type before the clamp it would turn into -1 and give 1.
  // Unset takes the built-in 3.
  const Case cases[] = {{0, 1}, {1, 1}, {5, 5}, {8, 8}, {9, 8}, {UINT64_MAX, 8}, {std::nullopt, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.value_or(12345));
    const auto got =
        resolve_runtime_inputs(kPaths, {.api_key = "k", .parallel_agent_limit = c.file}, {}, std::nullopt);
    EXPECT_EQ(got.settings.parallel_agent_limit, c.want);
  }
}

// The model passed in wins over the one already in the inputs; key and paths are carried over.
TEST(ResolveRuntime, FinalizeTakesTheGivenModel) {
  RuntimeConfigInputs inputs =
      resolve_runtime_inputs(kPaths, {.api_key = "k", .model = "a"}, {}, std::nullopt);
  const RuntimeConfig c = finalize_runtime_config(inputs, "b");
  EXPECT_EQ(c.model, "b");
  EXPECT_EQ(c.api_key, "k");
  EXPECT_EQ(c.paths, kPaths);
}

TEST(DefaultShell, TrimmedShellElseZshWhenPresentElseSh) {
  // Worked out at run time, since whether zsh is installed differs between machines.
  const std::string fallback = std::filesystem::exists("/bin/zsh") ? "/bin/zsh" : "/bin/sh";
  struct Case {
    std::optional<std::string> env;
    std::string want;
  };
  // Blank, invalid UTF-8 and unset take the fallback; a usable value is trimmed, so "
  // /usr/bin/fish\n" becomes "/usr/bin/fish".
  const Case cases[] = {
      {"/bin/bash", "/bin/bash"}, {"  /usr/bin/fish\n", "/usr/bin/fish"}, {"", fallback},
      {"   ", fallback},          {std::string("/bin/\xff"), fallback},   {std::nullopt, fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("(unset)"));
    ScopedEnv shell("SHELL", c.env);
    EXPECT_EQ(default_shell(), c.want);
  }
}

TEST(Defaults, BuiltInTexts) {
  EXPECT_EQ(kDefaultDaemonHost, "127.0.0.1");
  // Checks the shape of the URL and not its text: https in front, and no slash at the end.
  const std::string url = default_api_base_url();
  EXPECT_EQ(url.rfind("https://", 0), 0u);
  EXPECT_NE(url.back(), '/');
}

}  // namespace
}  // namespace kelvane::config
