#include "client/transport/refused_parameters.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::client {
namespace {

using P = RefusedParameter;

struct RefusalCase {
  const char* name;
  int status;
  const char* body;
  std::optional<P> want;
};

template <std::size_t N>
void expect_refusals(const RefusalCase (&cases)[N]) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refused_chat_parameter(c.status, c.body), c.want);
  }
}

TEST(RefusedChatParameter, ReadsTheParameterFromOpenAiStyleErrors) {
  const RefusalCase cases[] = {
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
      {"another status", 404,
       R"({"error":{"message":"Unsupported parameter: 'max_tokens'","param":"max_tokens"}})", std::nullopt},
      {"not JSON", 400, "Unsupported parameter: 'max_tokens'", std::nullopt},
      // OpenAI's o-series, also for false.
      {"parallel_tool_calls", 400,
       R"({"error":{"message":"Unsupported parameter: 'parallel_tool_calls' is not supported with this model.",)"
       R"("type":"invalid_request_error","param":"parallel_tool_calls","code":"unsupported_parameter"}})",
       P::ParallelToolCalls},
      // A value out of range is a stated limit, not a refused name.
      {"max_tokens too large", 400,
       R"({"error":{"message":"max_tokens is too large: 16384. This model supports at most 4096 completion )"
       R"(tokens, whereas you provided 16384.","type":"invalid_request_error","param":"max_tokens",)"
       R"("code":"invalid_value"}})",
       std::nullopt},
      {"DeepSeek's range", 400,
       R"({"error":{"message":"Invalid max_tokens value, the valid range of max_tokens is [1, 8192]",)"
       R"("type":"invalid_request_error","param":null,"code":"invalid_request_error"}})",
       std::nullopt},
  };
  expect_refusals(cases);
}

// Each service writes its refusal in a shape of its own, with 400, 413 or
// 422.
TEST(RefusedChatParameter, ReadsEveryShapeServicesWriteTheirRefusalIn) {
  const RefusalCase cases[] = {
      {"Gemini: an array of OpenAI-style errors", 400,
       R"([{"error":{"code":400,"message":"Invalid JSON payload received. Unknown name \"metadata\": Cannot )"
       R"(find field.","status":"INVALID_ARGUMENT"}}])",
       P::Metadata},
      {"Cerebras: flat, with a param that names no member", 422,
       R"({"message":"metadata: property 'metadata' is unsupported","type":"invalid_request_error",)"
       R"("param":"validation_error","code":"wrong_api_format"})",
       P::Metadata},
      {"xAI: the error as text, names in camel case", 400,
       R"({"code":"Client specified an invalid argument","error":"Argument not supported on this model: )"
       R"(parallelToolCalls"})",
       P::ParallelToolCalls},
      {"Mistral: pydantic's extra_forbidden naming the member in loc", 422,
       R"({"object":"error","message":{"detail":[{"type":"extra_forbidden","loc":["body","metadata"],)"
       R"("msg":"Extra inputs are not permitted","input":{}}]},"type":"invalid_request_message_order",)"
       R"("param":null,"code":null})",
       P::Metadata},
      {"pydantic's list at the top", 422,
       R"({"detail":[{"type":"missing","loc":["body","model"],"msg":"Field required"},)"
       R"({"type":"extra_forbidden","loc":["body","parallel_tool_calls"],"msg":"Extra inputs are not permitted"}]})",
       P::ParallelToolCalls},
      {"a member of metadata in loc", 422,
       R"({"detail":[{"type":"extra_forbidden","loc":["body","metadata","prefer_local"],"msg":"Extra inputs"}]})",
       P::Metadata},
      {"413 counts too", 413,
       R"({"error":{"message":"Unrecognized request argument supplied: temperature"}})", P::Temperature},
      {"pydantic naming another member", 422,
       R"({"detail":[{"type":"extra_forbidden","loc":["body","stream_options"],"msg":"Extra inputs"}]})",
       std::nullopt},
      {"a 500 is no refusal", 500, R"({"message":"metadata: property 'metadata' is unsupported"})",
       std::nullopt},
      {"Mistral's order refusal names no parameter", 400,
       R"({"object":"error","message":"Unexpected role 'user' after role 'tool'",)"
       R"("type":"invalid_request_message_order","param":null,"code":"3230"})",
       std::nullopt},
  };
  expect_refusals(cases);
}

