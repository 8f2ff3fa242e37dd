/*
 * Gathers streamed tool-call fragments into whole calls and checks their argument text as it
 * grows. merge_tool_call decides which call a fragment belongs to, keeping the calls sorted by
 * index and remembering the last one touched and the ids made up locally. JsonTextScan follows the
 * brackets of one argument text and resumes where it stopped, so each byte is normally read once.
 * When the outer object closes, it runs the strict ShapeScanner over the text a single time and
 * keeps the result. Its questions must always be asked about the same, only growing text.
 */
#include "client/streaming/streamed_reply.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <limits>

#include "ids/ids.hpp"
#include "json/parse.hpp"
#include "text/unicode.hpp"

namespace kelvane::client {
namespace {

// The four characters JSON allows between tokens; other blanks make a text invalid.
bool is_json_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A single-pass JSON validator (RFC 8259, as strict as the JSON reader:
// no byte-order mark, no comments, well-formed UTF-8, no lone surrogate
// escapes, no number that overflows a double, nesting limited) that keeps
// only the keys of a top-level object. Argument texts can be megabytes; this
// checks them without copying or buffering their values.
class ShapeScanner {
 public:
  explicit ShapeScanner(std::string_view text) : s_(text) {}

  // For one use only, since the shape is moved out at the end. Anything but white space after the
  // value makes the whole text fail.
  std::optional<ArgumentsShape> run() {
    skip_ws();
    if (!value(0)) return std::nullopt;
    skip_ws();
    if (i_ != s_.size()) return std::nullopt;
    // Sorted for the binary search in has_key, and without repeats so that the size counts
    // distinct names: {"a":1,"a":2} gives one key.
    std::sort(shape_.keys.begin(), shape_.keys.end());
    shape_.keys.erase(std::unique(shape_.keys.begin(), shape_.keys.end()), shape_.keys.end());
    return std::move(shape_);
  }

 private:
  void skip_ws() {
    while (i_ < s_.size() && is_json_whitespace(s_[i_])) ++i_;
  }
  // Does not look at what follows the word: "truex" passes here and fails in the caller, which
  // finds an x where the value should have ended.
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // `depth` is the number of containers already open around the value.
  bool value(std::size_t depth) {
    if (i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"':
        return string(nullptr);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  bool object(std::size_t depth) {
    // Containers are read by recursion, so this limit also bounds the use of the call stack.
    if (depth > json::kMaxDepth) return false;
    if (depth == 1) shape_.is_object = true;
    ++i_;
    skip_ws();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return true;
    }
    std::string key;
    while (true) {
      if (i_ >= s_.size() || s_[i_] != '"') return false;
      // Only keys of the outermost object are decoded. The object in [{"a":1}] has depth 2, so its
      // key is checked but not kept.
      if (!string(depth == 1 ? &key : nullptr)) return false;
      if (depth == 1) shape_.keys.push_back(std::move(key));
      skip_ws();
      if (i_ >= s_.size() || s_[i_] != ':') return false;
      ++i_;
      skip_ws();
      if (!value(depth)) return false;
      skip_ws();
      if (i_ >= s_.size()) return false;
      if (s_[i_] == '}') {
        ++i_;
        return true;
      }
      if (s_[i_] != ',') return false;
      ++i_;
      // The loop now demands a quote, which is why a comma before the closing brace, as in
      // {"a":1,}, is refused.
      skip_ws();
    }
  }

  bool array(std::size_t depth) {
    if (depth > json::kMaxDepth) return false;
    ++i_;
    skip_ws();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return true;
    }
    while (true) {
      // After a comma a closing bracket ends up in number() and fails, so [1,] is refused.
      if (!value(depth)) return false;
      skip_ws();
      if (i_ >= s_.size()) return false;
      if (s_[i_] == ']') {
        ++i_;
        return true;
      }
      if (s_[i_] != ',') return false;
      ++i_;
      skip_ws();
    }
  }

  // Reads four hex digits at `i_` and moves past them only when all four are valid. `i_` must not
  // lie beyond the end, or the unsigned subtraction would wrap.
  std::optional<unsigned> hex4() {
    if (s_.size() - i_ < 4) return std::nullopt;
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_ + k];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<unsigned>(d);
    }
    i_ += 4;
    return v;
  }

