#include "tui/input/composer_completion.hpp"

#include <algorithm>
#include <system_error>

#include "text/unicode.hpp"
#include "text/words.hpp"
#include "tui/commands/slash_command.hpp"

namespace kelvane::tui {
namespace {

// Command names while the first word is being typed; the values of a mode
// command once its word is complete. Only a text whose very first byte is
// "/" is a command here: a leading blank turns this off.
std::vector<ComposerSuggestion> command_candidates(std::string_view text) {
  std::vector<ComposerSuggestion> out;
  if (!text.starts_with('/')) return out;
  const auto words = text::split_whitespace(text);
  if (words.empty()) return out;
  // Only a typed blank ends the word; a tab or line feed does not.
  const bool ends_with_space = text.ends_with(' ');
  if (words.size() == 1 && !ends_with_space) {
    const std::string_view typed = words[0];
    for (const auto& spec : kSlashCommands) {
      const bool matches = spec.name.starts_with(typed) ||
                           std::any_of(spec.aliases.begin(), spec.aliases.end(),
                                       [&](std::string_view alias) { return alias.starts_with(typed); });
      if (!matches) continue;
      std::string value(spec.name);
      // A command that takes a value completes with the blank before it.
      if (spec.argument != SlashArgumentKind::None) value += ' ';
      out.push_back({std::move(value), std::string(spec.name), std::string(spec.description)});
    }
    return out;
  }
  const SlashCommandSpec* spec = find_slash_command(words[0]);
  if (spec == nullptr || spec->argument == SlashArgumentKind::None || words.size() > 2) return out;
  const std::string_view typed = words.size() == 2 && !ends_with_space ? words[1] : std::string_view{};
  for (const auto& choice : slash_argument_choices(spec->argument)) {
    if (!choice.value.starts_with(typed)) continue;
    out.push_back({std::string(spec->name) + " " + std::string(choice.value), std::string(choice.value),
                   std::string(choice.description)});
  }
  return out;
}

// Byte offset just past the last white-space character of `text`, or 0.
std::size_t end_of_last_whitespace(std::string_view text) {
  std::size_t after = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    if (text::is_unicode_whitespace(text::decode_one(text, pos))) after = pos;
  }
  return after;
}

// Entries of the directory that the last word names, as paths in the same
// form the word was typed in.
std::vector<ComposerSuggestion> path_candidates(std::string_view text,
                                                const std::filesystem::path& workspace) {
  std::vector<ComposerSuggestion> out;
  if (text::trim(text).empty() || text::trim_end(text).size() != text.size()) return out;
  const std::size_t word_start = end_of_last_whitespace(text);
  const std::string_view prefix = text.substr(0, word_start);
  const std::string_view word = text.substr(word_start);
  // Covers "./", "../" and a leading "/" too: only words that look like a
  // path are completed as one.
  if (!word.starts_with('.') && word.find('/') == std::string_view::npos) return out;
  if (word == "." || word == "..") {
    std::string label = std::string(word) + "/";
    out.push_back({std::string(prefix) + label, label, "directory"});
    return out;
  }

  std::string_view dir_part;
  std::string_view partial = word;
  if (const auto slash = word.rfind('/'); slash != std::string_view::npos) {
    dir_part = slash == 0 ? std::string_view("/") : word.substr(0, slash);
    partial = word.substr(slash + 1);
  }
  const std::filesystem::path dir =
      word.starts_with('/')
          ? std::filesystem::path(dir_part)
          : workspace / (dir_part.empty() ? std::filesystem::path(".") : std::filesystem::path(dir_part));
  const bool show_hidden = word.starts_with('.') || word.find("/.") != std::string_view::npos;

  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    // A symbolic link is offered as a file, whatever it points to.
    const std::filesystem::file_status status = it->symlink_status(type_ec);
    if (type_ec) continue;
    const std::string name = text::utf8_lossy(it->path().filename().native());
    if (name.empty() || !name.starts_with(partial)) continue;
    if (name.starts_with('.') && !show_hidden) continue;
    const bool is_dir = status.type() == std::filesystem::file_type::directory;
    std::string label;
    if (dir_part == "/") {
      label = "/" + name;
    } else if (!dir_part.empty()) {
      label = std::string(dir_part) + "/" + name;
    } else {
      label = name;
    }
    if (is_dir) label += '/';
    out.push_back({std::string(prefix) + label, label, is_dir ? "directory" : "file"});
  }
  // std::string compares bytes as unsigned, so this is byte order; ties keep
  // the listing's order. Sorted by position, so that the sort moves numbers
  // and each candidate moves once.
  std::vector<std::size_t> order(out.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&out](std::size_t a, std::size_t b) {
    const int c = out[a].label.compare(out[b].label);
    return c < 0 || (c == 0 && a < b);
  });
  std::vector<ComposerSuggestion> sorted;
  sorted.reserve(out.size());
  for (const std::size_t i : order) sorted.push_back(std::move(out[i]));
  return sorted;
}

