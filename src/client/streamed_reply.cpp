/*
 * Follows tool-call arguments as they arrive in pieces and merges the pieces into whole calls. The
 * scanner keeps its offset, bracket stack and string state, so a query passes the full text but
 * reads only its new end, and a real parse waits until the brackets close. Merging only appends
 * argument text, which keeps a call's stored scan valid between queries.
 */
#include "client/streamed_reply.hpp"

#include <algorithm>

#include "client/reply_json.hpp"

namespace kelvane::client {
namespace {

bool is_json_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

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
          // Inside implies at least one open bracket, since closing the last one moves to Done, so
          // back() has an element to read. In `{"a":[1}` the brace meets `[` and the text is
          // Broken.
          if (open_.back() != (c == '}' ? '{' : '[')) {
            state_ = State::Broken;
            open_.clear();
          } else {
            open_.pop_back();
            if (open_.empty()) state_ = State::Done;
          }
        }
        break;
      case State::Done:
        // Trailing white space leaves the cached parse valid; any other character, as in `{}x`,
        // drops it.
        if (!is_json_whitespace(c)) {
          state_ = State::Broken;
          parsed_.reset();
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

const nlohmann::json* JsonTextScan::complete_object(std::string_view text) {
  advance(text);
  if (state_ != State::Done || first_ != '{') return nullptr;
  // Balanced brackets do not prove valid JSON: `{a}` reaches Done and fails here. The flag records
  // the try, so a failed text is not parsed again when white space follows.
  if (!parse_tried_) {
    parse_tried_ = true;
    parsed_ = detail::parse_json(text);
    if (parsed_ && !parsed_->is_object()) parsed_.reset();
  }
  return parsed_ ? &*parsed_ : nullptr;
}

std::optional<nlohmann::json> JsonTextScan::take_object(std::string_view text) {
  if (complete_object(text) == nullptr) return std::nullopt;
  std::optional<nlohmann::json> out = std::move(parsed_);
  // Moving from an optional leaves it engaged, so only the reset makes parsed_ read as empty.
  parsed_.reset();
  parse_tried_ = false;  // a later ask parses again rather than answer wrongly
  return out;
}

bool JsonTextScan::cannot_be_container(std::string_view text) {
  advance(text);
  return state_ != State::Done;
}

void StreamedReply::merge_tool_calls(std::vector<protocol::ChunkToolCall> fragments) {
  for (auto& fragment : fragments) {
    auto it = std::lower_bound(tool_calls.begin(), tool_calls.end(), fragment.index,
                               [](const AccumulatedToolCall& c, std::uint64_t i) { return c.index < i; });
    if (it == tool_calls.end() || it->index != fragment.index) {
      AccumulatedToolCall fresh;
      fresh.index = fragment.index;
      fresh.call.id = fragment.id ? *fragment.id : "call_" + std::to_string(fragment.index);
      // lower_bound gave the first call with a higher index, so inserting there keeps the order:
      // index 1 goes between 0 and 2. Insertion can invalidate iterators, hence the reassignment.
      it = tool_calls.insert(it, std::move(fresh));
    }
    auto& call = it->call;
    if (fragment.id) call.id = std::move(*fragment.id);
    if (fragment.function) {
      if (fragment.function->name) call.function.name = std::move(*fragment.function->name);
      if (fragment.function->arguments) call.function.arguments += *fragment.function->arguments;
    }
  }
}

std::vector<vesk_core::models::ChatToolCall> StreamedReply::calls() const {
  std::vector<vesk_core::models::ChatToolCall> out;
  out.reserve(tool_calls.size());
  for (const auto& c : tool_calls) out.push_back(c.call);
  return out;
}

}  // namespace kelvane::client
