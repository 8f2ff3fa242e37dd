#include "approval/approval_request.hpp"

#include <array>
#include <cstddef>
#include <utility>
#include <vector>

#include "json/nlohmann_bridge.hpp"
#include "json/value.hpp"
#include "protocol/tool_table.hpp"
#include "text/unicode.hpp"
#include "tools/details.hpp"
#include "tools/shell/command_guards.hpp"
#include "tools/tool_result.hpp"

namespace kelvane::approval {
namespace {

// The label's own list, shorter than the approval rule's risky commands: a
// command that needs approval as risky may still read "runs shell". It is
// looked for the way the shell guards look for theirs, so `c\url` or a tab
// after `chmod` reads "risky shell" here too.
constexpr std::array<std::string_view, 10> kRiskyShellNeedles = {
    "curl ",  "wget ", "ssh ",        "scp ",        "chmod ",
    "chown ", "brew ", "npm install", "pip install", "cargo install"};

std::string pretty_arguments(const nlohmann::json& arguments) { return tools::pretty_json(arguments); }

bool runs_command_output_handle(const ApprovalRequest& request) {
  const protocol::ToolSpec* tool = protocol::find_tool(request.tool_name);
  if (tool == nullptr || tool->outside_apply != protocol::OutsideApply::UnlessCommandOutput) return false;
  const std::string* kind = json::string_member(*request.arguments, "kind");
  return kind != nullptr && *kind == "command_output";
}

std::string_view shell_label(const nlohmann::json& arguments) {
  const std::string* command = json::string_member(arguments, "command");
  if (command == nullptr) return "runs shell";
  return tools::shell_command_mentions_any(*command, kRiskyShellNeedles) ? "risky shell" : "runs shell";
}

std::optional<std::string> trimmed_string_argument(const nlohmann::json& arguments, const char* key) {
  const std::string* value = json::string_member(arguments, key);
  if (value == nullptr) return std::nullopt;
  const auto trimmed = text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> joined_paths(const nlohmann::json& arguments) {
  const nlohmann::json* paths = json::find_member(arguments, "paths");
  if (paths == nullptr) return std::nullopt;
  std::string joined;
  for (const std::string& path : json::string_elements(*paths)) {
    if (!joined.empty()) joined += ", ";
    joined += path;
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
void take_text_arguments(json::Value& value, const std::string& path, std::vector<TextArgument>& taken) {
  if (value.is_object()) {
    json::Object& members = value.as_object();
    for (auto it = members.begin(); it != members.end();) {
      const std::string member = path.empty() ? it->key : path + "." + it->key;
      if (it->value.is_string() && is_text_argument(it->key)) {
        taken.push_back({member, std::move(it->value.as_string())});
        it = members.erase(it);
      } else {
        take_text_arguments(it->value, member, taken);
        ++it;
      }
    }
  } else if (value.is_array()) {
    json::Array& elements = value.as_array();
    for (std::size_t i = 0; i < elements.size(); ++i) {
      take_text_arguments(elements[i], path + "[" + std::to_string(i) + "]", taken);
    }
  }
}

}  // namespace

std::string ApprovalRequest::summary() const { return tool_name + " " + pretty_arguments(arguments); }

std::string_view ApprovalRequest::risk_label() const {
  const protocol::ToolSpec* tool = protocol::find_tool(tool_name);
  if (tool != nullptr) {
    switch (tool->risk) {
      case protocol::RiskLabel::WritesFiles:
        return "writes files";
      case protocol::RiskLabel::RecursiveChild:
        return "recursive child";
      case protocol::RiskLabel::Shell:
        return shell_label(arguments);
      case protocol::RiskLabel::ReadOnly:
        break;
    }
  }
  if (runs_command_output_handle(*this)) return shell_label(arguments);
  return "read-only";
}

std::string_view ApprovalRequest::likely_impact() const {
  if (runs_command_output_handle(*this)) {
    return "Runs a shell command and stores its output as a reusable context handle.";
  }
  const protocol::ToolSpec* tool = protocol::find_tool(tool_name);
  if (tool != nullptr && !tool->impact.empty()) return tool->impact;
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
  // Members come out of the value in its (key) order, and go back in as
  // they came: what is left is written as the arguments would be.
  json::Value rest = json::from_nlohmann(*arguments);
  if (rest.is_array()) {
    // The array keeps its shape: the text is shown below as well.
    const json::Array& elements = rest.as_array();
    const protocol::ToolSpec* tool = protocol::find_tool(tool_name);
    if (const auto place = tool != nullptr ? tool->positional_text : std::nullopt;
        place && place->index < elements.size() && elements[place->index].is_string()) {
      texts.push_back({std::string(place->field), elements[place->index].as_string()});
    }
  } else {
    take_text_arguments(rest, "", texts);
  }
  std::string out = detail_heading();
  const bool rest_is_empty = rest.is_object() && rest.as_object().empty();
  bool first = true;
  if (texts.empty() || !rest_is_empty) {
    out += pretty_arguments(tools::Details(std::move(rest)).value());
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
