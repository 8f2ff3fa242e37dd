/*
 * Pins the exact JSON text written for chat messages, tool definitions and tool choices, and what
 * is accepted or refused when a tool type is read. The writing test serialises its values while
 * the case table is built, then compares whole strings, so key order, escaping and left-out keys
 * all count. The reading test takes the accepted forms first, then compares error texts once
 * without_position has cut off the location.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <string>

#include "json/record.hpp"
#include "vesk_core/models/chat_message_json.hpp"

namespace vesk_core::models {
namespace {

using kelvane::json::write_record;
using nlohmann::json;

// The arguments stay raw JSON text inside a string; nothing here parses them, so an empty string
// is possible too.
ChatToolCall call(std::string id, std::string name, std::string arguments) {
  return {std::move(id), ChatToolType::Function, {std::move(name), std::move(arguments)}};
}

TEST(ChatModelWriting, WritesTablesInDeclarationOrder) {
  ChatMessage assistant{
      ChatRole::Assistant, "",
      std::vector<ChatToolCall>{call("c1", "read_file", R"({"path":"a"})"), call("c2", "bash", "")},
      std::nullopt};
  // A present but empty vector is written as "tool_calls":[], while nullopt leaves the key out.
  ChatMessage assistant_empty_calls{ChatRole::Assistant, "x", std::vector<ChatToolCall>{}, std::nullopt};

  ChatToolDefinition bare_tool{ChatToolType::Function, {"git_status", std::nullopt, std::nullopt}};
  json schema;  // filled in an unsorted order on purpose
  schema["type"] = "object";
  // nlohmann turns a brace list of pairs that start with a string into an object, and other lists
  // into arrays, so "required" below becomes ["path"].
  schema["properties"] = {{"path", {{"type", "string"}}}};
  schema["required"] = {"path"};
  ChatToolDefinition full_tool{ChatToolType::Function, {"read_file", "Read a file", schema}};

  struct Case {
    const char* name;
    std::string written;
    const char* want;
  };
  const Case cases[] = {
      {"user message", write_record(ChatMessage{ChatRole::User, "hi", std::nullopt, std::nullopt}),
       R"({"role":"user","content":"hi"})"},
      {"system message with empty content",
       write_record(ChatMessage{ChatRole::System, "", std::nullopt, std::nullopt}),
       R"({"role":"system","content":""})"},
      {"developer message", write_record(ChatMessage{ChatRole::Developer, "d", std::nullopt, std::nullopt}),
       R"({"role":"developer","content":"d"})"},
      {"assistant with two calls", write_record(assistant),
       R"({"role":"assistant","content":"","tool_calls":[)"
       R"({"id":"c1","type":"function","function":{"name":"read_file","arguments":"{\"path\":\"a\"}"}},)"
       R"({"id":"c2","type":"function","function":{"name":"bash","arguments":""}}]})"},
      {"assistant with present empty calls", write_record(assistant_empty_calls),
       R"({"role":"assistant","content":"x","tool_calls":[]})"},
      {"tool message", write_record(ChatMessage{ChatRole::Tool, "out", std::nullopt, "c1"}),
       R"({"role":"tool","content":"out","tool_call_id":"c1"})"},
      {"escaping and UTF-8",
       write_record(ChatMessage{ChatRole::User, "a\"b\\c\n\t\x01/é", std::nullopt, std::nullopt}),
       R"({"role":"user","content":"a\"b\\c\n\t\u0001/é"})"},
      {"bare tool definition", write_record(bare_tool),
       R"({"type":"function","function":{"name":"git_status"}})"},
      {"tool definition, schema keys sorted", write_record(full_tool),
       R"({"type":"function","function":{"name":"read_file","description":"Read a file",)"
       R"("parameters":{"properties":{"path":{"type":"string"}},"required":["path"],"type":"object"}}})"},
      {"tool choice mode", write_record(ChatToolChoice::mode(ChatToolChoiceMode::Auto)), R"("auto")"},
      {"tool choice none", write_record(ChatToolChoice::mode(ChatToolChoiceMode::None)), R"("none")"},
      {"tool choice required", write_record(ChatToolChoice::mode(ChatToolChoiceMode::Required)),
       R"("required")"},
      {"tool choice named", write_record(ChatToolChoice::named("read_file")),
       R"({"type":"function","function":{"name":"read_file"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.written, c.want);
  }
}

std::string without_position(std::string message) {
  return std::regex_replace(message, std::regex(" at line [0-9]+ column [0-9]+$"), "");
}

TEST(ChatToolTypeReading, AcceptsNameOrUnitObject) {
  using kelvane::json::read_record;
  EXPECT_EQ(read_record<ChatToolType>(R"("function")"), ChatToolType::Function);
  EXPECT_EQ(read_record<ChatToolType>(R"({"function":null})"), ChatToolType::Function);

  struct Case {
    const char* text;
    const char* message;
  };
  // Names match by exact case and without trimming. A number, a boolean or an array fails before
  // any name is compared, hence the different message.
  const Case cases[] = {
      {R"("tool")", "unknown variant `tool`, expected `function`"},
      {R"("Function")", "unknown variant `Function`, expected `function`"},
      {R"(" function")", "unknown variant ` function`, expected `function`"},
      {R"({"tool":null})", "unknown variant `tool`, expected `function`"},
      {"1", "expected value"},
      {"true", "expected value"},
      {R"(["function"])", "expected value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      read_record<ChatToolType>(c.text);
      // Reached when the read returns normally; without it, wrongly accepted text would pass
      // unnoticed.
      ADD_FAILURE() << "read";
    } catch (const kelvane::Error& e) {
      EXPECT_EQ(without_position(e.what()), c.message);
    }
  }
  // The right key with a value other than null must still throw; the message is left open here.
  EXPECT_THROW(read_record<ChatToolType>(R"({"function":1})"), kelvane::Error);
}

}  // namespace
}  // namespace vesk_core::models
