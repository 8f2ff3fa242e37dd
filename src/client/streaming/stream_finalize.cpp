/*
 * Repairs the tool calls and the text of one streamed reply, then assembles the response handed to
 * the caller. finalize_stream_attempt is the main path: it filters the merged calls, trims their
 * arguments, retargets misdirected calls, cleans the text against the calls that remain, and
 * searches the text for calls when none remain. The order matters, because retargeting needs
 * arguments that parse as one object, and trimming is what can make them so. WorkingCall carries
 * parse results between these steps, starting from what the stream scan already found. The repairs
 * append to one shared recovery list, so its order follows the order of the steps. The display
 * functions reuse the same retargeting while a reply is still arriving, but record nothing.
 */
#include "client/streaming/stream_finalize.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_set>

#include "client/recovery/reply_json.hpp"
#include "client/recovery/tool_call_recovery.hpp"
#include "json/nlohmann_bridge.hpp"
#include "protocol/tool_table.hpp"
#include "text/unicode.hpp"

namespace kelvane::client {
namespace {

using protocol::ProtocolRecoveryEvent;
using protocol::ProtocolRecoveryKind;
using vesk_core::models::ChatToolCall;
using vesk_core::models::ChatToolDefinition;

void record(std::vector<ProtocolRecoveryEvent>& recoveries, ProtocolRecoveryKind kind, std::string detail) {
  recoveries.push_back(ProtocolRecoveryEvent{kind, std::move(detail)});
}

// A call being finalised, with what is known of its arguments so that they
// are parsed at most once.
struct WorkingCall {
  ChatToolCall call;
  // True with an empty `shape` means the text was tried and is not one JSON value. Code that
  // changes the arguments must also update these fields, as trim_arguments does, or they describe
  // the old text.
  bool shape_known = false;
  std::optional<ArgumentsShape> shape;  // when the arguments are one JSON value
  // The arguments are known not to be one complete object or array.
  bool not_whole_container = false;
  // Where the object or array they start with closes, when already known.
  std::optional<std::size_t> container_end;

