/*
 * Turns the wording of a refused chat request into token limits and remembers them per base URL
 * and model. `stated_chat_limits` searches the refusal text and its JSON for known phrases and
 * members; `learn_chat_limits` turns the result into a usable window and reply size and stores
 * them; `chat_limits` then lowers the configured limits for later requests. The store is one
 * process-wide map behind a mutex, and its values only go down until `forget_chat_limits` empties
 * it.
 */
#include "client/transport/chat_limits.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "json/nlohmann_bridge.hpp"
#include "json/record.hpp"
#include "log/log.hpp"
#include "text/unicode.hpp"
#include "vesk_core/models/chat_message_json.hpp"

namespace kelvane::client {

namespace {

constexpr std::uint64_t kContentBytesPerToken = 4;
/// A chat template's tokens around one message (role, separators).
constexpr std::uint64_t kTemplateBytesPerMessage = 4 * kContentBytesPerToken;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The number that starts at `pos` (after blanks and one opening backtick),
// when there is one.
std::optional<std::uint64_t> number_at(std::string_view s, std::size_t pos) {
  while (pos < s.size() && (s[pos] == ' ' || s[pos] == '`')) ++pos;
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (; pos < s.size() && is_ascii_digit(s[pos]); ++pos, ++digits) {
    // A sixteenth digit gives up on the number, so `value` stays below 10^15 and the
    // multiplication cannot overflow.
    if (digits == 15) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(s[pos] - '0');
  }
  if (digits == 0) return std::nullopt;
  return value;
}

// The number right after the first `phrase` of `s` that has one.
std::optional<std::uint64_t> number_after(std::string_view s, std::string_view phrase) {
  // A phrase without a number after it does not end the search; the next occurrence is tried.
  for (std::size_t at = s.find(phrase); at != std::string_view::npos; at = s.find(phrase, at + 1)) {
    if (auto n = number_at(s, at + phrase.size())) return n;
  }
  return std::nullopt;
}

// The number right before the first `phrase` of `s` that has one.
std::optional<std::uint64_t> number_before(std::string_view s, std::string_view phrase) {
  for (std::size_t at = s.find(phrase); at != std::string_view::npos; at = s.find(phrase, at + 1)) {
    // Walks back over blanks, then over digits, to find where the number starts: for "9000 in the
    // messages" and the phrase " in the messages", `start` ends on the 9 and `number_at` reads
    // 9000.
    std::size_t start = at;
    while (start > 0 && s[start - 1] == ' ') --start;
    std::size_t end = start;
    while (start > 0 && is_ascii_digit(s[start - 1])) --start;
    if (start < end) return number_at(s, start);
  }
  return std::nullopt;
}

// A number member anywhere in the first levels of `value` (llama.cpp puts
// "n_ctx" and "n_prompt_tokens" in its error object).
std::optional<std::uint64_t> number_member(const nlohmann::json& value, std::string_view key, int depth = 0) {
  // The outermost value has depth 0, so values nested up to three levels below it are still
  // searched; the bound also limits the recursion.
  if (depth > 3) return std::nullopt;
  if (json::is_array(value)) {
    for (const nlohmann::json* item : json::elements_of(value)) {
      if (auto n = number_member(*item, key, depth + 1)) return n;
    }
    return std::nullopt;
  }
  if (!json::is_object(value)) return std::nullopt;
  // A member of the object itself wins over one nested deeper. When it holds no unsigned number,
  // the search goes on in the nested arrays and objects.
  if (const nlohmann::json* member = json::find_member(value, key)) {
    if (auto n = json::unsigned_of(*member)) return n;
  }
  for (const nlohmann::json* member : json::member_values_of(value)) {
    if (json::is_array(*member) || json::is_object(*member)) {
      if (auto n = number_member(*member, key, depth + 1)) return n;
    }
  }
  return std::nullopt;
}

// Keeps the smaller of two statements, so the order in which the phrases are tried does not
// matter. A stated zero is ignored, as it would leave no room for any request.
void take_lower(std::optional<std::uint64_t>& into, std::optional<std::uint64_t> stated) {
  if (stated && *stated > 0 && (!into || *stated < *into)) into = stated;
}

struct LearnedLimits {
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::uint32_t> context_tokens;
};

// `mutex` guards `by_service`, whose key is the base URL and the model; every access holds it.
struct KnownLimits {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, LearnedLimits, std::less<>> by_service;
};

KnownLimits& known_limits() {
  static KnownLimits instance;
  return instance;
}

// Bounds the value before narrowing: without this, a stated 2^32 would become 0.
std::uint32_t clamp_tokens(std::uint64_t n) {
  return static_cast<std::uint32_t>(
      std::clamp<std::uint64_t>(n, 1, std::numeric_limits<std::uint32_t>::max()));
}

// Takes the minimum field by field, so a learned limit never raises a configured one.
ChatLimits lowered_by(ChatLimits limits, const LearnedLimits& learned) {
  if (learned.max_tokens) limits.max_tokens = std::min(limits.max_tokens, *learned.max_tokens);
  if (learned.context_tokens)
    limits.context_tokens = std::min(limits.context_tokens, *learned.context_tokens);
  return limits;
}

}  // namespace

std::optional<StatedChatLimits> stated_chat_limits(int status, std::string_view body,
                                                   std::uint32_t sent_max_tokens) {
  if (status != 400 && status != 413 && status != 422) return std::nullopt;
  // The phrases below are written in lower case and are searched in this copy; the JSON parse
  // further down uses the original body.
  const std::string lower = text::ascii_lower(body);
  if (lower.find("token") == std::string::npos && lower.find("context") == std::string::npos)
    return std::nullopt;
  // "must be less than or equal to" can be said of other request parameters too, so that phrase
  // counts as an output limit only when the text names this one.
  const bool names_max_tokens = lower.find("max_tokens") != std::string::npos ||
                                lower.find("max_completion_tokens") != std::string::npos ||
                                lower.find("maxtokens") != std::string::npos;
  StatedChatLimits stated;

  // Output limits.
  if (lower.find(" completion tokens") != std::string::npos)
    take_lower(stated.output_tokens, number_after(lower, "supports at most "));
  // The blank in "[1, 8192]" is skipped by `number_at`, which gives 8192.
  take_lower(stated.output_tokens, number_after(lower, "valid range of max_tokens is [1,"));
  if (names_max_tokens)
    take_lower(stated.output_tokens, number_after(lower, "must be less than or equal to "));
  if (lower.find(" tokens") != std::string::npos || names_max_tokens)
    take_lower(stated.output_tokens, number_before(lower, ", which is the maximum allowed"));

  // Windows: vLLM's length of the model counts the prompt and the reply.
  take_lower(stated.context_tokens, number_after(lower, "cannot be greater than max_model_len="));
  take_lower(stated.context_tokens, number_after(lower, "maximum context length is "));
  take_lower(stated.context_tokens, number_after(lower, "available context size ("));
  stated.window_exceeded = lower.find("exceeds the available context size") != std::string::npos;

  if (const std::optional<json::Data> parsed = json::parse_data_if_valid(body)) {
    take_lower(stated.context_tokens, number_member(*parsed, "n_ctx"));
    take_lower(stated.prompt_tokens, number_member(*parsed, "n_prompt_tokens"));
  }
  take_lower(stated.prompt_tokens, number_after(lower, "prompt contains at least "));
  take_lower(stated.prompt_tokens, number_before(lower, " in the messages"));
  take_lower(stated.prompt_tokens, number_after(lower, "your request has "));
  // "request (" is a loose phrase, so it is trusted as a prompt count only beside the message that
  // the window was exceeded.
  if (stated.window_exceeded) take_lower(stated.prompt_tokens, number_after(lower, "request ("));

  // Groq counts the prompt and the reply's allowance against its tokens per
  // minute: one request may not ask for more than the limit.
  constexpr std::string_view kRequested = ", requested ";
  for (std::size_t at = lower.find(kRequested); at != std::string::npos;
       at = lower.find(kRequested, at + 1)) {
    // With "limit 8000, requested 18545" and 4096 tokens sent as the reply's allowance, the window
    // is 8000 and the prompt 18545 - 4096 = 14449. The first occurrence with both numbers and
    // "limit " before them ends the loop.
    std::size_t start = at;
    while (start > 0 && is_ascii_digit(lower[start - 1])) --start;
    const std::string_view before = std::string_view(lower).substr(0, start);
    const std::optional<std::uint64_t> limit = start < at ? number_at(lower, start) : std::nullopt;
    const std::optional<std::uint64_t> requested = number_at(lower, at + kRequested.size());
    if (!before.ends_with("limit ") || !limit || !requested) continue;
    take_lower(stated.context_tokens, limit);
    if (*requested > sent_max_tokens) take_lower(stated.prompt_tokens, *requested - sent_max_tokens);
    break;
  }

  // A prompt count alone is no limit, so it does not make the refusal one that can be learned
  // from.
  if (!stated.output_tokens && !stated.context_tokens && !stated.window_exceeded) return std::nullopt;
  return stated;
}

ChatLimits chat_limits(std::string_view base_url, std::string_view model, ChatLimits configured) {
  KnownLimits& known = known_limits();
  std::lock_guard lock(known.mutex);
  const auto it = known.by_service.find(std::pair<std::string, std::string>(base_url, model));
  return it == known.by_service.end() ? configured : lowered_by(configured, it->second);
}

// Leaves out the text in `content`, which the caller has to add to get
// `RefusedRequestSize::content_bytes`. Tool definitions are measured as their serialized JSON.
std::uint64_t request_overhead_bytes(const std::vector<vesk_core::models::ChatMessage>& messages,
                                     const std::vector<vesk_core::models::ChatToolDefinition>& tools) {
  std::uint64_t bytes = 0;
  for (const auto& message : messages) {
    bytes += kTemplateBytesPerMessage;
    if (message.reasoning_content) bytes += message.reasoning_content->size();
    if (message.reasoning) bytes += message.reasoning->size();
    if (!message.tool_calls) continue;
    for (const auto& call : *message.tool_calls)
      bytes += call.function.name.size() + call.function.arguments.size();
  }
  for (const auto& tool : tools) bytes += json::write_record(tool).size();
  return bytes;
}

bool learn_chat_limits(std::string_view base_url, std::string_view model, const StatedChatLimits& stated,
                       const RefusedRequestSize& refused) {
  const ChatLimits sent = refused.limits;
  std::optional<std::uint64_t> max_tokens;
  std::optional<std::uint64_t> context_tokens;
  take_lower(max_tokens, stated.output_tokens);

  // Example: a window of 32768, a prompt of 9000 tokens and 16000 content bytes (4000 tokens) give
  // 5000 beyond the content. With the sixteenth, 2048, that reserves 7048, leaving 25720 for the
  // context and 6430 for the reply. Without a prompt count, 4096 + 2048 is reserved and 26624
  // remains.
  std::optional<std::uint64_t> window = stated.context_tokens;
  // A window said to be exceeded, without its size: half of what was sent.
  if (!window && stated.window_exceeded) window = std::max<std::uint64_t>(sent.context_tokens / 2, 1);
  if (window) {
    const std::uint64_t content_tokens = refused.content_bytes / kContentBytesPerToken;
    const std::uint64_t beyond_content =
        stated.prompt_tokens
            ? (*stated.prompt_tokens > content_tokens ? *stated.prompt_tokens - content_tokens : 0)
            : *window / 8;
    // And a sixteenth for what the estimate misses.
    const std::uint64_t reserved = beyond_content + *window / 16;
    // When the reserve would use up the window, half of it is kept instead, which also keeps the
    // unsigned subtraction from wrapping. A window of 8000 with 9449 tokens beyond the content
    // gives 4000.
    const std::uint64_t usable = reserved < *window ? *window - reserved : *window / 2;
    take_lower(context_tokens, usable);
    take_lower(max_tokens, std::max<std::uint64_t>(usable / 4, 1));
  }

  bool lowered = false;
  LearnedLimits now;
  {
    KnownLimits& known = known_limits();
    std::lock_guard lock(known.mutex);
    LearnedLimits& learned = known.by_service[std::pair<std::string, std::string>(base_url, model)];
    // A value is stored only when it is below both what was sent and what is already known, so a
    // late refusal of an older request cannot raise a limit.
    if (max_tokens && *max_tokens < sent.max_tokens &&
        (!learned.max_tokens || *max_tokens < *learned.max_tokens))
      learned.max_tokens = clamp_tokens(*max_tokens);
    if (context_tokens && *context_tokens < sent.context_tokens &&
        (!learned.context_tokens || *context_tokens < *learned.context_tokens))
      learned.context_tokens = clamp_tokens(*context_tokens);
    // Copied under the lock, so that the log call below can run after it is released.
    now = learned;
    // Compares with the limits that were sent, not with the previous entry: the result is also
    // true when another request learned the lower limit in the meantime, since a resend would then
    // differ as well.
    lowered = lowered_by(sent, learned) != sent;
  }
  if (lowered) {
    const ChatLimits next = lowered_by(sent, now);
    KLOG_EVENT(log::Level::Info, "kelvane::client",
               "the service stated a smaller limit for chat requests; sending them within it",
               {"max_tokens", next.max_tokens}, {"context_tokens", next.context_tokens}, {"url", base_url},
               {"model", model});
  }
  return lowered;
}

void forget_chat_limits() {
  KnownLimits& known = known_limits();
  std::lock_guard lock(known.mutex);
  known.by_service.clear();
}

}  // namespace kelvane::client
