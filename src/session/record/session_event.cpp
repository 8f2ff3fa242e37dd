/*
 * Builds, copies, compares, writes and reads session events, each a variant holding one kind of
 * record. An event enters through the constructor of its kind; from there the variant's index
 * picks the kind's name and, in a compile-time table of functions, the code for that kind. Writing
 * and reading both go through the per-kind field tables, so a key is declared once for the two
 * directions. Reading has two steps: the tag is resolved to an index first, then the rest of the
 * object is read as that kind's record, and a read fault from either step comes back as a message
 * instead of an exception. The order of the variant, of the names and of the function tables must
 * agree, because one index serves them all.
 */
#include "session/record/session_event.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include "json/nlohmann_bridge.hpp"
#include "json/record.hpp"
#include "json/tagged.hpp"
#include "json/timestamp_codec.hpp"

namespace kelvane::session {

// A moved-from event keeps its kind index but holds a moved-from record, so it can still be
// destroyed or assigned to, while its contents should not be relied on.
SessionEvent::SessionEvent(SessionEvent&&) noexcept = default;
SessionEvent::~SessionEvent() = default;
// Each of these takes its record by value and moves it in, so a temporary is never copied and a
// named record is copied once, at the call. Naming the alternative with `in_place_type` skips the
// variant's converting constructor, and it compiles only while each type appears exactly once in
// `Variant`.
SessionEvent::SessionEvent(UserMessage kind) : value(std::in_place_type<UserMessage>, std::move(kind)) {}
SessionEvent::SessionEvent(AssistantMessage kind)
    : value(std::in_place_type<AssistantMessage>, std::move(kind)) {}
SessionEvent::SessionEvent(ToolInvocation kind)
    : value(std::in_place_type<ToolInvocation>, std::move(kind)) {}
SessionEvent::SessionEvent(ToolResult kind) : value(std::in_place_type<ToolResult>, std::move(kind)) {}
SessionEvent::SessionEvent(ToolOutputChunk kind)
    : value(std::in_place_type<ToolOutputChunk>, std::move(kind)) {}
SessionEvent::SessionEvent(RecursiveCallStarted kind)
    : value(std::in_place_type<RecursiveCallStarted>, std::move(kind)) {}
SessionEvent::SessionEvent(RecursiveCallFinished kind)
    : value(std::in_place_type<RecursiveCallFinished>, std::move(kind)) {}
SessionEvent::SessionEvent(ContextHandleCreated kind)
    : value(std::in_place_type<ContextHandleCreated>, std::move(kind)) {}
SessionEvent::SessionEvent(ModelChanged kind) : value(std::in_place_type<ModelChanged>, std::move(kind)) {}
SessionEvent::SessionEvent(InteractionModeChanged kind)
    : value(std::in_place_type<InteractionModeChanged>, std::move(kind)) {}
SessionEvent::SessionEvent(BusyInputModeChanged kind)
    : value(std::in_place_type<BusyInputModeChanged>, std::move(kind)) {}
SessionEvent::SessionEvent(QueuedPrompt kind) : value(std::in_place_type<QueuedPrompt>, std::move(kind)) {}
SessionEvent::SessionEvent(MemorySuggested kind)
    : value(std::in_place_type<MemorySuggested>, std::move(kind)) {}
SessionEvent::SessionEvent(MemoryApplied kind) : value(std::in_place_type<MemoryApplied>, std::move(kind)) {}
SessionEvent::SessionEvent(MemoryRejected kind)
    : value(std::in_place_type<MemoryRejected>, std::move(kind)) {}
SessionEvent::SessionEvent(SkillLoaded kind) : value(std::in_place_type<SkillLoaded>, std::move(kind)) {}
SessionEvent::SessionEvent(SkillSuggested kind)
    : value(std::in_place_type<SkillSuggested>, std::move(kind)) {}
SessionEvent::SessionEvent(SkillSaved kind) : value(std::in_place_type<SkillSaved>, std::move(kind)) {}
SessionEvent::SessionEvent(SkillRejected kind) : value(std::in_place_type<SkillRejected>, std::move(kind)) {}
SessionEvent::SessionEvent(RunLifecycle kind) : value(std::in_place_type<RunLifecycle>, std::move(kind)) {}
SessionEvent::SessionEvent(TurnSummary kind) : value(std::in_place_type<TurnSummary>, std::move(kind)) {}
SessionEvent::SessionEvent(ApprovalResolved kind)
    : value(std::in_place_type<ApprovalResolved>, std::move(kind)) {}
SessionEvent::SessionEvent(RepoProfileLoaded kind)
    : value(std::in_place_type<RepoProfileLoaded>, std::move(kind)) {}
SessionEvent::SessionEvent(RepoProfileUpdated kind)
    : value(std::in_place_type<RepoProfileUpdated>, std::move(kind)) {}
SessionEvent::SessionEvent(VerificationRun kind)
    : value(std::in_place_type<VerificationRun>, std::move(kind)) {}
SessionEvent::SessionEvent(AgenticArtifactCreated kind)
    : value(std::in_place_type<AgenticArtifactCreated>, std::move(kind)) {}
SessionEvent::SessionEvent(AgenticWorkstreamUpdated kind)
    : value(std::in_place_type<AgenticWorkstreamUpdated>, std::move(kind)) {}
SessionEvent::SessionEvent(CancellationRequested kind)
    : value(std::in_place_type<CancellationRequested>, std::move(kind)) {}
SessionEvent::SessionEvent(CancellationResolved kind)
    : value(std::in_place_type<CancellationResolved>, std::move(kind)) {}
SessionEvent::SessionEvent(Error kind) : value(std::in_place_type<Error>, std::move(kind)) {}
SessionEvent::SessionEvent(TurnInterrupted kind)
    : value(std::in_place_type<TurnInterrupted>, std::move(kind)) {}
SessionEvent::SessionEvent(SessionClosed kind) : value(std::in_place_type<SessionClosed>, std::move(kind)) {}
namespace {

// Position is the only link between a name and its kind: index 3 is `ToolResult` in the variant
// and "tool_result" here. Too many names fail to compile, but too few leave empty names at the end
// without an error, and two swapped names would write and read events as the wrong kind.
constexpr std::array<std::string_view, SessionEvent::kKindCount> kKindNames{
    "user_message",
    "assistant_message",
    "tool_invocation",
    "tool_result",
    "tool_output_chunk",
    "recursive_call_started",
    "recursive_call_finished",
    "context_handle_created",
    "model_changed",
    "interaction_mode_changed",
    "busy_input_mode_changed",
    "queued_prompt",
    "memory_suggested",
    "memory_applied",
    "memory_rejected",
    "skill_loaded",
    "skill_suggested",
    "skill_saved",
    "skill_rejected",
    "run_lifecycle",
    "turn_summary",
    "approval_resolved",
    "repo_profile_loaded",
    "repo_profile_updated",
    "verification_run",
    "agentic_artifact_created",
    "agentic_workstream_updated",
    "cancellation_requested",
    "cancellation_resolved",
    "error",
    "turn_interrupted",
    "session_closed",
};

}  // namespace
}  // namespace kelvane::session