  // The shape of the whole argument text, parsed on the first request and remembered, or null when
  // it is not one JSON value. The pointer refers to this object, so it must not be kept across a
  // move of the WorkingCall.
  const ArgumentsShape* value() {
    if (!shape_known) {
      // Set before the parse, so that a text that fails is not parsed again.
      shape_known = true;
      if (!not_whole_container) shape = arguments_shape(call.function.arguments);
    }
    return shape ? &*shape : nullptr;
  }
  const ArgumentsShape* object() {
    const ArgumentsShape* v = value();
    return v != nullptr && v->is_object ? v : nullptr;
  }
};

// Steps after "the whole text is not one JSON value": the complete object or
// array the text starts with (its byte range) and its shape.
struct LeadingContainer {
  // Offset in the full text, white space included, so that the range can be cut from the original
  // string.
  std::size_t begin = 0;
  std::size_t size = 0;
  ArgumentsShape shape;
};
std::optional<LeadingContainer> leading_container(std::string_view text,
                                                  std::optional<std::size_t> known_end = std::nullopt) {
  // Working on `rest` makes every later offset relative to the opening bracket; `lead` converts
  // between the two.
  const std::string_view rest = text::trim_start(text);
  // Only an object or array counts; a leading string or scalar never does.
  if (rest.empty() || (rest.front() != '{' && rest.front() != '[')) return std::nullopt;
  const std::size_t lead = text.size() - rest.size();
  // A known end counts from the start of the full text, the balanced search from the bracket. With
  // two leading blanks before {"a":1}x the known end is 8 and `lead` is 2, so the end within
  // `rest` is 6 and the container is 7 bytes long.
  const auto end = known_end ? std::optional(*known_end - lead) : find_balanced_json_end(rest);
  if (!end) return std::nullopt;
  // Balanced brackets alone do not make JSON: {a} closes properly but has no shape, so it is
  // refused here.
  auto shape = arguments_shape(rest.substr(0, *end + 1));
  if (!shape) return std::nullopt;
  return LeadingContainer{lead, *end + 1, std::move(*shape)};
}

// Cuts the arguments down to their leading container when something follows it, and stores the
// shape found on the way, so that retargeting needs no second parse.
void trim_arguments(WorkingCall& w, std::vector<ProtocolRecoveryEvent>& recoveries) {
  if (!w.not_whole_container && w.value() != nullptr) return;  // one JSON value: unchanged
  // A text that is not one value and has no leading container gives
  // nothing either way; only a leading container changes the call.
  auto trimmed = leading_container(w.call.function.arguments, w.container_end);
  if (!trimmed) return;
  record(recoveries, ProtocolRecoveryKind::TrailingToolArgumentsTrimmed,
         fmt::format("trimmed trailing characters from streamed arguments for '{}'", w.call.function.name));
  std::string& args = w.call.function.arguments;
  // The tail goes first, while `begin` and `size` still count from the old start; erasing the
  // front first would shift the end.
  args.resize(trimmed->begin + trimmed->size);  // in place: the arguments may be megabytes
  args.erase(0, trimmed->begin);
  // The remaining text is exactly the container that was just parsed, so its shape is known and
  // the earlier finding that it was not whole no longer holds.
  w.shape = std::move(trimmed->shape);
  w.shape_known = true;
  w.not_whole_container = false;
}

// Whether every required name of `tool` is an argument key, by `has_key`.
template <class HasKey>
bool satisfies_required(const ChatToolDefinition& tool, bool arguments_empty, HasKey has_key) {
  // A tool that declares no parameters fits only a call that passes none.
  if (!tool.function.parameters) return arguments_empty;
  const nlohmann::json* req = detail::schema_member(tool, "required");
  // Without a "required" list nothing can be missing, so any set of keys fits.
  if (req == nullptr) return true;
  for (const std::string& name : json::string_elements(*req)) {
    if (!has_key(name)) return false;
  }
  return true;
}

// The form for scanned arguments: it looks names up in the sorted key list and needs no parsed
// JSON document.
bool satisfies_required(const ArgumentsShape& args, const ChatToolDefinition& tool) {
  return satisfies_required(tool, args.keys.empty(), [&](const std::string& k) { return args.has_key(k); });
}

// A per-tool addition to the retargeting score, taken from the protocol table; names absent from
// the table add 0.
int name_bonus(std::string_view name) {
  const protocol::ToolSpec* tool = protocol::find_tool(name);
  return tool != nullptr ? tool->repair_bonus : 0;
}

// Counts the string entries of "required", the same entries satisfies_required checks, so a
// candidate is credited only for names it was tested on.
std::int64_t required_string_count(const ChatToolDefinition& tool) {
  const nlohmann::json* req = detail::schema_member(tool, "required");
  if (req == nullptr) return 0;
  return static_cast<std::int64_t>(json::string_elements(*req).size());
}

// The better-fitting tool for a call whose arguments object misses a
// required field of its own tool, or nullptr.
const ChatToolDefinition* retarget(const ChatToolCall& call, const ArgumentsShape* args,
                                   std::span<const ChatToolDefinition> tools) {
  // Arguments that are still incomplete, broken or not an object give no keys to judge by, so the
  // call keeps its name.
  if (args == nullptr || !args->is_object) return nullptr;
  const ChatToolDefinition* own = detail::find_tool(tools, call.function.name);
  // A call to a tool that was not offered is left alone, and so is one that already has its own
  // required fields, even if another tool would score higher.
  if (own == nullptr || satisfies_required(*args, *own)) return nullptr;

  // Computed wide: a score cannot overflow, whatever the sizes.
  const auto k = static_cast<std::int64_t>(args->keys.size());
  const protocol::ToolSpec* own_spec = protocol::find_tool(call.function.name);
  // The same amount is added for every candidate with parameters, so it never changes their
  // ranking, only whether they reach the minimum score of 1.
  const std::int64_t own_bonus = own_spec != nullptr ? own_spec->repair_own_bonus : 0;
  const ChatToolDefinition* best = nullptr;
  std::int64_t best_score = 0;
  for (const auto& candidate : tools) {
    if (candidate.function.name == call.function.name) continue;
    // A hard condition, not part of the score: a call never moves to a tool whose required fields
    // it would also miss.
    if (!satisfies_required(*args, candidate)) continue;
    std::int64_t score;
    if (!candidate.function.parameters) {
      // With no schema there is nothing to match, so such a tool is a candidate only for an empty
      // object and gets the lowest passing score.
      if (k != 0) continue;
      score = 1;
    } else {
      const nlohmann::json* props = detail::schema_member(candidate, "properties");
      std::int64_t m = 0;
      if (props != nullptr) {
        // `m` counts the argument keys that the candidate declares as properties.
        for (const auto& key : args->keys) m += json::find_member(*props, key) != nullptr ? 1 : 0;
      }
      // At least one key must be declared by the candidate. An empty object therefore can only
      // move to a tool without parameters.
      if (m == 0) continue;
      // Declared keys and required fields raise the score, and each key passed costs 2, so
      // undeclared keys pull it down. Two keys, both declared and both required, give 7*2 - 2*2 +
      // 10*2 = 30 before bonuses. One declared key out of four, with nothing required, gives 7 - 8
      // = -1 and is rejected below.
      score = 7 * m - 2 * k + 10 * required_string_count(candidate) + name_bonus(candidate.function.name) +
              own_bonus;
      if (score < 1) continue;
    }
    // The comparison is strict, so on equal scores the tool offered first wins and the result
    // depends on the order of `tools`.
    if (best == nullptr || score > best_score) {
      best = &candidate;
      best_score = score;
    }
  }
  return best;
}

// Renames the call in place when retarget finds a better tool; the arguments stay as they are. A
// null `recoveries` means the change is not reported.
void retarget_call(ChatToolCall& call, const ArgumentsShape* args, std::span<const ChatToolDefinition> tools,
                   std::vector<ProtocolRecoveryEvent>* recoveries) {
  const ChatToolDefinition* target = retarget(call, args, tools);
  if (target == nullptr) return;
  if (recoveries != nullptr) {
    // Recorded before the rename, since the detail text quotes the old name.
    record(*recoveries, ProtocolRecoveryKind::ToolCallSchemaRetargeted,
           fmt::format("retargeted tool call '{}' to '{}' based on its arguments", call.function.name,
                       target->function.name));
  }
  call.function.name = target->function.name;
}

// The first 32 characters, without ASCII white space, ASCII lower-cased.
std::string prefix_key(std::string_view s) {
  std::string key;
  std::size_t pos = 0;
  // White space uses up the count although it adds nothing to the key, so the work is bounded
  // however many blanks the text starts with. "[ Tool" becomes "[tool".
  for (int chars = 0; chars < 32 && pos < s.size(); ++chars) {
    const std::size_t start = pos;
    text::decode_one(s, pos);
    if (pos - start == 1) {
      const char c = s[start];
      if (detail::is_ascii_whitespace(c)) continue;
      key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    } else {
      // A character of several bytes is copied whole, never cut at the limit.
      key.append(s, start, pos - start);
    }
  }
  return key;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The JSON string that starts at `s`, decoded as far as it has arrived.
std::string decode_partial_json_string(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') break;
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    // A lone backslash at the end: its second character has not arrived yet.
    if (i + 1 >= s.size()) break;
    const char e = s[i + 1];
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out += e;
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        if (i + 6 > s.size()) return out;
        char32_t code = 0;
        bool valid = true;
        for (std::size_t j = i + 2; j < i + 6; ++j) {
          // A byte outside ASCII cannot belong to the digits, and stepping over six bytes could
          // land inside a character, so decoding stops here.
          if (static_cast<unsigned char>(s[j]) >= 0x80) return out;
          const int d = hex_digit(s[j]);
          if (d < 0) valid = false;
          code = code * 16 + static_cast<char32_t>(d < 0 ? 0 : d);
        }
        if (valid && !(code >= 0xD800 && code <= 0xDFFF)) text::append_utf8(out, code);
        i += 6;
        // Continues the loop directly, because the step of 2 after the switch fits only
        // two-character escapes.
        continue;
      }
      default: {
        // Any other escaped character stands for itself, whole.
        std::size_t next = i + 1;
        text::decode_one(s, next);
        out.append(s, i + 1, next - (i + 1));
        i = next;
        continue;
      }
    }
    i += 2;
  }
  return out;
}

