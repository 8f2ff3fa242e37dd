#include "client/transport/refused_parameters.hpp"

#include <gtest/gtest.h>

namespace kelvane::client {
namespace {

using P = RefusedParameter;

TEST(RefusedChatParameter, ReadsTheParameterFromOpenAiStyleErrors) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    std::optional<P> want;
  };
  const Case cases[] = {
      {"metadata without store", 400,
       R"({"error":{"message":"The 'metadata' parameter is only allowed when 'store' is enabled.",)"
       R"("type":"invalid_request_error","param":"metadata","code":null}})",
       P::Metadata},
      {"the same without param", 400,
       R"({"error":{"message":"The 'metadata' parameter is only allowed when 'store' is enabled.",)"
       R"("type":"invalid_request_error","param":null,"code":null}})",
       P::Metadata},
      {"a metadata value of another type", 400,
       R"({"error":{"message":"Invalid type for 'metadata.prefer_local': expected a string, but got a )"
       R"(boolean instead.","type":"invalid_request_error","param":"metadata.prefer_local","code":"invalid_type"}})",
       P::Metadata},
      {"max_tokens", 400,
       R"({"error":{"message":"Unsupported parameter: 'max_tokens' is not supported with this model. Use )"
       R"('max_completion_tokens' instead.","type":"invalid_request_error","param":"max_tokens",)"
       R"("code":"unsupported_parameter"}})",
       P::MaxTokens},
      {"temperature", 400,
       R"({"error":{"message":"Unsupported value: 'temperature' does not support 0.2 with this model. Only )"
       R"(the default (1) value is supported.","type":"invalid_request_error","param":"temperature",)"
       R"("code":"unsupported_value"}})",
       P::Temperature},
      {"unquoted name, no param", 400,
       R"({"error":{"message":"Unrecognized request argument supplied: metadata"}})", P::Metadata},
      {"the first name the message gives", 400,
       R"({"error":{"message":"'temperature' is not supported; neither is 'max_tokens'"}})", P::Temperature},
      {"max_completion_tokens is not max_tokens", 400,
       R"({"error":{"message":"Unsupported parameter: 'max_completion_tokens'"}})", std::nullopt},
      {"no refusal in the message", 400, R"({"error":{"message":"'temperature' must be at most 2"}})",
       std::nullopt},
      {"another parameter", 400,
       R"({"error":{"message":"Unsupported parameter: 'tools'","param":"tools","code":"unsupported_parameter"}})",
       std::nullopt},
      {"another status", 422,
       R"({"error":{"message":"Unsupported parameter: 'max_tokens'","param":"max_tokens"}})", std::nullopt},
      {"not JSON", 400, "Unsupported parameter: 'max_tokens'", std::nullopt},
      {"error not an object", 400, R"({"error":"Unsupported parameter: 'max_tokens'"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refused_chat_parameter(c.status, c.body), c.want);
  }
}

TEST(RefusedChatParameter, AnAdjustmentIsKeptPerServiceAndModelAndMadeOnce) {
  const std::string url = "http://127.0.0.1:1/refusals-test";
  EXPECT_EQ(request_adjustments(url, "m1"), protocol::RequestAdjustments{});

  protocol::RequestAdjustments a;
  EXPECT_TRUE(adjust_for_refusal(a, P::MaxTokens, url, "m1"));
  EXPECT_FALSE(adjust_for_refusal(a, P::MaxTokens, url, "m1"));
  EXPECT_TRUE(adjust_for_refusal(a, P::Metadata, url, "m1"));
  EXPECT_EQ(a, (protocol::RequestAdjustments{.omit_metadata = true, .max_completion_tokens = true}));
  EXPECT_EQ(request_adjustments(url, "m1"), a);
  EXPECT_EQ(request_adjustments(url, "m2"), protocol::RequestAdjustments{});
  EXPECT_EQ(request_adjustments(url + "/", "m1"), protocol::RequestAdjustments{});
}

}  // namespace
}  // namespace kelvane::client