// One field table per kind, "at" first; it drives the writer and the body
// reader alike. Enumerations inside events also accept {"name":{}}.
namespace kelvane::json {
namespace {

template <class R>
constexpr auto at_field() {
  // Works for any kind because each one names its time member `at`; a kind without it fails to
  // compile here.
  return field("at", &R::at, TimestampCodec{});
}
// The codec for enumeration members of events; the field tables name it explicitly, since it
// differs from a plain field in the shapes it takes.
template <class E>
using EventEnum = EnumCodec<E, EnumForm::NameOrUnitMapLenient>;
// Lists the writer leaves out when empty; a reader takes a missing one as empty.
template <class R, class M>
constexpr auto optional_list(std::string_view name, M R::*member) {
  // `defaulted()` covers the reading side and `omit_when_empty()` the writing side. Both are
  // needed for a round trip: with the omission alone, an event written with an empty list would
  // lack a key that its reader requires.
  return field(name, member).defaulted().omit_when_empty();
}

}  // namespace
}  // namespace kelvane::json

// The arguments after the type are expanded inside `fields()`, after `R` is declared, which is why
// the tables below can say `&R::content` without naming the kind. At least one field must follow
// the type, or the list would end in a stray comma. The type's spelling also goes into the texts:
// `UserMessage` yields the expecting text "struct variant SessionEvent::UserMessage".
#define KELVANE_EVENT_KIND(Type, ...)                                                    \
  template <>                                                                            \
  struct kelvane::json::RecordTraits<kelvane::session::SessionEvent::Type> {             \
    static constexpr std::string_view name = #Type;                                      \
    static constexpr std::string_view expecting = "struct variant SessionEvent::" #Type; \
    static constexpr auto fields() {                                                     \
      using R = kelvane::session::SessionEvent::Type;                                    \
      return field_list(at_field<R>(), __VA_ARGS__);                                     \
    }                                                                                    \
  };