  // A string at `i_` (on its quote); decoded into `out` when given.
  bool string(std::string* out) {
    ++i_;
    while (true) {
      // Runs of plain bytes are the common case.
      const std::size_t start = i_;
      while (i_ < s_.size()) {
        const auto b = static_cast<unsigned char>(s_[i_]);
        if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
        ++i_;
      }
      // Appended as one run instead of byte by byte; for values `out` is null and nothing is
      // copied.
      if (out) out->append(s_, start, i_ - start);
      if (i_ >= s_.size()) return false;
      const auto b = static_cast<unsigned char>(s_[i_]);
      if (b == '"') {
        ++i_;
        return true;
      }
      // Control characters must be escaped in JSON strings, so a raw line break fails the text.
      if (b < 0x20) return false;
      if (b >= 0x80) {
        const std::size_t len = utf8_length(i_);
        if (len == 0) return false;
        if (out) out->append(s_, i_, len);
        i_ += len;
        continue;
      }
      // An escape.
      if (++i_ >= s_.size()) return false;
      const char e = s_[i_++];
      char plain = 0;
      switch (e) {
        case '"':
          plain = '"';
          break;
        case '\\':
          plain = '\\';
          break;
        case '/':
          plain = '/';
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        case 'u': {
          auto code = hex4();
          if (!code) return false;
          char32_t cp = *code;
          // A low surrogate is valid only directly after a high one, where it is read below.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (s_.substr(i_, 2) != "\\u") return false;
            i_ += 2;
            const auto low = hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
          }
          if (out) text::append_utf8(*out, cp);
          // Skips the append after the switch, which is for one-character escapes.
          continue;
        }
        default:
          return false;
      }
      if (out) *out += plain;
    }
  }

  // Length of the well-formed UTF-8 sequence at `pos`, or 0.
  std::size_t utf8_length(std::size_t pos) const {
    std::size_t next = pos;
    const char32_t c = text::decode_one(s_, next);
    // decode_one gives U+FFFD for a bad sequence, advancing one byte; a real
    // U+FFFD is three bytes.
    if (c == 0xFFFD && next - pos != 3) return 0;
    return next - pos;
  }

  bool number() {
    const std::size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    if (i_ >= s_.size()) return false;
    std::size_t int_digits = 0;
    if (s_[i_] == '0') {
      // A leading zero ends the integer part, so in 012 the rest is left over and the caller
      // refuses it.
      ++i_;
      int_digits = 1;
    } else if (s_[i_] >= '1' && s_[i_] <= '9') {
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_, ++int_digits;
    } else {
      return false;
    }
    bool exponent = false;
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      const std::size_t f = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      if (i_ == f) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      exponent = true;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      const std::size_t f = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      if (i_ == f) return false;
    }
    // Only a number too large for a double is refused, as the reader does.
    if (exponent || int_digits > 300) {
      std::string_view token = s_.substr(start, i_ - start);
      // The sign does not affect the size, and overflows() would count it as a digit.
      if (token.front() == '-') token.remove_prefix(1);
      double d = 0;
      const auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), d);
      (void)ptr;
      // from_chars reports the same error for too large and too small; 1e-400 is accepted, 1e400
      // is not.
      if (ec == std::errc::result_out_of_range && overflows(token)) return false;
    }
    return true;
  }

  // Whether an out-of-range decimal token is too large (not too small).
  static bool overflows(std::string_view token) {
    std::int64_t int_digits = 0, leading_zeros = 0, exponent = 0;
    bool seen_point = false, seen_nonzero = false;
    std::size_t k = 0;
    for (; k < token.size() && token[k] != 'e' && token[k] != 'E'; ++k) {
      if (token[k] == '.') {
        seen_point = true;
        continue;
      }
      if (!seen_point) ++int_digits;
      if (!seen_nonzero) {
        if (token[k] == '0') {
          ++leading_zeros;
          continue;
        }
        seen_nonzero = true;
      }
    }
    // Zero stays zero whatever its exponent, so 0e999 does not overflow.
    if (!seen_nonzero) return false;
    if (k < token.size()) {
      ++k;
      bool negative = false;
      if (k < token.size() && (token[k] == '+' || token[k] == '-')) negative = token[k++] == '-';
      for (; k < token.size(); ++k) {
        // Stops growing after it reaches a billion, so an exponent of any length fits in 64 bits
        // and keeps its sign.
        if (exponent < 1'000'000'000) exponent = exponent * 10 + (token[k] - '0');
      }
      if (negative) exponent = -exponent;
    }
    return int_digits - 1 - leading_zeros + exponent > 0;
  }

  std::string_view s_;
  // Position of the next unread byte; never beyond the end of `s_`.
  std::size_t i_ = 0;
  ArgumentsShape shape_;
};

}  // namespace

