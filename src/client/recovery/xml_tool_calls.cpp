/*
 * Turns tagged reply text into at most one tool call whose arguments follow the tool's schema. The
 * search starts from the offered tools: a pair of tags named after a tool is located, the
 * innermost elements between them are collected as fields, and those texts are matched to the
 * schema's properties and coerced to their types. A stage that finds nothing returns an empty
 * result, and the search then goes on with the next tag name or tool. Open tags and the
 * closing-tag index hold views into the caller's text, so that text must outlive them.
 */
#include "client/recovery/xml_tool_calls.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "client/recovery/reply_json.hpp"
#include "json/nlohmann_bridge.hpp"
#include "protocol/tool_table.hpp"
#include "text/unicode.hpp"

namespace kelvane::client {
namespace {

using vesk_core::models::ChatToolCall;
using vesk_core::models::ChatToolDefinition;

// Compiled once for the process; searched concurrently without locks. The
// process stops if the fixed pattern does not compile.
const RE2& open_tag_regex() {
  static const RE2* const regex = [] {
    // The class admits neither spaces nor '/', so "</x>", "<x/>" and a tag with attributes do not
    // match. Group 1 is the bare name.
    static const RE2 compiled("<([A-Za-z0-9_:-]+)>");
    if (!compiled.ok()) detail::regex_failure("valid open tag regex", compiled.error());
    return &compiled;
  }();
  return *regex;
}

// Must accept the same characters as the class in the open tag pattern; otherwise an element could
// be opened under a name that the closing-tag index never records.
bool is_tag_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
         c == '-';
}

// Gives differently spelled tags one key: "File-Path" and "file:path" both become "file_path".
// Bytes outside ASCII pass through unchanged.
std::string normalize_field_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '-' || c == ':') c = '_';
  }
  return out;
}

// Every closing tag "</name>" of a text by name, positions ascending, found in
// one pass so that each element's closing tag is found without rescanning.
class ClosingTags {
 public:
  // The map keys are views into `text`, not copies, so the text has to stay alive and unmoved as
  // long as the index.
  explicit ClosingTags(std::string_view text) {
    std::size_t pos = 0;
    while ((pos = text.find("</", pos)) != std::string_view::npos) {
      std::size_t end = pos + 2;
      while (end < text.size() && is_tag_name_char(text[end])) ++end;
      // An empty name, a name cut off by the end of the text, or one followed by something other
      // than '>' is not recorded.
      if (end > pos + 2 && end < text.size() && text[end] == '>') {
        by_name_[text.substr(pos + 2, end - pos - 2)].push_back(pos);
      }
      // Steps over just the "</", not the whole tag, so in "</a</b>" the malformed first part does
      // not hide the valid "</b>".
      pos += 2;
    }
  }
  /// The first "</name>" starting at or after `from`.
  std::optional<std::size_t> find(std::string_view name, std::size_t from) const {
    const auto it = by_name_.find(name);
    if (it == by_name_.end()) return std::nullopt;
    // Binary search is valid because the constructor scans forward and so appends positions in
    // ascending order.
    const auto found = std::lower_bound(it->second.begin(), it->second.end(), from);
    if (found == it->second.end()) return std::nullopt;
    return *found;
  }

 private:
  std::unordered_map<std::string_view, std::vector<std::size_t>> by_name_;
};

