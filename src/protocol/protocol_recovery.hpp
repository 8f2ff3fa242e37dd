#pragma once
// The record of one repair applied to a malformed model answer. The client
// produces these while finishing a streamed reply; the controller stores the
// list with the assistant message event, in the order the repairs were made.
// Written {"kind":...,"detail":...} (detail left out when absent); read by
// the strict record rules through the field table below.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "enums/enum_names.hpp"
#include "json/record.hpp"

namespace kelvane::protocol {

enum class ProtocolRecoveryKind {
  /// No usable structured tool calls; calls were extracted from the text.
  ContentToolCallFallback,
  /// Streamed tool-call pieces with an empty function name were dropped.
  EmptyToolCallNameDropped,
  /// A call was moved to another tool whose schema its arguments fit.
  ToolCallSchemaRetargeted,
  /// Characters after the JSON value of streamed arguments were cut off.
  TrailingToolArgumentsTrimmed,
  /// Answer text that only echoed the tool-call payload was dropped.
  ToolCallEchoContentDropped,
  /// The answer text was taken out of a JSON envelope.
  ResponseEnvelopeContentExtracted,
};

struct ProtocolRecoveryEvent {
  ProtocolRecoveryKind kind = ProtocolRecoveryKind::ContentToolCallFallback;
  /// A sentence for people saying what was changed.
  std::optional<std::string> detail;

  bool operator==(const ProtocolRecoveryEvent&) const = default;
};

}  // namespace kelvane::protocol

template <>
struct kelvane::enums::EnumNames<kelvane::protocol::ProtocolRecoveryKind> {
  static constexpr std::array<std::string_view, 6> names{
      "content_tool_call_fallback",     "empty_tool_call_name_dropped",
      "tool_call_schema_retargeted",    "trailing_tool_arguments_trimmed",
      "tool_call_echo_content_dropped", "response_envelope_content_extracted"};
};

template <>
struct kelvane::json::RecordTraits<kelvane::protocol::ProtocolRecoveryEvent> {
  static constexpr std::string_view name = "ProtocolRecoveryEvent";
  static constexpr auto fields() {
    using R = kelvane::protocol::ProtocolRecoveryEvent;
    // Read only inside session events, whose enumerations also accept the
    // single-key map form.
    return field_list(
        field("kind", &R::kind,
              EnumCodec<kelvane::protocol::ProtocolRecoveryKind, EnumForm::NameOrUnitMapLenient>{}),
        field("detail", &R::detail));
  }
};