bool ArgumentsShape::has_key(std::string_view key) const {
  // Relies on the sorted keys that arguments_shape delivers. The transparent comparison avoids
  // building a string for the lookup.
  return std::binary_search(keys.begin(), keys.end(), key, std::less<>{});
}

std::optional<ArgumentsShape> arguments_shape(std::string_view text) { return ShapeScanner(text).run(); }

// Reads only the bytes added since the last call. String and escape state live in members, so a
// fragment may end anywhere, even between a backslash and the character it escapes. Only a shorter
// text is noticed as a different one; any other must begin with what was already read.
void JsonTextScan::advance(std::string_view text) {
  if (text.size() < scanned_) *this = JsonTextScan{};  // not an extension: start over
  for (std::size_t i = scanned_; i < text.size(); ++i) {
    const char c = text[i];
    switch (state_) {
      case State::Leading:
        if (is_json_whitespace(c)) break;
        if (c == '{' || c == '[') {
          first_ = c;
          open_.push_back(c);
          state_ = State::Inside;
        } else {
          state_ = State::NotContainer;
        }
        break;
      case State::Inside:
        // Brackets inside strings do not count, and an escaped quote does not end the string.
        if (in_string_) {
          if (escaped_) {
            escaped_ = false;
          } else if (c == '\\') {
            escaped_ = true;
          } else if (c == '"') {
            in_string_ = false;
          }
        } else if (c == '"') {
          in_string_ = true;
        } else if (c == '{' || c == '[') {
          open_.push_back(c);
        } else if (c == '}' || c == ']') {
          // The stack is not empty here, because closing the last container leaves this state. A
          // mismatch such as {] is final.
          if (open_.back() != (c == '}' ? '{' : '[')) {
            state_ = State::Broken;
            open_.clear();
          } else {
            open_.pop_back();
            if (open_.empty()) {
              state_ = State::Done;
              // Position and flag survive later debris, which is what lets first_container_end
              // still tell where to cut.
              container_end_ = i;
              closed_ = true;
            }
          }
        }
        break;
      case State::Done:
        if (!is_json_whitespace(c)) {
          state_ = State::Broken;
          // With debris after it the text is no longer one object, so the shape kept for it must
          // not be handed out.
          shape_.reset();
        }
        break;
      case State::NotContainer:
      case State::Broken:
        // Nothing appended can make the text one container again.
        scanned_ = text.size();
        return;
    }
  }
  scanned_ = text.size();
}

// The shape of the text when it is exactly one object, else null. The pointer refers to this scan
// and stays usable only until the text changes or the scan is moved.
const ArgumentsShape* JsonTextScan::complete_object(std::string_view text) {
  advance(text);
  if (state_ != State::Done || first_ != '{') return nullptr;
  if (!parse_tried_) {
    // Matching brackets can still enclose invalid JSON, as in {a}; the flag keeps such a text from
    // being parsed again at every call.
    parse_tried_ = true;
    shape_ = arguments_shape(text);
    if (shape_ && !shape_->is_object) shape_.reset();
  }
  return shape_ ? &*shape_ : nullptr;
}

// Index of the bracket that closes the first container, also when more text follows: 6 for
// {"a":1}x.
std::optional<std::size_t> JsonTextScan::first_container_end(std::string_view text) {
  advance(text);
  if (!closed_) return std::nullopt;
  return container_end_;
}

bool JsonTextScan::cannot_be_container(std::string_view text) {
  advance(text);
  // Also true for a container that is still open, so the answer covers only the text so far and
  // may change as more arrives.
  return state_ != State::Done;
}

