/*
 * Recovers at most one tool call from reply text by trying several readings of it in a fixed
 * order. The entry point strips a Markdown fence, then tries a strict JSON parse, a field-by-field
 * scan led by the named tool's schema, the bracket marker and last the XML-like tags; the first
 * reading that yields a call ends the search. The JSON and bracket readings match names against
 * the offered tools and give nothing for an unknown one. The scanners work on views into the
 * reply, so its text must stay alive while they run.
 */
#include "client/recovery/tool_call_recovery.hpp"

#include <re2/re2.h>

#include <array>

#include "client/recovery/reply_json.hpp"
#include "client/recovery/xml_tool_calls.hpp"
#include "json/nlohmann_bridge.hpp"
#include "text/unicode.hpp"

namespace kelvane::client {
namespace {

using vesk_core::models::ChatToolCall;
using vesk_core::models::ChatToolDefinition;

// RE2's \s is ASCII only; replies may separate the parts with any Unicode
// White_Space character.
constexpr std::string_view kUnicodeSpace =
    "[\\t\\n\\x{0B}\\x{0C}\\r "
    "\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}]";

// A fixed pattern, compiled on first use; the process stops if it does not
// compile, since that is a fault of this program.
struct CheckedRegex {
  CheckedRegex(const std::string& pattern, const char* what) : regex(pattern) {
    // RE2 reports a bad pattern through ok() instead of throwing, so it is checked here, before a
    // match can use it.
    if (!regex.ok()) detail::regex_failure(what, regex.error());
  }
  RE2 regex;
};

// Skips the tag in the brackets and captures the word after it: "[tool_call:x] read_file(" gives
// "read_file". The local static is initialised once even when several threads arrive together.
const RE2& tool_call_regex() {
  static const CheckedRegex checked(
      "\\[tool_call:[^\\]]+\\]" + std::string(kUnicodeSpace) + "*([A-Za-z0-9_:-]+)",
      "valid bracket tool call regex");
  return checked.regex;
}

// The closing quote must follow the name characters directly, so "name": "read file" does not
// match and the search moves on to a later "name".
const RE2& name_regex() {
  static const CheckedRegex checked(
      "\"name\"" + std::string(kUnicodeSpace) + "*:" + std::string(kUnicodeSpace) + "*\"([A-Za-z0-9_:-]+)\"",
      "valid tool name regex");
  return checked.regex;
}

constexpr std::array<std::string_view, 28> kSourceExtensions{
    ".c",   ".h",  ".rs",   ".py",  ".js",   ".ts",  ".jsx",  ".tsx", ".go",    ".java",
    ".kt",  ".cc", ".cpp",  ".cxx", ".hpp",  ".cs",  ".php",  ".rb",  ".swift", ".scala",
    ".lua", ".sh", ".bash", ".zsh", ".fish", ".sql", ".html", ".css"};

// Compares the end of the path with case: "a.py" counts, "a.PY" does not.
bool has_source_extension(std::string_view path) {
  for (const auto ext : kSourceExtensions) {
    if (path.ends_with(ext)) return true;
  }
  return false;
}

// Every reading ends here, the XML one included, so a recovered call carries the one fixed id.
// That is unambiguous among recovered calls only while a reply yields a single one.
ChatToolCall make_call(FoundToolCall found) {
  ChatToolCall call;
  call.id = std::string(kFallbackCallId);
  call.function.name = std::move(found.name);
  call.function.arguments = std::move(found.arguments);
  return call;
}

// The byte position just past the first match of `"field"\s*:\s*` (Unicode
// white space), scanning the occurrences of the quoted name in order.
std::optional<std::size_t> find_field_pattern_end(std::string_view text, std::string_view field) {
  std::string quoted;
  quoted.reserve(field.size() + 2);
  quoted += '"';
  quoted += field;
  quoted += '"';
  std::size_t pos = 0;
  while ((pos = text.find(quoted, pos)) != std::string_view::npos) {
    std::size_t at = detail::skip_whitespace(text, pos + quoted.size());
    if (at < text.size() && text[at] == ':') return detail::skip_whitespace(text, at + 1);
    // No colon follows, so this occurrence was not a key. In {"x":"path","path":"a"} the first
    // "path" is a value, and the scan goes on to the second.
    ++pos;
  }
  return std::nullopt;
}

// One pass from left to right, so inserted text is not searched again. `from` must not be empty,
// or start would not advance.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  if (s.find(from) == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  std::size_t start = 0, pos;
  while ((pos = s.find(from, start)) != std::string::npos) {
    out.append(s, start, pos - start);
    out += to;
    start = pos + from.size();
  }
  out.append(s, start, std::string::npos);
  s = std::move(out);
}

// A source file's "content" written without JSON quoting care: everything
// after `"content":` to the end, with the common escapes undone.
std::string raw_content_value(std::string_view rest, std::size_t value_start) {
  std::string_view v = text::trim_start(rest.substr(value_start));
  // No closing quote is searched for: source such as puts("hi"), written without escapes, would
  // end the value at the wrong quote.
  if (!v.empty() && v.front() == '"') v.remove_prefix(1);
  v = text::trim_end(v);
  while (v.ends_with("```")) v.remove_suffix(3);
  v = text::trim_end(v);
  std::string out(v);
  replace_all(out, "\\n", "\n");
  replace_all(out, "\\t", "\t");
  replace_all(out, "\\r", "\r");
  replace_all(out, "\\\"", "\"");
  replace_all(out, "\\\\", "\\");
  // Trims again because unescaping can produce new white space at the ends. A value of only "\n"
  // thus comes back empty, and the caller reads the field in the general way.
  return std::string(text::trim(out));
}

std::optional<FoundToolCall> json_like_tool_call(std::string_view text,
                                                 std::span<const ChatToolDefinition> tools) {
  const std::string_view t = text::trim(text);
  if (t.find("\"tool_calls\"") == std::string_view::npos &&
      t.find("\"tool_protocol\"") == std::string_view::npos && t.find("\"name\"") == std::string_view::npos) {
    return std::nullopt;
  }
  re2::StringPiece groups[2];
  if (!name_regex().Match(re2::StringPiece(t.data(), t.size()), 0, t.size(), RE2::UNANCHORED, groups, 2)) {
    return std::nullopt;
  }
  const std::string_view name(groups[1].data(), groups[1].size());
  const ChatToolDefinition* tool = detail::find_tool(tools, name);
  // Without a schema there is no list of fields to look for, so the later readings get their turn.
  if (tool == nullptr || !tool->function.parameters) return std::nullopt;

  // The schema's properties, keys in ascending order.
  const nlohmann::json* props = detail::schema_member(*tool, "properties");
  const json::Value properties =
      props != nullptr && json::is_object(*props) ? json::from_nlohmann(*props) : json::Value(json::Object{});
  // Fields written before the name belong to something else.
  const std::string_view rest =
      t.substr(static_cast<std::size_t>(groups[0].data() + groups[0].size() - t.data()));
  const std::string& tool_name = tool->function.name;

  json::Object args;
  const auto arg = [&](std::string_view name) -> const json::Value* {
    for (const json::Member& m : args) {
      if (m.key == name) return &m.value;
    }
    return nullptr;
  };
  // Stores the first alias that yields a value under the schema's own property name, so the tool
  // receives the argument names it declares. A property found under no alias is left out.
  auto read_general = [&](const std::string& property, const json::Value& schema) {
    for (const std::string_view alias : field_name_aliases(tool_name, property)) {
      if (auto value = json_like_field_value(rest, alias, detail::schema_type(schema))) {
        detail::set_member(args, property, std::move(*value));
        return;
      }
    }
  };
  // Read ahead of the loop because the "content" branch needs the path's extension, and in
  // ascending key order "content" would come before "path".
  if (const json::Value* path = detail::member_of(properties, "path")) read_general("path", *path);
  for (const json::Member& member : properties.as_object()) {
    const std::string& property = member.key;
    if (property == "path") continue;
    if (property == "content") {
      const json::Value* path = arg("path");
      // Raw reading applies to a path such as "src/a.py". For "notes.txt", or when no path was
      // found, content is read like the other fields.
      if (path != nullptr && path->is_string() && has_source_extension(path->as_string())) {
        if (const auto start = find_field_pattern_end(rest, "content")) {
          std::string raw = raw_content_value(rest, *start);
          if (!raw.empty()) {
            detail::set_member(args, "content", json::Value(std::move(raw)));
            // Skips read_general, which would replace the raw text just stored.
            continue;
          }
        }
      }
    }
    read_general(property, member.value);
  }

  if (const nlohmann::json* req = detail::schema_member(*tool, "required")) {
    for (const std::string& name : json::string_elements(*req)) {
      // One missing required field rejects the whole call instead of passing on a partial one; the
      // caller then tries its next reading.
      if (arg(name) == nullptr) return std::nullopt;
    }
  }
  return FoundToolCall{tool_name, detail::compact_json(json::Value(std::move(args)))};
}

// Makes two attempts: a tool named in a leaf field with arguments built from the fields, then tags
// read directly. An unknown tool or unusable arguments in the first do not end the function but
// lead on to the second.
std::optional<FoundToolCall> xml_tool_call(std::string_view text, std::span<const ChatToolDefinition> tools) {
  const LeafFields fields = extract_leaf_xml_fields(text);
  std::string_view name;
  if (auto it = fields.find("tool_name"); it != fields.end() && !it->second.empty()) {
    name = text::trim(it->second.front());
  } else if (auto it2 = fields.find("name"); it2 != fields.end() && !it2->second.empty()) {
    name = text::trim(it2->second.front());
  }
  if (!name.empty()) {
    if (const ChatToolDefinition* tool = detail::find_tool(tools, name)) {
      if (auto args = build_fallback_tool_arguments(*tool, fields)) {
        return FoundToolCall{tool->function.name, std::move(*args)};
      }
    }
  }
  auto direct = direct_xml_tool_calls_from_content(text, tools);
  if (direct.empty()) return std::nullopt;
  // Keeps the first direct call only, and just its name and arguments; make_call supplies the id.
  return FoundToolCall{std::move(direct.front().function.name), std::move(direct.front().function.arguments)};
}

}  // namespace

