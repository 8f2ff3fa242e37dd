#include "approval/approval_request.hpp"

#include <array>
#include <cstddef>
#include <utility>
#include <vector>

#include "text/unicode.hpp"
#include "tools/shell/command_guards.hpp"

namespace kelvane::approval {
namespace {

constexpr std::array<std::string_view, 6> kWritingTools = {"write_file",  "create_dir",  "apply_patch",
                                                           "delete_file", "rename_file", "apply_multi_patch"};
constexpr std::array<std::string_view, 5> kReadingTools = {"read_file", "list_files", "search", "git_status",
                                                           "git_diff"};
// The label's own list, shorter than the approval rule's risky commands: a
// command that needs approval as risky may still read "runs shell". It is
// looked for the way the shell guards look for theirs, so `c\url` or a tab
// after `chmod` reads "risky shell" here too.
constexpr std::array<std::string_view, 10> kRiskyShellNeedles = {
    "curl ",  "wget ", "ssh ",        "scp ",        "chmod ",
    "chown ", "brew ", "npm install", "pip install", "cargo install"};

template <std::size_t N>
bool tool_is_one_of(std::string_view name, const std::array<std::string_view, N>& names) {
  for (const auto candidate : names) {
    if (name == candidate) return true;
  }
  return false;
}

std::string pretty_arguments(const nlohmann::json& arguments) {
  return arguments.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

const nlohmann::json* argument_named(const nlohmann::json& arguments, const char* key) {
  if (!arguments.is_object()) return nullptr;
  const auto it = arguments.find(key);
  return it == arguments.end() ? nullptr : &*it;
}

bool runs_command_output_handle(const ApprovalRequest& request) {
  if (request.tool_name != "create_context_handle") return false;
  const auto* kind = argument_named(request.arguments, "kind");
  return kind != nullptr && kind->is_string() && kind->get_ref<const std::string&>() == "command_output";
}

std::string_view shell_label(const nlohmann::json& arguments) {
  const auto* command = argument_named(arguments, "command");
  if (command == nullptr || !command->is_string()) return "runs shell";
  return tools::shell_command_mentions_any(command->get_ref<const std::string&>(), kRiskyShellNeedles)
             ? "risky shell"
             : "runs shell";
}

std::optional<std::string> trimmed_string_argument(const nlohmann::json& arguments, const char* key) {
  const auto* value = argument_named(arguments, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const auto trimmed = text::trim(value->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> joined_paths(const nlohmann::json& arguments) {
  const auto* paths = argument_named(arguments, "paths");
  if (paths == nullptr || !paths->is_array()) return std::nullopt;
  std::string joined;
  bool first = true;
  for (const auto& element : *paths) {
    if (!element.is_string()) continue;
    if (!first) joined += ", ";
    joined += element.get_ref<const std::string&>();
    first = false;
  }
  if (joined.empty()) return std::nullopt;
  return joined;
}

// A command, patch or file content taken out of the arguments to be shown
// as text.
struct TextArgument {
  std::string name;
  std::string text;
};

bool is_text_argument(std::string_view key) { return key == "command" || key == "patch" || key == "content"; }

// Moves every "command", "patch" and "content" string member of `value`, at any depth,
// into `taken`, named by its path from the top ("patches[0].patch").
void take_text_arguments(nlohmann::json& value, const std::string& path, std::vector<TextArgument>& taken) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end();) {
      const std::string member = path.empty() ? it.key() : path + "." + it.key();
      if (it->is_string() && is_text_argument(it.key())) {
        taken.push_back({member, it->get<std::string>()});
        it = value.erase(it);
      } else {
        take_text_arguments(*it, member, taken);
        ++it;
      }
    }
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      take_text_arguments(value[i], path + "[" + std::to_string(i) + "]", taken);
    }
  }
}

// Where the array form of a tool's arguments holds its command, patch or
// content (the fields come in declaration order), with the field's name.
std::optional<std::pair<std::size_t, std::string_view>> positional_text_argument(std::string_view tool_name) {
  if (tool_name == "bash") return std::pair<std::size_t, std::string_view>{0, "command"};
  if (tool_name == "apply_patch") return std::pair<std::size_t, std::string_view>{1, "patch"};
  if (tool_name == "write_file") return std::pair<std::size_t, std::string_view>{1, "content"};
  return std::nullopt;
}

}  // namespace

std::string ApprovalRequest::summary() const { return tool_name + " " + pretty_arguments(arguments); }

std::string_view ApprovalRequest::risk_label() const {
  if (tool_is_one_of(tool_name, kWritingTools)) return "writes files";
  if (tool_name == "recursive_call") return "recursive child";
  if (tool_name == "bash" || runs_command_output_handle(*this)) return shell_label(arguments);
  return "read-only";
}

std::string_view ApprovalRequest::likely_impact() const {
  if (tool_name == "bash")
    return "Runs a shell command in the workspace. It may inspect or modify project files.";
  if (tool_is_one_of(tool_name, kReadingTools)) return "Reads workspace state without changing files.";
  if (tool_is_one_of(tool_name, kWritingTools)) return "Changes files in the current workspace.";
  if (tool_name == "recursive_call") return "Starts a recursive child model run over a narrower subtask.";
  if (runs_command_output_handle(*this)) {
    return "Runs a shell command and stores its output as a reusable context handle.";
  }
  if (tool_name == "create_context_handle")
    return "Creates a reusable context handle from existing repo state.";
  return "Executes a requested tool action.";
}

std::optional<std::string> ApprovalRequest::primary_target() const {
  if (auto command = trimmed_string_argument(arguments, "command")) return command;
  if (auto path = trimmed_string_argument(arguments, "path")) return path;
  if (auto paths = joined_paths(arguments)) return paths;
  for (const char* key : {"query", "pattern", "kind"}) {
    if (auto value = trimmed_string_argument(arguments, key)) return value;
  }
  return std::nullopt;
}

std::string ApprovalRequest::detail_text() const { return detail_heading() + pretty_arguments(arguments); }

std::string ApprovalRequest::readable_detail_text() const {
  std::vector<TextArgument> texts;
  nlohmann::json rest = arguments;
  if (rest.is_array()) {
    // The array keeps its shape: the text is shown below as well.
    if (const auto place = positional_text_argument(tool_name);
        place && place->first < rest.size() && rest[place->first].is_string()) {
      texts.push_back({std::string(place->second), rest[place->first].get<std::string>()});
    }
  } else {
    take_text_arguments(rest, "", texts);
  }
  std::string out = detail_heading();
  const bool rest_is_empty = rest.is_object() && rest.empty();
  bool first = true;
  if (texts.empty() || !rest_is_empty) {
    out += pretty_arguments(rest);
    first = false;
  }
  for (const TextArgument& text : texts) {
    if (!first) out += "\n\n";
    first = false;
    out += text.name + ":\n" + text.text;
  }
  return out;
}

std::string ApprovalRequest::detail_heading() const {
  std::string out = "Tool: " + tool_name;
  out += "\nRisk: ";
  out += risk_label();
  out += "\nTarget: ";
  out += primary_target().value_or("not specified");
  out += "\nImpact: ";
  out += likely_impact();
  out += "\n\nArguments:\n";
  return out;
}

}  // namespace kelvane::approval
