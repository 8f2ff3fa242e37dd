/*
 * Pins the text forms of the mode enumerations and the theme name: config names, defaults, command
 * line aliases, help and diagnostic texts. Config text goes through parse_mode, which throws an
 * Error on an unknown name, while command line text goes through from_cli_text, which returns an
 * empty optional and also knows a few hyphenated aliases. The two template helpers turn names and
 * failures into plain values that can be compared.
 */
#include "config/modes.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "theme/theme_name.hpp"

namespace kelvane::config {
namespace {

// Copies the name table into a vector so that order and count are compared at once.
template <class E>
std::vector<std::string_view> names() {
  const auto& n = enums::EnumNames<E>::names;
  return {n.begin(), n.end()};
}

// E cannot be deduced from the text, so each call names the enumeration.
template <class E>
std::string parse_error(std::string_view text) {
  try {
    parse_mode<E>(text);
  } catch (const Error& e) {
    return e.full_text();
  }
  return "(no error)";
}

// The order is visible to users: the unknown variant messages below list the names in it.
TEST(Modes, NamesInDeclarationOrder) {
  using V = std::vector<std::string_view>;
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(names<SafetyMode>(), (V{"autonomous", "guarded"}));
  EXPECT_EQ(names<LspIndexing>(), (V{"off", "auto"}));
  EXPECT_EQ(names<BusyInputMode>(), (V{"queue", "interrupt"}));
  EXPECT_EQ(names<ReasoningMode>(), (V{"standard", "rlm_auto", "rlm_force"}));
  EXPECT_EQ(names<WorkspaceGuard>(), (V{"strict", "off"}));
  EXPECT_EQ(names<InteractionMode>(), (V{"plan", "apply", "review"}));
  EXPECT_EQ(names<SkillsMarketplace>(), (V{"off", "local_curated"}));
  EXPECT_EQ(names<VerificationPolicy>(), (V{"keep_going"}));
  EXPECT_EQ(names<theme::ThemeName>(), (V{"default", "slate", "mono", "daylight", "warm_lightmode"}));
}

// A default need not come first in its enumeration: rlm_auto is second of three, and the default
// theme is slate and not the one named default.
TEST(Modes, DefaultsAreTheDocumentedValues) {
  EXPECT_EQ(enums::to_string(kDefaultSafetyMode), "autonomous");
  EXPECT_EQ(enums::to_string(kDefaultLspIndexing), "auto");
  EXPECT_EQ(enums::to_string(kDefaultBusyInputMode), "queue");
  EXPECT_EQ(enums::to_string(kDefaultReasoningMode), "rlm_auto");
  EXPECT_EQ(enums::to_string(kDefaultWorkspaceGuard), "strict");
  EXPECT_EQ(enums::to_string(kDefaultInteractionMode), "apply");
  EXPECT_EQ(enums::to_string(kDefaultSkillsMarketplace), "local_curated");
  EXPECT_EQ(enums::to_string(kDefaultVerificationPolicy), "keep_going");
  EXPECT_EQ(enums::to_string(theme::kDefaultThemeName), "slate");
}

TEST(Modes, TextReadingIsExactWithTheUnknownVariantMessage) {
  EXPECT_EQ(parse_mode<SafetyMode>("guarded"), SafetyMode::Guarded);
  EXPECT_EQ(parse_mode<theme::ThemeName>("warm_lightmode"), theme::ThemeName::WarmLightmode);
  struct Case {
    std::string got;
    std::string want;
  };
  // Nothing is trimmed or case-folded, so " apply" and "Guarded" both fail. The list of names
  // takes three shapes: one name stands alone, two are joined by "or", and three or more follow
  // "one of".
  const Case cases[] = {
      {parse_error<SafetyMode>("Guarded"), "unknown variant `Guarded`, expected `autonomous` or `guarded`"},
      {parse_error<ReasoningMode>("rlm-auto"),
       "unknown variant `rlm-auto`, expected one of `standard`, `rlm_auto`, `rlm_force`"},
      {parse_error<InteractionMode>(" apply"),
       "unknown variant ` apply`, expected one of `plan`, `apply`, `review`"},
      {parse_error<WorkspaceGuard>(""), "unknown variant ``, expected `strict` or `off`"},
      {parse_error<VerificationPolicy>("keep-going"), "unknown variant `keep-going`, expected `keep_going`"},
      {parse_error<SkillsMarketplace>("local-curated"),
       "unknown variant `local-curated`, expected `off` or `local_curated`"},
      {parse_error<theme::ThemeName>("Slate"),
       "unknown variant `Slate`, expected one of `default`, `slate`, `mono`, `daylight`, `warm_lightmode`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Modes, CommandLineAcceptsNamesAndTheFourAliasesOnly) {
  EXPECT_EQ(from_cli_text<ReasoningMode>("rlm-auto"), ReasoningMode::RlmAuto);
  EXPECT_EQ(from_cli_text<ReasoningMode>("rlm_auto"), ReasoningMode::RlmAuto);
  EXPECT_EQ(from_cli_text<ReasoningMode>("rlm-force"), ReasoningMode::RlmForce);
  EXPECT_EQ(from_cli_text<SkillsMarketplace>("local-curated"), SkillsMarketplace::LocalCurated);
  EXPECT_EQ(from_cli_text<VerificationPolicy>("keep-going"), VerificationPolicy::KeepGoing);
  EXPECT_EQ(from_cli_text<SafetyMode>("guarded"), SafetyMode::Guarded);

  // Case matters here too, and a hyphen is accepted only where an alias exists, so warm-lightmode
  // is rejected while local-curated is accepted.
  EXPECT_EQ(from_cli_text<SkillsMarketplace>("Local-Curated"), std::nullopt);
  EXPECT_EQ(from_cli_text<VerificationPolicy>("KEEP_GOING"), std::nullopt);
  EXPECT_EQ(from_cli_text<SafetyMode>("Guarded"), std::nullopt);
  EXPECT_EQ(from_cli_text<SafetyMode>(""), std::nullopt);
  EXPECT_EQ(from_cli_text<ReasoningMode>(""), std::nullopt);
  EXPECT_EQ(from_cli_text<theme::ThemeName>("warm-lightmode"), std::nullopt);

  // An empty alias means that there is none. Standard has an empty one, yet the empty text above
  // gives no ReasoningMode, so an empty alias must not be matched against the input.
  EXPECT_EQ(cli_alias(ReasoningMode::Standard), "");
  EXPECT_EQ(cli_alias(ReasoningMode::RlmForce), "rlm-force");
  EXPECT_EQ(cli_alias(SafetyMode::Guarded), "");
  EXPECT_EQ(cli_alias(VerificationPolicy::KeepGoing), "keep-going");
}

TEST(Modes, HelpTextsAndDiagnosticForms) {
  EXPECT_EQ(help_text(SafetyMode::Autonomous), "approve automatically");
  EXPECT_EQ(help_text(SafetyMode::Guarded), "ask before sensitive tools");
  EXPECT_EQ(help_text(ReasoningMode::Standard), "no recursive reasoning");
  EXPECT_EQ(help_text(ReasoningMode::RlmAuto), "escalate when justified");
  EXPECT_EQ(help_text(ReasoningMode::RlmForce), "always use recursive reasoning");
  EXPECT_EQ(help_text(BusyInputMode::Queue), "queue prompts while a turn is running");
  EXPECT_EQ(help_text(BusyInputMode::Interrupt), "request cancel and run the new prompt next");
  // Diagnostic names are the spelling of the enumerators; parse_mode does not accept "Guarded".
  EXPECT_EQ(diagnostic_name(SafetyMode::Autonomous), "Autonomous");
  EXPECT_EQ(diagnostic_name(SafetyMode::Guarded), "Guarded");
}

}  // namespace
}  // namespace kelvane::config