TEST(RefusedChatParameter, AnAdjustmentIsKeptPerServiceAndModelAndMadeOnce) {
  forget_refused_parameters();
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

// A later process reads what an earlier one learned, so that it sends no
// request the service already refused.
TEST(RefusedChatParameter, AdjustmentsAreKeptInAFileThatLaterProcessesRead) {
  kelvane::testing::TempDir dir;
  const std::filesystem::path file = refused_parameters_file(dir.path() / "state" / "kelvane");
  EXPECT_EQ(file, dir.path() / "state" / "kelvane" / "refused-parameters.json");
  EXPECT_EQ(refused_parameters_file({}), std::filesystem::path());
  const std::string url = "http://127.0.0.1:1/kept-in-a-file";

  protocol::RequestAdjustments a = request_adjustments(url, "o3", file);
  EXPECT_EQ(a, protocol::RequestAdjustments{});
  EXPECT_TRUE(adjust_for_refusal(a, P::ParallelToolCalls, url, "o3", file));
  EXPECT_TRUE(adjust_for_refusal(a, P::MaxTokens, url, "o3", file));
  protocol::RequestAdjustments other;
  EXPECT_TRUE(adjust_for_refusal(other, P::Metadata, url, "gemini", file));
  const nlohmann::json kept = nlohmann::json::parse(kelvane::testing::read_text(file));
  EXPECT_EQ(kept, nlohmann::json::parse(R"({"services":[)"
                                        R"({"base_url":"http://127.0.0.1:1/kept-in-a-file","model":"o3",)"
                                        R"("refused":["max_tokens","parallel_tool_calls"]},)"
                                        R"({"base_url":"http://127.0.0.1:1/kept-in-a-file","model":"gemini",)"
                                        R"("refused":["metadata"]}]})"));
  // Replaced whole: nothing but the file is left beside it.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(file.parent_path()))
    ++entries;
  EXPECT_EQ(entries, 1u);

  forget_refused_parameters();
  EXPECT_EQ(request_adjustments(url, "o3", file),
            (protocol::RequestAdjustments{.max_completion_tokens = true, .omit_parallel_tool_calls = true}));
  EXPECT_EQ(request_adjustments(url, "gemini", file), (protocol::RequestAdjustments{.omit_metadata = true}));
  EXPECT_EQ(request_adjustments(url, "o4-mini", file), protocol::RequestAdjustments{});
  // Without a file a process keeps only its own.
  forget_refused_parameters();
  EXPECT_EQ(request_adjustments(url, "o3"), protocol::RequestAdjustments{});
  forget_refused_parameters();
}

TEST(RefusedChatParameter, AFileThatCannotBeReadCountsAsEmptyAndIsReplacedByTheNextChange) {
  kelvane::testing::TempDir dir;
  const std::filesystem::path file = refused_parameters_file(dir.path());
  const std::string url = "http://127.0.0.1:1/corrupt-file";
  const char* const unreadable[] = {
      "{\"services\":[{\"base_url\":",  // cut short
      "[1,2,3]",
      // An entry of the wrong types and one that is no object, then one
      // whose list mixes them.
      (R"({"services":[{"base_url":7,"model":"m","refused":["metadata"]},"x",)"
       R"({"base_url":"http://127.0.0.1:1/corrupt-file","model":"m","refused":[1,"no-such","temperature"]}]})"),
  };
  for (const char* text : unreadable) {
    SCOPED_TRACE(text);
    forget_refused_parameters();
    kelvane::testing::write_text(file, text);
    protocol::RequestAdjustments a = request_adjustments(url, "m", file);
    // Only the well-formed entry of the last one counts, and only its known name.
    const bool last = text == unreadable[2];
    EXPECT_EQ(a, (protocol::RequestAdjustments{.omit_temperature = last}));
    EXPECT_TRUE(adjust_for_refusal(a, P::Metadata, url, "m", file));
    forget_refused_parameters();
    EXPECT_EQ(request_adjustments(url, "m", file),
              (protocol::RequestAdjustments{.omit_metadata = true, .omit_temperature = last}));
  }
  forget_refused_parameters();
}

}  // namespace
}  // namespace kelvane::client