namespace detail {

std::string_view strip_markdown_fences_view(std::string_view text, std::string& storage) {
  const std::string_view t = text::trim(text);
  if (t.size() < 3 || !t.starts_with("```")) return t;
  const std::size_t first_break = t.find('\n');
  const std::size_t last_break = t.rfind('\n');
  if (first_break == std::string_view::npos || last_break == first_break) return t;  // under three lines
  if (text::trim(t.substr(last_break + 1)) != "```") return t;
  // For "```json\n{}\n```" the breaks are at 7 and 10, so this takes 2 bytes from position 8,
  // "{}".
  std::string_view middle = t.substr(first_break + 1, last_break - first_break - 1);
  // A carriage return before a line feed belongs to the line break.
  if (middle.ends_with('\r')) middle.remove_suffix(1);
  // With no CRLF inside, a view into `text` will do. Otherwise the result points into `storage`,
  // which must then outlive it.
  if (middle.find("\r\n") == std::string_view::npos) return middle;
  storage.clear();
  storage.reserve(middle.size());
  for (std::size_t i = 0; i < middle.size(); ++i) {
    if (middle[i] == '\r' && i + 1 < middle.size() && middle[i + 1] == '\n') continue;
    storage += middle[i];
  }
  return storage;
}

}  // namespace detail

