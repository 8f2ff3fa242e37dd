/*
 * Turns a composer line into a `SlashCommand` value and supplies the texts and choices that go
 * with it; no command is carried out here. A line is split on whitespace, its first word picks a
 * branch of `parse_known_command`, and that branch builds either a record or an `Invalid` holding
 * the user's message. The words are views into the caller's text, so each payload is copied into a
 * string before it goes into a record. Completion takes another path, through the table lookup and
 * the argument choices, and shares no state with the parser, so a changed command word has to be
 * changed in both.
 */
#include "tui/commands/slash_command.hpp"

#include <fmt/core.h>

#include <exception>

#include "enums/enum_names.hpp"
#include "log/best_effort.hpp"
#include "skills/skills.hpp"
#include "text/words.hpp"

namespace kelvane::tui {
namespace {

using SlashWords = std::vector<std::string_view>;

// The words from `from` on, joined by single spaces; empty when there are
// none, which the commands that read a rest treat as missing.
std::string slash_rest(const SlashWords& words, std::size_t from) {
  std::string out;
  // Spacing as typed is not kept: for `/remember  a   b` and `from` 1 the result is `a b`. A
  // `from` at or past the end skips the loop.
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

// Tells a missing word apart from a present one, so that `/undo` can pass the absence on while
// `/merge` and the `/skill` forms refuse it. The copy lets the result outlive the split line.
std::optional<std::string> slash_word(const SlashWords& words, std::size_t i) {
  if (i < words.size()) return std::string(words[i]);
  return std::nullopt;
}

SlashCommand slash_invalid(std::string message) { return slash::Invalid{std::move(message)}; }

// A command that takes one mode value as its next word.
template <class Mode, class Command>
SlashCommand parse_mode_argument(const SlashWords& words, std::string_view missing,
                                 fmt::format_string<std::string_view> unsupported) {
  if (words.size() < 2) return slash_invalid(std::string(missing));
  // Which spellings count is decided by `enums::from_string`, while the messages at the call sites
  // list them as plain text. A new mode value therefore needs those messages changed as well.
  // Words after this one are not looked at.
  if (const auto mode = enums::from_string<Mode>(words[1])) return Command{*mode};
  return slash_invalid(fmt::format(unsupported, std::string_view(words[1])));
}

// The word after the command doubles as an optional target: `/remember user likes tabs` gives
// target `user` and text `likes tabs`, while `/remember likes tabs` gives target `memory` and the
// whole rest. A text that itself begins with one of the two target words needs the target spelled
// out: `/remember memory user guide` keeps `user guide`.
SlashCommand parse_remember(const SlashWords& words) {
  if (words.size() < 2) {
    return slash_invalid("Missing memory text: use `/remember <text>` or `/remember user <text>`.");
  }
  if (words[1] == "user" || words[1] == "memory") {
    std::string text = slash_rest(words, 2);
    // `/remember user` has two words and so passes the first check; only here does it show that no
    // text follows the target.
    if (text.empty()) return slash_invalid("Missing memory text after target.");
    return slash::Remember{std::string(words[1]), std::move(text)};
  }
  return slash::Remember{"memory", slash_rest(words, 1)};
}

// The subcommand words are tested before anything is taken for a skill id, so `new`, `install` and
// `save-last` are reserved and cannot be shown or invoked as ids through `/skill`. A new
// subcommand reserves its word in the same way.
SlashCommand parse_skill(const SlashWords& words) {
  if (words.size() < 2)
    return slash_invalid("Missing skill id: use `/skill <id>` or `/skill new <id> <content>`.");
  const std::string_view first = words[1];
  if (first == "new") {
    auto id = slash_word(words, 2);
    if (!id) return slash_invalid("Missing skill id: use `/skill new <id> <content>`.");
    std::string content = slash_rest(words, 3);
    if (content.empty()) return slash_invalid("Missing skill content: use `/skill new <id> <content>`.");
    return slash::SkillNew{std::move(*id), std::move(content)};
  }
  if (first == "install") {
    auto id = slash_word(words, 2);
    if (!id) return slash_invalid("Missing curated skill id: use `/skill install <id>`.");
    return slash::SkillInstall{std::move(*id)};
  }
  if (first == "save-last") {
    auto id = slash_word(words, 2);
    if (!id) return slash_invalid("Missing skill id: use `/skill save-last <id>`.");
    return slash::SkillSaveLast{std::move(*id)};
  }
  // The word count alone separates showing from invoking: `/skill tidy` shows `tidy`, and `/skill
  // tidy src only` invokes it with the prompt `src only`. The prompt is therefore not empty in the
  // second case.
  if (words.size() == 2) return slash::SkillShow{std::string(first)};
  return slash::SkillInvoke{std::string(first), slash_rest(words, 2)};
}

// A command read from the rest of the line, refused when that is empty.
template <class Command>
SlashCommand parse_required_rest(const SlashWords& words, std::string_view missing) {
  std::string rest = slash_rest(words, 1);
  if (rest.empty()) return slash_invalid(std::string(missing));
  return Command{std::move(rest)};
}

// Needs at least one word, which `parse_composer_command` checks before calling. An empty result
// means only that the command word is unknown; a known word used wrongly returns an `Invalid` with
// its own message, so the caller's general message does not replace it.
std::optional<SlashCommand> parse_known_command(const SlashWords& words) {
  const std::string_view word = words[0];
  // Whole words are compared, not prefixes, so `/skill` and `/skills` or `/agentic` and `/agents`
  // cannot catch each other and the order of the tests does not matter.
  if (word == "/help" || word == "/h") return slash::Help{};
  if (word == "/clear") return slash::Clear{};
  if (word == "/quit") return slash::Quit{};
  if (word == "/model") return slash::Model{};
  if (word == "/session") return slash::Session{};
  if (word == "/plan") return slash::Interaction{config::InteractionMode::Plan};
  if (word == "/apply") return slash::Interaction{config::InteractionMode::Apply};
  if (word == "/review") return slash::Interaction{config::InteractionMode::Review};
  if (word == "/memory") return slash::Memory{};
  if (word == "/skills") return slash::Skills{};
  if (word == "/learn") return slash::Learn{};
  if (word == "/verify") return slash::Verify{};
  if (word == "/audit") return slash::Audit{};
  if (word == "/agents") return slash::Agents{};
  if (word == "/map") return slash::Map{};
  if (word == "/debug") return slash::Debug{};
  if (word == "/trust") return slash::Trust{};
  if (word == "/safety") {
    return parse_mode_argument<config::SafetyMode, slash::Safety>(
        words, "Missing safety mode argument: use `/safety autonomous` or `/safety guarded`.",
        "Unsupported safety mode `{}`. Expected `autonomous` or `guarded`.");
  }
  if (word == "/reasoning") {
    return parse_mode_argument<config::ReasoningMode, slash::Reasoning>(
        words,
        "Missing reasoning mode argument: use `/reasoning standard`, `/reasoning rlm_auto`, or "
        "`/reasoning rlm_force`.",
        "Unsupported reasoning mode `{}`. Expected `standard`, `rlm_auto`, or `rlm_force`.");
  }
  if (word == "/busy") {
    return parse_mode_argument<config::BusyInputMode, slash::Busy>(
        words, "Missing busy input mode: use `/busy queue` or `/busy interrupt`.",
        "Unsupported busy input mode `{}`. Expected `queue` or `interrupt`.");
  }
  if (word == "/queue") {
    if (words.size() < 2) return slash_invalid("Missing queue command: use `/queue clear`.");
    if (words[1] == "clear") return slash::QueueClear{};
    return slash_invalid(fmt::format("Unsupported queue command `{}`. Expected `/queue clear`.", words[1]));
  }
  if (word == "/pr") {
    // A bare `/pr` means the same as `/pr package`, unlike `/queue`, which insists on its
    // subcommand.
    if (words.size() < 2 || words[1] == "package") return slash::Pr{};
    return slash_invalid(fmt::format("Unknown /pr command `{}`. Try `/pr package`.", words[1]));
  }
  if (word == "/remember") return parse_remember(words);
  if (word == "/forget") {
    return parse_required_rest<slash::Forget>(words, "Missing forget substring: use `/forget <substring>`.");
  }
  if (word == "/search") {
    return parse_required_rest<slash::Search>(words, "Missing search query: use `/search <query>`.");
  }
  if (word == "/agentic") return slash::Agentic{slash_rest(words, 1)};
  if (word == "/merge") {
    auto id = slash_word(words, 1);
    if (!id) return slash_invalid("Missing workstream id: use `/merge <id>`.");
    return slash::Merge{std::move(*id)};
  }
  // A missing id is not an error here: the record then carries an empty optional.
  if (word == "/undo") return slash::Undo{slash_word(words, 1)};
  if (word == "/skill") return parse_skill(words);
  return std::nullopt;
}

// Builds the choices by counting through the enumeration, which works only while the enumerators
// of `Mode` run from 0 without gaps. The choices hold views, so the name and help text of a mode
// must outlive the returned vector.
template <class Mode>
std::vector<SlashArgumentChoice> slash_mode_choices() {
  std::vector<SlashArgumentChoice> out;
  for (std::size_t i = 0; i < enums::count<Mode>(); ++i) {
    const auto mode = static_cast<Mode>(i);
    out.push_back({enums::to_string(mode), config::help_text(mode)});
  }
  return out;
}

// One line of the `/help` text. The command part may hold more than the command word, as `/queue
// clear` does, so these rows cannot be matched one to one with `kSlashCommands`.
struct CommandReferenceItem {
  std::string_view command;
  std::string_view description;
};

// "/agentic" and the workspace commands after it are left out on purpose:
// they work all the same and completion offers them.
constexpr CommandReferenceItem kCommandReferenceItems[] = {
    {"/help", "show this help"},
    {"/clear", "clear composer text"},
    {"/quit", "quit kelvane"},
    {"/model", "open model picker"},
    {"/session", "open session picker"},
    {"/safety", "set safety mode (`autonomous|guarded`)"},
    {"/reasoning", "set reasoning mode (`standard|rlm_auto|rlm_force`)"},
    {"/plan", "switch to read-only planning mode"},
    {"/apply", "switch to normal editing mode"},
    {"/review", "switch to read-only review mode"},
    {"/busy", "set busy mode (`queue|interrupt`)"},
    {"/memory", "show saved memory and pending suggestions"},
    {"/remember", "save memory (`/remember [user|memory] <text>`)"},
    {"/forget", "delete memory containing text"},
    {"/search", "search prior sessions"},
    {"/skills", "list saved skills"},
    {"/skill", "show/create/invoke skills"},
    {"/learn", "refresh repo workflow profile"},
    {"/verify", "run detected verification commands"},
    {"/audit", "summarize this session's audit trail"},
    {"/queue clear", "discard queued prompts"},
};

}  // namespace

// The result points into the constant table, so it stays valid and is not to be freed. An alias
// gives the row of its command: `/h` finds the row named `/help`.
const SlashCommandSpec* find_slash_command(std::string_view word) {
  for (const auto& spec : kSlashCommands) {
    if (spec.name == word) return &spec;
    for (const auto alias : spec.aliases) {
      if (alias == word) return &spec;
    }
  }
  return nullptr;
}

std::vector<SlashArgumentChoice> slash_argument_choices(SlashArgumentKind kind) {
  switch (kind) {
    case SlashArgumentKind::Safety:
      return slash_mode_choices<config::SafetyMode>();
    case SlashArgumentKind::Reasoning:
      return slash_mode_choices<config::ReasoningMode>();
    case SlashArgumentKind::BusyInput:
      return slash_mode_choices<config::BusyInputMode>();
    case SlashArgumentKind::None:
      // Leads to the empty list below. Without a `default` label, a compiler can warn when a new
      // kind is missing from this switch.
      break;
  }
  return {};
}

std::optional<SlashCommand> parse_composer_command(std::string_view text) {
  const SlashWords words = text::split_whitespace(text);
  // The emptiness test has to come first, since a blank line has no `words[0]`.
  if (words.empty() || !words[0].starts_with('/')) return std::nullopt;
  if (auto command = parse_known_command(words)) return command;
  // A word that names a saved skill ends up here too, because the parser does not look at skills;
  // `is_dynamic_skill_invocation` answers that question separately.
  return slash_invalid(fmt::format("Unknown slash command `{}`. Try `/help`.", words[0]));
}

std::string command_reference_text() {
  std::string out = "Commands:";
  for (const auto& item : kCommandReferenceItems) {
    // The width pads but does not cut: `/help` is followed by 12 spaces and `/queue clear`, with
    // 12 characters, by 5. A command of 17 characters or more would run straight into its
    // description.
    out += fmt::format("\n{:17}{}", item.command, item.description);
  }
  return out;
}

bool is_dynamic_skill_invocation(const std::filesystem::path& skills_dir, std::string_view text) {
  const SlashWords words = text::split_whitespace(text);
  // A bare `/` is turned down because stripping the slash would leave no id to look up.
  if (words.empty() || words[0] == "/" || !words[0].starts_with('/')) return false;
  std::string_view id = words[0];
  while (id.starts_with('/')) id.remove_prefix(1);
  // A lookup that throws is logged and answered with false, so a skill that cannot be loaded does
  // not turn a typed line into an exception for the caller.
  try {
    return skills::find_skill(skills_dir, id).has_value();
  } catch (const std::exception&) {
    log::best_effort_failed("kelvane::tui", "load skill named by a slash command");
    return false;
  }
}

}  // namespace kelvane::tui
