/*
 * Compares written request bodies with their exact JSON text, which fixes key order, number forms
 * and which keys are left out when unset. controller_metadata feeds streamed_request, and the
 * recursive child request is that same base with some fields changed. Each request that has tools
 * is written twice, once from the tool list and once from ready-made tool text, and both must give
 * the same bytes.
 */
#include "protocol/chat_completion_request.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelvane::protocol {
namespace {

using namespace vesk_core::models;

// recursive_depth is set to 0 and is still written, while metadata that was never filled comes out
// as an empty object.
RequestMetadata controller_metadata() {
  RequestMetadata m;
  m.prefer_local = true;
  m.endpoint_name = "kelvane";
  m.request_type = "agent_tool_invocation";
  m.kelvane_request_type = TaskFamily::RootAgentTurn;
  m.kelvane_reasoning_mode = "rlm_auto";
  m.recursive_depth = 0;
  return m;
}

// Stream, n, temperature and max_tokens are not set here, so the expected text shows their
// defaults: true, 1, 0.2 and 16384.
ChatCompletionRequest streamed_request() {
  ChatCompletionRequest r;
  r.model = "m1";
  r.messages = {{ChatRole::System, "sys", std::nullopt, std::nullopt},
                {ChatRole::User, "hi", std::nullopt, std::nullopt}};
  // A list that is present but empty is written as "tools":[], whereas an unset one leaves the key
  // out.
  r.tools = std::vector<ChatToolDefinition>{};
  r.tool_choice = ChatToolChoice::mode(ChatToolChoiceMode::Auto);
  r.parallel_tool_calls = false;
  r.metadata = controller_metadata();
  return r;
}

TEST(ChatCompletionRequest, WrittenBody) {
  ChatCompletionRequest bare;
  bare.model = "m";
  bare.temperature = 0.7f;
  // The largest 32-bit unsigned value must come out as a plain integer.
  bare.max_tokens = 4294967295u;

  ChatCompletionRequest child = streamed_request();
  // The two unset members of the function must leave no key behind, so only its name is written.
  child.tools =
      std::vector<ChatToolDefinition>{{ChatToolType::Function, {"bash", std::nullopt, std::nullopt}}};
  child.tool_choice = ChatToolChoice::named("bash");
  child.parallel_tool_calls = true;
  child.metadata.kelvane_request_type = TaskFamily::RecursiveAgentTurn;
  child.metadata.recursive_depth = 255;
  child.metadata.parent_recursive_call_id = "rc_1";
  // Given out of alphabetical order on purpose: the handles must be written in the order they have
  // here.
  child.metadata.context_handle_ids = std::vector<std::string>{"ctx_b", "ctx_a"};

  // parallel_tool_calls is written by itself, even when there are no tools for it to apply to.
  ChatCompletionRequest only_parallel;
  only_parallel.model = "m";
  only_parallel.parallel_tool_calls = true;

  struct Case {
    const char* name;
    ChatCompletionRequest request;
    const char* want;
  };
  const Case cases[] = {
      {"streamed root turn", streamed_request(),
       R"({"model":"m1","messages":[{"role":"system","content":"sys"},{"role":"user","content":"hi"}],)"
       R"("stream":true,"n":1,"temperature":0.2,"max_tokens":16384,"tools":[],"tool_choice":"auto",)"
       R"("parallel_tool_calls":false,"metadata":{"prefer_local":true,"endpoint_name":"kelvane",)"
       R"("request_type":"agent_tool_invocation","kelvane_request_type":"root_agent_turn",)"
       R"("kelvane_reasoning_mode":"rlm_auto","recursive_depth":0}})"},
      {"optional keys absent, empty metadata", bare,
       R"({"model":"m","messages":[],"stream":true,"n":1,"temperature":0.7,"max_tokens":4294967295,"metadata":{}})"},
      {"only parallel_tool_calls", only_parallel,
       R"({"model":"m","messages":[],"stream":true,"n":1,"temperature":0.2,"max_tokens":16384,)"
       R"("parallel_tool_calls":true,"metadata":{}})"},
      {"child scope with handles", child,
       R"({"model":"m1","messages":[{"role":"system","content":"sys"},{"role":"user","content":"hi"}],)"
       R"("stream":true,"n":1,"temperature":0.2,"max_tokens":16384,)"
       R"("tools":[{"type":"function","function":{"name":"bash"}}],)"
       R"("tool_choice":{"type":"function","function":{"name":"bash"}},"parallel_tool_calls":true,)"
       R"("metadata":{"prefer_local":true,"endpoint_name":"kelvane","request_type":"agent_tool_invocation",)"
       R"("kelvane_request_type":"recursive_agent_turn","kelvane_reasoning_mode":"rlm_auto",)"
       R"("recursive_depth":255,"parent_recursive_call_id":"rc_1","context_handle_ids":["ctx_b","ctx_a"]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write_chat_completion_request(c.request), c.want);
    // The same bytes when the tools come as their ready text.
    if (c.request.tools) {
      // The copy drops its tool list and passes the same tools as text in the third argument; the
      // text must land in the same place between the other keys.
      ChatCompletionRequest without_tools = c.request;
      without_tools.tools.reset();
      EXPECT_EQ(write_chat_completion_request(without_tools, {}, write_chat_tools(*c.request.tools)), c.want);
    }
  }
}

TEST(ChatCompletionRequest, TemperatureIsShortestFloatForm) {
  struct Case {
    float value;
    const char* want;
  };
  // 0.2f widened to double would print as 0.20000000298023224, so the shortest text that names the
  // float is wanted. Whole values keep their ".0", and infinity, for which JSON has no number,
  // becomes null.
  const Case cases[] = {{0.2f, "0.2"},
                        {0.0f, "0.0"},
                        {1.0f, "1.0"},
                        {0.1f, "0.1"},
                        {std::numeric_limits<float>::infinity(), "null"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ChatCompletionRequest r;
    r.temperature = c.value;
    auto body = write_chat_completion_request(r);
    // The comma after the value marks its end; without it "0.2" would also match the longer
    // widened form.
    EXPECT_NE(body.find(std::string("\"temperature\":") + c.want + ","), std::string::npos) << body;
  }
}

}  // namespace
}  // namespace kelvane::protocol