std::optional<std::size_t> find_json_string_end(std::string_view text) {
  bool escaped = false;
  // Starts at 1 because text[0] is taken to be the opening quote, unchecked. In "a\"b" the quote
  // at 3 is escaped, so the result is 5.
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (escaped) {
      escaped = false;
    } else if (text[i] == '\\') {
      escaped = true;
    } else if (text[i] == '"') {
      return i;
    }
  }
  return std::nullopt;
}

// Keeps the open brackets on a stack and answers when it empties. In {"a":"}"} the brace at 6 lies
// within a string and is ignored, so the result is 8. Text ahead of the first bracket is passed
// over, but a quote there opens a string as well.
std::optional<std::size_t> find_balanced_json_end(std::string_view text) {
  std::string open;
  bool in_string = false, escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      open.push_back(c);
    } else if (c == '}' || c == ']') {
      // The closer must fit the innermost opener: "[}" and a leading "]" both give nothing.
      if (open.empty() || open.back() != (c == '}' ? '{' : '[')) return std::nullopt;
      open.pop_back();
      if (open.empty()) return i;
    }
  }
  return std::nullopt;
}

std::optional<FoundToolCall> json_tool_call_from_object(const json::Value& object,
                                                        std::span<const ChatToolDefinition> tools) {
  if (!object.is_object() || object.as_object().empty()) return std::nullopt;
  if (const json::Value* name = detail::member_of(object, "name"); name != nullptr && name->is_string()) {
    if (const ChatToolDefinition* tool = detail::find_tool(tools, name->as_string())) {
      const json::Value* args = detail::member_of(object, "arguments");
      // A fallback for an absent "arguments" only; one that is present but not an object is
      // rejected below.
      if (args == nullptr) args = detail::member_of(object, "parameters");
      // Once "name" matches an offered tool, a bad arguments member ends the search; the key-named
      // form is tried only when no tool matched.
      if (args == nullptr || !args->is_object()) return std::nullopt;
      return FoundToolCall{tool->function.name, detail::compact_json(*args)};
    }
  }
  // Goes by the order of the offered tools, not of the object's keys, when several keys would
  // match.
  for (const auto& tool : tools) {
    const json::Value* it = detail::member_of(object, tool.function.name);
    if (it != nullptr && it->is_object()) return FoundToolCall{tool.function.name, detail::compact_json(*it)};
  }
  return std::nullopt;
}