std::string new_tool_call_id() { return ids::new_alphanumeric_id(ids::kToolCallIdLength); }

void StreamedReply::merge_tool_calls(std::vector<protocol::ChunkToolCall> fragments) {
  for (auto& fragment : fragments) merge_tool_call(std::move(fragment));
}

// Finds the call the fragment continues or inserts a new one, then applies the fragment to it. The
// result tells where the call stands, whether it is new and whether this fragment carried a name.
StreamedReply::Merged StreamedReply::merge_tool_call(protocol::ChunkToolCall fragment) {
  // An empty id counts as no id; otherwise it would look like a different call.
  if (fragment.id && fragment.id->empty()) fragment.id.reset();
  // The call the fragment continues, if any.
  std::optional<std::size_t> at;
  if (fragment.index) {
    // The calls are sorted by index, and several may share one. The entry before the upper bound
    // is the one that started last.
    const auto end =
        std::upper_bound(tool_calls.begin(), tool_calls.end(), *fragment.index,
                         [](std::uint64_t i, const AccumulatedToolCall& c) { return i < c.index; });
    if (end != tool_calls.begin() && std::prev(end)->index == *fragment.index)
      at = static_cast<std::size_t>(std::prev(end) - tool_calls.begin());
  } else {
    // A fragment without an index continues the call touched last; if there is none, a new call is
    // started.
    at = last_merged;
  }
  // A different id means a different call, unless the present id was made up here, in which case
  // the server's id replaces it. Index 0 with id "a" and then index 0 with id "b" gives two calls.
  if (at && fragment.id && tool_calls[*at].call.id != *fragment.id &&
      !made_up_ids.contains(tool_calls[*at].call.id)) {
    at.reset();  // another call under the same index, or the next call of an unindexed stream
  }
  Merged merged;
  if (!at) {
    AccumulatedToolCall fresh;
    if (fragment.index) {
      fresh.index = *fragment.index;
    } else if (!tool_calls.empty()) {
      const std::uint64_t highest = tool_calls.back().index;
      // Placed after all present calls; at the largest value it stays there instead of wrapping
      // round to 0.
      fresh.index = highest == std::numeric_limits<std::uint64_t>::max() ? highest : highest + 1;
    }
    if (fragment.id) {
      fresh.call.id = *fragment.id;
    } else {
      fresh.call.id = new_tool_call_id();
      // Remembered so that an id arriving in a later fragment is adopted and does not start
      // another call.
      made_up_ids.insert(fresh.call.id);
    }
    // After every call under the same index: in the order they started.
    const auto pos =
        std::upper_bound(tool_calls.begin(), tool_calls.end(), fresh.index,
                         [](std::uint64_t i, const AccumulatedToolCall& c) { return i < c.index; });
    at = static_cast<std::size_t>(pos - tool_calls.begin());
    tool_calls.insert(pos, std::move(fresh));
    if (last_merged && *last_merged >= *at) ++*last_merged;
    merged.added = true;
  }
  last_merged = at;
  merged.position = *at;
  // Taken only after the insertion, which may move the entries.
  auto& entry = tool_calls[*at];
  if (fragment.id) {
    // Done before the id is overwritten, while it can still be found; for an id sent by the server
    // this does nothing.
    made_up_ids.erase(entry.call.id);
    entry.call.id = std::move(*fragment.id);
  }
  if (fragment.function) {
    if (fragment.function->name) {
      // A name replaces the earlier one, while arguments are joined in order of arrival: {"a"
      // followed by :1} gives {"a":1}.
      entry.call.function.name = std::move(*fragment.function->name);
      merged.named = true;
    }
    if (fragment.function->arguments) entry.call.function.arguments += *fragment.function->arguments;
  }
  // The latest extra content wins; a fragment without any leaves the earlier one in place.
  if (fragment.extra_content) entry.call.extra_content = std::move(fragment.extra_content);
  return merged;
}

// Copies the calls, without their index and scan state, so the reply can go on accumulating.
std::vector<vesk_core::models::ChatToolCall> StreamedReply::calls() const {
  std::vector<vesk_core::models::ChatToolCall> out;
  out.reserve(tool_calls.size());
  for (const auto& c : tool_calls) out.push_back(c.call);
  return out;
}

}  // namespace kelvane::client
