#include "json/parse.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace kelvane::json {
namespace {

// nlohmann's lexer gives its SAX handler no position; this iterator tells us
// how far it has read, so our own failures (depth, observer) can say where.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  const char** cursor = nullptr;

  reference operator*() const { return *p; }
  CountingIterator& operator++() {
    ++p;
    *cursor = p;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& o) const { return p == o.p; }
  bool operator!=(const CountingIterator& o) const { return p != o.p; }
};

bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

std::uint32_t clamp_offset(std::size_t offset) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(offset, std::numeric_limits<std::uint32_t>::max()));
}

// Turns nlohmann's description of a syntax error into the reader's own words.
std::string syntax_message(const std::string& what, bool at_end, Kind innermost, bool in_container,
                           char literal_first) {
  auto has = [&](std::string_view s) { return what.find(s) != std::string::npos; };
  if (has("number overflow")) return "number out of range";
  if (has("; expected end of input")) return "trailing characters";
  // A misspelt true, false or null: its first letter already chose the
  // literal, so the fault is in the identifier, or the text ended inside it.
  if (literal_first == 'n' || literal_first == 't' || literal_first == 'f') {
    return at_end ? "EOF while parsing a value" : "expected ident";
  }
  if (at_end || has("unexpected end of input") || has("missing closing quote")) {
    if (has("missing closing quote")) return "EOF while parsing a string";
    if (!in_container) return "EOF while parsing a value";
    return innermost == Kind::Object ? "EOF while parsing an object" : "EOF while parsing a list";
  }
  if (has("ill-formed UTF-8")) return "invalid unicode code point";
  if (has("control character")) return "control character (\\u0000-\\u001F) found while parsing a string";
  if (has("surrogate U+D800..U+DBFF")) return "lone leading surrogate in hex escape";
  if (has("surrogate U+DC00..U+DFFF")) return "invalid unicode code point";
  if (has("invalid string")) return "invalid escape";
  if (has("invalid number")) return "invalid number";
  if (has("while parsing object key")) return "key must be a string";
  if (has("while parsing object separator")) return "expected `:`";
  if (has("while parsing array")) return "expected `,` or `]`";
  if (has("while parsing object -")) return "expected `,` or `}`";
  return "expected value";
}

class Handler {
 public:
  using json = nlohmann::json;

  Handler(std::string_view text, const ParseOptions& options, const char** cursor)
      : text_(text), options_(options), cursor_(cursor) {
    stack_.reserve(16);
  }

  bool null() { return scalar(Value(), false); }
  bool boolean(bool b) { return scalar(Value(b), false); }
  bool number_integer(json::number_integer_t i) {
    // A negative zero written as an integer is kept as the float -0.0.
    if (i == 0) return scalar(Value(-0.0), true);
    return scalar(Value(static_cast<std::int64_t>(i)), true);
  }
  bool number_unsigned(json::number_unsigned_t u) {
    return scalar(Value(static_cast<std::uint64_t>(u)), true);
  }
  bool number_float(json::number_float_t d, const json::string_t&) { return scalar(Value(d), true); }
  // The reader's buffer grows by doubling and is cleared for each string:
  // taking it would keep up to twice each text's length for as long as the
  // value lives, and leave the next string to grow a buffer from nothing.
  // A copy of the text's own length leaves the buffer to the next string.
  bool string(json::string_t& s) { return scalar(Value(std::string(s)), false); }
  bool binary(json::binary_t&) { return fail("expected value", offset()); }

