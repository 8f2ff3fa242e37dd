/*
 * Checks the JSON form of recovery events in both directions, singly and in lists. Writing is
 * compared as exact text, while the round trips compare structs, so a name that is written but not
 * understood on reading is caught. Refused input is compared by error message through
 * read_message.
 */
#include "protocol/protocol_recovery.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "protocol/read_message.hpp"

namespace kelvane::protocol {
namespace {

using test_support::read_message;

TEST(ProtocolRecoveryEvent, Written) {
  EXPECT_EQ(
      json::write_record(ProtocolRecoveryEvent{ProtocolRecoveryKind::TrailingToolArgumentsTrimmed, "cut 3"}),
      R"({"kind":"trailing_tool_arguments_trimmed","detail":"cut 3"})");
  // An absent detail leaves its key out instead of writing null.
  EXPECT_EQ(
      json::write_record(ProtocolRecoveryEvent{ProtocolRecoveryKind::ContentToolCallFallback, std::nullopt}),
      R"({"kind":"content_tool_call_fallback"})");
}

TEST(ProtocolRecoveryEvent, EveryKindRoundTrips) {
  // The cast relies on the enumerators running from zero without gaps. The bound comes from the
  // enum itself, so a kind added at the end is covered without editing this loop.
  for (std::size_t i = 0; i < enums::count<ProtocolRecoveryKind>(); ++i) {
    const auto kind = static_cast<ProtocolRecoveryKind>(i);
    SCOPED_TRACE(enums::to_string(kind));
    ProtocolRecoveryEvent event{kind, "d"};
    EXPECT_EQ(json::read_record<ProtocolRecoveryEvent>(json::write_record(event)), event);
  }
}

TEST(ProtocolRecoveryEvent, ListKeepsOrder) {
  std::vector<ProtocolRecoveryEvent> list{{ProtocolRecoveryKind::EmptyToolCallNameDropped, "a"},
                                          {ProtocolRecoveryKind::TrailingToolArgumentsTrimmed, std::nullopt},
                                          {ProtocolRecoveryKind::ToolCallSchemaRetargeted, "c"}};
  EXPECT_EQ(json::read_record<std::vector<ProtocolRecoveryEvent>>(json::write_record(list)), list);
}

TEST(ProtocolRecoveryEvent, Read) {
  // Key order does not matter, the unknown `extra` is skipped, and a null detail reads as absent.
  EXPECT_EQ(json::read_record<ProtocolRecoveryEvent>(
                R"({"detail":null,"extra":[1],"kind":"tool_call_echo_content_dropped"})"),
            (ProtocolRecoveryEvent{ProtocolRecoveryKind::ToolCallEchoContentDropped, std::nullopt}));

  struct Case {
    const char* text;
    const char* message;
  };
  // Variant names are case-sensitive. Repeating `kind` is an error even when both values agree.
  const Case cases[] = {
      {R"({"kind":"CONTENT_TOOL_CALL_FALLBACK"})",
       "unknown variant `CONTENT_TOOL_CALL_FALLBACK`, expected one of `content_tool_call_fallback`, "
       "`empty_tool_call_name_dropped`, `tool_call_schema_retargeted`, `trailing_tool_arguments_trimmed`, "
       "`tool_call_echo_content_dropped`, `response_envelope_content_extracted`"},
      {R"({"detail":"d"})", "missing field `kind`"},
      {R"({"kind":"content_tool_call_fallback","kind":"content_tool_call_fallback"})",
       "duplicate field `kind`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The lambda fixes the record type and drops the result, since read_message looks just at what
    // is thrown.
    EXPECT_EQ(read_message([](std::string_view t) { json::read_record<ProtocolRecoveryEvent>(t); }, c.text),
              c.message);
  }
}

}  // namespace
}  // namespace kelvane::protocol