// Whether the text merely repeats the calls of the reply. `s` must not be empty, because its first
// character is read; the caller checks that. A bracketed opening is enough by itself, while JSON
// must look like a call and also quote the name of one of `calls`, so that ordinary JSON answers
// are kept.
bool is_echo(std::string_view s, std::span<const ChatToolCall> calls) {
  if (looks_like_bracket_tool_call_prefix(s)) return true;
  if (s.front() != '{' && s.front() != '[') return false;
  const bool shaped =
      s.find("\"tool_calls\"") != std::string_view::npos ||
      (s.find("\"name\"") != std::string_view::npos && s.find("\"arguments\"") != std::string_view::npos);
  if (!shaped) return false;
  return std::any_of(calls.begin(), calls.end(), [&](const ChatToolCall& call) {
    return s.find("\"" + call.function.name + "\"") != std::string_view::npos;
  });
}

// Reads the "content" value of text whose opening was already matched as an envelope. As long as
// the key, the colon or the start of the value is missing, the answer is Withheld, so nothing
// half-read is shown.
NormalizedStreamedContent envelope_content(std::string_view t) {
  using Kind = NormalizedStreamedContent::Kind;
  const std::size_t key = t.find("\"content\"");
  if (key == std::string_view::npos) return {Kind::Withheld, {}};
  // 9 is the length of "content" with its two quotes.
  std::size_t at = detail::skip_whitespace(t, key + 9);
  if (at >= t.size() || t[at] != ':') return {Kind::Withheld, {}};
  at = detail::skip_whitespace(t, at + 1);
  const std::string_view rest = t.substr(at);
  // A null content is a complete answer with empty text. A shorter beginning such as "nu" fails
  // this test and is withheld by the next one.
  if (rest.starts_with("null")) return {Kind::Envelope, {}};
  if (rest.empty() || rest.front() != '"') return {Kind::Withheld, {}};
  return {Kind::Envelope, decode_partial_json_string(rest.substr(1))};
}

}  // namespace

