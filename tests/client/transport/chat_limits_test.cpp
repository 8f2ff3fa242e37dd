#include "client/transport/chat_limits.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelvane::client {
namespace {

using S = StatedChatLimits;

// The refusals services send when a request asks for more than they allow,
// as each service writes them.
TEST(StatedChatLimits, ReadsTheLimitsEachServiceStates) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<S> want;
  };
  const Case cases[] = {
      {"OpenAI, a 4096-token model", 400,
       R"({"error":{"message":"max_tokens is too large: 16384. This model supports at most 4096 completion )"
       R"(tokens, whereas you provided 16384.","type":"invalid_request_error","param":"max_tokens",)"
       R"("code":"invalid_value"}})",
       S{.output_tokens = 4096}},
      {"DeepSeek", 400,
       R"({"error":{"message":"Invalid max_tokens value, the valid range of max_tokens is [1, 8192]",)"
       R"("type":"invalid_request_error","param":null,"code":"invalid_request_error"}})",
       S{.output_tokens = 8192}},
      {"Groq's and Cerebras's maximum", 400,
       R"({"error":{"message":"`max_completion_tokens` must be less than or equal to `8192`, the maximum value )"
       R"(for `max_completion_tokens` is less than the `context_window` for this model",)"
       R"("type":"invalid_request_error","param":"max_completion_tokens"}})",
       S{.output_tokens = 8192}},
      {"Anthropic's compatible API", 400,
       R"({"type":"error","error":{"type":"invalid_request_error","message":"max_tokens: 16384 > 8192, which )"
       R"(is the maximum allowed number of output tokens for claude-3-5-haiku-20241022"}})",
       S{.output_tokens = 8192}},
      {"vLLM, a reply longer than the model", 400,
       R"({"object":"error","message":"max_tokens=16384 cannot be greater than max_model_len=8192. Please )"
       R"(request fewer output tokens.","type":"BadRequestError","param":null,"code":400})",
       S{.context_tokens = 8192}},
      {"Groq's tokens a minute", 413,
       R"({"error":{"message":"Request too large for model `llama-3.1-8b-instant` in organization `org_1` )"
       R"(service tier `on_demand` on tokens per minute (TPM): Limit 8000, Requested 18545, please reduce )"
       R"(your message size and try again.","type":"tokens","code":"rate_limit_exceeded"}})",
       S{.context_tokens = 8000, .prompt_tokens = 18545 - 16384}},
      {"OpenAI's and vLLM's window", 400,
       R"({"error":{"message":"This model's maximum context length is 32768 tokens. However, you requested )"
       R"(16384 output tokens and your prompt contains at least 26949 input tokens, for a total of at least )"
       R"(43333 tokens.","type":"invalid_request_error","param":"input_tokens","code":"context_length_exceeded"}})",
       S{.context_tokens = 32768, .prompt_tokens = 26949}},
      {"the older count of messages", 400,
       R"({"error":{"message":"This model's maximum context length is 4096 tokens. However, you requested )"
       R"(4217 tokens (121 in the messages, 4096 in the completion).","param":"messages"}})",
       S{.context_tokens = 4096, .prompt_tokens = 121}},
      {"llama.cpp", 400,
       R"({"error":{"code":400,"message":"request (9000 tokens) exceeds the available context size (8192 )"
       R"(tokens), try increasing it","type":"exceed_context_size_error","n_prompt_tokens":9000,"n_ctx":8192}})",
       S{.context_tokens = 8192, .prompt_tokens = 9000, .window_exceeded = true}},
      {"a window exceeded, its size not given", 400,
       R"({"error":{"message":"the request exceeds the available context size"}})",
       S{.window_exceeded = true}},
      {"422 counts too", 422, R"({"message":"maximum context length is 2048 tokens"})",
       S{.context_tokens = 2048}},
      // Not limits of the request's size.
      {"a temperature out of range", 400,
       R"({"error":{"message":"temperature must be less than or equal to 2","param":"temperature"}})",
       std::nullopt},
      {"a refused parameter", 400,
       R"({"error":{"message":"Unsupported parameter: 'max_tokens' is not supported with this model. Use )"
       R"('max_completion_tokens' instead.","param":"max_tokens","code":"unsupported_parameter"}})",
       std::nullopt},
      {"a rate limit to wait for", 429,
       R"({"error":{"message":"Rate limit reached on tokens per minute (TPM): Limit 8000, Used 7000, )"
       R"(Requested 2000.","type":"tokens","code":"rate_limit_exceeded"}})",
       std::nullopt},
      {"a 500", 500, R"({"error":{"message":"maximum context length is 4096 tokens"}})", std::nullopt},
      {"another 400", 400, R"({"error":{"message":"Unexpected role 'user' after role 'tool'"}})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stated_chat_limits(c.status, c.body, 16384), c.want);
  }
}

// What is learned leaves the reply a quarter of the window, and the
// history the rest less what the prompt spends beyond its content.
TEST(ChatLimits, TheLearnedLimitsFitTheWindowAndHoldForTheServiceAndModel) {
  forget_chat_limits();
  const std::string url = "http://127.0.0.1:1/limits-test";
  const ChatLimits configured{16384, 128000};
  EXPECT_EQ(chat_limits(url, "m", configured), configured);

  // An output limit alone: only the reply shrinks.
  EXPECT_TRUE(learn_chat_limits(url, "m", S{.output_tokens = 4096}, {configured, 1000}));
  EXPECT_EQ(chat_limits(url, "m", configured), (ChatLimits{4096, 128000}));
  EXPECT_EQ(chat_limits(url, "other", configured), configured);
  EXPECT_EQ(chat_limits(url + "/", "m", configured), configured);
  // A limit learned again, or a larger one, changes nothing.
  EXPECT_FALSE(learn_chat_limits(url, "m", S{.output_tokens = 4096}, {{4096, 128000}, 1000}));
  EXPECT_FALSE(learn_chat_limits(url, "m", S{.output_tokens = 8192}, {{4096, 128000}, 1000}));

  // A window with the prompt counted: 26949 tokens for 80000 bytes of
  // content (20000 tokens at four bytes) spend 6949 beyond it, and a
  // sixteenth of the window (2048) is kept aside.
  EXPECT_TRUE(learn_chat_limits(url, "m", S{.context_tokens = 32768, .prompt_tokens = 26949},
                                {{4096, 128000}, 80000}));
  const std::uint32_t usable = 32768 - 6949 - 2048;
  EXPECT_EQ(chat_limits(url, "m", configured),
            (ChatLimits{std::min<std::uint32_t>(4096, usable / 4), usable}));

  // Without the prompt's count, an eighth of the window stands for it.
  forget_chat_limits();
  EXPECT_TRUE(learn_chat_limits(url, "m", S{.context_tokens = 8192}, {configured, 500}));
  EXPECT_EQ(chat_limits(url, "m", configured), (ChatLimits{(8192 - 1024 - 512) / 4, 8192 - 1024 - 512}));
  // The settings may already be lower than what is learned.
  EXPECT_EQ(chat_limits(url, "m", {1000, 4000}), (ChatLimits{1000, 4000}));

  // A window said to be exceeded without its size: half the one sent.
  forget_chat_limits();
  EXPECT_TRUE(learn_chat_limits(url, "m", S{.window_exceeded = true}, {configured, 500}));
  EXPECT_EQ(chat_limits(url, "m", configured).context_tokens, 64000u - 8000u - 4000u);
  forget_chat_limits();
}

}  // namespace
}  // namespace kelvane::client
