/*
 * Builds tool results whose flag and summary are repeated inside a JSON document, then reads the
 * details back out of such text. The reader must cope with text that no builder made.
 */
#include "controller/tool_calls/structured_result.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>

namespace kelvane::controller {
namespace {

// The summary keeps its real line break in the field, while the document holds it escaped as \n.
TEST(StructuredResult, FlagAndDocumentAgree) {
  const tools::ToolRunResult ok =
      structured_success("search_sessions", "found 2\nmatches", nlohmann::json::object());
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.summary, "found 2\nmatches");
  EXPECT_EQ(ok.content,
            "{\n"
            "  \"details\": {},\n"
            "  \"ok\": true,\n"
            "  \"summary\": \"found 2\\nmatches\",\n"
            "  \"tool\": \"search_sessions\"\n"
            "}");
  const tools::ToolRunResult failed = structured_failure("x", "s", nullptr);
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(nlohmann::json::parse(failed.content)["ok"], false);
}

// Details that are null are still details and come back as JSON null. No value is returned when
// the key is absent, the text is not JSON or the top level is not an object.
TEST(StructuredResult, DetailsReadBack) {
  const nlohmann::json details = {{"b", {1, "é"}}, {"a", nullptr}};
  EXPECT_EQ(parse_tool_details(structured_success("t", "s", details).content), details);

  struct Case {
    const char* text;
    std::optional<nlohmann::json> details;
  } cases[] = {
      {R"({"details":null,"ok":true})", nlohmann::json(nullptr)},
      {R"({"details":[1]})", nlohmann::json::array({1})},
      {"null", std::nullopt},
      {R"([{"details":1}])", std::nullopt},
      {R"({"ok":true})", std::nullopt},
      {R"({"details":1)", std::nullopt},
      {"tool execution failed", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_tool_details(c.text), c.details);
  }
}

}  // namespace
}  // namespace kelvane::controller