// The form for a parsed document, with the same rule as for scanned arguments; anything but an
// object fails.
bool tool_arguments_satisfy_required_fields(const nlohmann::json& arguments, const ChatToolDefinition& tool) {
  if (!json::is_object(arguments)) return false;
  return satisfies_required(tool, json::member_values_of(arguments).empty(),
                            [&](const std::string& k) { return json::find_member(arguments, k) != nullptr; });
}

std::optional<std::string> trim_trailing_tool_arguments(std::string_view arguments) {
  // Any single JSON value passes, scalars included, and is returned with its surrounding white
  // space.
  if (arguments_shape(arguments)) return std::string(arguments);
  const auto trimmed = leading_container(arguments);
  if (!trimmed) return std::nullopt;
  return std::string(arguments.substr(trimmed->begin, trimmed->size));
}

std::vector<ChatToolCall> sanitize_streamed_tool_call_arguments(
    std::vector<ChatToolCall> calls, std::vector<ProtocolRecoveryEvent>& recoveries) {
  for (auto& call : calls) {
    // Nothing is known about the arguments here, so trim_arguments parses them itself.
    WorkingCall w;
    w.call = std::move(call);
    trim_arguments(w, recoveries);
    call = std::move(w.call);
  }
  return calls;
}

std::vector<ChatToolCall> normalize_tool_calls_against_schema(
    std::vector<ChatToolCall> calls, std::span<const ChatToolDefinition> tools,
    std::vector<ProtocolRecoveryEvent>* recoveries) {
  for (auto& call : calls) {
    WorkingCall w;
    w.call = std::move(call);
    // The arguments are not trimmed first: a text with debris after its object has no object
    // shape, and the call keeps its name.
    retarget_call(w.call, w.object(), tools, recoveries);
    call = std::move(w.call);
  }
  return calls;
}

std::vector<ChatToolCall> normalize_tool_calls_for_display(std::vector<ChatToolCall> calls,
                                                           std::span<const ChatToolDefinition> tools) {
  return normalize_tool_calls_against_schema(std::move(calls), tools, nullptr);
}

std::vector<ChatToolCall> normalize_tool_calls_for_execution(std::vector<ChatToolCall> calls,
                                                             std::span<const ChatToolDefinition> tools,
                                                             std::vector<ProtocolRecoveryEvent>& recoveries) {
  return normalize_tool_calls_against_schema(std::move(calls), tools, &recoveries);
}

std::vector<ChatToolCall> normalize_tool_calls_for_display(StreamedReply& reply,
                                                           std::span<const ChatToolDefinition> tools) {
  std::vector<ChatToolCall> out;
  out.reserve(reply.tool_calls.size());
  for (auto& acc : reply.tool_calls) {
    // A copy is renamed, not the accumulated call, so the reply keeps the name the server sent and
    // later fragments continue from it.
    out.push_back(acc.call);
    retarget_call(out.back(), acc.arguments_scan.complete_object(acc.call.function.arguments), tools,
                  nullptr);
  }
  return out;
}

// The returned view points into `tools` or into `call`, so it holds only while both stay alive and
// the name is not changed.
std::string_view display_tool_name(AccumulatedToolCall& call, std::span<const ChatToolDefinition> tools) {
  const ChatToolDefinition* target =
      retarget(call.call, call.arguments_scan.complete_object(call.call.function.arguments), tools);
  return target != nullptr ? std::string_view(target->function.name)
                           : std::string_view(call.call.function.name);
}