// Order matters in these tables: it is the order of the written keys and also the order in which
// an array form is read, so inserting a field in the middle shifts the meaning of existing arrays.
// In the next table `tool_calls` is only `defaulted()`, not an `optional_list`, so it may be
// missing on input but has no rule that drops it from the output when empty.
KELVANE_EVENT_KIND(UserMessage, field("content", &R::content), field("trace", &R::trace))
KELVANE_EVENT_KIND(AssistantMessage, field("content", &R::content),
                   field("tool_calls", &R::tool_calls).defaulted(),
                   optional_list("protocol_recoveries", &R::protocol_recoveries),
                   field("finish_reason", &R::finish_reason), field("trace", &R::trace))
KELVANE_EVENT_KIND(ToolInvocation, field("call_id", &R::call_id), field("name", &R::name),
                   field("arguments", &R::arguments), field("trace", &R::trace))
KELVANE_EVENT_KIND(ToolResult, field("call_id", &R::call_id), field("name", &R::name),
                   field("success", &R::success), field("content", &R::content), field("trace", &R::trace))
KELVANE_EVENT_KIND(ToolOutputChunk, field("call_id", &R::call_id), field("name", &R::name),
                   field("stream", &R::stream), field("content", &R::content), field("trace", &R::trace))
KELVANE_EVENT_KIND(RecursiveCallStarted, field("recursive_call_id", &R::recursive_call_id),
                   field("parent_recursive_call_id", &R::parent_recursive_call_id),
                   field("recursive_depth", &R::recursive_depth),
                   field("mode", &R::mode, EventEnum<kelvane::session::RecursiveCallMode>{}),
                   field("query", &R::query), optional_list("context_handle_ids", &R::context_handle_ids),
                   field("trace", &R::trace))
KELVANE_EVENT_KIND(RecursiveCallFinished, field("recursive_call_id", &R::recursive_call_id),
                   field("parent_recursive_call_id", &R::parent_recursive_call_id),
                   field("recursive_depth", &R::recursive_depth), field("success", &R::success),
                   field("result_summary", &R::result_summary),
                   optional_list("referenced_handle_ids", &R::referenced_handle_ids),
                   field("budget_used", &R::budget_used), field("trace", &R::trace))
KELVANE_EVENT_KIND(ContextHandleCreated, field("handle_id", &R::handle_id),
                   field("handle_kind", &R::handle_kind), field("byte_size", &R::byte_size),
                   optional_list("parent_handle_ids", &R::parent_handle_ids),
                   field("parent_recursive_call_id", &R::parent_recursive_call_id), field("trace", &R::trace))
KELVANE_EVENT_KIND(ModelChanged, field("previous_model", &R::previous_model),
                   field("previous_display_name", &R::previous_display_name), field("model", &R::model),
                   field("display_name", &R::display_name))
KELVANE_EVENT_KIND(InteractionModeChanged,
                   field("previous_mode", &R::previous_mode, EventEnum<kelvane::config::InteractionMode>{}),
                   field("mode", &R::mode, EventEnum<kelvane::config::InteractionMode>{}))
KELVANE_EVENT_KIND(BusyInputModeChanged,
                   field("previous_mode", &R::previous_mode, EventEnum<kelvane::config::BusyInputMode>{}),
                   field("mode", &R::mode, EventEnum<kelvane::config::BusyInputMode>{}))
