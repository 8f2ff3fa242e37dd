#pragma once
// Slash commands of the full-screen interface: the command table that
// completion offers, the values of the three commands that take a mode, the
// parsed form of a composer line that begins with "/", the reference text
// "/help" shows, and the test that lets an unknown command naming a saved
// skill through as a prompt. What each command does lives with the event
// loop. Uses `config` (the mode enumerations) and `skills` (loading a skill).
//
// Parsing is pure and never fails: every malformed command becomes
// `slash::Invalid` carrying the text the user is shown.
//
// A new command: its record in namespace `slash` and in the `SlashCommand`
// variant, a row in `kSlashCommands`, its parsing in `parse_known_command`
// (slash_command.cpp), and a `run_command(LoopContext&, const slash::X&)`
// overload in command_dispatch, knowledge_commands or workspace_commands by
// kind. Tests: tests/tui/commands/.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/modes.hpp"

namespace kelvane::tui {

/// Which values completion can offer after a command word.
enum class SlashArgumentKind : std::uint8_t { Safety, Reasoning, BusyInput, None };

/// One row of the command table.
struct SlashCommandSpec {
  /// The command word, slash included.
  std::string_view name;
  /// Further words meaning the same command.
  std::span<const std::string_view> aliases;
  /// One line of help shown beside the name in completion.
  std::string_view description;
  SlashArgumentKind argument = SlashArgumentKind::None;
};

namespace detail {
inline constexpr std::string_view kHelpAliases[] = {"/h"};
}  // namespace detail

/// The commands completion offers, in the order it offers them. The parser
/// matches command words by itself and does not read this table.
inline constexpr std::array<SlashCommandSpec, 29> kSlashCommands{{
    {"/help", detail::kHelpAliases, "show help", SlashArgumentKind::None},
    {"/clear", {}, "clear composer text", SlashArgumentKind::None},
    {"/quit", {}, "quit kelvane", SlashArgumentKind::None},
    {"/model", {}, "open model picker", SlashArgumentKind::None},
    {"/session", {}, "open session picker", SlashArgumentKind::None},
    {"/safety", {}, "set safety mode", SlashArgumentKind::Safety},
    {"/reasoning", {}, "set reasoning mode", SlashArgumentKind::Reasoning},
    {"/plan", {}, "switch to planning mode", SlashArgumentKind::None},
    {"/apply", {}, "switch to apply mode", SlashArgumentKind::None},
    {"/review", {}, "switch to review mode", SlashArgumentKind::None},
    {"/queue", {}, "manage queued prompts", SlashArgumentKind::None},
    {"/busy", {}, "set busy input mode", SlashArgumentKind::BusyInput},
    {"/memory", {}, "show saved memory and pending suggestions", SlashArgumentKind::None},
    {"/remember", {}, "save a memory entry", SlashArgumentKind::None},
    {"/forget", {}, "forget matching memory", SlashArgumentKind::None},
    {"/search", {}, "search prior sessions", SlashArgumentKind::None},
    {"/skills", {}, "list saved skills", SlashArgumentKind::None},
    {"/skill", {}, "show, create, or invoke a skill", SlashArgumentKind::None},
    {"/learn", {}, "learn repo workflows", SlashArgumentKind::None},
    {"/verify", {}, "run detected verification", SlashArgumentKind::None},
    {"/audit", {}, "summarize session audit trail", SlashArgumentKind::None},
    {"/agentic", {}, "run parallel isolated agents", SlashArgumentKind::None},
    {"/agents", {}, "show workstreams", SlashArgumentKind::None},
    {"/merge", {}, "merge a safe workstream", SlashArgumentKind::None},
    {"/undo", {}, "undo latest or selected agentic merge", SlashArgumentKind::None},
    {"/map", {}, "show codebase map", SlashArgumentKind::None},
    {"/debug", {}, "show latest debug packet", SlashArgumentKind::None},
    {"/pr", {}, "create local PR package", SlashArgumentKind::None},
    {"/trust", {}, "show trust report", SlashArgumentKind::None},
}};

/// The row whose name or one of whose aliases is exactly `word`, if any.
const SlashCommandSpec* find_slash_command(std::string_view word);

/// One value completion offers after a mode command.
struct SlashArgumentChoice {
  std::string_view value;
  std::string_view description;
};

/// The values of `kind` in their order (the mode's declaration order); none
/// for `SlashArgumentKind::None`.
std::vector<SlashArgumentChoice> slash_argument_choices(SlashArgumentKind kind);

/// The parsed commands, one record each; payload texts are owned.
namespace slash {
struct Help {
  bool operator==(const Help&) const = default;
};
struct Clear {
  bool operator==(const Clear&) const = default;
};
struct Quit {
  bool operator==(const Quit&) const = default;
};
struct Model {
  bool operator==(const Model&) const = default;
};
struct Session {
  bool operator==(const Session&) const = default;
};
struct Safety {
  config::SafetyMode mode;
  bool operator==(const Safety&) const = default;
};
struct Reasoning {
  config::ReasoningMode mode;
  bool operator==(const Reasoning&) const = default;
};
/// "/plan", "/apply" and "/review".
struct Interaction {
  config::InteractionMode mode;
  bool operator==(const Interaction&) const = default;
};
struct Busy {
  config::BusyInputMode mode;
  bool operator==(const Busy&) const = default;
};
struct QueueClear {
  bool operator==(const QueueClear&) const = default;
};
struct Memory {
  bool operator==(const Memory&) const = default;
};
struct Remember {
  /// "user" or "memory".
  std::string target;
  std::string text;
  bool operator==(const Remember&) const = default;
};
struct Forget {
  std::string substring;
  bool operator==(const Forget&) const = default;
};
struct Search {
  std::string query;
  bool operator==(const Search&) const = default;
};
struct Skills {
  bool operator==(const Skills&) const = default;
};
struct SkillShow {
  std::string id;
  bool operator==(const SkillShow&) const = default;
};
struct SkillInvoke {
  std::string id;
  std::string prompt;
  bool operator==(const SkillInvoke&) const = default;
};
struct SkillNew {
  std::string id;
  std::string content;
  bool operator==(const SkillNew&) const = default;
};
struct SkillSaveLast {
  std::string id;
  bool operator==(const SkillSaveLast&) const = default;
};
struct SkillInstall {
  std::string id;
  bool operator==(const SkillInstall&) const = default;
};
struct Learn {
  bool operator==(const Learn&) const = default;
};
struct Verify {
  bool operator==(const Verify&) const = default;
};
struct Audit {
  bool operator==(const Audit&) const = default;
};
/// The task may be empty; the command itself refuses that.
struct Agentic {
  std::string task;
  bool operator==(const Agentic&) const = default;
};
struct Agents {
  bool operator==(const Agents&) const = default;
};
struct Merge {
  std::string workstream_id;
  bool operator==(const Merge&) const = default;
};
struct Undo {
  std::optional<std::string> merge_id;
  bool operator==(const Undo&) const = default;
};
struct Map {
  bool operator==(const Map&) const = default;
};
struct Debug {
  bool operator==(const Debug&) const = default;
};
struct Pr {
  bool operator==(const Pr&) const = default;
};
struct Trust {
  bool operator==(const Trust&) const = default;
};
/// An unknown command word, or a known one used wrongly; `message` is what
/// the user is shown.
struct Invalid {
  std::string message;
  bool operator==(const Invalid&) const = default;
};
}  // namespace slash

using SlashCommand =
    std::variant<slash::Help, slash::Clear, slash::Quit, slash::Model, slash::Session, slash::Safety,
                 slash::Reasoning, slash::Interaction, slash::Busy, slash::QueueClear, slash::Memory,
                 slash::Remember, slash::Forget, slash::Search, slash::Skills, slash::SkillShow,
                 slash::SkillInvoke, slash::SkillNew, slash::SkillSaveLast, slash::SkillInstall, slash::Learn,
                 slash::Verify, slash::Audit, slash::Agentic, slash::Agents, slash::Merge, slash::Undo,
                 slash::Map, slash::Debug, slash::Pr, slash::Trust, slash::Invalid>;

/// The command typed in `text` (the composer line, trimmed by the caller).
/// Empty when the line is not a command: it has no words, or its first word
/// does not begin with "/". Command words match exactly, letter case
/// included; words a command does not read are ignored; "rest" arguments are
/// the remaining words joined by single spaces.
std::optional<SlashCommand> parse_composer_command(std::string_view text);

/// Title and status of the entry "/help" adds.
inline constexpr std::string_view kCommandReferenceTitle = "Command reference";
inline constexpr std::string_view kCommandReferenceStatus = "command reference shown";

/// The body of the "/help" entry: "Commands:" and one line per command, the
/// command padded to 17 characters before its description; no final line
/// feed.
std::string command_reference_text();

/// Title and status shown for an `slash::Invalid` line that names no skill
/// (its body is the message).
inline constexpr std::string_view kUnknownSlashCommandTitle = "Unknown slash command";
inline constexpr std::string_view kUnknownSlashCommandStatus = "unknown slash command";

/// True when the first word of `text`, with every leading "/" removed, is the
/// id of a skill that loads from `skills_dir` (the controller's skills
/// directory). False for no words, a bare "/", a first word without a
/// leading "/", or any failure to load, which only means no skill is named.
/// Such a line is sent to the model as typed.
bool is_dynamic_skill_invocation(const std::filesystem::path& skills_dir, std::string_view text);

}  // namespace kelvane::tui
