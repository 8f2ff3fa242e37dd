/*
 * Reads two kinds of model listing and brings both to ModelSummary. An agent-capabilities body is
 * read as it stands and then converted by into_model_summaries, which resolves the default model
 * and turns aliases into tags. A plain model list is parsed to a JSON value first, so that limits
 * stated under other servers' key names can be collected before the record reader runs and then
 * filled in where the summary has none. The field tables decide which keys may be missing.
 */
#include "protocol/model_catalog.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <utility>

#include "json/parse.hpp"
#include "json/record.hpp"
#include "text/unicode.hpp"

// --- JSON field tables ---

template <>
struct kelvane::json::RecordTraits<kelvane::protocol::ModelSummary> {
  static constexpr std::string_view name = "ModelSummary";
  static constexpr auto fields() {
    using R = kelvane::protocol::ModelSummary;
    // Apart from id, each field is optional or defaulted, so {"id":"m"} is a complete entry: its
    // flags read as false, its lists as empty and its token limits as absent.
    return field_list(
        field("id", &R::id), field("display_name", &R::display_name).defaulted(),
        field("available_nodes", &R::available_nodes), field("is_default", &R::is_default).defaulted(),
        field("supports_chat", &R::supports_chat).defaulted(),
        field("supports_embeddings", &R::supports_embeddings).defaulted(),
        field("supports_tools", &R::supports_tools).defaulted(),
        field("supports_streaming", &R::supports_streaming).defaulted(),
        field("supports_parallel_tool_calls", &R::supports_parallel_tool_calls).defaulted(),
        field("supports_tool_choice", &R::supports_tool_choice).defaulted(),
        field("supports_tool_json_schema", &R::supports_tool_json_schema).defaulted(),
        field("supports_tool_call_normalization", &R::supports_tool_call_normalization).defaulted(),
        field("retryable_when_busy", &R::retryable_when_busy).defaulted(),
        field("queue_depth", &R::queue_depth).defaulted(),
        field("estimated_start_wait_seconds", &R::estimated_start_wait_seconds),
        field("queueable", &R::queueable).defaulted(), field("warm", &R::warm).defaulted(),
        field("busy_reason", &R::busy_reason), field("retry_after_seconds", &R::retry_after_seconds),
        field("recommended_for", &R::recommended_for).defaulted(),
        field("compatibility_flags", &R::compatibility_flags).defaulted(),
        field("ephemeral_registration", &R::ephemeral_registration).defaulted(),
        field("online_build_versions", &R::online_build_versions).defaulted(),
        field("online_tool_protocol_versions", &R::online_tool_protocol_versions).defaulted(),
        field("max_context_tokens", &R::max_context_tokens),
        field("max_output_tokens", &R::max_output_tokens),
        field("runtime_backend", &R::runtime_backend).defaulted(),
        field("selector_tags", &R::selector_tags).defaulted(),
        field("selector_priority", &R::selector_priority).defaulted());
  }
};

template <>
struct kelvane::json::RecordTraits<kelvane::protocol::AgentCapabilityModelAlias> {
  static constexpr std::string_view name = "AgentCapabilityModelAlias";
  static constexpr auto fields() {
    using R = kelvane::protocol::AgentCapabilityModelAlias;
    // Neither key is defaulted, because into_model_summaries needs both the name and its target to
    // resolve an alias.
    return field_list(field("alias", &R::alias), field("model_id", &R::model_id));
  }
};

template <>
struct kelvane::json::RecordTraits<kelvane::protocol::AgentCapabilityModelLimit> {
  static constexpr std::string_view name = "AgentCapabilityModelLimit";
  static constexpr auto fields() {
    using R = kelvane::protocol::AgentCapabilityModelLimit;
    // An object may state just one of the two limits. The other reads as 0, which the conversion
    // treats as a plain number and not as an absent value.
    return field_list(field("context", &R::context).defaulted(), field("output", &R::output).defaulted());
  }
};

template <>
struct kelvane::json::RecordTraits<kelvane::protocol::AgentCapabilityModel> {
  static constexpr std::string_view name = "AgentCapabilityModel";
  static constexpr auto fields() {
    using R = kelvane::protocol::AgentCapabilityModel;
    // Two pairs of fields overlap and are merged by the conversion: queue_eta_seconds with
    // estimated_start_wait_seconds, and context_window_tokens with limit.context.
    return field_list(
        field("id", &R::id), field("name", &R::name).defaulted(), field("limit", &R::limit).defaulted(),
        field("recommended_for", &R::recommended_for).defaulted(),
        field("queue_eta_seconds", &R::queue_eta_seconds),
        field("context_window_tokens", &R::context_window_tokens).defaulted(),
        field("supports_tools", &R::supports_tools).defaulted(),
        field("supports_parallel_tool_calls", &R::supports_parallel_tool_calls).defaulted(),
        field("supports_streaming", &R::supports_streaming).defaulted(),
        field("queue_depth", &R::queue_depth).defaulted(),
        field("estimated_start_wait_seconds", &R::estimated_start_wait_seconds),
        field("queueable", &R::queueable).defaulted(), field("warm", &R::warm).defaulted(),
        field("busy_reason", &R::busy_reason), field("retry_after_seconds", &R::retry_after_seconds));
  }
};