std::optional<FoundToolCall> json_tool_call_from_value(const json::Value& value,
                                                       std::span<const ChatToolDefinition> tools) {
  if (!value.is_object()) return std::nullopt;
  if (const json::Value* calls = detail::member_of(value, "tool_calls")) {
    if (calls->is_array()) {
      for (const json::Value& element : calls->as_array()) {
        // Elements take the full route again, so each may wrap its own "tool_calls". Recursion
        // goes one level down into the value each time, so the depth of the document bounds it.
        if (auto found = json_tool_call_from_value(element, tools)) return found;
      }
    } else if (calls->is_object()) {
      if (auto found = json_tool_call_from_object(*calls, tools)) return found;
    }
  }
  if (const json::Value* protocol = detail::member_of(value, "tool_protocol")) {
    if (auto found = json_tool_call_from_value(*protocol, tools)) return found;
  }
  return json_tool_call_from_object(value, tools);
}

std::optional<json::Value> json_like_field_value(std::string_view text, std::string_view field,
                                                 std::string_view type) {
  const auto start = find_field_pattern_end(text, field);
  if (!start) return std::nullopt;
  const std::string_view v = text::trim_start(text.substr(*start));
  if (v.empty()) return std::nullopt;
  if (v.front() == '"') {
    const auto end = find_json_string_end(v);
    if (!end) return std::nullopt;
    const std::string_view quoted = v.substr(0, *end + 1);
    // Strict decoding fails on, for example, a literal line break within the quotes. The text
    // between the quotes is then used as it stands, with its escapes left in.
    if (auto decoded = detail::parse_json(quoted); decoded && decoded->is_string()) return decoded;
    std::string_view inner = quoted;
    while (!inner.empty() && inner.front() == '"') inner.remove_prefix(1);
    while (!inner.empty() && inner.back() == '"') inner.remove_suffix(1);
    return json::Value(std::string(inner));
  }
  if (v.front() == '{' || v.front() == '[') {
    const auto end = find_balanced_json_end(v);
    if (!end) return std::nullopt;
    return detail::parse_json(v.substr(0, *end + 1));
  }
  // From `42, "b": 1` this takes "42". With no stop character, npos makes substr run to the end of
  // the text.
  const std::size_t stop = v.find_first_of("\n\r,}]");
  const std::string_view word = text::trim(v.substr(0, stop));
  if (word.empty()) return std::nullopt;
  return coerce_argument(word, type);
}