  bool start_object(std::size_t) { return open(Value(Object{})); }
  bool start_array(std::size_t) { return open(Value(Array{})); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& k) {
    Object& obj = stack_.back().as_object();
    obj.push_back(Member{std::move(k), Value(), offset()});
    if (stack_.size() == 1 && options_.observer) {
      std::string err = options_.observer->on_key(obj.back().key);
      if (!err.empty()) return fail(std::move(err), offset());
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) {
    const bool at_end = position > text_.size();
    std::size_t where = std::min(position, text_.size());
    const std::string what = ex.what();
    // A well-formed token in the wrong place: point at its first character.
    if (!at_end && what.find("- unexpected ") != std::string::npos &&
        what.find("unexpected end of input") == std::string::npos && last_token.size() <= where) {
      where = where - last_token.size() + 1;
    }
    char literal_first = '\0';
    if (what.find("invalid literal") != std::string::npos) {
      // The word the lexer stopped in: `position` counts the bytes read, the
      // last of which may be the one that broke the literal.
      auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
      std::size_t start = where;
      if (start > 0 && !is_letter(text_[start - 1])) --start;
      while (start > 0 && is_letter(text_[start - 1])) --start;
      if (start < text_.size()) literal_first = text_[start];
    }
    std::string message = syntax_message(what, at_end, stack_.empty() ? Kind::Null : stack_.back().kind(),
                                         !stack_.empty(), literal_first);
    if (message == "trailing characters") {
      // Point at the first character after the value, whatever token it starts.
      std::size_t i = root_end_;
      while (i < text_.size() &&
             (text_[i] == ' ' || text_[i] == '\t' || text_[i] == '\n' || text_[i] == '\r')) {
        ++i;
      }
      where = std::min(i + 1, text_.size());
    }
    return fail(std::move(message), where);
  }

  Value take_root() { return std::move(root_); }
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  std::size_t error_offset() const { return error_offset_; }

 private:
  std::uint32_t offset() const { return clamp_offset(static_cast<std::size_t>(*cursor_ - text_.data())); }

  // Numbers are only known to end when the next character has been read.
  std::uint32_t number_end() const {
    std::size_t end = static_cast<std::size_t>(*cursor_ - text_.data());
    if (end > 0 && !is_number_char(text_[end - 1])) --end;
    return clamp_offset(end);
  }

  bool fail(std::string message, std::size_t where) {
    error_ = std::move(message);
    error_offset_ = where;
    return false;
  }

  bool open(Value container) {
    if (stack_.size() + 1 > options_.max_depth) return fail("recursion limit exceeded", offset());
    if (stack_.empty() && options_.observer) {
      std::string err = options_.observer->on_root(container);
      if (!err.empty()) return fail(std::move(err), offset());
    }
    stack_.push_back(std::move(container));
    return true;
  }

  bool close() {
    Value done = std::move(stack_.back());
    stack_.pop_back();
    done.set_end_offset(offset());
    return place(std::move(done));
  }

  bool scalar(Value v, bool is_number) {
    v.set_end_offset(is_number ? number_end() : offset());
    if (stack_.empty() && options_.observer) {
      std::string err = options_.observer->on_root(v);
      if (!err.empty()) return fail(std::move(err), v.end_offset());
    }
    return place(std::move(v));
  }

  bool place(Value v) {
    if (stack_.empty()) {
      root_end_ = v.end_offset();
      root_ = std::move(v);
      return true;
    }
    Value& parent = stack_.back();
    if (parent.kind() == Kind::Array) {
      Array& arr = parent.as_array();
      arr.push_back(std::move(v));
      if (stack_.size() == 1 && options_.observer) {
        std::string err = options_.observer->on_element(arr.size() - 1, arr.back());
        if (!err.empty()) return fail(std::move(err), arr.back().end_offset());
      }
    } else {
      Object& obj = parent.as_object();
      obj.back().value = std::move(v);
      if (stack_.size() == 1 && options_.observer) {
        bool drop = false;
        std::string err = options_.observer->on_member(obj.back(), drop);
        const std::uint32_t end = obj.back().value.end_offset();
        if (drop) obj.pop_back();
        if (!err.empty()) return fail(std::move(err), end);
      }
    }
    return true;
  }

  std::string_view text_;
  const ParseOptions& options_;
  const char** cursor_;
  std::vector<Value> stack_;
  Value root_;
  std::uint32_t root_end_ = 0;
  std::string error_;
  std::size_t error_offset_ = 0;
};

}  // namespace

namespace {

// nlohmann skips a byte-order mark; JSON text here never carries one.
bool starts_with_byte_order_mark(std::string_view text) {
  return text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF";
}

// The value of `text`, or nothing when it is no JSON text, the handler
// then holding why.
std::optional<Value> parse_with(std::string_view text, Handler& handler, const char*& cursor) {
  CountingIterator first{text.data(), &cursor};
  CountingIterator last{text.data() + text.size(), &cursor};
  // The library's text parser itself, as `sax_parse` runs it for JSON text:
  // `sax_parse` would also build its readers of the binary formats, which
  // cost this file more to compile than the rest of it.
  auto input = nlohmann::detail::input_adapter(first, last);
  nlohmann::detail::parser<nlohmann::json, decltype(input)> parser(std::move(input), nullptr,
                                                                   /*allow_exceptions_=*/true,
                                                                   /*skip_comments=*/false);
  const bool ok = parser.sax_parse(&handler, /*strict=*/true);
  if (!ok || handler.failed()) return std::nullopt;
  return handler.take_root();
}

}  // namespace

Value parse(std::string_view text, const ParseOptions& options) {
  if (starts_with_byte_order_mark(text)) throw ReadError("expected value" + position_suffix(text, 1), 1);
  const char* cursor = text.data();
  Handler handler(text, options, &cursor);
  std::optional<Value> value = parse_with(text, handler, cursor);
  if (!value) {
    std::string message = handler.failed() ? handler.error() : std::string("expected value");
    const std::size_t where = handler.error_offset();
    throw ReadError(message + position_suffix(text, where), clamp_offset(where));
  }
  return std::move(*value);
}

std::optional<Value> parse_if_valid(std::string_view text, const ParseOptions& options) {
  if (starts_with_byte_order_mark(text)) return std::nullopt;
  const char* cursor = text.data();
  Handler handler(text, options, &cursor);
  return parse_with(text, handler, cursor);
}

}  // namespace kelvane::json
