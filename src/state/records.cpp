#include "state/records.hpp"

#include "json/parse.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

namespace kelvane::state {

namespace {

// Writes values with two spaces of indentation per level. The depth is
// the writer's, not an argument, so that the recursion stays one function
// rather than a copy per starting depth.
class PrettyWriter {
 public:
  explicit PrettyWriter(std::string& out) : out_(out) {}

  void write(const json::Value& v) {
    switch (v.kind()) {
      case json::Kind::Array: {
        const auto& items = v.as_array();
        if (items.empty()) {
          out_ += "[]";
          return;
        }
        out_ += '[';
        ++depth_;
        bool first = true;
        for (const auto& e : items) {
          next_line(first);
          write(e);
        }
        close(']');
        return;
      }
      case json::Kind::Object: {
        const auto& members = v.as_object();
        if (members.empty()) {
          out_ += "{}";
          return;
        }
        out_ += '{';
        ++depth_;
        bool first = true;
        for (const auto& m : members) {
          next_line(first);
          json::append_string(out_, m.key);
          out_ += ": ";
          write(m.value);
        }
        close('}');
        return;
      }
      default:
        // Scalars have one form whatever the layout.
        json::append_value(out_, v);
        return;
    }
  }

 private:
  void next_line(bool& first) {
    out_ += first ? "\n" : ",\n";
    first = false;
    indent();
  }

  void close(char bracket) {
    --depth_;
    out_ += '\n';
    indent();
    out_ += bracket;
  }

  void indent() { out_.append(depth_ * 2, ' '); }

  std::string& out_;
  std::size_t depth_ = 0;
};

}  // namespace

std::string pretty_from_compact(std::string_view compact) {
  // The text comes from our own writer, so it always parses; the nesting
  // limit is lifted because a payload's depth is its writer's business.
  json::ParseOptions options;
  options.max_depth = static_cast<std::size_t>(-1);
  const json::Value v = json::parse(compact, options);
  std::string out;
  out.reserve(compact.size() + compact.size() / 2);
  PrettyWriter(out).write(v);
  return out;
}

}  // namespace kelvane::state
