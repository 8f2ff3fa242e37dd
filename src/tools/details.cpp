#include "tools/details.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>
#include <utility>

#include "json/nlohmann_bridge.hpp"
#include "json/pretty.hpp"
#include "session/store/history_limits.hpp"
#include "tools/tool_result.hpp"

namespace kelvane::tools {
nlohmann::json Details::json_of(const DetailValue& value) {
  using Kind = DetailValue::Kind;
  switch (value.kind_) {
    case Kind::Null:
      return nullptr;
    case Kind::Text:
      return std::string(value.text_);
    case Kind::Flag:
      return value.flag_;
    case Kind::Signed:
      return value.signed_;
    case Kind::Unsigned:
      return value.unsigned_;
    case Kind::Float:
      return value.float_;
    case Kind::Texts:
      return *value.texts_;
    case Kind::Nested:
      return std::move(*value.nested_).take();
    case Kind::Json:
      return *value.json_;
  }
  return nullptr;
}

Details::Details() : value_(std::make_unique<nlohmann::json>(nlohmann::json::object())) {}

Details::Details(std::initializer_list<Detail> members) : Details() {
  auto& object = value_->get_ref<nlohmann::json::object_t&>();
  for (const Detail& member : members) object.emplace(std::string(member.key), json_of(member.value));
}

Details::Details(std::nullptr_t) : value_(std::make_unique<nlohmann::json>()) {}
Details::Details(const nlohmann::json& value) : value_(std::make_unique<nlohmann::json>(value)) {}
Details::Details(nlohmann::json&& value) : value_(std::make_unique<nlohmann::json>(std::move(value))) {}
Details::Details(json::Value&& value)
    : value_(std::make_unique<nlohmann::json>(json::to_nlohmann(std::move(value)))) {}
Details::Details(Details&& other) noexcept = default;
Details& Details::operator=(Details&& other) noexcept = default;
Details::~Details() = default;

Details Details::list() { return Details(nlohmann::json::array()); }

Details& Details::set(std::string_view key, DetailValue value) {
  (*value_)[std::string(key)] = json_of(value);
  return *this;
}

Details& Details::push_back(DetailValue value) {
  value_->push_back(json_of(value));
  return *this;
}

json::Data Details::take_data() && { return json::Data(std::move(*this).take()); }

std::size_t Details::size() const { return value_->size(); }

nlohmann::json Details::take() && {
  nlohmann::json out = std::move(*value_);
  value_.reset();
  return out;
}

// The result document is written here, beside the details it holds, so that
// the library's writer is compiled once for the tools.

namespace {

/// The members of a result's details that say how the call went.
constexpr std::string_view kVerdictDetails[] = {"error", "hint"};
/// A text member longer than this goes after the short members.
constexpr std::size_t kShortText = 256;

/// A pretty object written member by member in the order given, as the
/// library writes an object (two-space steps): each member's value is its
/// own pretty text, moved in by the member's depth. Texts of values hold no
/// line breaks but their own, since a string's are escaped.
class OrderedPrettyObject {
 public:
  void add(std::string_view key, const nlohmann::json& value) { add_text(key, pretty_json(value)); }

  /// `text`: a pretty value written as at the top level.
  void add_text(std::string_view key, const std::string& text) {
    text_ += text_.empty() ? "{\n" : ",\n";
    text_ += kStep;
    text_ += pretty_json(nlohmann::json(std::string(key)));
    text_ += ": ";
    for (const char c : text) {
      text_ += c;
      if (c == '\n') text_ += kStep;
    }
  }

  std::string finish() && {
    if (text_.empty()) return "{}";
    text_ += "\n}";
    return std::move(text_);
  }

 private:
  static constexpr std::string_view kStep = "  ";
  std::string text_;
};

/// `object` written verdict first (see `success_result`): a result too long
/// for the history, whose cut would otherwise take its verdict away, as the
/// details' long lists and texts come first in byte order.
std::string verdict_first_json(const nlohmann::json& object) {
  OrderedPrettyObject out;
  for (const char* key : {"ok", "summary", "tool"}) out.add(key, object.at(key));
  const nlohmann::json& details = object.at("details");
  if (!details.is_object()) {
    out.add("details", details);
  } else {
    OrderedPrettyObject ordered;
    for (std::string_view key : kVerdictDetails) {
      if (const auto it = details.find(key); it != details.end()) ordered.add(key, *it);
    }
    // Then the short members (a path, a number, a flag), then the long
    // ones (lists, objects, long texts), each group in byte order.
    const auto is_short = [](const nlohmann::json& value) {
      return value.is_primitive() &&
             !(value.is_string() && value.get_ref<const std::string&>().size() > kShortText);
    };
    for (const bool short_pass : {true, false}) {
      for (const auto& [key, value] : details.items()) {
        const bool verdict = std::find(std::begin(kVerdictDetails), std::end(kVerdictDetails), key) !=
                             std::end(kVerdictDetails);
        if (!verdict && is_short(value) == short_pass) ordered.add(key, value);
      }
    }
    out.add_text("details", std::move(ordered).finish());
  }
  return std::move(out).finish();
}

ToolRunResult make_result(bool ok, std::string_view tool_name, std::string_view summary,
                          nlohmann::json details) {
  nlohmann::json object = nlohmann::json::object();
  object["ok"] = ok;
  object["tool"] = std::string(tool_name);
  object["summary"] = std::string(summary);
  object["details"] = std::move(details);
  std::string content = pretty_json(object);
  if (content.size() > session::kToolResultKeptBytes) content = verdict_first_json(object);
  return ToolRunResult{ok, std::string(summary), std::move(content)};
}

}  // namespace

std::string pretty_json(const nlohmann::json& value) {
  // Not the library's `dump`: it escapes a string a byte at a time, which
  // is most of a small read's time and a millisecond for a command's whole
  // output; the program's writers copy a text's plain runs whole.
  return json::pretty_from_compact(json::dump_compact(value));
}

ToolRunResult success_result(std::string_view tool_name, std::string_view summary, Details details) {
  return make_result(true, tool_name, summary, std::move(details).take());
}

ToolRunResult failure_result(std::string_view tool_name, std::string_view summary, Details details) {
  return make_result(false, tool_name, summary, std::move(details).take());
}

}  // namespace kelvane::tools