template <>
struct kelvane::json::RecordTraits<kelvane::protocol::AgentCapabilitiesResponse> {
  static constexpr std::string_view name = "AgentCapabilitiesResponse";
  static constexpr auto fields() {
    using R = kelvane::protocol::AgentCapabilitiesResponse;
    // With all three keys defaulted, an empty object is a valid answer and converts to an empty
    // list of summaries.
    return field_list(field("default_model", &R::default_model).defaulted(),
                      field("aliases", &R::aliases).defaulted(), field("models", &R::models).defaulted());
  }
};

template <>
struct kelvane::json::RecordTraits<kelvane::protocol::ModelsResponse> {
  static constexpr std::string_view name = "ModelsResponse";
  static constexpr auto fields() {
    using R = kelvane::protocol::ModelsResponse;
    // The list has no default here. A bare array is therefore wrapped under this key by
    // read_models_response before the table is applied.
    return field_list(field("data", &R::data));
  }
};

namespace kelvane::protocol {

// A missing display_name reads as an empty string and so takes the fallback to id as well.
// Trimming serves the test alone; surrounding spaces stay in the returned name.
std::string_view ModelSummary::effective_display_name() const {
  if (!text::trim(display_name).empty()) return display_name;
  return id;
}

// Callable on an rvalue only, because it moves strings and lists out of the response instead of
// copying them. The response should not be used afterwards.
std::vector<ModelSummary> AgentCapabilitiesResponse::into_model_summaries() && {
  // Only one step through the aliases: a model_id that is itself an alias
  // name is not looked up again.
  std::string resolved_default = default_model;
  // Has to run before the alias names are moved into the map below. With default_model "fast" and
  // aliases fast to a, then fast to b, the result is a; without a match, default_model is itself
  // taken as a model id.
  for (const auto& entry : aliases) {
    if (entry.alias == default_model) {
      resolved_default = entry.model_id;
      break;
    }
  }

  std::map<std::string, std::vector<std::string>> aliases_by_model;
  // The model id is copied as the key while the alias name is moved. Aliases whose model_id
  // matches no listed model stay in the map and are dropped with it.
  for (auto& entry : aliases) aliases_by_model[entry.model_id].push_back(std::move(entry.alias));

  std::vector<ModelSummary> summaries;
  summaries.reserve(models.size());
  for (auto& model : models) {
    std::vector<std::string> tags;
    // Taken out, so that a later model with the same id gets none.
    if (auto it = aliases_by_model.find(model.id); it != aliases_by_model.end()) {
      // The list must be taken before the erase, which destroys the map node that holds it.
      tags = std::move(it->second);
      aliases_by_model.erase(it);
      // Sorting has to come first, since std::unique drops only equal neighbours: "b", "a", "b"
      // becomes "a", "b", "b" and then "a", "b".
      std::sort(tags.begin(), tags.end());
      tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
    }

    ModelSummary s;
    // Compared before the next line moves the id away. No summary is marked when the resolved name
    // matches no model, and models that share the matching id are all marked.
    s.is_default = model.id == resolved_default;
    s.id = std::move(model.id);
    s.display_name = std::move(model.name);
    // The capabilities model has no chat flag, so each listed model is taken to support chat.
    s.supports_chat = true;
    s.supports_tools = model.supports_tools;
    s.supports_streaming = model.supports_streaming;
    s.supports_parallel_tool_calls = model.supports_parallel_tool_calls;
    // Tool choice, JSON schema and call normalization are not stated separately in this answer;
    // all three follow the general tools flag.
    s.supports_tool_choice = model.supports_tools;
    s.supports_tool_json_schema = model.supports_tools;
    s.supports_tool_call_normalization = model.supports_tools;
    // The presence of a retry time counts, not its size, so a stated 0 also makes the model
    // retryable.
    s.retryable_when_busy = model.retry_after_seconds.has_value() || model.queueable;
    s.queue_depth = model.queue_depth;
    // A stated estimate wins even when it is 0: with an estimate of 0 and a queue ETA of 30 the
    // summary says 0. Both may be absent, and then the result is too.
    s.estimated_start_wait_seconds = model.estimated_start_wait_seconds.has_value()
                                         ? model.estimated_start_wait_seconds
                                         : model.queue_eta_seconds;
    s.queueable = model.queueable;
    s.warm = model.warm;
    s.busy_reason = std::move(model.busy_reason);
    s.retry_after_seconds = model.retry_after_seconds;
    s.recommended_for = std::move(model.recommended_for);
    // The larger statement wins, so a missing one, read as 0, cannot hide the other: 0 and 8192
    // give 8192. If neither was stated, the summary holds a present 0.
    s.max_context_tokens = std::max(model.context_window_tokens, model.limit.context);
    s.max_output_tokens = model.limit.output;
    s.selector_tags = std::move(tags);
    summaries.push_back(std::move(s));
  }
  return summaries;
}

AgentCapabilitiesResponse read_agent_capabilities_response(std::string_view body) {
  return json::read_record<AgentCapabilitiesResponse>(body);
}

namespace {

// Gives null both for a missing key and for a value that is not an object, so lookups can be
// chained without a kind check. The pointer leads into the given object and lives no longer than
// it does.
const json::Value* member_of(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  for (const json::Member& member : object.as_object()) {
    if (member.key == key) return &member.value;
  }
  return nullptr;
}

// A positive whole number of tokens, at most what the summary holds.
std::optional<std::uint32_t> token_count(const json::Value* value) {
  // The order matters: null is ruled out before the value is touched, and its kind before it is
  // read as unsigned. Text, null and 0 all count as not stated.
  if (value == nullptr || value->kind() != json::Kind::UInt || value->as_uint() == 0) return std::nullopt;
  // Clamping comes before the narrowing cast, which would otherwise wrap: 5000000000 becomes
  // 4294967295.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value->as_uint(), UINT32_MAX));
}

// The first of `paths` (each a member, or a member of a member) that an
// entry states as a token count.
template <std::size_t N>
std::optional<std::uint32_t> first_stated(
    const json::Value& entry, const std::array<std::pair<std::string_view, std::string_view>, N>& paths) {
  // An unusable value does not end the search: {"max_model_len":0,"context_length":32768} gives
  // 32768.
  for (const auto& [outer, inner] : paths) {
    const json::Value* value = member_of(entry, outer);
    // An empty second name means that the outer member is itself the value. A missing outer member
    // stays null and is passed over by token_count.
    if (!inner.empty() && value != nullptr) value = member_of(*value, inner);
    if (auto count = token_count(value)) return count;
  }
  return std::nullopt;
}

// What one list entry states under foreign key names, kept until the summary at the same position
// has been read.
struct StatedLimits {
  std::optional<std::uint32_t> context;
  std::optional<std::uint32_t> output;
};

// The window and output limit an OpenAI-compatible server's list entry
// states in its own words: vLLM's max_model_len, OpenRouter's and
// Together's context_length, Groq's context_window, llama.cpp's meta.n_ctx;
// Groq's max_completion_tokens, OpenRouter's top_provider one.
StatedLimits stated_limits(const json::Value& entry) {
  // The order is the precedence: an entry with max_model_len 8192 and meta.n_ctx 4096 gets a
  // window of 8192.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kWindow{
      {{"max_model_len", ""}, {"context_length", ""}, {"context_window", ""}, {"meta", "n_ctx"}}};
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kOutput{
      {{"max_completion_tokens", ""}, {"top_provider", "max_completion_tokens"}}};
  return StatedLimits{first_stated(entry, kWindow), first_stated(entry, kOutput)};
}

}  // namespace