// An open completion belongs to the composer while the composer holds the
// text it was computed from or one of its candidates; otherwise it is stale
// (the composer was filled from the history, say) and is ignored.
bool completion_matches(const ComposerCompletionState& state, std::string_view composer) {
  return state.source_text == composer ||
         std::any_of(state.suggestions.begin(), state.suggestions.end(),
                     [&](const ComposerSuggestion& s) { return s.value == composer; });
}

const ComposerCompletionState* matching_completion(const std::optional<ComposerCompletionState>& completion,
                                                   std::string_view composer) {
  if (completion && !completion->suggestions.empty() && completion_matches(*completion, composer)) {
    return &*completion;
  }
  return nullptr;
}

}  // namespace

std::vector<ComposerSuggestion> composer_suggestions(std::string_view text,
                                                     const std::filesystem::path& workspace) {
  auto commands = command_candidates(text);
  if (!commands.empty()) return commands;
  return path_candidates(text, workspace);
}

std::optional<ComposerSuggestionView> composer_suggestion_state(
    std::string_view composer, const std::optional<ComposerCompletionState>& completion,
    const std::filesystem::path& workspace) {
  if (const auto* state = matching_completion(completion, composer)) {
    return ComposerSuggestionView{state->suggestions,
                                  std::min(state->selected, state->suggestions.size() - 1)};
  }
  auto fresh = composer_suggestions(composer, workspace);
  if (fresh.empty()) return std::nullopt;
  return ComposerSuggestionView{std::move(fresh), 0};
}

bool composer_has_suggestions(std::string_view composer,
                              const std::optional<ComposerCompletionState>& completion,
                              const std::filesystem::path& workspace) {
  return composer_suggestion_state(composer, completion, workspace).has_value();
}

bool composer_apply_completion(std::string& composer, std::optional<ComposerCompletionState>& completion,
                               bool turn_active, const std::filesystem::path& workspace,
                               CompletionDirection direction) {
  if (turn_active) return false;
  const bool forward = direction == CompletionDirection::Forward;

  if (matching_completion(completion, composer) != nullptr) {
    auto& state = *completion;
    const std::size_t count = state.suggestions.size();
    const auto current = std::find_if(state.suggestions.begin(), state.suggestions.end(),
                                      [&](const ComposerSuggestion& s) { return s.value == composer; });
    const std::size_t i = current != state.suggestions.end()
                              ? static_cast<std::size_t>(current - state.suggestions.begin())
                              : std::min(state.selected, count - 1);
    const std::size_t next = forward ? (i + 1) % count : (i == 0 ? count - 1 : i - 1);
    composer = state.suggestions[next].value;
    state.selected = next;
    return true;
  }

  auto fresh = composer_suggestions(composer, workspace);
  if (fresh.empty() || (fresh.size() == 1 && fresh.front().value == composer)) {
    completion.reset();
    return false;
  }
  const std::size_t index = forward ? 0 : fresh.size() - 1;
  std::string source = std::move(composer);
  composer = fresh[index].value;
  completion = ComposerCompletionState{std::move(source), std::move(fresh), index};
  return true;
}

}  // namespace kelvane::tui