// A decimal floating-point text in the usual notation (sign, digits with an
// optional point, optional exponent) or inf/infinity/nan in any case.
std::optional<double> parse_float_text(std::string_view t) {
  // The sign is taken off by hand because std::from_chars does not accept a leading '+'. A second
  // sign, as in "+-5", is then refused by the digit count below.
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  const std::string lower = text::ascii_lower(t);
  if (lower == "inf" || lower == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();

  // This scan checks the whole grammar before converting and counts the integer digits, which the
  // out-of-range branch needs. "5." and ".5" pass, while "." alone has no digit and fails.
  std::size_t i = 0;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++int_digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  std::int64_t exponent = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) exp_negative = t[i++] == '-';
    const std::size_t exp_start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      // Stops accumulating once the exponent reaches a billion, so a very long run of digits
      // cannot overflow the 64-bit value. The remaining digits are still consumed, which keeps the
      // end-of-text check below correct.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (t[i] - '0');
      ++i;
    }
    if (i == exp_start) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  if (i != t.size()) return std::nullopt;

  double value = 0;
  const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: infinity or zero, as the decimal
    // magnitude of the first significant digit says.
    std::int64_t position = 0;  // digits before the first non-zero one
    bool found = false;
    for (char c : t) {
      if (c == 'e' || c == 'E') break;
      if (c == '.') continue;
      if (c != '0') {
        found = true;
        break;
      }
      ++position;
    }
    // The power of ten of the first non-zero digit. "1e400" gives 1 - 1 - 0 + 400 = 400, hence
    // infinity; "0.001e-400" has three zeros before the 1 and gives 1 - 1 - 3 - 400 = -403, hence
    // zero.
    const std::int64_t magnitude = static_cast<std::int64_t>(int_digits) - 1 - position + exponent;
    value = found && magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc{} || ptr != t.data() + t.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// A signed 64-bit decimal: optional '+' or '-', then digits only.