bool looks_like_bracket_tool_call_prefix(std::string_view text) {
  // Declared before the view, which may refer to it, and therefore must live as long as the view
  // is used.
  std::string storage;
  const std::string_view s = text::trim_start(detail::strip_markdown_fences_view(text, storage));
  if (s.empty()) return false;
  const std::string key = prefix_key(s);
  return key.starts_with("[tool") || key.starts_with("<tool");
}

// Tests run from echo to envelope, and the first match decides. The echo test comes first because
// text that repeats a call may also start with a brace or bracket and would otherwise be classed
// by its opening. Without calls nothing can be an echo.
NormalizedStreamedContent normalize_streamed_assistant_content(std::string_view content,
                                                               std::span<const ChatToolCall> calls) {
  using Kind = NormalizedStreamedContent::Kind;
  std::string storage;
  const std::string_view t = text::trim(detail::strip_markdown_fences_view(content, storage));
  if (!calls.empty() && !t.empty() && is_echo(t, calls)) return {Kind::ToolCallEcho, {}};
  if (t.empty()) return {Kind::Plain, {}};

  // Ordinary text is told apart by its first character.
  const char first = t.front();
  // A backtick stays in question because it may begin a code fence. Text starting with "<" ends
  // here as Plain, so "<tool" is caught only by the echo test above, when there are calls.
  if (first != '[' && first != '{' && first != '`') return {Kind::Plain, {}};

  std::string inner_storage;
  // Fences are removed once more, for text wrapped in a second one.
  const std::string_view again = text::trim_start(detail::strip_markdown_fences_view(t, inner_storage));
  if (prefix_key(again).starts_with("[tool")) return {Kind::Withheld, {}};

  // Enough of `t` without ASCII white space to compare with the envelope
  // openings (at most 15 characters); a 16th means it is longer than both.
  std::string c;
  for (const char ch : t) {
    if (detail::is_ascii_whitespace(ch)) continue;
    c += ch;
    if (c.size() == 16) break;
  }
  constexpr std::string_view kStringOpening = "{\"content\":\"";
  constexpr std::string_view kNullOpening = "{\"content\":null";
  // True when `c` holds all of the text's non-blank characters. Only then may it be shorter than
  // an opening and still match as the start of one.
  const bool whole_c = c.size() < 16;
  // {"con is a beginning of an opening and stays a candidate, {"content": "Hi contains a full one,
  // and {"a" matches neither and is plain text.
  const bool candidate = !c.empty() && c.front() == '{' &&
                         ((whole_c && (kStringOpening.starts_with(c) || kNullOpening.starts_with(c))) ||
                          c.starts_with(kStringOpening) || c.starts_with(kNullOpening));
  if (!candidate) return {Kind::Plain, {}};
  return envelope_content(t);
}

std::string sanitize_streamed_tool_call_content(std::string content, std::span<const ChatToolCall> calls,
                                                std::vector<ProtocolRecoveryEvent>& recoveries) {
  using Kind = NormalizedStreamedContent::Kind;
  // Only Envelope produces new text, and that text is owned by the result, so `content` can be
  // returned or dropped freely below.
  NormalizedStreamedContent normalized = normalize_streamed_assistant_content(content, calls);
  switch (normalized.kind) {
    case Kind::Plain:
      return content;
    case Kind::Withheld:
      return {};
    case Kind::ToolCallEcho:
      record(recoveries, ProtocolRecoveryKind::ToolCallEchoContentDropped,
             "dropped partial assistant content that only echoed the streamed tool_call payload");
      return {};
    case Kind::Envelope:
      record(recoveries, ProtocolRecoveryKind::ResponseEnvelopeContentExtracted,
             "extracted assistant content from a streamed response envelope");
      return std::move(normalized.text);
  }
  return content;
}

bool should_retry_partial_tool_call_response(const StreamedAssistantResponse& response) {
  // Any finish reason rules a retry out: the server then ended the reply on purpose.
  return response.tool_calls.empty() && !response.finish_reason &&
         looks_like_bracket_tool_call_prefix(response.content);
}