KELVANE_EVENT_KIND(QueuedPrompt, field("content", &R::content))
KELVANE_EVENT_KIND(MemorySuggested, field("suggestion_id", &R::suggestion_id), field("target", &R::target),
                   field("content", &R::content), field("reason", &R::reason), field("trace", &R::trace))
KELVANE_EVENT_KIND(MemoryApplied, field("memory_id", &R::memory_id), field("target", &R::target),
                   field("content", &R::content))
KELVANE_EVENT_KIND(MemoryRejected, field("suggestion_id", &R::suggestion_id), field("target", &R::target))
KELVANE_EVENT_KIND(SkillLoaded, field("skill_id", &R::skill_id), field("title", &R::title),
                   field("trace", &R::trace))
KELVANE_EVENT_KIND(SkillSuggested, field("skill_id", &R::skill_id), field("title", &R::title),
                   field("content", &R::content), field("reason", &R::reason), field("trace", &R::trace))
KELVANE_EVENT_KIND(SkillSaved, field("skill_id", &R::skill_id), field("path", &R::path))
KELVANE_EVENT_KIND(SkillRejected, field("skill_id", &R::skill_id))
KELVANE_EVENT_KIND(RunLifecycle, field("run_id", &R::run_id), field("status", &R::status),
                   field("summary", &R::summary))
KELVANE_EVENT_KIND(TurnSummary, field("status", &R::status), field("detail", &R::detail),
                   field("trace", &R::trace))
KELVANE_EVENT_KIND(ApprovalResolved, field("call_id", &R::call_id), field("name", &R::name),
                   field("approved", &R::approved), field("detail", &R::detail), field("trace", &R::trace))
// A pointer-sized count: its messages name "usize".
KELVANE_EVENT_KIND(RepoProfileLoaded, field("repo_root", &R::repo_root), field("repo_id", &R::repo_id),
                   field("workflow_count", &R::workflow_count, IntCodec<std::uint64_t>{"usize"}))
KELVANE_EVENT_KIND(RepoProfileUpdated, field("repo_root", &R::repo_root), field("repo_id", &R::repo_id),
                   field("workflow_count", &R::workflow_count, IntCodec<std::uint64_t>{"usize"}))
KELVANE_EVENT_KIND(VerificationRun, field("run", &R::run), field("trace", &R::trace))
KELVANE_EVENT_KIND(AgenticArtifactCreated, field("artifact_id", &R::artifact_id),
                   field("artifact_kind", &R::artifact_kind), field("title", &R::title),
                   field("summary", &R::summary))
KELVANE_EVENT_KIND(AgenticWorkstreamUpdated, field("workstream_id", &R::workstream_id),
                   field("status", &R::status), field("summary", &R::summary))
KELVANE_EVENT_KIND(CancellationRequested, field("request_id", &R::request_id), field("trace", &R::trace))
KELVANE_EVENT_KIND(CancellationResolved, field("success", &R::success), field("summary", &R::summary),
                   field("request_id", &R::request_id), field("trace", &R::trace))
KELVANE_EVENT_KIND(Error, field("message", &R::message), field("trace", &R::trace))
KELVANE_EVENT_KIND(TurnInterrupted, field("interrupted_call_ids", &R::interrupted_call_ids),
                   field("trace", &R::trace))
KELVANE_EVENT_KIND(SessionClosed, field("reason", &R::reason))

#undef KELVANE_EVENT_KIND

