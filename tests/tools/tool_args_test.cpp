/*
 * Checks how tool-call argument text becomes typed argument structs through read_tool_args. One
 * test feeds it accepted texts and inspects the fields, including which optionals stay empty. The
 * other feeds it refused texts and checks the error that comes out, its message and the length of
 * its chain.
 */
#include "tools/tool_args.hpp"

#include <gtest/gtest.h>

#include "support/errors.hpp"

namespace kelvane::tools {
namespace {

using testing::error_of;

TEST(ToolArgs, ReadsObjectsAndArraysByTheStrictRules) {
  // An unknown key is skipped with everything nested in it, and a start_line of 0 counts as given,
  // not as absent.
  const auto read =
      read_tool_args<ReadFileArgs>("read_file", R"( {"path":"a","extra":[1,{"x":null}],"start_line":0} )");
  EXPECT_EQ(read.path, "a");
  EXPECT_EQ(read.start_line, 0u);
  EXPECT_FALSE(read.end_line.has_value());

  // Array elements fill fields by position, so optionals past the end stay empty.
  const auto positional = read_tool_args<ReadFileArgs>("read_file", R"(["a"])");
  EXPECT_EQ(positional.path, "a");
  EXPECT_FALSE(positional.start_line.has_value());

  const auto listed = read_tool_args<ListFilesArgs>("list_files", "{}");
  EXPECT_FALSE(listed.path.has_value());
  EXPECT_FALSE(listed.limit.has_value());

  const auto patch =
      read_tool_args<ApplyPatchArgs>("apply_patch", R"({"path":"a","patch":"p","expected_mtime_secs":null})");
  EXPECT_FALSE(patch.expected_mtime_secs.has_value());

  // This is 2^64 - 1, the largest limit that fits; the refusals below include the next number up.
  const auto big = read_tool_args<ListFilesArgs>("list_files", R"({"limit":18446744073709551615})");
  EXPECT_EQ(big.limit, 18446744073709551615u);

  EXPECT_TRUE(read_tool_args<ApplyMultiPatchArgs>("apply_multi_patch", R"({"patches":[]})").patches.empty());
}

TEST(ToolArgs, RefusalsNameTheToolAndRepeatTheTextByteForByte) {
  struct Case {
    const char* tool;
    std::string text;
  };
  // A repeated key is refused even when its first value is null, and 5.0 and 1e2 are refused
  // although both are whole numbers.
  const Case cases[] = {
      {"list_files", ""},
      {"git_diff", ""},
      {"read_file", R"({"path":"a","path":"a"})"},
      {"read_file", R"({"path":null,"path":"a"})"},
      {"list_files", R"({"limit":-1})"},
      {"list_files", R"({"limit":5.0})"},
      {"list_files", R"({"limit":1e2})"},
      {"list_files", R"({"limit":"5"})"},
      {"list_files", R"({"limit":18446744073709551616})"},
      {"write_file", R"({"path":"a","content":null})"},
      {"write_file", R"({"path":"a","content":"b"} x)"},
      {"write_file", "{\"path\":\"a\",\n  \"content\":\"b\",}"},
      {"rename_file", R"(["a"])"},
      {"rename_file", R"(["a","b","c"])"},
      {"bash", "\"ls\""},
      {"bash", "null"},
      {"apply_multi_patch", R"({"patches":null})"},
      {"apply_multi_patch", R"({})"},
      {"apply_multi_patch", R"({"patches":[{"path":"a","patch":"p"},{"path":"b"}]})"},
      {"create_dir", std::string(200, '[')},
  };
  for (const auto& c : cases) {
    const std::string tool = c.tool;
    // A new case needs a tool with a branch here, otherwise nothing is parsed and no error is
    // raised.
    const auto error = error_of([&] {
      if (tool == "list_files") read_tool_args<ListFilesArgs>(tool, c.text);
      if (tool == "git_diff") read_tool_args<GitDiffArgs>(tool, c.text);
      if (tool == "read_file") read_tool_args<ReadFileArgs>(tool, c.text);
      if (tool == "write_file") read_tool_args<WriteFileArgs>(tool, c.text);
      if (tool == "rename_file") read_tool_args<RenameFileArgs>(tool, c.text);
      if (tool == "bash") read_tool_args<BashArgs>(tool, c.text);
      if (tool == "apply_multi_patch") read_tool_args<ApplyMultiPatchArgs>(tool, c.text);
      if (tool == "create_dir") read_tool_args<CreateDirArgs>(tool, c.text);
    });
    // The text is quoted raw, so the line break in the second-last write_file case must survive.
    EXPECT_EQ(std::string(error.what()), "parse " + tool + " arguments: " + c.text);
    // At least one cause has to sit beneath the outermost message.
    EXPECT_GE(error.chain().size(), 2u) << c.text;
  }
}

}  // namespace
}  // namespace kelvane::tools