std::optional<std::int64_t> parse_integer_text(std::string_view t) {
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Parsed unsigned so that the magnitude of the smallest int64, one more than the largest
  // positive value, still fits before the sign is applied. Text too long for 64 bits is refused
  // here.
  std::uint64_t magnitude = 0;
  const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), magnitude);
  if (ec != std::errc{} || ptr != t.data() + t.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    // The smallest int64 is returned directly, since its magnitude cannot be cast to a positive
    // int64 and then negated.
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                 : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// The first text found under `name`, or null. The pointer refers into `fields` and holds only
// while that map is left unchanged.
const std::string* first_value(const LeafFields& fields, std::string_view name) {
  const auto it = fields.find(name);
  if (it == fields.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

}  // namespace

// The field's own name comes first, so an exactly named tag wins over an alias. A tool absent from
// the table gets just that name. The first entry is a view of `field`, which the caller must keep
// alive.
std::vector<std::string_view> field_name_aliases(std::string_view tool_name, std::string_view field) {
  std::vector<std::string_view> names{field};
  const protocol::ToolSpec* tool = protocol::find_tool(tool_name);
  if (tool == nullptr) return names;
  for (const protocol::ArgumentAliases& argument : tool->argument_aliases) {
    if (argument.field.empty() || argument.field != field) continue;
    for (const std::string_view alias : argument.aliases) {
      if (!alias.empty()) names.push_back(alias);
    }
  }
  return names;
}

// As with field names, the tool's own name leads and table aliases follow; an unknown tool is
// still searched for under its own name.
std::vector<std::string_view> tool_tag_names(std::string_view tool_name) {
  std::vector<std::string_view> names{tool_name};
  const protocol::ToolSpec* tool = protocol::find_tool(tool_name);
  if (tool == nullptr) return names;
  for (const std::string_view alias : tool->tag_aliases) {
    if (!alias.empty()) names.push_back(alias);
  }
  return names;
}

json::Value coerce_argument(std::string_view raw, std::string_view type) {
  const std::string_view t = text::trim(raw);
  // Tried before the type is looked at, so a property of type "string" also receives an object
  // when its text parses as one. Bracketed text that does not parse, such as "{x}", falls through
  // to the typed cases.
  if (!t.empty() && ((t.front() == '{' && t.back() == '}') || (t.front() == '[' && t.back() == ']'))) {
    if (auto value = detail::parse_json(t)) return std::move(*value);
  }
  if (type == "number") {
    if (const auto d = parse_float_text(t)) {
      // JSON has no infinity or NaN, so "nan" and an overflowing "1e400" become null rather than a
      // number.
      if (!std::isfinite(*d)) return json::Value(nullptr);
      return json::Value(*d);
    }
  } else if (type == "integer") {
    // Text that is not a plain integer stays a string: "3.0" is returned as "3.0", not rounded to
    // 3. Booleans are equally strict, so "True" stays text.
    if (const auto i = parse_integer_text(t)) return json::Value(*i);
  } else if (type == "boolean") {
    if (t == "true") return json::Value(true);
    if (t == "false") return json::Value(false);
  }
  return json::Value(std::string(t));
}

json::Data coerce_argument_value(std::string_view raw, const nlohmann::json& property_schema) {
  const std::string* type = json::string_member(property_schema, "type");
  return json::to_data(coerce_argument(raw, type != nullptr ? std::string_view(*type) : std::string_view()));
}

std::optional<OpenTag> find_open_tag(std::string_view text, std::size_t from) {
  if (from > text.size()) return std::nullopt;
  re2::StringPiece groups[2];
  const re2::StringPiece input(text.data(), text.size());
  // Matches inside the full text from an offset instead of on a substring, so the group pointers
  // minus text.data() are offsets into the whole text.
  if (!open_tag_regex().Match(input, from, text.size(), RE2::UNANCHORED, groups, 2)) return std::nullopt;
  OpenTag tag;
  tag.begin = static_cast<std::size_t>(groups[0].data() - text.data());
  tag.end = tag.begin + groups[0].size();
  tag.name = std::string_view(groups[1].data(), groups[1].size());
  return tag;
}

// Walks the open tags from left to right, and the cursor decides what is looked at next. Past an
// open tag it descends into the element or skips an unclosed one; past a closing tag it leaves a
// finished leaf. In "<a><path>x</path></a>" the content of `a` holds brackets, so the walk goes
// inside and records only path = x.
LeafFields extract_leaf_xml_fields(std::string_view text) {
  LeafFields fields;
  if (text.find("</") == std::string_view::npos) return fields;  // no element can close
  const ClosingTags closing(text);
  std::size_t cursor = 0;
  while (const auto tag = find_open_tag(text, cursor)) {
    const std::size_t after_open = tag->end;
    const auto close = closing.find(tag->name, after_open);
    if (!close) {
      cursor = after_open;
      continue;
    }
    const std::string_view inner = text.substr(after_open, *close - after_open);
    // The 3 covers "</" and ">". For "<path>x</path>" the closing tag starts at 7, and 7 + 4 + 3 =
    // 14 is the end of the text.
    const std::size_t past_close = *close + tag->name.size() + 3;
    // White space holds no angle bracket, so the untrimmed text answers
    // whether the element holds others.
    if (inner.find_first_of("<>") != std::string_view::npos) {
      cursor = after_open;
      continue;
    }
    const std::string_view value = text::trim(inner);
    // Repeated tags append to one list, which is how several "parameter" elements keep their order
    // for positional use.
    if (!value.empty()) fields[normalize_field_name(tag->name)].emplace_back(value);
    cursor = past_close;
  }
  return fields;
}

std::vector<std::string> split_required_names(std::span<const std::string> values) {
  std::vector<std::string> names;
  for (const auto& value : values) {
    std::size_t start = 0;
    while (true) {
      const std::size_t comma = value.find(',', start);
      // "a, b,,c" yields a, b and c. The piece after the last comma is handled before the loop
      // breaks, so a value without commas yields itself.
      const std::string_view piece = text::trim(std::string_view(value).substr(
          start, comma == std::string::npos ? std::string::npos : comma - start));
      if (!piece.empty()) names.emplace_back(piece);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return names;
}

// Tries the sources in order of explicitness. A complete JSON object is returned as it is, without
// comparing it to the schema; otherwise properties are filled from named fields, then from
// positional ones, and the required names are checked last.
std::optional<std::string> build_fallback_tool_arguments(const ChatToolDefinition& tool,
                                                         const LeafFields& fields) {
  const std::string* explicit_args = first_value(fields, "arguments");
  // "parameters" is consulted only when "arguments" has no value. An "arguments" text that is not
  // a JSON object leads on to the schema-based steps instead.
  if (explicit_args == nullptr) explicit_args = first_value(fields, "parameters");
  if (explicit_args != nullptr) {
    if (auto value = detail::parse_json(*explicit_args); value && value->is_object()) {
      return detail::compact_json(std::move(*value));
    }
  }
  if (!tool.function.parameters) return std::nullopt;

  // The schema's properties, keys in ascending order.
  const nlohmann::json* props = detail::schema_member(tool, "properties");
  const json::Value properties_value =
      props != nullptr && json::is_object(*props) ? json::from_nlohmann(*props) : json::Value(json::Object{});
  // Refers into properties_value, which therefore has to stay in scope until the arguments are
  // built.
  const json::Object& properties = properties_value.as_object();
  std::vector<std::string> required;
  if (const nlohmann::json* req = detail::schema_member(tool, "required"))
    required = json::string_elements(*req);

  json::Object args;
  const auto has_arg = [&](std::string_view name) {
    return std::any_of(args.begin(), args.end(), [&](const json::Member& m) { return m.key == name; });
  };
  const std::string& tool_name = tool.function.name;
  for (const json::Member& property : properties) {
    // The first alias with a value wins and the rest are ignored for this property.
    for (const std::string_view alias : field_name_aliases(tool_name, property.key)) {
      if (const std::string* value = first_value(fields, alias)) {
        detail::set_member(args, property.key, coerce_argument(*value, detail::schema_type(property.value)));
        break;
      }
    }
  }

  // Pairs "parameter" texts with names by position. The names come from a "required" field in the
  // text if it gives any, otherwise from the schema. With a and b required and a already filled by
  // its own tag, a single "parameter" goes to b.
  if (const auto params = fields.find("parameter"); params != fields.end()) {
    std::vector<std::string> targets;
    if (const auto req_field = fields.find("required"); req_field != fields.end()) {
      targets = split_required_names(req_field->second);
    }
    if (targets.empty()) targets = required;
    std::erase_if(targets, [&](const std::string& t) { return has_arg(t); });
    // Lets a tool whose sole property is optional still take a positional value.
    if (targets.empty() && properties.size() == 1) targets.push_back(properties.front().key);
    const auto& values = params->second;
    // Positions mean something only when the counts agree, so two values for one open name assign
    // nothing.
    if (!values.empty() && values.size() == targets.size()) {
      for (std::size_t i = 0; i < values.size(); ++i) {
        const json::Value* schema = detail::member_of(properties_value, targets[i]);
        // A name the schema does not define is passed over together with its value, so later
        // values keep their own positions.
        if (schema == nullptr) continue;
        detail::set_member(args, targets[i], coerce_argument(values[i], detail::schema_type(*schema)));
      }
    }
  }

  // A call lacking a required argument is dropped as a whole rather than returned half filled. A
  // required name without an entry in "properties" can never be filled, so it ends here too.
  for (const auto& name : required) {
    if (!has_arg(name)) return std::nullopt;
  }
  return detail::compact_json(json::Value(std::move(args)));
}

// The order of `tools` decides, not the position in the text: a later tag wins if its tool is
// offered earlier. Names are compared exactly, including case, and for each tag name only the
// first opening tag is tried.
std::vector<ChatToolCall> direct_xml_tool_calls_from_content(std::string_view text,
                                                             std::span<const ChatToolDefinition> tools) {
  for (const auto& tool : tools) {
    for (const std::string_view tag : tool_tag_names(tool.function.name)) {
      // Built by appending: g++ 12 -O3 warns falsely (-Wrestrict) on `"<" + std::string(tag)`.
      std::string open = "<";
      open.append(tag).push_back('>');
      const std::size_t start = text.find(open);
      if (start == std::string_view::npos) continue;
      const std::size_t inner_start = start + open.size();
      std::string close = "</";
      close.append(tag).push_back('>');
      const std::size_t end = text.find(close, inner_start);
      if (end == std::string_view::npos) continue;
      const LeafFields fields =
          extract_leaf_xml_fields(text::trim(text.substr(inner_start, end - inner_start)));
      // Failure to build arguments moves on to the next tag name or tool. A tool with a schema but
      // no required arguments accepts an empty element and yields an empty argument object.
      if (auto args = build_fallback_tool_arguments(tool, fields)) {
        ChatToolCall call;
        call.id = std::string(kFallbackCallId);
        call.function.name = tool.function.name;
        call.function.arguments = std::move(*args);
        return {std::move(call)};
      }
    }
  }
  return {};
}

}  // namespace kelvane::client