namespace kelvane::session {
namespace {

using EventVariant = SessionEvent::Variant;

// Each operation on an event is one small function per kind, called through
// a table indexed by the kind: std::variant's own copying, assignment,
// comparison and visiting would each build their machinery over all the
// kinds again, and this file would cost several times as much to compile.

// Reached through the same non-const access as the variant's destructor
// uses, so that the two share their code; nothing is changed through it.
template <std::size_t I>
const std::variant_alternative_t<I, EventVariant>& event_kind_at(const EventVariant& v) {
  // Precondition: `v` holds kind `I`. Otherwise `get_if` gives null and the dereference is
  // undefined; callers meet this by choosing `I` from the variant's own index.
  return *std::get_if<I>(const_cast<EventVariant*>(&v));
}

// The table of `Op::call<I>` for every kind I.
template <class Op, std::size_t... I>
constexpr auto make_event_kind_table(std::index_sequence<I...>) {
  return std::array{&Op::template call<I>...};
}
// One constant table per operation, built at compile time. Indexing it is unchecked, so the index
// must be below `kKindCount`; a variant left without a value would report `variant_npos` and read
// far outside the table.
template <class Op>
constexpr auto kEventKindTable =
    make_event_kind_table<Op>(std::make_index_sequence<SessionEvent::kKindCount>{});

// A copy is made as the kind's own copy passed to the kind's constructor, so
// the variant is built from a kind in one way only.
struct CopyEventKind {
  template <std::size_t I>
  static SessionEvent call(const EventVariant& v) {
    // The const reference selects the constructor of exactly that kind, whose by-value parameter
    // makes the one deep copy before it is moved into the variant.
    return SessionEvent(event_kind_at<I>(v));
  }
};

// Both arguments must hold kind `I`; only the first one's index picks the function, so the caller
// has to compare the indexes beforehand.
struct EqualEventKinds {
  template <std::size_t I>
  static bool call(const EventVariant& a, const EventVariant& b) {
    return event_kind_at<I>(a) == event_kind_at<I>(b);
  }
};

struct EventKindTime {
  template <std::size_t I>
  static SessionEvent::Time call(const EventVariant& v) {
    // Every kind has to keep a member `at` of the event's time type, or this table does not
    // compile.
    return event_kind_at<I>(v).at;
  }
};

struct EventKindTrace {
  template <std::size_t I>
  static const ExecutionTrace* call(const EventVariant& v) {
    // The result depends on how the kind declares its trace: `RecursiveCallStarted` holds one
    // directly and never gives null, `UserMessage` gives null when its optional is empty, and
    // `ModelChanged` has no such member and gives null every time.
    return trace_member(event_kind_at<I>(v));
  }
};

struct AppendEventKind {
  template <std::size_t I>
  static void call(std::string& out, std::string_view key, const EventVariant& v) {
    // The name and the record are both selected by `I`, so the tag written cannot disagree with
    // the fields that follow it.
    json::append_tagged(out, key, kKindNames[I], event_kind_at<I>(v));
  }
};

// Reads a kind's record and makes the event through its kind's constructor;
// on failure the caller drops the event.
struct ReadEventKind {
  template <std::size_t I>
  static SessionEvent call(json::Value& body) {
    // Value-initialised, so a member the reader does not set keeps its default, such as an empty
    // list or an absent optional. Each kind must therefore be default constructible.
    std::variant_alternative_t<I, EventVariant> kind{};
    // Throws `json::ReadError` on a bad field; the half-filled record is then discarded during
    // unwinding and no event is made.
    json::read_into(body, kind, json::ReadContext());
    return SessionEvent(std::move(kind));
  }
};

// Shared by the writer, which takes the key from it, and by both readers. The readers use the
// index found through these names directly as an index into the table of `ReadEventKind`, so the
// list has to be the whole of `kKindNames` in its own order.
const json::TagSpec kTagSpec{"kind", kKindNames.data(), kKindNames.size(),
                             "internally tagged enum SessionEvent"};

// Reads the body (members without "kind", or elements after it) of `kind`.
// Faults of the fields carry no position, even when the line was text.
EventReadResult read_body_of(std::size_t kind, json::Value& body) {
  EventReadResult result;
  try {
    // If this call throws, the assignment never happens and `event` stays empty, so a result
    // carries either an event or an error, not both. Only `ReadError` becomes a message; anything
    // else, such as a failed allocation, passes on to the caller.
    result.event = kEventKindTable<ReadEventKind>[kind](body);
  } catch (const json::ReadError& e) {
    result.error = e.what();
  }
  return result;
}

}  // namespace

// The table returns a temporary, so the delegation goes to the move constructor or is elided and
// does not call this constructor again.
SessionEvent::SessionEvent(const SessionEvent& other)
    : SessionEvent(kEventKindTable<CopyEventKind>[other.value.index()](other.value)) {}

SessionEvent& SessionEvent::operator=(const SessionEvent& other) {
  // The copy is finished before `*this` is touched, so a copy that throws leaves the target as it
  // was. Self-assignment also works, because the copy is independent of both sides.
  SessionEvent copy(other);
  return *this = std::move(copy);
}

// The variant is replaced rather than assigned: its own assignment would be
// made for every pair of kinds, and moving an event cannot fail.
SessionEvent& SessionEvent::operator=(SessionEvent&& other) noexcept {
  // Without this check a self-move would destroy the value and then construct it from the
  // destroyed object.
  if (this != &other) {
    // Between these two statements `value` is not a live object, so nothing that can throw may
    // come between them. The function is `noexcept`, hence an exception here would end the program
    // rather than leave the event without a value.
    std::destroy_at(&value);
    std::construct_at(&value, std::move(other.value));
  }
  return *this;
}

bool SessionEvent::operator==(const SessionEvent& other) const {
  // The index test has to come first, since the table function reads both sides as the left one's
  // kind. A `ModelChanged` (8) and a `UserMessage` (0) are unequal without any call.
  return value.index() == other.value.index() &&
         kEventKindTable<EqualEventKinds>[value.index()](value, other.value);
}

// The view refers to a string literal, so it stays valid after the event is gone.
std::string_view SessionEvent::kind_name() const { return kKindNames[value.index()]; }

SessionEvent::Time SessionEvent::timestamp() const {
  return kEventKindTable<EventKindTime>[value.index()](value);
}

// The pointer leads into this event and is not a copy: it must not be used after the event is
// destroyed or assigned to.
const ExecutionTrace* SessionEvent::trace() const {
  return kEventKindTable<EventKindTrace>[value.index()](value);
}

void SessionEvent::append_json_text(std::string& out) const {
  // `out` may already hold earlier text, so the rollback goes back to this length and not to
  // empty: with 120 characters present and a failure at 300, it ends at 120 again. Its capacity
  // may stay larger.
  const std::size_t start = out.size();
  try {
    kEventKindTable<AppendEventKind>[value.index()](out, kTagSpec.key, value);
  } catch (...) {
    out.resize(start);  // never leave half an event behind
    // Rethrows the original exception unchanged, so the caller still learns why the event could
    // not be written.
    throw;
  }
}

std::string SessionEvent::to_json_text() const {
  std::string out;
  // A starting capacity to save reallocations, not a limit; longer events grow the string as
  // usual.
  out.reserve(256);
  append_json_text(out);
  return out;
}

// Goes through the text form, so both forms come from the same field tables and cannot drift
// apart; the price is writing and then parsing the text, and whatever `to_json_text` throws comes
// out here too.
nlohmann::json SessionEvent::to_json_value() const { return json::value_from_compact(to_json_text()); }

// Only the tag step sees the text, and it yields the kind's index and the remaining body: "kind"
// with the value "error" gives index 29. A fault there returns at once with no event, and the
// fields are not looked at.
EventReadResult read_session_event(std::string_view line) {
  json::TaggedBody tagged;
  try {
    tagged = json::parse_tagged(line, kTagSpec);
  } catch (const json::ReadError& e) {
    return EventReadResult{std::nullopt, e.what()};
  }
  return read_body_of(tagged.index, tagged.body);
}

EventReadResult read_session_event_value(const nlohmann::json& value) {
  json::TaggedBody tagged;
  try {
    // The conversion runs inside the `try` as well, so a `ReadError` from it is returned as a
    // message like one from the tag. From here on the path is the same as for a line of text.
    tagged = json::split_tagged(json::from_nlohmann(value), kTagSpec);
  } catch (const json::ReadError& e) {
    return EventReadResult{std::nullopt, e.what()};
  }
  return read_body_of(tagged.index, tagged.body);
}

std::string_view display_name(RecursiveCallMode mode) {
  // Everything other than `Analysis` is shown as "Execute", so a mode added to the enumeration
  // would get that text until it has its own case. The JSON names are separate, in lower case, in
  // `EnumNames`.
  return mode == RecursiveCallMode::Analysis ? "Analysis" : "Execute";
}

}  // namespace kelvane::session