// Works on one parsed value in three steps: collect the foreign limits, read the records, then
// fill the gaps by position.
ModelsResponse read_models_response(std::string_view body) {
  json::Value value = json::parse(body);
  // Some servers (Together) answer with the list itself.
  const bool bare_list = value.is_array();
  // Wrapping gives both answer shapes one path through the code below. The new object is fully
  // built from the moved list before it replaces the value.
  if (bare_list) value = json::Value(json::Object{json::Member{"data", std::move(value), 0}});
  std::vector<StatedLimits> limits;
  // Done before read_into, because field readers get the value as mutable and may move parts out
  // of it. If data is missing or not an array, the list of limits stays empty and judging the
  // value is left to the record reader.
  if (const json::Value* data = member_of(value, "data"); data != nullptr && data->is_array()) {
    for (const json::Value& entry : data->as_array()) limits.push_back(stated_limits(entry));
  }
  ModelsResponse response;
  // Positions in messages only where the value still stands in the text.
  json::read_into(value, response, bare_list ? json::ReadContext() : json::ReadContext(body));
  // Both lists follow the order of the data array, so equal positions mean the same entry.
  for (std::size_t i = 0; i < response.data.size() && i < limits.size(); ++i) {
    ModelSummary& summary = response.data[i];
    // The catalogue's own fields come first.
    if (!summary.max_context_tokens) summary.max_context_tokens = limits[i].context;
    // Each limit is filled on its own, and presence is what is tested: a catalogue value of 0 is
    // kept.
    if (!summary.max_output_tokens) summary.max_output_tokens = limits[i].output;
  }
  return response;
}

// Foreign limit names are not looked up on this path: a text with just id and context_length gives
// a summary without max_context_tokens.
ModelSummary read_model_summary(std::string_view text) { return json::read_record<ModelSummary>(text); }

}  // namespace kelvane::protocol
