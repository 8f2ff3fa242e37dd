#include "state/records.hpp"

#include "json/parse.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

namespace kelvane::state {

namespace {

void indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

void append_pretty(std::string& out, const json::Value& v, int level) {
  switch (v.kind()) {
    case json::Kind::Array: {
      const auto& items = v.as_array();
      if (items.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : items) {
        out += first ? "\n" : ",\n";
        first = false;
        indent(out, level + 1);
        append_pretty(out, e, level + 1);
      }
      out += '\n';
      indent(out, level);
      out += ']';
      return;
    }
    case json::Kind::Object: {
      const auto& members = v.as_object();
      if (members.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& m : members) {
        out += first ? "\n" : ",\n";
        first = false;
        indent(out, level + 1);
        json::append_string(out, m.key);
        out += ": ";
        append_pretty(out, m.value, level + 1);
      }
      out += '\n';
      indent(out, level);
      out += '}';
      return;
    }
    default:
      // Scalars have one form whatever the layout.
      json::append_value(out, v);
      return;
  }
}

}  // namespace

std::string pretty_from_compact(std::string_view compact) {
  // The text comes from our own writer, so it always parses; the nesting
  // limit is lifted because a payload's depth is its writer's business.
  json::ParseOptions options;
  options.max_depth = static_cast<std::size_t>(-1);
  const json::Value v = json::parse(compact, options);
  std::string out;
  out.reserve(compact.size() + compact.size() / 2);
  append_pretty(out, v, 0);
  return out;
}

}  // namespace kelvane::state