bool should_finalize_after_semantic_stall(std::chrono::nanoseconds elapsed,
                                          std::chrono::nanoseconds stream_timeout, bool has_output,
                                          bool has_tool_calls_or_finish, bool bracket_prefix) {
  using namespace std::chrono_literals;
  if (!has_output) return false;
  std::chrono::nanoseconds threshold = stream_timeout;
  // A tool call or finish reason takes precedence over the bracketed prefix. With a timeout of 60
  // s the limits are 15 s and 8 s; with a timeout of 5 s it is 5 s in every case. Reaching the
  // limit exactly is enough to finish.
  if (has_tool_calls_or_finish) {
    threshold = std::min<std::chrono::nanoseconds>(stream_timeout, 15s);
  } else if (bracket_prefix) {
    threshold = std::min<std::chrono::nanoseconds>(stream_timeout, 8s);
  }
  return elapsed >= threshold;
}

FinalizedStreamAttempt finalize_stream_attempt(StreamedReply reply,
                                               std::span<const ChatToolDefinition> tools) {
  std::vector<WorkingCall> calls;
  calls.reserve(reply.tool_calls.size());
  std::size_t nameless = 0;
  std::unordered_set<std::string> seen_ids;
  for (auto& acc : reply.tool_calls) {
    // Checked before the id is noted, so a nameless call cannot cause a named one with the same id
    // to be dropped.
    if (text::trim(acc.call.function.name).empty()) {
      ++nameless;
      continue;
    }
    // A call the server sent twice must not run twice: the first stays.
    if (!seen_ids.insert(acc.call.id).second) continue;
    WorkingCall w;
    // What the stream already learned about the arguments spares a parse.
    if (const ArgumentsShape* object = acc.arguments_scan.complete_object(acc.call.function.arguments)) {
      // Copied from the scan; the arguments move into `w` unchanged, so the shape still describes
      // them.
      w.shape = *object;
      w.shape_known = true;
    } else if (acc.arguments_scan.cannot_be_container(acc.call.function.arguments)) {
      // A closed array, or a closed object that is not valid JSON, enters neither branch and is
      // parsed later by value().
      w.not_whole_container = true;
      // The streaming scan saw where the leading container closed.
      w.container_end = acc.arguments_scan.first_container_end(acc.call.function.arguments);
    }
    // Moved only after the scan was asked, since each question reads the argument text.
    w.call = std::move(acc.call);
    calls.push_back(std::move(w));
  }

  FinalizedStreamAttempt out;
  out.response.reasoning_content = std::move(reply.reasoning_content);
  out.response.reasoning = std::move(reply.reasoning);
  auto& recoveries = out.response.protocol_recoveries;
  if (nameless > 0) {
    record(recoveries, ProtocolRecoveryKind::EmptyToolCallNameDropped,
           fmt::format("dropped {} streamed tool call chunk(s) with an empty function name", nameless));
  }
  // All calls are trimmed before any is retargeted, so every trim record precedes the retarget
  // records.
  for (auto& w : calls) trim_arguments(w, recoveries);
  for (auto& w : calls) retarget_call(w.call, w.object(), tools, &recoveries);

  std::vector<ChatToolCall> final_calls;
  final_calls.reserve(calls.size());
  for (auto& w : calls) final_calls.push_back(std::move(w.call));
  std::string content =
      sanitize_streamed_tool_call_content(std::move(reply.content), final_calls, recoveries);

  if (!final_calls.empty()) {
    out.response.content = std::move(content);
    out.response.tool_calls = std::move(final_calls);
    out.response.finish_reason = std::move(reply.finish_reason);
  } else {
    // Reached only when no structured call survived. Calls found in the text go through the same
    // retargeting as structured ones.
    auto extracted = normalize_tool_calls_for_execution(fallback_tool_calls_from_content(content, tools),
                                                        tools, recoveries);
    if (extracted.empty()) {
      out.response.content = std::move(content);
      out.response.finish_reason = std::move(reply.finish_reason);
    } else {
      // The text gave the call no id: one of its own, so that it names no
      // earlier call of the session.
      for (auto& call : extracted) call.id = new_tool_call_id();
      record(
          recoveries, ProtocolRecoveryKind::ContentToolCallFallback,
          "recovered tool calls from assistant content because the streamed response did not contain valid "
          "OpenAI tool_calls");
      // The text the calls came from is not copied to the response, and the server's finish reason
      // is replaced, so the reply reads like one with structured calls.
      out.response.tool_calls = std::move(extracted);
      out.response.finish_reason = "tool_calls";
      out.tool_calls_extracted = true;
    }
  }
  // Judged on the finished response, so a call recovered above rules it out.
  out.partial_tool_prefix = should_retry_partial_tool_call_response(out.response);
  return out;
}

}  // namespace kelvane::client
