/*
 * Takes the tag out of an internally tagged record and hands back the variant's index with the
 * remaining body. parse_tagged starts from text: an observer judges the tag while the parser runs,
 * and the body is what the parse leaves. split_tagged does the same to a finished Value by
 * scanning it. Both go through judge_tag, so a bad tag is described in the same words either way.
 */
#include "json/tagged.hpp"

#include <optional>

namespace kelvane::json {
namespace {

// The index of the tag's variant, or the message why `tag` names none.
std::string judge_tag(const Value& tag, const TagSpec& spec, std::size_t& index) {
  if (!tag.is_string()) return invalid_type(tag, "variant identifier");
  const std::string& name = tag.as_string();
  for (std::size_t i = 0; i < spec.count; ++i) {
    if (spec.names[i] == name) {
      // Written only on a match, so a caller may use index only when the returned text is empty.
      index = i;
      return {};
    }
  }
  return "unknown variant `" + name + "`, expected " + enums::expected_list(spec.names, spec.count);
}

class TagObserver : public TopLevelObserver {
 public:
  explicit TagObserver(const TagSpec& spec) : spec_(spec) {}

  std::string on_root(const Value& v) override {
    if (v.is_object() || v.is_array()) return {};
    return invalid_type(v, spec_.expecting);
  }

  std::string on_key(std::string_view key) override {
    // index_ is set once a tag has been accepted, so a second tag key is refused here whatever its
    // value.
    if (key == spec_.key && index_) return duplicate_field(spec_.key);
    return {};
  }

  std::string on_member(Member& m, bool& drop) override {
    if (m.key != spec_.key) return {};
    // Asks for the tag to be left out of the parsed object; parse_tagged itself erases only an
    // array's first element.
    drop = true;
    std::size_t index = 0;
    std::string err = judge_tag(m.value, spec_, index);
    if (err.empty()) index_ = index;
    return err;
  }

  std::string on_element(std::size_t position, Value& v) override {
    if (position != 0) return {};
    std::size_t index = 0;
    std::string err = judge_tag(v, spec_, index);
    if (err.empty()) index_ = index;
    return err;
  }

  std::optional<std::size_t> index() const { return index_; }

 private:
  const TagSpec& spec_;
  std::optional<std::size_t> index_;
};

}  // namespace

TaggedBody parse_tagged(std::string_view text, const TagSpec& spec, std::size_t max_depth) {
  TagObserver observer(spec);
  ParseOptions options;
  options.max_depth = max_depth;
  options.observer = &observer;
  Value v = parse(text, options);
  if (!observer.index()) {
    // A missing tag can only be known once the whole value has been read.
    throw ReadError(missing_field(spec.key) + position_suffix(text, v.end_offset()), v.end_offset());
  }
  TaggedBody out;
  out.index = *observer.index();
  if (v.is_array()) v.as_array().erase(v.as_array().begin());
  out.body = std::move(v);
  return out;
}

TaggedBody split_tagged(Value&& value, const TagSpec& spec, const ReadContext& cx) {
  TaggedBody out;
  if (value.is_object()) {
    Object& members = value.as_object();
    std::optional<std::size_t> found;  // position of the tag member
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (members[i].key != spec.key) continue;
      // Tested before the value is judged, so a repeated tag is reported as a duplicate even when
      // its value is bad too.
      if (found) cx.fail(duplicate_field(spec.key), members[i].key_end);
      std::string err = judge_tag(members[i].value, spec, out.index);
      if (!err.empty()) cx.fail(std::move(err), members[i].value.end_offset());
      found = i;
    }
    // The dereference below relies on cx.fail not returning.
    if (!found) cx.fail(missing_field(spec.key), value.end_offset());
    members.erase(members.begin() + static_cast<std::ptrdiff_t>(*found));
  } else if (value.is_array()) {
    Array& items = value.as_array();
    if (items.empty()) cx.fail(missing_field(spec.key), value.end_offset());
    std::string err = judge_tag(items.front(), spec, out.index);
    if (!err.empty()) cx.fail(std::move(err), items.front().end_offset());
    items.erase(items.begin());
  } else {
    cx.fail(invalid_type(value, spec.expecting), value.end_offset());
  }
  out.body = std::move(value);
  return out;
}

}  // namespace kelvane::json
