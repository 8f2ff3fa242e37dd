#pragma once
// Tool calls that a model wrote as XML-like tags instead of structured tool
// calls, and the mapping of loose argument texts onto a tool's JSON schema:
// argument aliases, coercion of a text to the type its schema asks for, the
// leaf fields of tagged text, and the search for a tag named after a tool.
// Pure functions; none fails, they find nothing instead.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/data.hpp"
#include "json/value.hpp"
#include "vesk_core/models/chat_message.hpp"

namespace kelvane::client {

/// Leaf fields: normalised tag name (ASCII lower case, '-' and ':' as '_')
/// to the trimmed texts found under it, in document order.
using LeafFields = std::map<std::string, std::vector<std::string>, std::less<>>;

/// The names under which the argument `field` of `tool_name` is looked for,
/// in order; never empty.
std::vector<std::string_view> field_name_aliases(std::string_view tool_name, std::string_view field);

/// The tag names that stand for a tool, in order ("read_file" also as "read").
std::vector<std::string_view> tool_tag_names(std::string_view tool_name);

/// `raw` (trimmed) as the JSON type that `type` (a property schema's "type",
/// empty for none) names: a text that is a JSON object or array stays that
/// value whatever the type; "number", "integer" and "boolean" are parsed;
/// anything that does not fit stays a JSON string.
kelvane::json::Value coerce_argument(std::string_view raw, std::string_view type);
/// `coerce_argument` with the type `property_schema` names (it may be null).
kelvane::json::Data coerce_argument_value(std::string_view raw, const nlohmann::json& property_schema);

/// The leaf fields of `text`: elements without attributes whose trimmed
/// content is non-empty and holds no '<' or '>'. Elements holding other
/// elements are looked into; an open tag without its closing tag is skipped.
LeafFields extract_leaf_xml_fields(std::string_view text);

/// The byte range of the first open tag (an element name between '<' and
/// '>', no attributes) at or after `from`, and its name.
struct OpenTag {
  std::size_t begin = 0;
  std::size_t end = 0;  // just past '>'
  std::string_view name;
};
std::optional<OpenTag> find_open_tag(std::string_view text, std::size_t from);

/// The "required" field values split at commas, each piece trimmed, empty
/// pieces dropped, in order (repeats kept).
std::vector<std::string> split_required_names(std::span<const std::string> values);

/// The arguments (compact JSON, keys sorted) of a call to `tool` built from
/// leaf fields: an explicit "arguments"/"parameters" JSON object, else the
/// schema's properties by their aliases, else positional "parameter"
/// values; nothing when a required argument is still missing.
std::optional<std::string> build_fallback_tool_arguments(const vesk_core::models::ChatToolDefinition& tool,
                                                         const LeafFields& fields);

/// The first call written as a tag named after an offered tool (tools in
/// order, then their tag names), at most one.
std::vector<vesk_core::models::ChatToolCall> direct_xml_tool_calls_from_content(
    std::string_view text, std::span<const vesk_core::models::ChatToolDefinition> tools);

/// The id of every call recovered from reply text (at most one per reply).
inline constexpr std::string_view kFallbackCallId = "call_fallback_0";

}  // namespace kelvane::client