std::optional<json::Data> extract_json_like_field_value(std::string_view text, std::string_view field,
                                                        const nlohmann::json& property_schema) {
  // Only the schema's "type" affects the reading; a null result here is passed on as an empty
  // type.
  const std::string* type = json::string_member(property_schema, "type");
  std::optional<json::Value> value =
      json_like_field_value(text, field, type != nullptr ? std::string_view(*type) : std::string_view());
  if (!value) return std::nullopt;
  return json::to_data(std::move(*value));
}

std::optional<BracketToolCallMarker> find_bracket_tool_call_marker(std::string_view text) {
  re2::StringPiece groups[2];
  if (!tool_call_regex().Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED,
                               groups, 2)) {
    return std::nullopt;
  }
  // The groups are views into `text`, so the pointer difference is a byte offset, and `name` is
  // valid only as long as `text` is.
  return BracketToolCallMarker{std::string_view(groups[1].data(), groups[1].size()),
                               static_cast<std::size_t>(groups[0].data() + groups[0].size() - text.data())};
}

// In `[tool_call:1] read({"a":1})` the marker ends after "read", the "(" is required, and the
// balanced scan picks out {"a":1}. What follows the object is not examined, so a reply cut off
// before ")" still yields its call.
std::vector<ChatToolCall> bracket_tool_call_from_content(std::string_view text,
                                                         std::span<const ChatToolDefinition> tools) {
  const auto marker = find_bracket_tool_call_marker(text);
  if (!marker) return {};
  const ChatToolDefinition* tool = detail::find_tool(tools, marker->name);
  if (tool == nullptr) return {};
  std::size_t at = detail::skip_whitespace(text, marker->end);
  if (at >= text.size() || text[at] != '(') return {};
  at = detail::skip_whitespace(text, at + 1);
  const std::string_view rest = text.substr(at);
  const auto end = find_balanced_json_end(rest);
  if (!end) return {};
  // The balanced scan can pass over leading text, but parsing starts at the beginning of `rest`,
  // so "(x {})" is refused here.
  auto args = detail::parse_json(rest.substr(0, *end + 1));
  if (!args || !args->is_object()) return {};
  return {make_call(FoundToolCall{tool->function.name, detail::compact_json(std::move(*args))})};
}

std::vector<ChatToolCall> fallback_tool_calls_from_content(std::string_view content,
                                                           std::span<const ChatToolDefinition> tools) {
  if (tools.empty()) return {};
  // Declared out here because `text` may point into it until the last reading is done.
  std::string storage;
  const std::string_view text = detail::strip_markdown_fences_view(content, storage);

  // Valid JSON that holds no call does not end the search; the readings below still see the same
  // text.
  if (const auto whole = detail::parse_json(text)) {
    if (auto found = json_tool_call_from_value(*whole, tools)) return {make_call(std::move(*found))};
  }
  if (auto found = json_like_tool_call(text, tools)) return {make_call(std::move(*found))};
  if (auto calls = bracket_tool_call_from_content(text, tools); !calls.empty()) return calls;
  if (auto found = xml_tool_call(text, tools)) return {make_call(std::move(*found))};
  return {};
}

}  // namespace kelvane::client
